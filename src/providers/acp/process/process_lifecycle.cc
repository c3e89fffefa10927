/*
 * Moves an agent process through its states and wakes those waiting for its start or its failure.
 * Writers change the state under state_mu_, release it, and only then settle the start under
 * init_mu_, so a woken waiter reads a state at least as new as the one that woke it. Once an error
 * is recorded nothing here clears it, and from then on it blocks both SettleReady and
 * RecordWatcherFailure.
 */
#include "providers/acp/process/process_lifecycle.h"

#include <utility>

namespace velmora::acp {

namespace {

bool stoppedOrStopping(std::string_view s) { return s == kStateStopping || s == kStateStopped; }

}  // namespace

void ProcessLifecycle::setLocked(std::string_view state) {
  state_ = std::string(state);
  // "error" and "timed_out" leave the flag true; it follows the stop, not the health of the
  // process.
  open_.store(!stoppedOrStopping(state_), std::memory_order_release);
}

void ProcessLifecycle::settle() {
  {
    std::lock_guard l(init_mu_);
    // Settling is one-way: a restart of the state, such as "ready" to "starting", does not make
    // WaitReady block again.
    if (init_done_) return;
    init_done_ = true;
  }
  init_cv_.notify_all();
}

std::string ProcessLifecycle::State() const {
  std::shared_lock l(state_mu_);
  return state_;
}

bool ProcessLifecycle::IsRunning() const {
  std::string s = State();
  return s != kStateStopped && s != kStateError && s != kStateTimedOut;
}

bool ProcessLifecycle::Set(std::string_view state) {
  bool changed;
  {
    std::unique_lock l(state_mu_);
    changed = state_ != state;
    setLocked(state);
  }
  // "stopping" and "timed_out" do not settle, so a WaitReady caller sleeps on until one of these
  // three states or its own cancellation.
  if (state == kStateReady || state == kStateError || state == kStateStopped) settle();
  return changed;
}

bool ProcessLifecycle::SetError(const ClassifiedError& ce) {
  bool was_error;
  {
    std::unique_lock l(state_mu_);
    // Unlike RecordWatcherFailure, this replaces an earlier error and applies even after a stop
    // began.
    was_error = state_ == kStateError;
    setLocked(kStateError);
    state_err_ = ce;
  }
  state_cv_.notify_all();
  settle();
  return !was_error;
}

bool ProcessLifecycle::RecordWatcherFailure(const ClassifiedError& ce) {
  {
    std::unique_lock l(state_mu_);
    if (stoppedOrStopping(state_) || state_ == kStateError || state_err_) return false;
    // Must be read before setLocked overwrites the state: "ready" gives true, "prompting" gives
    // false.
    ended_while_idle_ = state_ == kStateReady;
    setLocked(kStateError);
    state_err_ = ce;
  }
  state_cv_.notify_all();
  settle();
  return true;
}

bool ProcessLifecycle::EndedWhileIdle() const {
  std::shared_lock l(state_mu_);
  return ended_while_idle_;
}

bool ProcessLifecycle::SettleReady(bool* changed) {
  {
    std::unique_lock l(state_mu_);
    // The state_err_ test still refuses when Set has moved the state on from "error". On refusal
    // `changed` is left unwritten.
    if (stoppedOrStopping(state_) || state_ == kStateError || state_err_) return false;
    *changed = state_ != kStateReady;
    setLocked(kStateReady);
  }
  settle();
  return true;
}

std::optional<ClassifiedError> ProcessLifecycle::currentClassifiedError() const {
  std::shared_lock l(state_mu_);
  return state_err_;
}

bool ProcessLifecycle::WaitForClassifiedError(std::chrono::milliseconds limit) {
  std::shared_lock l(state_mu_);
  return state_cv_.wait_for(l, limit, [&] { return state_err_.has_value(); });
}

base::Status ProcessLifecycle::WaitReady(const base::Context& ctx) {
  {
    // Taking init_mu_ for an instant keeps the wake-up from falling between the waiter's test of
    // ctx.Done() and its sleep, where it would be lost.
    base::ContextCallback wake = ctx.OnDone([this] {
      { std::lock_guard l(init_mu_); }
      init_cv_.notify_all();
    });
    std::unique_lock l(init_mu_);
    init_cv_.wait(l, [&] { return init_done_ || ctx.Done(); });
    // A settled start wins over a cancellation that arrives at the same time.
    if (!init_done_) {
      l.unlock();
      return ctx.Err();
    }
  }
  // Read afresh after the wait: a start that settled as "ready" but has since moved to "stopping"
  // fails with "stopping".
  std::string s = State();
  if (s == kStateReady || s == kStatePrompting) return base::Ok();
  return base::Fail(base::Errorf("process initialization failed: {}", s));
}

ProcessLifecycle::Snapshot ProcessLifecycle::Read() const {
  std::shared_lock l(state_mu_);
  return Snapshot{.state = state_, .error = state_err_, .agent_info = agent_info_};
}

void ProcessLifecycle::Advertise(std::optional<AgentInfo> info,
                                 std::optional<AgentCapabilities> caps,
                                 std::vector<AuthMethod> auth_methods, bool steering) {
  std::unique_lock l(state_mu_);
  agent_info_ = std::move(info);
  steering_advertised_ = steering;
  agent_capabilities_ = std::move(caps);
  auth_methods_ = std::move(auth_methods);
}

std::optional<AgentInfo> ProcessLifecycle::GetAgentInfo() const {
  std::shared_lock l(state_mu_);
  return agent_info_;
}

std::optional<AgentCapabilities> ProcessLifecycle::GetAgentCapabilities() const {
  std::shared_lock l(state_mu_);
  return agent_capabilities_;
}

std::vector<AuthMethod> ProcessLifecycle::AuthMethods() const {
  std::shared_lock l(state_mu_);
  return auth_methods_;
}

bool ProcessLifecycle::SupportsLoadSession() const {
  std::shared_lock l(state_mu_);
  return agent_capabilities_ && agent_capabilities_->load_session;
}

bool ProcessLifecycle::SteeringAdvertised() const {
  std::shared_lock l(state_mu_);
  return steering_advertised_;
}

}  // namespace velmora::acp
