// Manager construction, the process registry and the per-chat readiness
// procedure (reuse a live process or start a new one).
#include "providers/acp/manager/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/child_env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "config/config_loader.h"
#include "providers/acp/errors.h"

namespace velmora::acp {

namespace {

std::string defaultKind(std::string_view kind) {
  return kind.empty() ? std::string(kSessionKindRegularChat) : std::string(kind);
}

struct RuntimeIdentity {
  std::string provider, kind, agent, instance, workflow;
  bool operator==(const RuntimeIdentity&) const = default;
};

bool isCancellation(const base::Error& err) { return base::Is(err, base::ErrCanceled); }

// A stop or a shutdown took the chat's starting process: the message that
// waited for it ends as a cancelled one does.
base::Error stoppedWhileStarting() {
  return base::Error::WithCause("the agent was stopped while it started", base::ErrCanceled);
}

// The agent's definition or its settings changed since `p` was launched:
// the next message must reach the agent as it is now defined. A running
// turn keeps its process; an agent that resolves to nothing is left alone
// (its start would fail anyway).
bool launchedOtherwise(const Process& p, const std::string& launch) {
  if (launch.empty() || p.Identity().launch_fingerprint == launch) return false;
  return p.Lifecycle().State() != kStatePrompting && !p.Prompt().InFlight();
}

bool hasWorkflowDecorator(const StartProcessDecoratorRegistry& reg, const std::string& provider) {
  return reg.Lookup(provider, kSessionKindWorkflowAgent) != nullptr;
}

// What the decorators read of a start; it points into `provider` and
// `params`, which must outlive it.
StartProcessDecorationRequest decorationRequest(const Provider& provider,
                                                const SessionNewParams& params,
                                                const std::string& work_dir,
                                                const StartProcessRequest& req) {
  return {.provider = &provider,
          .session_kind = req.session_kind,
          .agent_name = req.agent_name,
          .chat_id = req.chat_id,
          .workspace_id = req.workspace_id,
          .workflow_instance_id = req.workflow_instance_id,
          .workflow_id = req.workflow_id,
          .database_path = req.database_path,
          .system_prompt = req.system_prompt,
          .work_dir = work_dir,
          .tool_names = req.tool_names,
          .policy = req.acp_policy,
          .session_params = &params};
}

}  // namespace

std::string ResumeDecisionContext::TargetSessionID() const {
  return base::Trimmed(last_completed_acp_session_id);
}

// ---- Registry --------------------------------------------------------------------

bool IdleSince(const Process& p, std::chrono::system_clock::time_point cutoff) {
  // A prompt in flight is activity the agent has not reported yet.
  if (p.Lifecycle().State() == kStatePrompting || p.Prompt().InFlight()) return false;
  return p.Marks().LastActivityAt() < cutoff;
}

std::shared_ptr<Process> Registry::Get(const std::string& chat_id) const {
  std::shared_lock l(mu_);
  auto it = processes_.find(chat_id);
  return it == processes_.end() ? nullptr : it->second;
}

std::shared_ptr<Process> Registry::GetForUse(const std::string& chat_id) const {
  std::shared_lock l(mu_);
  auto it = processes_.find(chat_id);
  if (it == processes_.end()) return nullptr;
  it->second->Marks().UpdateActivity();
  return it->second;
}

base::Status Registry::Register(std::shared_ptr<Process> process) {
  const ProcessStatus st = process->GetStatus();
  {
    std::unique_lock l(mu_);
    auto it = processes_.find(st.chat_id);
    if (it != processes_.end()) {
      return base::Fail(base::Errorf("process already exists for chat {} (process_id: {})",
                                     st.chat_id, it->second->GetStatus().process_id));
    }
    processes_.emplace(st.chat_id, std::move(process));
  }
  logger_.Info("process registered",
               {log::String("chat_id", st.chat_id), log::String("process_id", st.process_id),
                log::String("provider", st.provider_name)});
  return base::Ok();
}

std::shared_ptr<Process> Registry::Unregister(const std::string& chat_id, const Process* only) {
  std::shared_ptr<Process> p;
  {
    std::unique_lock l(mu_);
    auto it = processes_.find(chat_id);
    if (it == processes_.end() || (only && it->second.get() != only)) return nullptr;
    p = std::move(it->second);
    processes_.erase(it);
  }
  logger_.Info("process unregistered",
               {log::String("chat_id", chat_id), log::String("process_id", p->Identity().id)});
  return p;
}

std::shared_ptr<Process> Registry::TakeIdle(const std::string& chat_id, const Process& only,
                                            std::chrono::system_clock::time_point cutoff) {
  std::shared_ptr<Process> p;
  {
    std::unique_lock l(mu_);
    auto it = processes_.find(chat_id);
    if (it == processes_.end() || it->second.get() != &only || !IdleSince(only, cutoff)) {
      return nullptr;
    }
    p = std::move(it->second);
    processes_.erase(it);
  }
  logger_.Info("process unregistered",
               {log::String("chat_id", chat_id), log::String("process_id", p->Identity().id)});
  return p;
}

base::Status Registry::StopAndUnregister(const std::string& chat_id) {
  auto p = Unregister(chat_id);
  if (!p) return base::Ok();
  auto st = p->Stop();
  if (!st) {
    logger_.Warn("error stopping process",
                 {log::String("chat_id", chat_id), log::String("process_id", p->Identity().id),
                  log::Err(st.error())});
  }
  return st;
}

std::vector<std::shared_ptr<Process>> Registry::List() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Process>> out;
  out.reserve(processes_.size());
  for (const auto& [id, p] : processes_) out.push_back(p);
  return out;
}

