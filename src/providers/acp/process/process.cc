// The agent process: launch, handshake, events, status and stop.
#include "providers/acp/process/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/agent_mark.h"
#include "base/child_env.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/launch_secrets.h"
#include "base/secret_names.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::acp {
namespace {

constexpr auto kTasksGrace = std::chrono::seconds(2);
// How often a stopped agent still setting itself up is looked at.
constexpr auto kSetupLook = std::chrono::milliseconds(50);

// Until the agent answers initialize (`reply`, when it was sent), ends, or
// `grace` or `hurry` is over.
void awaitSetupEnd(AgentChild& child, base::Channel<Response>* reply,
                   std::chrono::milliseconds grace, const base::Context& hurry) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!hurry.Done() && std::chrono::steady_clock::now() < deadline) {
    if (child.ExitWithin(std::chrono::milliseconds(0))) return;
    if (reply) {
      if (reply->Receive(hurry, kSetupLook)) return;
    } else if (child.ExitWithin(kSetupLook)) {
      return;
    }
  }
}

// The path a bare command resolves to on our search path; empty when none.
std::string resolvedCommandPath(const std::string& command) {
  if (command.empty()) return "";
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (command.find('/') != std::string::npos) return executable(command) ? command : "";
  const std::string path = base::LookupEnv("PATH").value_or("/bin:/usr/bin");
  for (const std::string& dir : base::Split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (executable(candidate)) return candidate;
  }
  return "";
}

bool isNodeBasedCommand(const std::string& command) {
  std::string base = command.substr(command.find_last_of('/') + 1);
  return base == "node" || base == "npm" || base == "npx";
}

std::string envKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

base::Context newStopContext(base::Context::CancelFunc& cancel) {
  auto [ctx, c] = base::Context::WithCancel(base::Context::Background());
  cancel = std::move(c);
  return ctx;
}

}  // namespace

std::map<std::string, std::string> RedactedEnvMap(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env)
    out[k] = base::isSecretEnvValue(k, v) ? std::string(base::kRedacted) : v;
  return out;
}

nlohmann::ordered_json ProcessStatusToJSON(const ProcessStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["process_id"] = s.process_id;
  j["provider_name"] = s.provider_name;
  j["chat_id"] = s.chat_id;
  j["session_id"] = s.session_id;
  j["state"] = s.state;
  j["started_at"] = base::FormatTimeTextNano(s.started_at);
  if (!s.agent_name.empty()) j["agent_name"] = s.agent_name;
  if (!s.agent_version.empty()) j["agent_version"] = s.agent_version;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.pid != 0) j["pid"] = s.pid;
  if (!s.env.empty()) {
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    j["env"] = std::move(env);
  }
  return j;
}

// ---- creating --------------------------------------------------------------------

namespace {

size_t eventBufferSize(const std::optional<config::SystemConfig>& c) {
  if (!c) return 2048;
  if (c->streaming.acp_event_buffer_size >= 1) return c->streaming.acp_event_buffer_size;
  if (c->acp.event_buffer_size >= 1) return c->acp.event_buffer_size;
  return 2048;
}

// Unique in this program also where two managers number their processes
// alike.
std::atomic<uint64_t> launches{0};

std::string nextMark(const ProcessConfig& c) {
  const std::string& family = c.mark_family.empty() ? c.id : c.mark_family;
  return base::AgentMark(family + "." + std::to_string(launches.fetch_add(1) + 1));
}

}  // namespace

std::string ChatMarkFamily(std::string_view chat_id) {
  // A digest: a chat id is the server's text, and a mark must stay one
  // plain environment value.
  return "chat-" + base::Sha256Hex(chat_id).substr(0, 24);
}

uint64_t LastLaunchNumber() { return launches.load(); }

