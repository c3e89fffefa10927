// Steering of a running agent turn: registration of turns, the refusal
// rules, one native delivery at a time, and the fence after an uncertain one.
#include "runnertool/acpexec/steering.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/hash.h"
#include "runnertool/acpexec/runner.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {

constexpr auto kSteeringDeliveryWindow = std::chrono::seconds(10);

bool processStopped(const std::string& state) {
  return state == acp::kStateStopped || state == acp::kStateError || state == acp::kStateTimedOut;
}

// What the delivery task hands back.
struct NativeResult {
  std::optional<acp::Process::SteeringOutcome> value;
  std::optional<base::Error> err;
};

}  // namespace

// ---- Signal -----------------------------------------------------------------

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::Raise() {
  {
    std::lock_guard l(s_->mu);
    s_->raised = true;
  }
  s_->cv.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard l(s_->mu);
  return s_->raised;
}

bool Signal::Wait(const base::Context& ctx) const {
  auto state = s_;
  // The callback takes the lock before notifying, so a wake-up between the
  // predicate check and the wait cannot be missed.
  base::ContextCallback wake = ctx.OnDone([state] {
    { std::lock_guard l(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock l(state->mu);
  state->cv.wait(l, [&] { return state->raised || ctx.Done(); });
  return state->raised;
}

void ApplySteeringOutcome(rp::TurnSteerReceipt& receipt, std::string_view outcome,
                          std::string_view reason) {
  receipt.outcome = std::string(rp::kSteerOutcomeUncertain);
  receipt.reason = std::string(kSteerRPCError);
  if (outcome == "injected") {
    receipt.outcome = std::string(rp::kSteerOutcomeInjected);
    receipt.reason.clear();
  } else if (outcome == "failed") {
    receipt.reason = std::string(kSteerAdapterFailed);
  } else if (outcome == "promptRequired" && reason == kSteerNoRunningTurn) {
    receipt.outcome = std::string(rp::kSteerOutcomeNotConsumed);
    receipt.reason = std::string(kSteerNoRunningTurn);
  } else if (outcome == "startedNewTurn") {
    receipt.reason = std::string(kSteerDetachedTurn);
  }
}

// ---- registration -------------------------------------------------------------

std::shared_ptr<SteeringExecution> Runner::captureSteeringExecution(
    const base::Context& ctx, const std::shared_ptr<acp::Process>& process,
    const rp::DispatchTurn& dispatch) {
  auto exec = std::make_shared<SteeringExecution>();
  exec->chat_id = dispatch.chat_id;
  exec->turn_id = dispatch.turn_id;
  exec->ctx = ctx;
  exec->process = process;
  std::shared_ptr<SteeringExecution> replaced;
  {
    std::lock_guard l(steering_mu_);
    replaced = std::exchange(steering_executions_[dispatch.chat_id], exec);
  }
  // The replaced turn may hold the last reference to its process, whose
  // destructor stops it; a stop reports its state, which reads steering
  // under the lock, so the old entry is freed only once the lock is left.
  replaced.reset();
  return exec;
}

void Runner::finishSteeringExecution(const std::shared_ptr<SteeringExecution>& exec) {
  if (!exec) return;
  std::shared_ptr<SteeringAttempt> pending;
  {
    std::lock_guard l(steering_mu_);
    exec->terminal = true;
    pending = exec->pending;
  }
  // The lifecycle waits for a delivery in flight, so a fence it raises still
  // fails this turn; the delivery is bounded by its own window.
  if (pending) (void)pending->done.Wait(base::Context::Background());
}

bool Runner::steeringExecutionFenced(const std::shared_ptr<SteeringExecution>& exec) const {
  if (!exec) return false;
  std::lock_guard l(steering_mu_);
  return exec->fenced;
}

std::shared_ptr<acp::Process> Runner::registeredSteeringProcess(const std::string& chat_id) const {
  if (!manager_) return nullptr;
  return manager_->GetProcess(chat_id);
}

std::string Runner::steeringRefusalLocked(const SteeringExecution& exec,
                                          const std::shared_ptr<acp::Process>& registered) const {
  if (exec.fenced) return std::string(kSteerDeliveryUncertain);
  if (exec.terminal || exec.ctx.Done()) return std::string(kSteerNoActiveTurn);
  if (exec.process && registered == exec.process) {
    if (!exec.process->Lifecycle().SteeringAdvertised())
      return std::string(kSteerUnsupportedRuntime);
    if (processStopped(exec.process->Lifecycle().State())) return std::string(kSteerProcessStopped);
    if (exec.pending) return std::string(kSteerBusy);
    return "";
  }
  return std::string(kSteerProcessReplaced);
}

rp::ACPSteeringCapability Runner::steeringCapability(
    const std::string& chat_id, const std::shared_ptr<acp::Process>& registered) const {
  rp::ACPSteeringCapability cap;
  std::lock_guard l(steering_mu_);
  auto it = steering_executions_.find(chat_id);
  if (it == steering_executions_.end() || !it->second->process) {
    cap.reason = std::string(kSteerNoActiveTurn);
    return cap;
  }
  const SteeringExecution& exec = *it->second;
  cap.turn_id = exec.turn_id;
  cap.process_id = exec.process->Identity().id;
  cap.reason = steeringRefusalLocked(exec, registered);
  cap.available = cap.reason.empty();
  return cap;
}

// ---- SteerTurn -----------------------------------------------------------------

base::Result<rp::TurnSteerReceipt> Runner::SteerTurn(const base::Context& ctx,
                                                     const rp::TurnSteerRequest& req) {
  if (auto st = req.Validate(); !st) return base::Fail(st.error());
  rp::TurnSteerReceipt receipt = rp::SteeringReceipt(req, rp::kSteerOutcomeNotConsumed, "");
  const std::string digest = base::Sha256(req.prompt);

  // Taken before the lock, which must never drop a process's last reference.
  const std::shared_ptr<acp::Process> registered = registeredSteeringProcess(req.chat_id);
  std::shared_ptr<SteeringExecution> exec;
  std::shared_ptr<SteeringAttempt> attempt;
  {
    std::unique_lock l(steering_mu_);
    auto it = steering_executions_.find(req.chat_id);
    if (it == steering_executions_.end() || it->second->turn_id != req.turn_id ||
        !it->second->process || it->second->process->Identity().id != req.process_id) {
      receipt.reason = std::string(kSteerExecutionMismatch);
      return receipt;
    }
    exec = it->second;
    if (auto a = exec->attempts.find(req.attempt_id); a != exec->attempts.end()) {
      std::shared_ptr<SteeringAttempt> earlier = a->second;
      if (earlier->digest != digest) return base::Fail(ErrSteeringAttemptConflict);
      l.unlock();
      // A repeat waits for the first delivery's answer; giving up early
      // leaves that delivery undisturbed.
      if (!earlier->done.Wait(ctx)) {
        receipt.outcome = std::string(rp::kSteerOutcomeUncertain);
        receipt.reason = std::string(kSteerAttemptInFlight);
        return receipt;
      }
      std::lock_guard relock(steering_mu_);
      return earlier->receipt;
    }
    std::string refusal = steeringRefusalLocked(*exec, registered);
    if (ctx.Done()) refusal = std::string(kSteerRequestCancelled);
    attempt = std::make_shared<SteeringAttempt>();
    attempt->digest = digest;
    exec->attempts[req.attempt_id] = attempt;
    if (!refusal.empty()) {
      receipt.reason = refusal;
      attempt->receipt = receipt;
      attempt->done.Raise();
      return receipt;
    }
    attempt->receipt = receipt;
    exec->pending = attempt;
  }

  auto [delivery_ctx, release] = base::Context::WithTimeout(ctx, kSteeringDeliveryWindow);
  std::vector<std::string> blocks;
  if (auto b = acp::CreateTextPrompt(req.prompt)) blocks = std::move(*b);
  // Capacity one: the task never blocks, even when nobody waits any more.
  auto results = std::make_shared<base::Channel<NativeResult>>(1);
  tasks_.Go("acp-steering", [process = exec->process, delivery_ctx = delivery_ctx,
                             blocks = std::move(blocks), results](std::stop_token) {
    NativeResult r;
    auto sent = process->SendSteering(delivery_ctx, blocks);
    if (sent) {
      r.value = *sent;
    } else {
      r.err = sent.error();
    }
    (void)results->TrySend(std::move(r));  // capacity one, sent once
  });

  receipt.outcome = std::string(rp::kSteerOutcomeUncertain);
  receipt.reason = std::string(kSteerRPCError);
  if (auto got = results->Receive(delivery_ctx); got && got->value) {
    ApplySteeringOutcome(receipt, got->value->outcome, got->value->reason);
  }

  if (receipt.outcome == rp::kSteerOutcomeUncertain) {
    {
      std::lock_guard l(steering_mu_);
      exec->fenced = true;
    }
    // Nobody can tell whether the agent took the text: stopping it keeps the
    // work from being done twice.
    (void)exec->process->Stop();  // always succeeds
  }
  {
    std::lock_guard l(steering_mu_);
    attempt->receipt = receipt;
    exec->pending.reset();
    attempt->done.Raise();
  }
  release();
  return receipt;
}

}  // namespace velmora::acpexec