// ---- construction ----------------------------------------------------------------

Manager::Manager(ManagerOptions options)
    : logger_(options.logger.With({log::String("component", "acp_manager")})),
      startup_window_(options.startup_window),
      starting_stop_grace_(options.starting_stop_grace),
      starting_stop_grace_at_shutdown_(options.starting_stop_grace_at_shutdown),
      reaper_ticker_(options.reaper_ticker),
      on_idle_pick_(options.on_idle_pick),
      registry_(options.logger.With({log::String("component", "acp_registry")})),
      trust_all_paths_(options.trust_all_paths),
      prefer_handler_permission_callback_(options.prefer_handler_permission_callback),
      no_process_permission_emitter_(std::move(options.no_process_permission_emitter)),
      audit_sink_factory_(std::move(options.audit_sink_factory)),
      mcp_mount_providers_(std::move(options.mcp_mount_providers)),
      env_overrides_(std::move(options.env_overrides)),
      on_idle_stop_(std::move(options.on_idle_stop)),
      on_process_stop_(std::move(options.on_process_stop)) {
  if (options.system_config) {
    sys_config_ = *options.system_config;
  } else {
    const config::ConfigLoader loader = config::NewSystemConfigLoader();
    if (auto loaded = loader.Load()) {
      sys_config_ = *loaded;
    } else {
      logger_.Warn("failed to load system config, using defaults", {log::Err(loaded.error())});
      sys_config_ = loader.Defaults();
    }
  }

  CatalogOptions copts = std::move(options.catalog);
  if (!copts.logger) copts.logger = options.logger;
  catalog_ = std::make_unique<Catalog>(std::move(copts));

  default_overrides_ = DefaultOverrideChain();
  idle_timeout_ = std::chrono::seconds(sys_config_.acp.idle_timeout);

  if (auto st = acp::registerBuiltinStartProcessDecorators(start_process_decorators_); !st) {
    logger_.Warn("failed to register ACP start-process decorators", {log::Err(st.error())});
  }

  if (options.permission_handler) {
    permission_handler_ = std::move(options.permission_handler);
    pending_permissions_ = options.pending_permissions ? std::move(options.pending_permissions)
                                                       : permission_handler_->Registry();
  } else {
    pending_permissions_ = options.pending_permissions;
    if (!pending_permissions_) {
      pending_permissions_ = std::make_shared<PendingPermissionRegistry>(
          options.logger.With({log::String("component", "pending_permissions")}), nullptr);
    }
    PermissionRequestHandlerOptions popts;
    popts.registry = pending_permissions_;
    popts.emitter = [this](const std::string& chat_id, const PendingPermissionRequest& req) {
      emitPermissionEvent(chat_id, req);
    };
    popts.timeout = std::chrono::seconds(sys_config_.perms.request_timeout);
    popts.logger = options.logger;
    // The runner has nobody to answer a pending request; waiting would hold
    // the agent's request loop and every later update.
    popts.no_answering_party = true;
    permission_handler_ = std::make_shared<PermissionRequestHandler>(std::move(popts));
  }

  auto [bg, cancel] = base::Context::WithCancel(base::Context::Background());
  bg_ctx_ = bg;
  bg_cancel_ = cancel;
  auto [hurry, hurry_cancel] = base::Context::WithCancel(base::Context::Background());
  hurry_ctx_ = hurry;
  hurry_ = hurry_cancel;
  if (catalog_->Refresh() && options.startup_registry_check) {
    tasks_.Go("acp-reg-check", [this](std::stop_token) {
      LogStartupRegistryCheck(catalog_->Refresh()->CheckIfStale(bg_ctx_), logger_);
    });
  }
  if (idle_timeout_ > std::chrono::nanoseconds::zero()) startIdleReaper();
}

