// Gate: the process-wide ledger of the permission requests runners send.
//
// The runner callback opens an entry when a request arrives, resolves it
// with the answer it got, and closes it as cancelled on any other way out.
// The gate decides nothing: it refuses to close an entry twice or for a
// different execution scope.
//
//   Gate gate;
//   std::string id = gate.Open(request_id, scope);
//   if (auto s = gate.Resolve(id, "allow", "permission_option_allow", scope); !s) ...
//   gate.Close(id, "cancelled", "permission_callback_closed_before_resolution");
//
// An entry goes from "pending" to exactly one of "resolved", "cancelled" or
// "expired"; opening the same id again starts a new pending entry. Closed
// entries are forgotten ten minutes after they closed, so the ledger holds
// what is recent rather than every request of the process's life; a Resolve
// of a forgotten id answers "request not found".
//
// Thread-safety: thread-safe; one lock guards the entries.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/runtimescope/execution_scope.h"

namespace velmora::permissiongate {

inline const base::Error ErrRequestNotFound =
    base::Error::New("permission gate: request not found");
inline const base::Error ErrRequestAlreadyClosed =
    base::Error::New("permission gate: request already closed");
inline const base::Error ErrExecutionScopeMismatch =
    base::Error::New("permission gate: execution scope mismatch");

using Status = std::string;  // "pending", "resolved", "expired", "cancelled"
using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// How long a closed entry is kept.
inline constexpr std::chrono::minutes kClosedEntryRetention{10};

struct Decision {
  std::string outcome;
  std::string reason;
};

struct Entry {
  std::string request_id;
  runtimescope::ExecutionScope scope;
  Status status;
  Decision decision;
  TimePoint opened_at;
  std::optional<TimePoint> closed_at;
};

// "expired" and "cancelled" keep their names; every other outcome is "resolved".
Status statusForDecision(std::string_view outcome);

class Gate {
 public:
  // `clock` null: the system clock.
  explicit Gate(Clock clock = nullptr);

  // Stores a new pending entry under the trimmed id (replacing any entry of
  // that id) and answers the id used; a blank id becomes "permission_gate_"
  // and the current Unix time in nanoseconds.
  std::string Open(std::string_view request_id, const runtimescope::ExecutionScope& scope);
  // Closes a pending entry whose scope matches (the agent session id is not
  // compared); ErrRequestNotFound, ErrRequestAlreadyClosed or
  // ErrExecutionScopeMismatch leave the entry as it was.
  base::Status Resolve(std::string_view request_id, std::string_view outcome,
                       std::string_view reason, const runtimescope::ExecutionScope& scope);
  // Closes the entry when it is pending; never fails.
  void Close(std::string_view request_id, std::string_view outcome, std::string_view reason);

  // A copy of the entry, or nullopt.
  std::optional<Entry> Lookup(std::string_view request_id);
  // Entries held now, pending and recently closed.
  size_t Size();

 private:
  void closeLocked(Entry& e, std::string_view outcome, std::string_view reason);
  // Drops entries closed longer ago than the retention.
  void forgetClosedLocked(TimePoint now);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock clock_;
};

}  // namespace velmora::permissiongate
