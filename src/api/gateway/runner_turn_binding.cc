#include "api/gateway/runner_turn_binding.h"

#include "base/quote.h"

namespace velmora::api {

RunnerDispatchedTurns::RunnerDispatchedTurns(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void RunnerDispatchedTurns::Add(std::string_view turn_id) {
  if (turn_id.empty()) return;
  const auto now = now_();
  std::lock_guard l(mu_);
  prune(now);
  turns_.insert_or_assign(std::string(turn_id), std::nullopt);
}

void RunnerDispatchedTurns::Ended(std::string_view turn_id) {
  const auto now = now_();
  std::lock_guard l(mu_);
  auto it = turns_.find(turn_id);
  if (it != turns_.end() && !it->second) it->second = now;
}

bool RunnerDispatchedTurns::Contains(std::string_view turn_id) {
  if (turn_id.empty()) return false;
  const auto now = now_();
  std::lock_guard l(mu_);
  prune(now);
  return turns_.contains(turn_id);
}

void RunnerDispatchedTurns::Clear() {
  std::lock_guard l(mu_);
  turns_.clear();
}

size_t RunnerDispatchedTurns::Size() {
  std::lock_guard l(mu_);
  return turns_.size();
}

void RunnerDispatchedTurns::prune(std::chrono::steady_clock::time_point now) {
  // Linear, but only over this connection's turns, and a connection runs a
  // handful at a time; ended ones leave after an hour.
  std::erase_if(turns_, [now](const auto& entry) {
    return entry.second && now - *entry.second >= kDispatchedTurnRetention;
  });
}

RunnerDispatchedTurns* DispatchedTurnsOf(const base::Context& ctx) {
  const auto* turns = ctx.Value(kRunnerDispatchedTurnsKey);
  return turns ? turns->get() : nullptr;
}

base::Error RunnerTurnNotDispatched(std::string_view turn_id) {
  return base::Errorf("runner callback: turn {} was not dispatched to this runner; refusing",
                      base::Quote(turn_id));
}

}  // namespace velmora::api