Manager::~Manager() {
  Shutdown();
  tasks_.Join();
}

std::unique_ptr<Manager> NewManager(ManagerOptions options) {
  return std::make_unique<Manager>(std::move(options));
}

base::Status Manager::ConfigureVelmoraMCPMounts(std::string_view base_url) {
  return acp::ConfigureVelmoraMCPMounts(mcp_mount_providers_, base_url);
}

std::string Manager::nextProcessID(std::string_view prefix) {
  return fmt::format("{}{}", prefix, next_process_id_.fetch_add(1) + 1);
}

bool Manager::ChatGate::Take(const base::Context& ctx) {
  // Declared before the lock, so it is released after the lock is.
  base::ContextCallback woken = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !taken_ || ctx.Done(); });
  if (ctx.Done()) return false;
  taken_ = true;
  return true;
}

void Manager::ChatGate::Give() {
  {
    std::lock_guard l(mu_);
    taken_ = false;
  }
  cv_.notify_all();
}

std::shared_ptr<Manager::ChatGate> Manager::getChatMutex(const std::string& chat_id) {
  std::lock_guard l(chat_mu_lock_);
  auto& mu = chat_mu_[chat_id];
  if (!mu) mu = std::make_shared<ChatGate>();
  return mu;
}

// ---- permissions -------------------------------------------------------------------

void Manager::emitPermissionEvent(const std::string& chat_id, const PendingPermissionRequest& req) {
  ACPEvent ev =
      NewPermissionRequestEvent(req.id, req.session_id, req.options, req.tool_call, req.diff);
  if (auto p = registry_.Get(chat_id)) {
    p->Events().Emit(std::move(ev));
    return;
  }
  if (no_process_permission_emitter_) {
    no_process_permission_emitter_(chat_id, ev);
    return;
  }
  logger_.Warn("permission event emitter: no process for chat", {log::String("chat_id", chat_id)});
}

PermissionCallback Manager::basePermissionCallback(
    const std::shared_ptr<PermissionCallbackHolder>& port, const std::string& chat_id) {
  if (prefer_handler_permission_callback_ && port) {
    if (auto cb = port->PermissionCallback()) return cb;
  }
  return permission_handler_->CreatePermissionCallback(chat_id);
}

void Manager::configurePermissionCallback(const std::shared_ptr<PermissionCallbackHolder>& port,
                                          const std::string& chat_id,
                                          const PermissionCallbackDecorator& decorator) {
  if (!port) return;
  PermissionCallback cb = basePermissionCallback(port, chat_id);
  if (decorator) cb = decorator(std::move(cb));
  port->SetPermissionCallback(std::move(cb));
}

// ---- helpers -----------------------------------------------------------------------

base::Result<std::string> resolveWorkDir(std::string_view path) {
  const std::string trimmed = base::Trimmed(path);
  if (trimmed.empty()) return base::Fail(base::Error::New("ACP workdir is required"));
  std::string abs = trimmed;
  if (abs.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return base::Fail(
          base::Errorf("resolve ACP workdir path {}: {}", base::Quote(trimmed), ec.message()));
    }
    abs = cwd.string() + "/" + abs;
  }
  abs = base::CleanPath(abs);
  struct stat sb {};
  if (::stat(abs.c_str(), &sb) != 0) {
    if (errno == ENOENT) return base::Fail(base::Errorf("ACP workdir does not exist: {}", abs));
    return base::Fail(
        base::Errorf("stat ACP workdir {}: {}", base::Quote(abs), std::strerror(errno)));
  }
  if (!S_ISDIR(sb.st_mode)) {
    return base::Fail(base::Errorf("ACP workdir is not a directory: {}", abs));
  }
  return abs;
}

