// The token usage ledger: one `usage_log` row per finished turn or context
// compaction of a chat, with token counts, cost, context window state, the
// provider and the account, user, workspace and runtime the usage belongs
// to; and the sums and time line read from it.
//
//   auto usage = NewUsageLogRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(usage->Insert(ctx, row));  // the caller makes id and time
//   VM_ASSIGN_OR_RETURN(UsageSummary sum, usage->UsageSummaryByChat(ctx, chat_id));
//
// Thread-safety: thread-safe; inserts go through the single write connection,
// reads through the read pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/usage_log_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records are the persisted ones (persistence/usage_log_repository.h).
using persistence::ContextState;
using persistence::UsageLog;
using persistence::UsageSummary;

class UsageLogRepository final : public persistence::UsageLogRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  UsageLogRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Writes the row as given (an empty mode as "exact"); a broken foreign key
  // or NOT NULL rule fails with the database's text behind
  // "usage_log.Insert(<id>): ".
  base::Status Insert(const base::Context& ctx, const UsageLog& row) override;
  // Sums of the "turn_complete" rows of a chat, a session, or the sessions of
  // a workspace (soft-deleted ones included); zeros when there are none.
  base::Result<UsageSummary> UsageSummaryByChat(const base::Context& ctx,
                                                std::string_view chat_id) override;
  base::Result<UsageSummary> UsageSummaryBySession(const base::Context& ctx,
                                                   std::string_view session_id) override;
  base::Result<UsageSummary> UsageSummaryByWorkspace(const base::Context& ctx,
                                                     std::string_view workspace_id) override;
  // The newest row of the chat with a context size above 0, any event type;
  // among rows written in the same second the one written last. None when
  // there is no such row.
  base::Result<std::optional<ContextState>> LatestContextState(const base::Context& ctx,
                                                               std::string_view chat_id) override;
  // Every row of the chat, oldest first (in write order within a second),
  // with the twenty time-line fields
  // filled (identity, cumulative and metering fields left empty).
  base::Result<std::vector<UsageLog>> TimelineByChat(const base::Context& ctx,
                                                     std::string_view chat_id) override;

 private:
  base::Result<UsageSummary> summary(const base::Context& ctx, std::string_view where,
                                     std::string_view id, std::string_view op);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<UsageLogRepository> NewUsageLogRepository(std::shared_ptr<ConnectionPool> db,
                                                          std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
