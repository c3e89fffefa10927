// What acts on a chat's agent process from outside a turn: the chat's
// status, the session-stop operation, the idle reaper, the debug
// switch, authentication discovery, the session option setters and shutdown.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/agent_mark.h"
#include "base/child_env.h"
#include "base/scope_exit.h"
#include "base/time_text.h"
#include "providers/acp/errors.h"
#include "providers/acp/events.h"
#include "providers/acp/manager/manager.h"

namespace velmora::acp {

namespace {

constexpr std::chrono::seconds kReaperInterval{60};
constexpr std::chrono::seconds kReaperMinInterval{1};
constexpr std::chrono::seconds kAuthInitializeTimeout{30};

// The host side of a process that only tells its authentication methods.
class NoopCapabilityHandler final : public CapabilityHandler {
 public:
  void Cleanup() override {}
  base::Result<std::string> HandleCreateTerminal(const base::Context&,
                                                 const CreateTerminalParams&) override {
    return base::Fail(notSupported());
  }
  base::Result<PermissionOutcome> HandlePermissionRequest(const base::Context&,
                                                          const RequestPermissionParams&) override {
    return base::Fail(notSupported());
  }
  base::Result<std::string> HandleReadFile(const base::Context&, const std::string&,
                                           const std::string&, std::optional<int64_t>,
                                           std::optional<int64_t>) override {
    return base::Fail(notSupported());
  }
  base::Status HandleTerminalKill(const base::Context&, const std::string&,
                                  const std::string&) override {
    return base::Fail(notSupported());
  }
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context&, const std::string&,
                                                          const std::string&) override {
    return base::Fail(notSupported());
  }
  base::Status HandleTerminalRelease(const base::Context&, const std::string&,
                                     const std::string&) override {
    return base::Fail(notSupported());
  }
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context&, const std::string&,
                                                      const std::string&) override {
    return base::Fail(notSupported());
  }
  base::Status HandleWriteFile(const base::Context&, const std::string&, const std::string&,
                               const std::string&) override {
    return base::Fail(notSupported());
  }

 private:
  static base::Error notSupported() { return base::Error::New("not supported"); }
};

ChatRuntimeStatus statusFromFailure(const std::string& provider, const ClassifiedError* ce,
                                    std::chrono::system_clock::time_point started) {
  ChatRuntimeStatus s{.phase = std::string(kPhaseFailed), .provider_name = provider};
  if (started != std::chrono::system_clock::time_point{}) s.started_at = started;
  if (ce) {
    s.error = MessageForUser(ce);
    s.acp_error = ce->normalized;
    s.recovery = ce->recovery;
    s.auth_methods = ce->auth_methods;
  }
  return s;
}

ChatRuntimeStatus statusFromProcess(const Process& p) {
  const std::string state = p.Lifecycle().State();
  if (state == kStateReady || state == kStatePrompting || state == kStateStarting ||
      state == kStateInitializing) {
    const bool ready = state == kStateReady || state == kStatePrompting;
    return {.phase = std::string(ready ? kPhaseReady : kPhaseStarting),
            .provider_name = p.Identity().provider_name,
            .started_at = p.StartedAt()};
  }
  if (state == kStateStopping || state == kStateStopped) {
    return {.phase = std::string(kPhaseIdle), .provider_name = p.Identity().provider_name};
  }
  if (state == kStateError) {
    std::optional<ClassifiedError> ce = p.Lifecycle().currentClassifiedError();
    if (ce && (EndsOnlyItsTurn(*ce) || p.Lifecycle().EndedWhileIdle())) {
      // The next message starts the agent afresh and resumes its session,
      // as after a stop: the chat is idle, with its last turn's error (or
      // how the idle agent ended).
      ChatRuntimeStatus s = statusFromFailure(p.Identity().provider_name, &*ce, {});
      s.phase = std::string(kPhaseIdle);
      return s;
    }
    // The next message keeps this failure: it is told as kept.
    if (ce) ce = KeptFailure(std::move(*ce));
    return statusFromFailure(p.Identity().provider_name, ce ? &*ce : nullptr, p.StartedAt());
  }
  return {};
}

}  // namespace