bool canReuseProcessForRequest(const Process* p, const StartProcessRequest& req) {
  if (!p) return false;
  const std::string state = p->Lifecycle().State();
  if (state == kStateStopped || state == kStateError || state == kStateTimedOut) return false;
  const RuntimeIdentity have{p->Identity().provider_name, defaultKind(p->Identity().session_kind),
                             base::Trimmed(p->Identity().agent_name),
                             base::Trimmed(p->Identity().workflow_instance_id),
                             base::Trimmed(p->Identity().workflow_id)};
  const RuntimeIdentity want{req.provider_name, defaultKind(req.session_kind),
                             base::Trimmed(req.agent_name), base::Trimmed(req.workflow_instance_id),
                             base::Trimmed(req.workflow_id)};
  return have == want;
}

base::Result<Provider> Manager::resolveProviderForStart(const StartProcessRequest& req) const {
  if (req.provider_override) return *req.provider_override;
  const ProviderRegistryPtr reg = catalog_->Registry();
  const Provider* found = reg ? reg->Find(req.provider_name) : nullptr;
  if (!found) return base::Fail(base::Errorf("unknown provider: {}", req.provider_name));
  return *found;  // a copy: the published entry stays as it is
}

std::string Manager::launchFingerprint(const StartProcessRequest& req) const {
  auto provider = resolveProviderForStart(req);
  if (!provider) return "";
  nlohmann::ordered_json launch{{"command", provider->command}, {"args", provider->args},
                                {"env", provider->env_vars},    {"channel", provider->channel},
                                {"version", provider->version}, {"source", provider->source}};
  if (env_overrides_) {
    const auto all = env_overrides_();
    if (auto it = all.find(req.provider_name); it != all.end()) launch["overrides"] = it->second;
  }
  // A digest, so the records keep no second copy of the keys an agent's
  // environment may hold.
  return base::Sha256Hex(base::DumpJSON(launch));
}

std::vector<log::Attr> Manager::resumeLogArgs(const Process* p,
                                              const StartProcessRequest& req) const {
  std::vector<log::Attr> a{log::String("chat_id", req.chat_id),
                           log::String("requested_provider_name", req.provider_name),
                           log::String("requested_provider_type", "acp")};
  if (p) {
    a.push_back(log::String("process_id", p->Identity().id));
    a.push_back(log::String("session_id", p->Sessions().SessionID()));
    a.push_back(log::Bool("agent_supports_load_session", p->Lifecycle().SupportsLoadSession()));
  }
  if (const auto& d = req.resume_decision) {
    a.push_back(log::String("last_visible_message_id", d->last_visible_message_id));
    a.push_back(log::String("last_completed_message_id", d->last_completed_message_id));
    a.push_back(log::String("last_completed_provider_type", d->last_completed_provider_type));
    a.push_back(log::String("last_completed_provider_name", d->last_completed_provider_name));
    a.push_back(log::String("last_completed_provider_model", d->last_completed_provider_model));
    a.push_back(log::String("last_completed_acp_session_id", d->last_completed_acp_session_id));
  }
  return a;
}

// ---- readiness ---------------------------------------------------------------------

base::Result<std::shared_ptr<Process>> Manager::StartProcess(const base::Context& ctx,
                                                             StartProcessRequest req) {
  ChatHold hold(getChatMutex(req.chat_id));
  if (!hold.Take(ctx)) return base::Fail(base::Wrap(ctx.Err().error(), "wait for the chat"));
  return ensureReadyLocked(ctx, true, std::move(req), hold);
}

