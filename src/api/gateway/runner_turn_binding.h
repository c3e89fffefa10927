// The turns dispatched on one runner connection, which bind the runner's
// callbacks and turn-scoped audit events to the connection that carries
// their turn.
//
// A runner may only speak for a turn the server gave it: a callback (or an
// audit event) naming a turn that was never registered on its connection is
// refused before anything is read for it. The connection adds a turn when it
// is registered and marks its delivery ended when the turn's queue closes;
// an ended turn stays bound for an hour (a runner may still checkpoint a
// finished turn), then it is pruned. Everything is dropped when the
// connection ends.
//
// A callback that waits for a person (a permission request) waits only
// while its turn runs: RunnerTurnWait gives it a context that also ends when
// the turn's delivery ends, so a turn's end answers its waiting callbacks
// and frees their room in the connection's bound.
//
//   auto turns = std::make_shared<RunnerDispatchedTurns>();
//   turns->Add("turn_1");                 // on Register
//   turns->Ended("turn_1");               // when the turn's queue closes
//   if (!turns->Contains(scope_turn_id)) refuse with RunnerTurnNotDispatched(id);
//
// The connection hands its set to the callback handler and the audit writer
// as a context value under kRunnerDispatchedTurnsKey.
//
// Thread-safety: thread-safe; its mutex is a leaf lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// How long a turn stays bound after its delivery ended.
inline constexpr std::chrono::hours kDispatchedTurnRetention{1};

class RunnerDispatchedTurns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RunnerDispatchedTurns(Clock now = nullptr);

  // Binds `turn_id` (again), with its delivery running.
  void Add(std::string_view turn_id);
  // Starts the retention of `turn_id`; unknown ids are ignored.
  void Ended(std::string_view turn_id);
  // Whether `turn_id` (compared exactly) is bound: running, or ended less
  // than an hour ago.
  bool Contains(std::string_view turn_id);
  // A context that ends when the delivery of `turn_id` ends; already ended
  // when it has, or when the turn is not bound.
  base::Context EndOf(std::string_view turn_id);
  // Drops every turn (the connection ended).
  void Clear();
  // Bound turns, for tests and the idle-cost figure.
  size_t Size();

 private:
  // Needs mu_. Drops turns past their retention; their end signals go to
  // `fire`, to be fired once mu_ is released.
  void prune(std::chrono::steady_clock::time_point now,
             std::vector<base::Context::CancelFunc>& fire);

  struct Turn {
    // When its delivery ended (none while it runs).
    std::optional<std::chrono::steady_clock::time_point> ended;
    // Ends with the delivery; fired outside `mu_`, since its callbacks run
    // in place and may come back here.
    base::Context end;
    base::Context::CancelFunc fire_end;
  };

  Clock now_;
  std::mutex mu_;
  std::map<std::string, Turn, std::less<>> turns_;
};

// The context of one callback that waits while its turn runs: it ends with
// `parent` or when the turn's delivery ends. Without a set (no connection)
// it is `parent`'s child alone.
class RunnerTurnWait {
 public:
  RunnerTurnWait(const base::Context& parent, RunnerDispatchedTurns* turns,
                 std::string_view turn_id);
  ~RunnerTurnWait();
  RunnerTurnWait(const RunnerTurnWait&) = delete;
  RunnerTurnWait& operator=(const RunnerTurnWait&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // True once the turn's delivery has ended.
  bool TurnEnded() const { return turn_end_ && turn_end_->Done(); }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::optional<base::Context> turn_end_;
  base::ContextCallback on_turn_end_;
};

// The connection's set, carried by the context of its callbacks and audit
// writes.
inline const base::ContextKey<std::shared_ptr<RunnerDispatchedTurns>> kRunnerDispatchedTurnsKey{
    "runner_dispatched_turns"};

// The set carried by `ctx`, or null.
RunnerDispatchedTurns* DispatchedTurnsOf(const base::Context& ctx);

// "runner callback: turn %q was not dispatched to this runner; refusing".
base::Error RunnerTurnNotDispatched(std::string_view turn_id);

}  // namespace velmora::api