nlohmann::ordered_json ChatRuntimeStatusToJSON(const ChatRuntimeStatus& s) {
  nlohmann::ordered_json j{{"phase", s.phase}};
  if (!s.provider_name.empty()) j["provider_name"] = s.provider_name;
  if (s.started_at) j["started_at"] = base::FormatTimeText(*s.started_at);
  if (!s.error.empty()) j["error"] = s.error;
  // The failure's parts in the forms of the error event.
  if (s.acp_error) j["acp_error"] = NormalizedErrorToJSON(*s.acp_error);
  if (s.recovery) j["recovery"] = RecoveryHintToJSON(*s.recovery);
  if (!s.auth_methods.empty()) j["auth_methods"] = AuthMethodsToJSON(s.auth_methods);
  return j;
}

std::shared_ptr<Process> Manager::currentSessionProcess(const std::string& chat_id) const {
  if (auto p = registry_.Get(chat_id)) return p;
  auto rec = runtime_.Get(chat_id);
  if (rec && rec->phase == kPhaseStarting) return rec->startup;
  return nullptr;
}

base::Status Manager::stopCurrentSessionProcess(const std::string& chat_id, StopReach reach) {
  auto stop = [reach](Process& p) { return reach == StopReach::kAgent ? p.StopAgent() : p.Stop(); };
  std::optional<base::Error> kept;
  std::shared_ptr<Process> starting = runtime_.TakeStartup(chat_id);
  if (starting) {
    if (auto st = stop(*starting); !st) kept = st.error();
    // A start waiting for an earlier launch's stop waits no more.
    { std::lock_guard l(lingering_mu_); }
    lingering_cv_.notify_all();
  }
  std::shared_ptr<Process> live = registry_.Unregister(chat_id);
  if (live) {
    if (auto st = stop(*live); !st) {
      logger_.Warn("error stopping process",
                   {log::String("chat_id", chat_id), log::String("process_id", live->Identity().id),
                    log::Err(st.error())});
      if (!kept) kept = st.error();
    }
  }
  if (on_process_stop_) {
    if (starting) on_process_stop_(starting);
    if (live) on_process_stop_(live);
  }
  if (kept) return base::Fail(*kept);
  return base::Ok();
}

// ---- status ------------------------------------------------------------------------

ChatRuntimeStatus Manager::GetChatRuntimeStatus(const std::string& chat_id) const {
  if (auto p = registry_.Get(chat_id)) return statusFromProcess(*p);
  auto rec = runtime_.Get(chat_id);
  if (!rec) return {};
  if (rec->phase == kPhaseStarting) {
    // A start whose process a stop took is idle already.
    return rec->startup ? statusFromProcess(*rec->startup) : ChatRuntimeStatus{};
  }
  if (rec->phase == kPhaseReady) return {};
  ChatRuntimeStatus s = statusFromFailure(
      rec->provider_name, rec->classified ? &*rec->classified : nullptr, rec->started_at);
  // A failure that is not kept: idle, with what went wrong the last time.
  if (rec->phase == kPhaseIdle) s.phase = std::string(kPhaseIdle);
  return s;
}

std::optional<ProcessStatus> Manager::GetProcessStatus(const std::string& chat_id) const {
  if (auto p = registry_.Get(chat_id)) return p->GetStatus();
  return std::nullopt;
}

std::optional<ProcessStatus> Manager::GetSessionProcessStatus(const std::string& chat_id) const {
  if (auto p = currentSessionProcess(chat_id)) return p->GetStatus();
  return std::nullopt;
}

// ---- session options ---------------------------------------------------------------

std::optional<SessionModes> Manager::GetSessionModes(const std::string& chat_id) const {
  auto p = registry_.Get(chat_id);
  return p ? p->Session().GetModeState() : std::nullopt;
}

std::optional<SessionModels> Manager::GetSessionModels(const std::string& chat_id) const {
  auto p = registry_.Get(chat_id);
  return p ? p->Session().GetModelState() : std::nullopt;
}

std::optional<std::vector<AvailableCommand>> Manager::GetSessionCommands(
    const std::string& chat_id) const {
  auto p = registry_.Get(chat_id);
  return p ? p->Session().GetCommands() : std::nullopt;
}

std::optional<std::vector<ConfigOption>> Manager::GetSessionConfigOptions(
    const std::string& chat_id) const {
  auto p = registry_.Get(chat_id);
  if (!p) return std::nullopt;
  return p->Session().GetConfigOptions();
}