Process::Process(ProcessConfig config)
    : config_(std::move(config)),
      identity_{.id = config_.id,
                .provider_name = config_.provider_name,
                .chat_id = config_.chat_id,
                .session_kind = config_.session_kind,
                .agent_name = config_.agent_name,
                .workflow_instance_id = config_.workflow_instance_id,
                .workflow_id = config_.workflow_id,
                .launch_fingerprint = config_.launch_fingerprint},
      mark_(nextMark(config_)),
      logger_(config_.logger.value_or(log::Default())
                  .With({log::String("process_id", config_.id),
                         log::String("provider", config_.provider_name)})),
      ctx_(newStopContext(cancel_)),
      subagents_(config_.provider_name, logger_),
      child_(std::make_shared<AgentChild>(logger_)),
      handler_(config_.handler),
      started_at_(std::chrono::system_clock::now()),
      marks_(started_at_),
      debug_(config_.id, config_.debug_enabled,
             config_.system_config ? &*config_.system_config : nullptr),
      events_(eventBufferSize(config_.system_config), logger_, ctx_, lifecycle_.Open()),
      sessions_(
          SessionOps::Deps{.logger = logger_,
                           .identity = identity_,
                           .child = child_.get(),
                           .lifecycle = &lifecycle_,
                           .state = &session_state_,
                           .events = &events_,
                           .stopped = ctx_,
                           .replay_limit = config_.load_replay_limit,
                           .settle_ready = [this] { return settleReady(); },
                           .set_error = [this](const ClassifiedError& ce) { setError(ce); }}) {}

Process::~Process() {
  (void)Stop();
  tasks_.Join();
  client_.reset();  // the child part, destroyed after it, reaps a child still running
}

void Process::go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard l(tasks_mu_);
    ++running_tasks_;
  }
  tasks_.Go(std::move(name), [this, fn = std::move(fn)](std::stop_token) {
    fn();
    std::lock_guard l(tasks_mu_);
    if (--running_tasks_ == 0) tasks_cv_.notify_all();
  });
}

std::chrono::seconds Process::configSeconds(int64_t value, int64_t fallback) const {
  return std::chrono::seconds(config_.system_config ? value : fallback);
}

// ---- starting --------------------------------------------------------------------

