// The records of the background task scheduler's tables and the read
// models over them: a diagnostics snapshot of a workspace project (running
// and failed task runs with the age of their last heartbeat, overdue tasks,
// the last success per task type) and the project's unread inbox items.
//
//   auto snap = diagnostics.Snapshot(ctx, account_id, workspace_id, project_id, now_text, 50);
//   auto items = inbox.ListUnread(ctx, account_id, workspace_id, project_id, 0);  // 50
//
// Thread-safety: the records and sentinels are plain values; an
// implementation of a port is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrScheduledTaskInvalid = base::Error::New("scheduled task invalid");
inline const base::Error ErrScheduledTaskOwnershipMismatch =
    base::Error::New("scheduled task ownership mismatch");
inline const base::Error ErrInboxItemInvalid = base::Error::New("inbox item invalid");

using ScheduledTaskMode = std::string;    // scheduled, triggered, maintenance
using ScheduledTaskStatus = std::string;  // enabled, disabled
using TaskRunStatus = std::string;    // pending, running, completed, failed, blocked, cancelled,
                                      // lost_runtime
using TaskTriggerKind = std::string;  // manual, scheduled, event, startup, maintenance
using InboxItemStatus = std::string;  // unread, read, dismissed

struct ScheduledTask {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string task_type;
  ScheduledTaskMode mode;
  ScheduledTaskStatus status;
  std::string schedule_spec;
  std::string coalesce_key;  // "" for NULL
  int64_t priority = 0;
  std::string payload;
  std::string created_by_user_id;
  std::string next_run_at;  // "" for NULL
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> disabled_at;
};

struct TaskRun {
  std::string id;
  std::string task_id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string task_type;
  TaskRunStatus status;
  TaskTriggerKind trigger_kind;
  std::string trigger_payload;
  std::string lease_owner;  // "" for NULL
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> heartbeat_at;
  int64_t attempt = 0;
  int64_t priority = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> failed_at;
  std::optional<std::string> blocked_at;
  std::optional<std::string> cancelled_at;
  std::string result;
  std::string error_code;     // "" for NULL
  std::string error_message;  // "" for NULL
};

struct InboxItem {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string source_kind;
  std::string source_id;
  std::string title;
  std::string summary;
  InboxItemStatus status;
  int64_t priority = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> read_at;
  std::optional<std::string> dismissed_at;
};

struct SchedulerTaskRunDiagnostic {
  TaskRun run;
  std::optional<int64_t> heartbeat_age_seconds;
};

// The last successful run of one task type.
struct SchedulerTaskFreshness {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string task_type;
  std::string task_run_id;
  std::string completed_at;
  std::string result;
};

struct SchedulerDiagnosticsSnapshot {
  std::vector<SchedulerTaskRunDiagnostic> running_tasks;
  std::vector<SchedulerTaskRunDiagnostic> failed_tasks;  // failed and lost_runtime
  std::vector<ScheduledTask> stale_tasks;
  std::vector<SchedulerTaskRunDiagnostic> watchers;  // always empty
  std::vector<SchedulerTaskFreshness> last_successful_refreshes;
};

class SchedulerDiagnosticsRepository {
 public:
  virtual ~SchedulerDiagnosticsRepository() = default;

  // The project's snapshot, each list bounded by the limit. Errors:
  // ErrScheduledTaskInvalid for a blank or padded argument,
  // ErrScheduledTaskOwnershipMismatch when the project is not of the
  // workspace and account, or a query failure behind its step's prefix
  // (returned with an empty snapshot).
  virtual base::Result<SchedulerDiagnosticsSnapshot> Snapshot(const base::Context& ctx,
                                                              std::string_view account_id,
                                                              std::string_view workspace_id,
                                                              std::string_view project_id,
                                                              std::string_view now, int limit) = 0;
};

class InboxItemRepository {
 public:
  virtual ~InboxItemRepository() = default;

  // The project's unread items by priority then age, at most the bounded
  // limit. ErrInboxItemInvalid for a blank or padded id.
  virtual base::Result<std::vector<InboxItem>> ListUnread(const base::Context& ctx,
                                                          std::string_view account_id,
                                                          std::string_view workspace_id,
                                                          std::string_view project_id,
                                                          int limit) = 0;
};

}  // namespace velmora::persistence