base::Status Manager::SetSessionMode(const base::Context& ctx, const std::string& chat_id,
                                     const std::string& mode_id) {
  auto p = registry_.Get(chat_id);
  if (!p) return base::Fail(base::Errorf("no process for chat {}", chat_id));
  VM_RETURN_IF_ERROR(p->Sessions().SetMode(ctx, mode_id));
  remembered_config_->RecordModeOf(p->Session(), chat_id, p->GetStatus().provider_name, mode_id);
  return base::Ok();
}

base::Status Manager::SetSessionModel(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& model_id) {
  auto p = registry_.Get(chat_id);
  if (!p) return base::Fail(base::Errorf("no process for chat {}", chat_id));
  VM_RETURN_IF_ERROR(p->Sessions().SetModel(ctx, model_id));
  remembered_config_->RecordModelOf(p->Session(), chat_id, p->GetStatus().provider_name, model_id);
  return base::Ok();
}

base::Status Manager::SetSessionConfigOption(const base::Context& ctx, const std::string& chat_id,
                                             const std::string& config_id,
                                             const std::string& value) {
  auto p = registry_.Get(chat_id);
  if (!p) return base::Fail(base::Errorf("no process for chat {}", chat_id));
  VM_RETURN_IF_ERROR(p->Sessions().SetConfigOption(ctx, config_id, value));
  remembered_config_->RecordConfigOptionOf(p->Session(), chat_id, p->GetStatus().provider_name,
                                           config_id, value);
  return base::Ok();
}

std::optional<RememberedChatConfig> Manager::ChatPicks(const std::string& chat_id) const {
  return remembered_config_->Get(chat_id);
}

// ---- stop, debug, idle reaping -------------------------------------------------------

base::Status Manager::StopProcess(const std::string& chat_id) {
  // A launch begun after this (the next message's) is spared.
  const uint64_t through = LastLaunchNumber();
  base::Status st = stopCurrentSessionProcess(chat_id);
  endChatJobsThrough(chat_id, through);
  VM_RETURN_IF_ERROR(st);
  // A message sent once the stop took a starting process may be starting
  // the next one already; its record stays.
  runtime_.ClearAfterStop(chat_id);
  return base::Ok();
}

void Manager::EndChatJobs(const std::string& chat_id) {
  endChatJobsThrough(chat_id, LastLaunchNumber());
}

void Manager::endChatJobsThrough(const std::string& chat_id, uint64_t launch) {
  if (chat_id.empty()) return;
  // A launch stopped while it set itself up finishes that setup (npx
  // unpacking into its cache) within its grace; its stop task ends what is
  // left of it after.
  std::set<std::string> spared;
  {
    std::lock_guard l(lingering_mu_);
    for (const auto& [id, stop] : lingering_) {
      if (stop.chat_id == chat_id) spared.insert(stop.mark);
    }
  }
  // A job of an earlier launch that cleared its environment is found only by
  // the group or session it was seen in.
  const base::MarkedEnd ended = base::EndMarkedWithTheirGroups(
      base::FamilyMarks(ChatMarkFamily(chat_id), launch, std::move(spared)));
  if (ended.groups > 0) {
    logger_.Info("ended the process groups the chat's agent left",
                 {log::String("chat_id", chat_id), log::Int("groups", ended.groups)});
  }
  if (ended.processes > 0) {
    logger_.Info("ended the processes the chat's agent left",
                 {log::String("chat_id", chat_id), log::Int("processes", ended.processes)});
  }
}

void Manager::ForgetFailedStart(const std::string& chat_id) { runtime_.ClearFailure(chat_id); }

base::Status Manager::StopAgent(const std::string& chat_id) {
  VM_RETURN_IF_ERROR(stopCurrentSessionProcess(chat_id, StopReach::kAgent));
  runtime_.ClearAfterStop(chat_id);
  return base::Ok();
}

void Manager::SetEnableDebug(bool on) {
  enable_debug_.store(on);
  for (const auto& p : registry_.List()) p->Debug().SetEnabled(on, &sys_config_);
  if (on) logger_.Info("ACP debug capture enabled for debug panel");
}

void Manager::SetIdleTimeout(std::chrono::nanoseconds d) {
  {
    std::unique_lock l(idle_timeout_mu_);
    idle_timeout_ = d;
  }
  if (d > std::chrono::nanoseconds::zero()) {
    logger_.Info("ACP idle timeout set", {log::Duration("timeout", d)});
    startIdleReaper();
    wakeIdleReaper();
  }
}