base::Result<std::shared_ptr<Process>> Manager::ensureReadyLocked(const base::Context& ctx,
                                                                  bool retry,
                                                                  StartProcessRequest req,
                                                                  ChatHold& hold) {
  if (req.chat_picks) remembered_config_->Seed(req.chat_id, *req.chat_picks);
  const std::string launch = launchFingerprint(req);
  if (!retry) {
    if (auto kept = runtime_.KeptFailureFor(req.chat_id, req.provider_name, launch)) {
      return base::Fail(ClassifiedErrorToError(*kept));
    }
  }

  if (auto p = registry_.GetForUse(req.chat_id)) {
    if (p->Identity().provider_name != req.provider_name) {
      if (auto st = stopCurrentSessionProcess(req.chat_id, StopReach::kAgent); !st) {
        return base::Fail(base::Wrap(st.error(), "stop existing process"));
      }
      runtime_.SetIdle(req.chat_id);
    } else if (canReuseProcessForRequest(p.get(), req) && !launchedOtherwise(*p, launch) &&
               p->Lifecycle().WaitReady(ctx)) {
      std::vector<log::Attr> attrs = resumeLogArgs(p.get(), req);
      attrs.push_back(log::String("final_strategy", "reuse_live_process"));
      attrs.push_back(log::String("reason", "reused_running_process"));
      logger_.Info("acp_resume_decision_complete", std::move(attrs));
      runtime_.SetReady(req.chat_id, p);
      runtime_.ClearTrace(req.chat_id);
      return p;
    } else {
      const std::optional<ClassifiedError> failed = p->Lifecycle().currentClassifiedError();
      const auto started = p->StartedAt();
      const std::string old_launch = p->Identity().launch_fingerprint;
      // Our own restart: the jobs the agent started for the user run on.
      if (auto st = stopCurrentSessionProcess(req.chat_id, StopReach::kAgent); !st) {
        return base::Fail(base::Wrap(st.error(), "stop existing process"));
      }
      // A prompt the agent refused (a model request that failed, say) ends
      // that turn only, and an agent that ended while nothing was asked of
      // it (it exited, or was killed) only itself: the next message starts
      // afresh and resumes the session. An agent that went away during a
      // turn keeps its failure, unless it is launched otherwise now.
      if (failed && !EndsOnlyItsTurn(*failed) && !p->Lifecycle().EndedWhileIdle() &&
          old_launch == launch) {
        runtime_.SetFailure(req.chat_id, req.provider_name, *failed, started, old_launch);
        if (!retry) return base::Fail(ClassifiedErrorToError(KeptFailure(*failed)));
      } else {
        runtime_.SetIdle(req.chat_id);
      }
    }
  }
  return startAwayFromCaller(ctx, retry, std::move(req), hold);
}

base::Result<std::shared_ptr<Process>> Manager::startAwayFromCaller(const base::Context& ctx,
                                                                    bool retry,
                                                                    StartProcessRequest req,
                                                                    ChatHold& hold) {
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::shared_ptr<Process>>> result;
    bool settling = false;   // the start no longer heeds its caller's end
    bool abandoned = false;  // the caller left: the chat's lock is the task's
  };
  auto h = std::make_shared<Handoff>();
  tasks_.Go("acp-start",
            [this, h, gate = hold.gate, ctx, retry, req = std::move(req)](std::stop_token) mutable {
              auto settling = [h] {
                {
                  std::lock_guard l(h->mu);
                  h->settling = true;
                }
                h->cv.notify_all();
              };
              auto r = startNewProcessLocked(ctx, retry, std::move(req), settling);
              std::unique_lock l(h->mu);
              if (h->abandoned) {
                l.unlock();
                gate->Give();
                return;
              }
              h->result = std::move(r);
              l.unlock();
              h->cv.notify_all();
            });
  // Declared before the lock below, so it is released after the lock is.
  base::ContextCallback woken = ctx.OnDone([h] {
    std::lock_guard l(h->mu);
    h->cv.notify_all();
  });
  std::unique_lock l(h->mu);
  h->cv.wait(l, [&] { return h->result.has_value() || (h->settling && ctx.Done()); });
  if (h->result) return std::move(*h->result);
  // The turn ends now; the process settles without it and the chat's next
  // message waits for that, so nothing of the load reaches its prompt.
  h->abandoned = true;
  hold.held = false;
  return base::Fail(ctx.Err().error());
}