base::Status Process::Start() {
  // A stop that came first (while the start waited for an earlier launch)
  // leaves nothing to launch; one that comes now waits for the launch.
  std::lock_guard stop_lock(stop_mu_);
  const std::string was = lifecycle_.State();
  if (was == kStateStopping || was == kStateStopped) {
    return base::Fail(base::Error::New("process stopped before it started"));
  }
  setState(kStateStarting);
  std::vector<std::string> env;
  if (config_.env_complete) {
    env = config_.env;
  } else {
    for (std::string& e : base::ScrubbedChildEnvironment(base::CurrentEnvironment())) {
      // An agent started from inside another agent's session must not think
      // it is nested.
      if (envKey(e) == "CLAUDECODE") continue;
      env.push_back(std::move(e));
    }
    for (const std::string& e : config_.env) {
      const std::string key = envKey(e);
      std::erase_if(env, [&](const std::string& have) { return envKey(have) == key; });
      env.push_back(e);
    }
  }
  // Ours in place of any the environment held (the runner's own).
  std::erase_if(env, [](const std::string& e) { return envKey(e) == base::kAgentMarkVariable; });
  env.push_back(base::AgentMarkEntry(mark_));
  std::vector<std::string> argv{config_.command};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());
  auto streams = child_->Launch(std::move(argv), config_.work_dir, std::move(env));
  if (!streams) return base::Fail(streams.error());
  const auto [out_fd, in_fd] = *streams;

  std::vector<log::Attr> attrs{
      log::Int("pid", child_->Pid()), log::String("command", config_.command),
      log::String("command_path", resolvedCommandPath(config_.command)),
      log::String("args", base::JoinStrings(base::redactCommandArgs(config_.args), " ")),
      log::String("work_dir", config_.work_dir)};
  if (isNodeBasedCommand(config_.command)) {
    attrs.push_back(log::String("node_path", resolvedCommandPath("node")));
  }
  logger_.Info("process started", std::move(attrs));

  Client::Options co{.logger = logger_, .read_message_chunks = true};
  co.max_line_bytes = config_.max_line_bytes;
  if (config_.system_config) {
    const auto& c = *config_.system_config;
    co.incoming_buffer =
        static_cast<size_t>(c.streaming.jsonrpc_incoming_buffer > 0
                                ? c.streaming.jsonrpc_incoming_buffer
                                : std::max<int64_t>(c.acp.jsonrpc.incoming_buffer, 0));
    co.error_buffer = static_cast<size_t>(c.streaming.jsonrpc_error_buffer > 0
                                              ? c.streaming.jsonrpc_error_buffer
                                              : std::max<int64_t>(c.acp.jsonrpc.error_buffer, 0));
  }
  // The client may read on after the process let go of a starting agent,
  // so what it calls holds its own share of the waits.
  co.on_cancel_request = [waits = permission_waits_](const nlohmann::json& id) {
    waits->CancelRequest(id.dump());
  };
  client_ = std::make_shared<Client>(out_fd, in_fd, co);
  // Before the client starts, so the handshake's lines are captured.
  debug_.Attach(client_.get());
  sessions_.Attach(client_.get());
  client_->Start();

  requests_ = std::make_unique<RequestLoop>(RequestLoop::Deps{
      .logger = logger_,
      .agent_mark = mark_,
      .ctx = ctx_,
      .client = client_.get(),
      .system_config = config_.system_config ? &*config_.system_config : nullptr,
      .subagents = &subagents_,
      .session_state = &session_state_,
      .events = &events_,
      .prompt = &prompt_,
      .cancel_notice = &cancel_notice_,
      .tracker = &tracker_,
      .permission_waits = permission_waits_.get(),
      .session_id = [this] { return sessions_.SessionID(); },
      .handler = [this] { return capabilityHandler(); },
      .load_record = [this] { return sessions_.LoadRecord(); },
      .spawn = [this](std::string name,
                      std::function<void()> fn) { go(std::move(name), std::move(fn)); }});
  go("acp-requests", [loop = requests_.get()] { loop->Run(); });
  watch_ = std::make_unique<ProcessWatch>(
      ProcessWatch::Deps{.logger = logger_,
                         .provider_name = config_.provider_name,
                         .client = client_.get(),
                         .child = child_.get(),
                         .lifecycle = &lifecycle_,
                         .events = &events_,
                         .cancel = [this] { cancel_(); },
                         .agent_gone = [this] { permission_waits_->GiveUpAll(); },
                         .stopped = ctx_});
  go("acp-errors", [watch = watch_.get()] { watch->WatchErrors(); });
  go("acp-exit", [watch = watch_.get()] { watch->WatchExit(); });
  return base::Ok();
}

// ---- handshake --------------------------------------------------------