void Manager::wakeIdleReaper() {
  {
    std::lock_guard l(reaper_mu_);
    reaper_woken_ = true;
  }
  reaper_cv_.notify_all();
}

bool Manager::awaitReaperTick() {
  // A time-out shorter than the interval is checked as often as it lasts,
  // so an agent is stopped within twice its time-out.
  const auto d = IdleTimeout();
  const std::chrono::nanoseconds interval =
      d > std::chrono::nanoseconds::zero()
          ? std::clamp<std::chrono::nanoseconds>(d, kReaperMinInterval, kReaperInterval)
          : std::chrono::nanoseconds(kReaperInterval);
  std::unique_lock l(reaper_mu_);
  reaper_cv_.wait_for(l, interval, [&] { return reaper_woken_ || bg_ctx_.Done(); });
  reaper_woken_ = false;
  return !bg_ctx_.Done();
}

std::chrono::nanoseconds Manager::IdleTimeout() const {
  std::shared_lock l(idle_timeout_mu_);
  return idle_timeout_;
}

void Manager::startIdleReaper() {
  std::call_once(reaper_once_, [this] {
    reaper_started_.store(true);
    if (!reaper_ticker_) return;
    tasks_.Go("acp-idle-reaper", [this](std::stop_token) {
      logger_.Info("idle reaper started", {log::String("check_interval", "1m")});
      // Declared before the waits, so the manager's end wakes every one.
      base::ContextCallback ended = bg_ctx_.OnDone([this] { wakeIdleReaper(); });
      while (awaitReaperTick()) ReapIdleProcesses(std::chrono::system_clock::now());
      logger_.Info("idle reaper stopped");
    });
  });
}

void Manager::ReapIdleProcesses(std::chrono::system_clock::time_point now) {
  const auto d = IdleTimeout();
  if (d <= std::chrono::nanoseconds::zero()) return;
  const auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  for (const auto& p : registry_.List()) {
    if (!IdleSince(*p, cutoff)) continue;
    if (on_idle_pick_) on_idle_pick_(p->Identity().chat_id);
    stopIdle(p, now, cutoff);
  }
}

void Manager::stopIdle(const std::shared_ptr<Process>& p, std::chrono::system_clock::time_point now,
                       std::chrono::system_clock::time_point cutoff) {
  const std::string chat_id = p->Identity().chat_id;
  // Only while it is still the chat's process and still idle: a message may
  // have replaced it or taken it since the pass looked.
  if (!registry_.TakeIdle(chat_id, *p, cutoff)) return;
  const auto idle = now - p->Marks().LastActivityAt();
  logger_.Info("stopping idle process",
               {log::String("chat_id", chat_id), log::String("process_id", p->Identity().id),
                log::Int("idle_duration", std::chrono::round<std::chrono::seconds>(idle).count())});
  // The user ended nothing: what the agent started for them runs on.
  const base::Status st = p->StopAgent();
  if (on_process_stop_) on_process_stop_(p);
  if (!st) {
    logger_.Warn("failed to stop idle process",
                 {log::String("chat_id", chat_id), log::Err(st.error())});
    return;
  }
  // A message that came while the agent ended is starting the next process
  // (or has started it): its record is not this one's.
  runtime_.ClearReadyOf(chat_id, *p);
  if (on_idle_stop_) on_idle_stop_(chat_id);
}

// ---- authentication discovery ---------------------------------------------------------

