// The audit log: one row per accounted operation in a workspace (tool calls,
// commands, runner file writes, permission decisions, sent messages).
//
//   auto audit = NewAuditRepository(svc->db(), svc->rdb());
//   AuditEntry e{.workspace_id = ws, .operation = "tool_call", .status = "success",
//                .actor = "ai"};
//   VM_RETURN_IF_ERROR(audit->Insert(ctx, e));      // fills e.id and e.timestamp
//   auto page = audit->List(ctx, AuditFilter{.workspace_id = ws, .limit = 50});
//   auto stats = audit->GetStats(ctx, ws, std::nullopt);
//
// Thread-safety: thread-safe and stateless; inserts are serialised by the write pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/audit_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records are the persisted ones (persistence/audit_repository.h).
using persistence::AuditActor;
using persistence::AuditEntry;
using persistence::AuditFilter;
using persistence::AuditOperation;
using persistence::AuditStats;
using persistence::AuditStatus;
using persistence::DayCount;
using persistence::to_json;

class AuditRepository final : public persistence::AuditRepository {
 public:
  AuditRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Stores the entry. An empty id becomes a new ULID and an empty timestamp the
  // current UTC time; both are written back into `entry`. Fails with
  // "audit.Insert(<id>): <cause>" for a bad status or actor, an unknown
  // workspace or a taken id (the last also ErrDuplicateKey).
  base::Status Insert(const base::Context& ctx, AuditEntry& entry) override;
  // The matching entries, newest first. An offset without a limit skips rows
  // and returns the rest. Time bounds compare as UTC whole seconds.
  base::Result<std::vector<AuditEntry>> List(const base::Context& ctx,
                                             const AuditFilter& filter) override;
  // The number of entries List would give without limit and offset.
  base::Result<int64_t> Count(const base::Context& ctx, const AuditFilter& filter) override;
  // Totals of one workspace, read in one read-only transaction so they agree.
  base::Result<AuditStats> GetStats(
      const base::Context& ctx, std::string_view workspace_id,
      std::optional<std::chrono::system_clock::time_point> since) override;
  // The entry with that id; ErrNotFound when there is none.
  base::Result<AuditEntry> GetByID(const base::Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<AuditRepository> NewAuditRepository(std::shared_ptr<ConnectionPool> db,
                                                    std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
