// The audit log's records and the port over it: one row per accounted
// operation in a workspace (tool calls, commands, runner file writes,
// permission decisions, sent messages).
//
//   AuditEntry e{.workspace_id = ws, .operation = "tool_call", .status = "success",
//                .actor = "ai"};
//   VM_RETURN_IF_ERROR(audit.Insert(ctx, e));      // fills e.id and e.timestamp
//   auto page = audit.List(ctx, AuditFilter{.workspace_id = ws, .limit = 50});
//   auto stats = audit.GetStats(ctx, ws, std::nullopt);
//
// Thread-safety: the records are plain values; an implementation of the port
// is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

using AuditOperation = std::string;
using AuditStatus = std::string;  // "success", "error", "cancelled" or "denied"
using AuditActor = std::string;   // "user", "ai" or "system"

// One audit row. `details` is absent when null; a present value may itself be
// JSON null. The value is shared between copies and never changed in place.
struct AuditEntry {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> session_id;
  std::optional<std::string> chat_id;
  std::string timestamp;  // RFC 3339, UTC, whole seconds
  AuditOperation operation;
  std::optional<std::string> tool_name;
  AuditStatus status;
  AuditActor actor;
  std::optional<int64_t> duration_ms;
  std::shared_ptr<const nlohmann::json> details;
  std::optional<std::string> error_message;
};

// Rows of one calendar day (UTC), "2025-01-31".
struct DayCount {
  std::string date;
  int64_t count = 0;
};

struct AuditStats {
  int64_t total = 0;
  std::map<std::string, int64_t> by_operation;
  std::map<std::string, int64_t> by_status;
  std::vector<DayCount> by_day;  // newest day first, at most 30
};

// Filter of List and Count. Absent fields do not filter. Limit and offset are
// used by List only; a value of 0 or less means none.
struct AuditFilter {
  std::string workspace_id;
  std::optional<std::string> session_id;
  std::optional<std::string> chat_id;
  std::optional<AuditOperation> operation;
  std::optional<AuditStatus> status;
  std::optional<AuditActor> actor;
  std::optional<std::chrono::system_clock::time_point> since;
  std::optional<std::chrono::system_clock::time_point> until;
  int64_t limit = 0;
  int64_t offset = 0;
};

// JSON forms: optional fields are omitted when absent; a fresh AuditStats shows {} and [].
void to_json(nlohmann::ordered_json& j, const AuditEntry& e);
void to_json(nlohmann::ordered_json& j, const DayCount& d);
void to_json(nlohmann::ordered_json& j, const AuditStats& s);

class AuditRepository {
 public:
  virtual ~AuditRepository() = default;

  // Stores the entry. An empty id becomes a new ULID and an empty timestamp the
  // current UTC time; both are written back into `entry`. Fails with
  // "audit.Insert(<id>): <cause>" for a bad status or actor, an unknown
  // workspace or a taken id (the last also ErrDuplicateKey).
  virtual base::Status Insert(const base::Context& ctx, AuditEntry& entry) = 0;
  // The matching entries, newest first. An offset without a limit skips rows
  // and returns the rest. Time bounds compare as UTC whole seconds.
  virtual base::Result<std::vector<AuditEntry>> List(const base::Context& ctx,
                                                     const AuditFilter& filter) = 0;
  // The number of entries List would give without limit and offset.
  virtual base::Result<int64_t> Count(const base::Context& ctx, const AuditFilter& filter) = 0;
  // Totals of one workspace, read in one read-only transaction so they agree.
  virtual base::Result<AuditStats> GetStats(
      const base::Context& ctx, std::string_view workspace_id,
      std::optional<std::chrono::system_clock::time_point> since) = 0;
  // The entry with that id; ErrNotFound when there is none.
  virtual base::Result<AuditEntry> GetByID(const base::Context& ctx, std::string_view id) = 0;
};

}  // namespace velmora::persistence