base::Result<AuthDiscoveryResult> Manager::GetAuthMethodsWithProvider(
    const base::Context& ctx, const std::string& provider_name,
    const std::optional<Provider>& override_provider) {
  Provider provider;
  if (override_provider) {
    provider = *override_provider;
  } else {
    const ProviderRegistryPtr reg = catalog_->Registry();
    const Provider* found = reg ? reg->Find(provider_name) : nullptr;
    if (!found) return base::Fail(base::Errorf("unknown provider: {}", provider_name));
    provider = *found;
  }
  auto shared = std::make_shared<const Provider>(std::move(provider));
  auto agent = BuildACPAgent(shared, {});
  if (!agent) return base::Fail(base::Wrap(agent.error(), "build agent for {}", provider_name));
  if (auto st = (*agent)->EnsureProvisioned(); !st) {
    return base::Fail(base::Wrap(st.error(), "provision {}", provider_name));
  }
  auto plan = (*agent)->BuildLaunchPlan();
  if (!plan) return base::Fail(base::Wrap(plan.error(), "launch plan for {}", provider_name));
  auto program = SpawnProgram(*plan);
  if (!program) return base::Fail(base::Wrap(program.error(), "launch plan for {}", provider_name));

  std::vector<std::string> env = LaunchEnvironment(*plan, *shared, default_overrides_);

  ProcessConfig pc;
  pc.id = nextProcessID("acp_auth_");
  pc.provider_name = provider_name;
  pc.command = *program;
  pc.args = plan->args;
  pc.env = std::move(env);
  pc.env_complete = true;
  pc.work_dir = plan->work_dir;
  pc.logger = logger_;
  pc.handler = std::make_shared<NoopCapabilityHandler>();
  // What the agent said during discovery goes back with the methods,
  // whether or not the debug panel is on.
  pc.debug_enabled = true;
  pc.system_config = sys_config_;
  Process p(std::move(pc));
  if (auto st = p.Start(); !st) {
    (void)p.Stop();  // stopping always succeeds
    return base::Fail(base::Wrap(st.error(), "start ephemeral process"));
  }
  // The discovery process never outlives this call.
  base::ScopeExit guard([&p] { (void)p.Stop(); });
  auto [init_ctx, cancel] = base::Context::WithTimeout(ctx, kAuthInitializeTimeout);
  auto st = p.Initialize(init_ctx, client_info_);
  cancel();
  if (!st) return base::Fail(base::Wrap(st.error(), "initialize"));
  return AuthDiscoveryResult{.methods = p.Lifecycle().AuthMethods(),
                             .debug_messages = p.Debug().Messages()};
}

// ---- shutdown -----------------------------------------------------------------------

void Manager::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    logger_.Info("shutting down ACP manager");
    // Ends the start-up registry check and the reaper.
    bg_cancel_();
    for (const auto& p : registry_.List()) {
      const std::string chat_id = p->Identity().chat_id;
      (void)stopCurrentSessionProcess(chat_id);  // shutting down: a failed stop is not reported
      runtime_.SetIdle(chat_id);
    }
    for (const auto& chat_id : runtime_.ChatsStarting()) {
      (void)stopCurrentSessionProcess(chat_id);  // shutting down: a failed stop is not reported
      runtime_.SetIdle(chat_id);
    }
    // Agents stopped while they set themselves up get what the runner's own
    // end allows to finish it, then are ended as a ready agent is.
    std::unique_lock l(lingering_mu_);
    lingering_cv_.wait_for(l, starting_stop_grace_at_shutdown_, [&] { return lingering_.empty(); });
    l.unlock();
    hurry_();
  });
}

void Manager::linger(const std::string& chat_id, const std::string& launch, const std::string& mark,
                     std::function<void(const base::Context&)> finish) {
  uint64_t id;
  {
    std::lock_guard l(lingering_mu_);
    id = ++lingering_next_;
    lingering_.emplace(id, LingeringStop{.chat_id = chat_id, .launch = launch, .mark = mark});
  }
  tasks_.Go("acp-linger", [this, id, finish = std::move(finish)](std::stop_token) {
    finish(hurry_ctx_);
    {
      std::lock_guard l(lingering_mu_);
      lingering_.erase(id);
    }
    lingering_cv_.notify_all();
  });
}

base::Status Manager::awaitLingering(const base::Context& ctx, const std::string& launch,
                                     const Process& waiting) {
  base::ContextCallback woken = ctx.OnDone([this] {
    { std::lock_guard l(lingering_mu_); }
    lingering_cv_.notify_all();
  });
  auto stopped = [&] {
    const std::string state = waiting.Lifecycle().State();
    return state == kStateStopping || state == kStateStopped;
  };
  auto earlier = [&] {
    return std::ranges::any_of(lingering_,
                               [&](const auto& e) { return e.second.launch == launch; });
  };
  std::unique_lock l(lingering_mu_);
  lingering_cv_.wait(l, [&] { return !earlier() || ctx.Done() || stopped(); });
  if (stopped()) return base::Fail(base::ErrCanceled);
  if (!earlier()) return base::Ok();
  return ctx.Err();
}

}  // namespace velmora::acp
