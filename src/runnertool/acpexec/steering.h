// Mid-turn steering: the records behind Runner::SteerTurn, which hands more
// user text to a chat's running agent turn through the agent's native
// steering extension.
//
// Every turn registers one SteeringExecution once its prompt is out and closes
// it when its lifecycle leaves; a chat keeps only its latest. Each attempt id
// is answered once and its receipt kept, so a repeated request never delivers
// twice; a delivery that ends uncertain fences the turn (the agent process is
// stopped and the turn fails), so text is never lost track of.
//
//   auto exec = runner.captureSteeringExecution(turn_ctx, process, dispatch);
//   ... SteerTurn from request tasks ...
//   runner.finishSteeringExecution(exec);  // waits for a delivery in flight
//   if (runner.steeringExecutionFenced(exec)) ... fail the turn ...
//
// Thread-safety: every mutable member below is guarded by the Runner's
// steering lock; the Signal locks itself.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "providers/acp/process/process.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/steering.h"

namespace velmora::acpexec {

// Refusal reasons and outcomes of a steering receipt.
inline constexpr std::string_view kSteerExecutionMismatch = "execution_mismatch";
inline constexpr std::string_view kSteerRequestCancelled = "request_cancelled";
inline constexpr std::string_view kSteerDeliveryUncertain = "delivery_uncertain";
inline constexpr std::string_view kSteerNoActiveTurn = "no_active_turn";
inline constexpr std::string_view kSteerUnsupportedRuntime = "unsupported_runtime";
inline constexpr std::string_view kSteerProcessStopped = "process_stopped";
inline constexpr std::string_view kSteerBusy = "steering_busy";
inline constexpr std::string_view kSteerProcessReplaced = "process_replaced";
inline constexpr std::string_view kSteerNoRunningTurn = "noRunningTurn";
inline constexpr std::string_view kSteerRPCError = "rpc_error";
inline constexpr std::string_view kSteerAdapterFailed = "adapter_failed";
inline constexpr std::string_view kSteerDetachedTurn = "detached_turn";
inline constexpr std::string_view kSteerAttemptInFlight = "attempt_in_flight";

// The error of an attempt id reused with other text.
inline const base::Error ErrSteeringAttemptConflict =
    base::Error::New("steering attempt identity conflicts with previously submitted content");

// A flag raised once that any number of threads may wait for.
// Thread-safety: thread-safe; copies share the flag.
class Signal {
 public:
  Signal();
  void Raise();
  bool Raised() const;
  // True once raised; false when `ctx` ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool raised = false;
  };
  std::shared_ptr<State> s_;
};

// One attempt id of one turn: refused or delivered, answered once.
struct SteeringAttempt {
  std::string digest;  // SHA-256 of the prompt, 32 raw bytes
  Signal done;         // raised when `receipt` is final
  runnerproto::TurnSteerReceipt receipt;
};

// The latest turn of a chat as steering sees it.
struct SteeringExecution {
  std::string chat_id;
  std::string turn_id;
  base::Context ctx;  // ends when the turn is cancelled or returns
  std::shared_ptr<acp::Process> process;
  bool terminal = false;                     // the lifecycle was produced or the turn ended
  bool fenced = false;                       // a delivery ended uncertain; stays set
  std::shared_ptr<SteeringAttempt> pending;  // the delivery in flight, at most one
  std::map<std::string, std::shared_ptr<SteeringAttempt>> attempts;
};

// The receipt for an agent's steering answer: "injected"; "not_consumed" with
// "noRunningTurn" for an idle agent; "uncertain" with "adapter_failed",
// "detached_turn" or (for anything else) "rpc_error".
void ApplySteeringOutcome(runnerproto::TurnSteerReceipt& receipt, std::string_view outcome,
                          std::string_view reason);

}  // namespace velmora::acpexec