base::Result<std::shared_ptr<Process>> Manager::startNewProcessLocked(
    const base::Context& ctx, bool retry, StartProcessRequest req,
    const std::function<void()>& settling) {
  const std::string kind = defaultKind(req.session_kind);
  VM_ASSIGN_OR_RETURN(std::string work_dir, resolveWorkDir(req.work_dir));
  if (kind == kSessionKindWorkflowAgent) {
    if (auto st = acp::cleanupStaleWorkflowShims(work_dir); !st) {
      return base::Fail(base::Wrap(st.error(), "cleanup stale workflow shim"));
    }
  }
  VM_ASSIGN_OR_RETURN(Provider provider, resolveProviderForStart(req));
  const std::string launch = launchFingerprint(req);

  SessionNewParams params = req.session_params.value_or(SessionNewParams{});
  params.cwd = work_dir;
  VM_ASSIGN_OR_RETURN(
      StartProcessDecorationResult deco,
      acp::applyStartProcessDecoration(
          &start_process_decorators_, decorationRequest(provider, params, work_dir, req), logger_));

  // Failures of the agent's launch are the chat's, shown to its user.
  auto launchFailure = [&](const base::Error& err, std::string_view what) -> base::Error {
    ClassifiedError ce = ClassifyError(err, kStageInitialize, {}, "");
    runtime_.SetFailure(req.chat_id, req.provider_name, ce, {}, launch);
    return base::Wrap(ClassifiedErrorToError(ce), "{} {}", what, req.provider_name);
  };
  auto agent = BuildACPAgent(deco.provider, {});
  if (!agent) return base::Fail(launchFailure(agent.error(), "build agent for"));
  if (auto st = (*agent)->EnsureProvisioned(); !st) {
    return base::Fail(launchFailure(st.error(), "provision"));
  }
  auto plan = (*agent)->BuildLaunchPlan();
  if (!plan) return base::Fail(launchFailure(plan.error(), "launch plan for"));
  auto program = SpawnProgram(*plan);
  if (!program) return base::Fail(launchFailure(program.error(), "launch plan for"));

  // The runner's own secrets (its token, sandbox and sign-in keys) never
  // reach an agent; keys a user set for agents stay, as agents sign in with them.
  std::vector<std::string> env = LaunchEnvironment(*plan, *deco.provider, default_overrides_);
  std::map<std::string, std::string> custom_env = envSliceToMap(plan->env);
  if (env_overrides_) {
    const auto all = env_overrides_();
    if (auto it = all.find(req.provider_name); it != all.end()) {
      for (const auto& [k, v] : it->second) {
        env = setEnv(std::move(env), k, v);
        custom_env[k] = v;
      }
    }
  }

  const std::string process_id = nextProcessID("acp_");

  TurnHandler handler = req.handler;
  if (!handler.handler) {
    handler = TurnHandler::Of(NewDefaultCapabilityHandlerWithOptions(
        work_dir, trust_all_paths_, logger_, sys_config_.acp.terminal_output_max_bytes,
        audit_sink_factory_ ? audit_sink_factory_(req.workspace_id, req.chat_id) : nullptr));
  }
  VM_ASSIGN_OR_RETURN(std::optional<TurnBinding> binding, turnBindingFromStartRequest(req));
  CapabilityHandlerPtr process_handler;
  if (binding) {
    configurePermissionCallback(req.handler.permission_callback, req.chat_id,
                                deco.permission_decorator);
    auto router = std::make_shared<CapabilityRouter>();
    router->Bind(*binding);
    process_handler = router;
  } else {
    configurePermissionCallback(handler.permission_callback, req.chat_id,
                                deco.permission_decorator);
    process_handler = handler.handler;
  }

  ProcessConfig pc;
  pc.id = process_id;
  pc.provider_name = req.provider_name;
  pc.chat_id = req.chat_id;
  pc.session_kind = req.session_kind;
  pc.agent_name = req.agent_name;
  pc.workflow_instance_id = req.workflow_instance_id;
  pc.workflow_id = req.workflow_id;
  pc.launch_fingerprint = launch;
  if (!req.chat_id.empty()) pc.mark_family = ChatMarkFamily(req.chat_id);
  pc.command = *program;
  pc.args = plan->args;
  pc.env = std::move(env);
  pc.env_complete = true;
  pc.work_dir = work_dir;
  pc.logger = logger_;
  pc.handler = process_handler;
  pc.debug_enabled = enable_debug_.load();
  pc.system_config = sys_config_;
  if (sys_config_.acp.jsonrpc.max_line_bytes > 0) {
    pc.max_line_bytes = static_cast<size_t>(sys_config_.acp.jsonrpc.max_line_bytes);
  }
  pc.starting_stop_grace = starting_stop_grace_;
  pc.linger = [this, chat_id = req.chat_id, launch](
                  const std::string& mark, std::function<void(const base::Context&)> finish) {
    linger(chat_id, launch, mark, std::move(finish));
  };
  auto p = std::make_shared<Process>(std::move(pc));
  p->SetCustomEnv(std::move(custom_env));
  if (!req.startup_debug_carryover.empty())
    p->Debug().SetStartupCarryover(req.startup_debug_carryover);
  // The start is the chat's from here, also while it waits below: the
  // status says starting, and a stop ends it before anything is sent.
  runtime_.SetStarting(req.chat_id, req.provider_name, p);

  // A stop or a shutdown took the process: what failed after it is the
  // stop's doing, not the agent's, and the stop leaves the chat idle.
  auto taken = [&]() -> std::optional<base::Error> {
    if (runtime_.HoldsStartup(req.chat_id, p.get())) return std::nullopt;
    (void)p->Stop();  // stopping always succeeds
    return stoppedWhileStarting();
  };
  // An earlier launch of the same agent, in any chat, stopped while it set
  // itself up may still be finishing that setup, which this launch would
  // read half written or write beside it.
  if (auto st = awaitLingering(ctx, launch, *p); !st) {
    if (auto t = taken()) return base::Fail(*t);
    (void)p->Stop();  // stopping always succeeds
    runtime_.ClearIfStartupMatches(req.chat_id, p.get());
    return base::Fail(base::Wrap(st.error(), "wait for the agent's last stop"));
  }
  if (auto st = p->Start(); !st) {
    if (auto t = taken()) return base::Fail(*t);
    ClassifiedError ce = ClassifyError(st.error(), kStageInitialize, {}, "");
    runtime_.SetFailure(req.chat_id, req.provider_name, ce, {}, launch);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "start process"));
  }

  auto [window, release] = base::Context::WithTimeout(ctx, startup_window_);
  base::ScopeExit release_guard(release);

  // A cancelled caller leaves the chat idle, not failed.
  auto cancelled = [&](const base::Error& err) -> std::optional<base::Error> {
    if (auto t = taken()) return t;
    if (!isCancellation(err) || !ctx.Done()) return std::nullopt;
    (void)p->Stop();  // stopping always succeeds
    runtime_.ClearIfStartupMatches(req.chat_id, p.get());
    return ctx.Err().error();
  };
  // Only a failure that would come again as it is stays with the chat (an
  // agent's refusal, `repeats` for ours); a start that ran out of its
  // window, or an agent that went away while starting, is tried again by
  // the next message.
  auto failStarted = [&](const base::Error& err, std::string_view stage,
                         const std::vector<AuthMethod>& auth, std::string_view user_message,
                         const base::Error& classify, bool repeats = false) -> ClassifiedError {
    runtime_.RetainFailedStartTrace(*p, req.workspace_id, req.chat_id, req.provider_name);
    (void)p->Stop();  // stopping always succeeds
    ClassifiedError ce = ClassifyError(classify, stage, auth, user_message);
    // A wrapped setup error is the failure's cause even when the agent's own
    // error already carried a classification.
    if (!classify.SameAs(err)) ce.cause = classify;
    if (base::Is(classify, base::ErrDeadlineExceeded) && window.Done() && !ctx.Done()) {
      ce.user_message =
          fmt::format("The agent did not start within {}; sending the message again tries again.",
                      base::FormatDuration(startup_window_));
      // Clients know a closed set of kinds; the message says what to do.
      ce.recovery = RecoveryHint{.kind = std::string(kRecoveryNone), .user_actionable = true};
      // The failure's own text says the same, not the deadline's.
      ce.normalized.message = ce.user_message;
      runtime_.SetPassingFailure(req.chat_id, req.provider_name, ce);
    } else if (repeats || RefusedByAgent(ce)) {
      runtime_.SetFailure(req.chat_id, req.provider_name, ce, p->StartedAt(), launch);
    } else {
      runtime_.SetPassingFailure(req.chat_id, req.provider_name, ce);
    }
    return ce;
  };

  if (auto st = p->Initialize(window, client_info_); !st) {
    if (auto c = cancelled(st.error())) return base::Fail(*c);
    ClassifiedError ce = failStarted(st.error(), kStageInitialize, {}, "", st.error());
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "initialize"));
  }

  if (kind == kSessionKindWorkflowAgent) {
    const auto& caps = p->Lifecycle().GetAgentCapabilities();
    const bool mcp = caps && caps->mcp_capabilities &&
                     (caps->mcp_capabilities->http || caps->mcp_capabilities->sse);
    if (hasWorkflowDecorator(start_process_decorators_, req.provider_name)) {
      p->Marks().SetWorkflowRuntimeStrategy(std::string(kWorkflowStrategyStrictProvider));
    } else if (mcp) {
      p->Marks().SetWorkflowRuntimeStrategy(std::string(kWorkflowStrategyGenericMCPBootstrap));
    } else {
      const base::Error err = base::Errorf(
          "ACP provider {} does not advertise MCP support required for generic workflow-agent "
          "fallback",
          base::Quote(req.provider_name));
      ClassifiedError ce = failStarted(err, kStageInitialize, {},
                                       "This ACP provider does not advertise MCP support, so "
                                       "Velmora cannot mount workflow tools for a workflow agent.",
                                       err, true);
      return base::Fail(ClassifiedErrorToError(ce));
    }
  } else {
    p->Marks().SetWorkflowRuntimeStrategy(std::string(kWorkflowStrategyUnsupported));
  }

  SessionSetup setup = initializeProcessSession(window, *p, *deco.session_params,
                                                deco.mcp_mount_transport_preference, req, settling);
  if (auto t = taken()) return base::Fail(*t);
  if (setup.restart) {
    std::vector<DebugMessage> carry = req.startup_debug_carryover;
    for (auto& m : p->Debug().Messages()) carry.push_back(std::move(m));
    (void)p->Stop();  // stopping always succeeds
    runtime_.ClearIfStartupMatches(req.chat_id, p.get());
    StartProcessRequest again = req;
    again.resume_decision =
        fallbackResumeDecision(req.resume_decision, setup.decision.load_failure_reason);
    again.startup_debug_carryover = std::move(carry);
    return startNewProcessLocked(ctx, retry, std::move(again), settling);
  }
  if (setup.err) {
    if (auto c = cancelled(*setup.err)) return base::Fail(*c);
    base::Error classify = *setup.err;
    std::string user_message;
    if (kind == kSessionKindWorkflowAgent &&
        !hasWorkflowDecorator(start_process_decorators_, req.provider_name)) {
      bool spec_mounted = false;
      for (const auto& s : setup.mcp_servers) spec_mounted |= s.name == kSpecToolsMCPServer;
      if (spec_mounted) {
        classify = base::Error::WithCause(
            fmt::format("ACP provider {} advertised MCP support but rejected Velmora workflow MCP "
                        "tools during session startup: {}",
                        base::Quote(req.provider_name), setup.err->message()),
            *setup.err);
        user_message =
            "This ACP provider advertised MCP support but could not start a session with Velmora "
            "workflow tools mounted.";
      }
    }
    ClassifiedError ce = failStarted(*setup.err, kStageSessionNew, p->Lifecycle().AuthMethods(),
                                     user_message, classify);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "initialize session"));
  }

  if (setup.decision.strategy != kStrategyLoadSession) {
    if (auto st = acp::applyDecoratedConfigOptionDefaults(window, p.get(),
                                                          deco.config_option_defaults, logger_);
        !st) {
      if (auto c = cancelled(st.error())) return base::Fail(*c);
      ClassifiedError ce =
          failStarted(st.error(), kStageSessionNew, p->Lifecycle().AuthMethods(), "", st.error());
      return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "apply config defaults"));
    }
  }
  // A loaded session comes back in whatever mode and model the agent
  // defaults to (most keep neither with the session), so what the chat
  // picked is set again, after the load's replay; a new one gets it after
  // the defaults. The restore is the process's, not this turn's: a caller
  // cancelled during the load's replay still leaves a ready process, which
  // the next message must find in what the chat picked.
  // Each setter of the restore has a short bound of its own, so an agent
  // that stops answering them holds the chat only briefly.
  if (settling) settling();
  remembered_config_->restoreRememberedChatConfig(ctx.WithoutCancel(), p.get(), req.chat_id,
                                                  req.provider_name, logger_);
  if (auto t = taken()) return base::Fail(*t);

  if (auto st = registry_.Register(p); !st) {
    (void)p->Stop();  // stopping always succeeds
    ClassifiedError ce = ClassifyError(st.error(), kStageInitialize, {}, "");
    runtime_.SetFailure(req.chat_id, req.provider_name, ce, p->StartedAt(), launch);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "register process"));
  }
  // Registered first, then ready: a stop that took the starting process
  // before this finds it here, one after finds it registered.
  if (!runtime_.PromoteStartup(req.chat_id, p)) {
    if (auto gone = registry_.Get(req.chat_id); gone == p) (void)registry_.Unregister(req.chat_id);
    (void)p->Stop();  // stopping always succeeds
    return base::Fail(stoppedWhileStarting());
  }
  watchAgentSwitches(p, req.chat_id, req.provider_name);
  {
    std::lock_guard l(permission_decorators_mu_);
    permission_decorators_[req.chat_id] = deco.permission_decorator;
  }
  runtime_.ClearTrace(req.chat_id);
  logger_.Info(
      "started ACP process",
      {log::String("process_id", process_id), log::String("provider", req.provider_name),
       log::String("chat_id", req.chat_id), log::String("session_id", p->Sessions().SessionID()),
       log::String("session_kind", req.session_kind), log::String("agent_name", req.agent_name),
       log::String("workflow_instance_id", req.workflow_instance_id),
       log::String("workflow_id", req.workflow_id), log::String("work_dir", req.work_dir)});
  return p;
}

}  // namespace velmora::acp
