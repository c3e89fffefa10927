/*
 * Keeps permission requests in one map keyed by trimmed id. Open adds a pending entry, and Resolve
 * and Close both end it through closeLocked, which stamps the time that forgetClosedLocked later
 * measures from. No timer runs: old entries leave when Open, Resolve, Lookup or Size is next
 * called.
 */
#include "runtime/permissiongate/gate.h"

#include "base/strings.h"

namespace velmora::permissiongate {

// The comparison is exact and case-sensitive, so "Expired" gives "resolved".
Status statusForDecision(std::string_view outcome) {
  if (outcome == "expired") return "expired";
  if (outcome == "cancelled") return "cancelled";
  return "resolved";
}

Gate::Gate(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so this default lets the other methods call clock_
  // without checking it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string Gate::Open(std::string_view request_id, const runtimescope::ExecutionScope& scope) {
  std::string id = base::Trimmed(request_id);
  // Read once so that a generated id, the sweep and opened_at agree. The lock is not yet held, so
  // the clock may be called from several threads at once.
  const TimePoint now = clock_();
  if (id.empty()) {
    id = "permission_gate_" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  std::lock_guard lock(mu_);
  forgetClosedLocked(now);
  entries_[id] = Entry{.request_id = id,
                       .scope = scope,
                       .status = "pending",
                       .decision = {.outcome = "ask", .reason = ""},
                       .opened_at = now,
                       .closed_at = std::nullopt};
  return id;
}

base::Status Gate::Resolve(std::string_view request_id, std::string_view outcome,
                           std::string_view reason, const runtimescope::ExecutionScope& scope) {
  const std::string id = base::Trimmed(request_id);
  std::lock_guard lock(mu_);
  // Sweeping before the lookup makes the answer depend on the entry's age, not on whether another
  // call happened to sweep first.
  forgetClosedLocked(clock_());
  auto it = entries_.find(id);
  if (it == entries_.end()) return base::Fail(ErrRequestNotFound);
  // Tested before the scope, so a closed entry reports "already closed" even to a caller with the
  // wrong scope.
  if (it->second.status != "pending") return base::Fail(ErrRequestAlreadyClosed);
  if (!it->second.scope.Matches(scope)) return base::Fail(ErrExecutionScopeMismatch);
  closeLocked(it->second, outcome, reason);
  return base::Ok();
}

void Gate::Close(std::string_view request_id, std::string_view outcome, std::string_view reason) {
  const std::string id = base::Trimmed(request_id);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A late Close after a Resolve does nothing, so a caller may close on every way out without
  // losing the recorded decision.
  if (it != entries_.end() && it->second.status == "pending") {
    closeLocked(it->second, outcome, reason);
  }
}

std::optional<Entry> Gate::Lookup(std::string_view request_id) {
  std::lock_guard lock(mu_);
  forgetClosedLocked(clock_());
  auto it = entries_.find(base::Trimmed(request_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t Gate::Size() {
  std::lock_guard lock(mu_);
  forgetClosedLocked(clock_());
  return entries_.size();
}

// The caller must hold mu_ and have checked that the entry is pending, since this overwrites any
// earlier decision.
void Gate::closeLocked(Entry& e, std::string_view outcome, std::string_view reason) {
  e.status = statusForDecision(outcome);
  e.decision = {.outcome = std::string(outcome), .reason = std::string(reason)};
  e.closed_at = clock_();
}

void Gate::forgetClosedLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Pending entries have no closed_at and so stay. The limit is inclusive: an entry closed at
    // 12:00:00 is kept at 12:09:59 and dropped at 12:10:00.
    if (it->second.closed_at && now - *it->second.closed_at >= kClosedEntryRetention) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora::permissiongate