base::Status Process::Initialize(const base::Context& ctx, const std::optional<ClientInfo>& info) {
  InitializeParams params;
  ClientCapabilities caps{.fs = FSCapabilities{true, true}, .terminal = true};
  if (config_.provider_name == "codex-acp") {
    caps.meta = WireJson{
        {"velmora",
         {{"host",
           {{"version", 1}, {"capabilities", WireJson::array({"nativeSubagentSessions"})}}}}}};
  }
  params.client_capabilities = std::move(caps);
  params.client_info = info;
  WireJson p = EncodeInitializeParams(params);
  if (!client_) {
    setState(kStateInitializing);
    ClassifiedError ce =
        ClassifyError(base::Error::New("process not started"), kStageInitialize, {}, "");
    setError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "initialize call"));
  }
  // The process's stop ends the wait too: a stop during the agent's setup
  // ends the start at once, and its reply, when it comes, goes to the stop.
  auto [call_ctx, release] = base::Context::WithCancel(ctx);
  base::ContextCallback on_stop = ctx_.OnDone(release);
  base::Result<Client::Pending> call = base::Fail(ErrClientStopped);
  {
    // A stop that takes the lock after this finds the request sent.
    std::lock_guard l(setup_mu_);
    if (stop_began_) return base::Fail(base::ErrCanceled);
    setState(kStateInitializing);
    call = client_->Send("initialize", &p);
    if (call) setup_pending_ = call->slot;
  }
  base::Result<Response> reply = call ? client_->WaitForResponse(call_ctx, *call)
                                      : base::Result<Response>(base::Fail(call.error()));
  on_stop.Release();
  release();
  {
    std::lock_guard l(setup_mu_);
    if (stop_began_ && !handshaken_) {
      if (reply) (void)call->slot->TrySend(std::move(*reply));
      return base::Fail(base::ErrCanceled);
    }
    // Any answer, an error too, says the agent is past its own setup.
    if (reply) handshaken_ = true;
  }
  // Unanswered, it stays for the stop that follows, which waits for the
  // answer of an agent still setting itself up.
  if (reply) client_->RemovePending(call->id);
  base::Result<nlohmann::json> r = base::Fail(ErrClientStopped);
  if (!reply) {
    r = base::Fail(reply.error());
  } else if (reply->error) {
    r = base::Fail(AgentRPCError(*reply->error));
  } else {
    r = reply->result ? std::move(*reply->result) : nlohmann::json();
  }
  if (!r) {
    // Only the caller's own cancel is answered as one: the process's token,
    // a stop aside, is ended by a watcher that saw the agent go.
    if (base::Is(r.error(), base::ErrCanceled) && ctx.Done()) return base::Fail(r.error());
    // The agent ended before it answered: its exit is the failure, not the
    // call's end that followed from it.
    if (auto exited = watch_->ExitedWhileStarting(r.error())) {
      setError(*exited);
      return base::Fail(base::Wrap(ClassifiedErrorToError(*exited), "initialize call"));
    }
    ClassifiedError ce = ClassifyError(r.error(), kStageInitialize, {}, "");
    setError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "initialize call"));
  }
  auto decoded = DecodeInitializeResult(*r);
  if (!decoded) {
    ClassifiedError ce = ClassifyError(decoded.error(), kStageInitialize, {}, "");
    setError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "parse initialize result"));
  }
  subagents_.CaptureCapabilities(*r);
  {
    // A starting process's status is read at any time (session state of a
    // chat whose agent is still coming up), so these are published at once.
    lifecycle_.Advertise(decoded->agent_info, decoded->agent_capabilities,
                         NormalizeAuthMethods(decoded->auth_methods), DecodeSteeringSupported(*r));
  }
  const auto& agent = decoded->agent_info;
  logger_.Info("initialized", {log::String("agent", agent ? agent->name : config_.provider_name),
                               log::String("version", agent ? agent->version : ""),
                               log::Int("protocol", decoded->protocol_version)});
  return base::Ok();
}

// ---- stopping --------------------------------------------------------------------

base::Status Process::Stop() { return stop(true); }

base::Status Process::StopAgent() { return stop(false); }

base::Status Process::stop(bool marked_too) {
  std::lock_guard stop_lock(stop_mu_);
  if (lifecycle_.State() == kStateStopped) return base::Ok();
  setState(kStateStopping);
  if (auto h = capabilityHandler()) h->Cleanup();
  // Ends the request loop and releases emitters waiting on a full queue;
  // the child itself is left to the signals below, so it can save its
  // session on SIGTERM.
  cancel_();

  // The agent gone, nothing starts more of them: what it or its terminals
  // left running anywhere (a setsid job, a daemon) ends with it, and so do
  // the groups and sessions its processes were seen in, where a job that
  // cleared its environment still is.
  auto endLeftovers = [mark = mark_, logger = logger_, marked_too] {
    if (!marked_too) return;
    const base::MarkedEnd ended =
        base::EndMarkedWithTheirGroups([&mark](std::string_view m) { return m == mark; });
    if (ended.groups > 0) {
      logger.Info("ended the process groups the agent left", {log::Int("groups", ended.groups)});
    }
    if (ended.processes > 0) {
      logger.Info("ended the processes the agent left", {log::Int("processes", ended.processes)});
    }
  };
  std::shared_ptr<base::Channel<Response>> setup_reply;
  bool lingers = false;
  {
    std::lock_guard l(setup_mu_);
    stop_began_ = true;
    lingers = client_ && config_.linger && !handshaken_ && !child_->Exited();
    if (lingers) setup_reply = setup_pending_;
  }
  if (lingers) {
    // Still in its own setup, which any signal may cut half written (npm
    // leaves its cache entry so): it is left alone until it answers
    // initialize, ends or runs out of its grace, and then ended as a ready
    // agent is, on the owner's task, so the turn and the chat need not wait.
    child_->ReleaseWatcher();
    client_->SetDebugCallback(nullptr);
    config_.linger(
        mark_, [child = child_, client = client_, setup_reply, grace = config_.starting_stop_grace,
                endLeftovers](const base::Context& hurry) {
          awaitSetupEnd(*child, setup_reply.get(), grace, hurry);
          // The owner's hurry (its shutdown) leaves no time for more.
          child->Stop(hurry);
          endLeftovers();
          client->Stop();
          child->WakeStderrReader();
        });
  } else {
    child_->Stop();
    if (client_) endLeftovers();
    if (client_) client_->Stop();
    child_->WakeStderrReader();
  }
  {
    std::unique_lock l(tasks_mu_);
    if (!tasks_cv_.wait_for(l, kTasksGrace, [&] { return running_tasks_ == 0; })) {
      logger_.Warn("timed out waiting for ACP process tasks");
    }
  }
  events_.Close();
  debug_.ClearOnStop();
  setState(kStateStopped);
  return base::Ok();
}

