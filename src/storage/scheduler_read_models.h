// Read models over the background task scheduler's tables: a diagnostics
// snapshot of a workspace project (running and failed task runs with the age
// of their last heartbeat, overdue tasks, the last success per task type) and
// the project's unread inbox items. Nothing in this server writes these
// tables; the reads show what a database holds.
//
//   auto diag = NewSchedulerDiagnosticsRepository(svc->db(), svc->rdb());
//   auto snap = diag->Snapshot(ctx, account_id, workspace_id, project_id, now_text, 50);
//   auto inbox = NewInboxItemRepository(svc->db(), svc->rdb());
//   auto items = inbox->ListUnread(ctx, account_id, workspace_id, project_id, 0);  // 50
//
// Thread-safety: thread-safe; stateless reads on the read pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/scheduler_read_models.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records and sentinels are the persisted ones
// (persistence/scheduler_read_models.h).
using persistence::ErrInboxItemInvalid;
using persistence::ErrScheduledTaskInvalid;
using persistence::ErrScheduledTaskOwnershipMismatch;
using persistence::InboxItem;
using persistence::InboxItemStatus;
using persistence::ScheduledTask;
using persistence::ScheduledTaskMode;
using persistence::ScheduledTaskStatus;
using persistence::SchedulerDiagnosticsSnapshot;
using persistence::SchedulerTaskFreshness;
using persistence::SchedulerTaskRunDiagnostic;
using persistence::TaskRun;
using persistence::TaskRunStatus;
using persistence::TaskTriggerKind;

// 50 for a limit of 0 or less, 100 above 100, else the limit.
int boundedSchedulerListLimit(int limit);

// Whole seconds from the heartbeat to now; none when the heartbeat is absent,
// blank, unreadable or after now, or when now is unreadable.
std::optional<int64_t> heartbeatAgeSeconds(std::string_view now,
                                           const std::optional<std::string>& heartbeat);

class SchedulerDiagnosticsRepository final : public persistence::SchedulerDiagnosticsRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  SchedulerDiagnosticsRepository(std::shared_ptr<ConnectionPool> db,
                                 std::shared_ptr<ConnectionPool> rdb);

  // The project's snapshot, each list bounded by the limit. Errors:
  // ErrScheduledTaskInvalid for a blank or padded argument,
  // ErrScheduledTaskOwnershipMismatch when the project is not of the
  // workspace and account, or a query failure behind its step's prefix
  // (returned with an empty snapshot).
  base::Result<SchedulerDiagnosticsSnapshot> Snapshot(const base::Context& ctx,
                                                      std::string_view account_id,
                                                      std::string_view workspace_id,
                                                      std::string_view project_id,
                                                      std::string_view now, int limit) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

class InboxItemRepository final : public persistence::InboxItemRepository {
 public:
  InboxItemRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The project's unread items by priority then age, at most the bounded
  // limit. ErrInboxItemInvalid for a blank or padded id.
  base::Result<std::vector<InboxItem>> ListUnread(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view workspace_id,
                                                  std::string_view project_id, int limit) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stop the process when either pool is null (a wiring error at start-up).
std::unique_ptr<SchedulerDiagnosticsRepository> NewSchedulerDiagnosticsRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);
std::unique_ptr<InboxItemRepository> NewInboxItemRepository(std::shared_ptr<ConnectionPool> db,
                                                            std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
