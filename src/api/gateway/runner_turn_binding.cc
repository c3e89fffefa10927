/*
 * Keeps the turns bound to one connection, each with a context that is cancelled when its delivery
 * ends, and builds the wait of a single callback on that context. Expired turns are dropped
 * without a timer, inside Add and Contains. Methods that cancel collect the functions under the
 * lock and call them after releasing it.
 */
#include "api/gateway/runner_turn_binding.h"

#include <tuple>
#include <vector>

#include "base/quote.h"

namespace velmora::api {

RunnerDispatchedTurns::RunnerDispatchedTurns(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void RunnerDispatchedTurns::Add(std::string_view turn_id) {
  if (turn_id.empty()) return;
  const auto now = now_();
  std::vector<base::Context::CancelFunc> fire;
  {
    std::lock_guard l(mu_);
    prune(now, fire);
    auto it = turns_.find(turn_id);
    // An unknown turn is inserted, a running one is left alone, and an ended one is bound again.
    if (it == turns_.end()) {
      it = turns_.emplace(std::string(turn_id), Turn{}).first;
    } else if (!it->second.ended) {
      return;  // registered again while it runs: the same delivery goes on
    }
    it->second.ended.reset();
    // A cancelled context cannot be reopened, so a turn that comes back after its end needs a new
    // one.
    std::tie(it->second.end, it->second.fire_end) =
        base::Context::WithCancel(base::Context::Background());
  }
  for (auto& f : fire) f();
}

void RunnerDispatchedTurns::Ended(std::string_view turn_id) {
  const auto now = now_();
  base::Context::CancelFunc fire;
  {
    std::lock_guard l(mu_);
    auto it = turns_.find(turn_id);
    // A second call changes nothing, so the hour counts from the first end.
    if (it == turns_.end() || it->second.ended) return;
    it->second.ended = now;
    fire = it->second.fire_end;
  }
  if (fire) fire();
}

bool RunnerDispatchedTurns::Contains(std::string_view turn_id) {
  if (turn_id.empty()) return false;
  const auto now = now_();
  std::vector<base::Context::CancelFunc> fire;
  bool found = false;
  {
    std::lock_guard l(mu_);
    // Pruning first makes the answer exact: a turn ended at 10:00 is still found at 10:59 and gone
    // at 11:00.
    prune(now, fire);
    found = turns_.contains(turn_id);
  }
  for (auto& f : fire) f();
  return found;
}

base::Context RunnerDispatchedTurns::EndOf(std::string_view turn_id) {
  {
    std::lock_guard l(mu_);
    auto it = turns_.find(turn_id);
    if (it != turns_.end() && !it->second.ended) return it->second.end;
  }
  // An already cancelled context, so a caller waiting on an ended or unknown turn does not hang.
  auto [ended, fire] = base::Context::WithCancel(base::Context::Background());
  fire();
  return ended;
}

void RunnerDispatchedTurns::Clear() {
  std::map<std::string, Turn, std::less<>> dropped;
  {
    std::lock_guard l(mu_);
    dropped.swap(turns_);
  }
  for (auto& [id, turn] : dropped) {
    if (turn.fire_end) turn.fire_end();
  }
}

size_t RunnerDispatchedTurns::Size() {
  std::lock_guard l(mu_);
  // Nothing is pruned here, so expired turns count until the next Add or Contains.
  return turns_.size();
}

void RunnerDispatchedTurns::prune(std::chrono::steady_clock::time_point now,
                                  std::vector<base::Context::CancelFunc>& fire) {
  // Linear, but only over this connection's turns, and a connection runs a
  // handful at a time; ended ones leave after an hour.
  for (auto it = turns_.begin(); it != turns_.end();) {
    if (it->second.ended && now - *it->second.ended >= kDispatchedTurnRetention) {
      // Fired when it ended already; firing again is harmless.
      if (it->second.fire_end) fire.push_back(std::move(it->second.fire_end));
      it = turns_.erase(it);
    } else {
      ++it;
    }
  }
}

RunnerTurnWait::RunnerTurnWait(const base::Context& parent, RunnerDispatchedTurns* turns,
                               std::string_view turn_id) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
  // `turn_end_` stays empty without a set, and TurnEnded is then false.
  if (turns == nullptr) return;
  turn_end_ = turns->EndOf(turn_id);
  on_turn_end_ = turn_end_->OnDone(cancel_);
}

RunnerTurnWait::~RunnerTurnWait() {
  // Unhooked first, so the turn's end never runs into a freed wait.
  on_turn_end_.Release();
  cancel_();
}

// The pointer is borrowed: it is valid only while the context or another holder keeps the set
// alive.
RunnerDispatchedTurns* DispatchedTurnsOf(const base::Context& ctx) {
  const auto* turns = ctx.Value(kRunnerDispatchedTurnsKey);
  return turns ? turns->get() : nullptr;
}

base::Error RunnerTurnNotDispatched(std::string_view turn_id) {
  return base::Errorf("runner callback: turn {} was not dispatched to this runner; refusing",
                      base::Quote(turn_id));
}

}  // namespace velmora::api