// ---- state -----------------------------------------------------------------------

pid_t Process::Pid() const { return child_->Pid(); }

void Process::notifyState(std::string_view state) { events_.Notify(NewProcessStateEvent(state)); }

void Process::setState(std::string_view state) {
  if (lifecycle_.Set(state)) notifyState(state);
}

void Process::setError(const ClassifiedError& ce) {
  if (lifecycle_.SetError(ce)) notifyState(kStateError);
}

bool Process::settleReady() {
  if (before_settle_ready_) before_settle_ready_();
  bool changed = false;
  if (!lifecycle_.SettleReady(&changed)) return false;
  if (changed) notifyState(kStateReady);
  return true;
}

ProcessStatus Process::GetStatus() const {
  ProcessStatus st;
  auto life = lifecycle_.Read();
  st.state = life.state;
  const std::optional<ClassifiedError>& err = life.error;
  if (life.agent_info) {
    st.agent_name = life.agent_info->name;
    st.agent_version = life.agent_info->version;
  }
  st.process_id = config_.id;
  st.provider_name = config_.provider_name;
  st.chat_id = config_.chat_id;
  st.session_id = sessions_.SessionID();
  st.started_at = started_at_;
  if (lifecycle_.IsRunning()) st.pid = child_->Pid();
  if (err) st.error = ClassifiedErrorText(&*err);
  {
    std::shared_lock l(env_mu_);
    st.env = RedactedEnvMap(custom_env_);
  }
  return st;
}

void Process::SetCustomEnv(std::map<std::string, std::string> env) {
  std::unique_lock l(env_mu_);
  custom_env_ = std::move(env);
}

// ---- events ----------------------------------------------------------------------

std::vector<ACPEventPtr> Process::DrainBetweenTurnEvents() {
  return events_.DrainBetweenTurns(prompt_.LastCancelled());
}

void Process::emitClassifiedError(const ClassifiedError& ce) {
  events_.Emit(NewStructuredErrorEvent(config_.provider_name, MessageForUser(&ce), ce));
}

// ---- turns -----------------------------------------------------------------------

CapabilityHandlerPtr Process::capabilityHandler() const {
  std::shared_lock l(handler_mu_);
  return handler_;
}

base::Result<BindingToken> Process::BindTurnBinding(TurnBinding binding) {
  VM_RETURN_IF_ERROR(binding.scope.Validate());
  std::shared_ptr<CapabilityRouter> router;
  CapabilityHandlerPtr replaced;
  {
    std::unique_lock l(handler_mu_);
    router = std::dynamic_pointer_cast<CapabilityRouter>(handler_);
    if (!router) {
      replaced = handler_;
      router = std::make_shared<CapabilityRouter>();
      handler_ = router;
    }
  }
  if (replaced) replaced->Cleanup();
  const BindingToken token = router->Bind(std::move(binding));
  // No sub-agent outlives the binding it was spawned under.
  subagents_.Forget();
  return token;
}

}  // namespace velmora::acp
