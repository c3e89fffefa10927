/*
 * Reads the scheduler tables for one workspace project and turns the rows into records. Both
 * public reads check their arguments first, then send SQL with a bounded row limit to the read
 * pool through listRows, which hands each row to a scan function. Scan functions take columns by
 * position, so a SELECT list and its scan function must be changed together. The diagnostics
 * snapshot also proves that the project belongs to the given workspace and account before it fills
 * its four lists, and the first error ends the whole read.
 */
#include "storage/scheduler_read_models.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::storage {
namespace {

// True only for text that is not empty and has no white space around it. "p1" passes, while " p1"
// is refused instead of being trimmed or looked up as it stands.
bool canonical(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }
// Positions follow the SELECT for stale tasks in Snapshot. Columns that query wraps in COALESCE
// arrive as empty text when null; disabled_at is read as optional, so null stays distinct from
// empty.
ScheduledTask scanScheduledTaskRows(const Statement& st) {
  ScheduledTask t;
  t.id = st.Text(0);
  t.account_id = st.Text(1);
  t.workspace_id = st.Text(2);
  t.workspace_project_id = st.Text(3);
  t.task_type = st.Text(4);
  t.mode = st.Text(5);
  t.status = st.Text(6);
  t.schedule_spec = st.Text(7);
  t.coalesce_key = st.Text(8);
  t.priority = st.Int64(9);
  t.payload = st.Text(10);
  t.created_by_user_id = st.Text(11);
  t.next_run_at = st.Text(12);
  t.created_at = st.Text(13);
  t.updated_at = st.Text(14);
  t.disabled_at = st.OptText(15);
  return t;
}

// Positions follow kTaskRunColumns, from id at 0 to the error message at 23. A column put in the
// middle of that list shifts every index after it.
TaskRun scanTaskRunRows(const Statement& st) {
  TaskRun r;
  r.id = st.Text(0);
  r.task_id = st.Text(1);
  r.account_id = st.Text(2);
  r.workspace_id = st.Text(3);
  r.workspace_project_id = st.Text(4);
  r.task_type = st.Text(5);
  r.status = st.Text(6);
  r.trigger_kind = st.Text(7);
  r.trigger_payload = st.Text(8);
  r.lease_owner = st.Text(9);
  r.lease_expires_at = st.OptText(10);
  r.heartbeat_at = st.OptText(11);
  r.attempt = st.Int64(12);
  r.priority = st.Int64(13);
  r.created_at = st.Text(14);
  r.updated_at = st.Text(15);
  r.started_at = st.OptText(16);
  r.completed_at = st.OptText(17);
  r.failed_at = st.OptText(18);
  r.blocked_at = st.OptText(19);
  r.cancelled_at = st.OptText(20);
  r.result = st.Text(21);
  r.error_code = st.Text(22);
  r.error_message = st.Text(23);
  return r;
}

// Positions follow the SELECT in ListUnread; read_at and dismissed_at may be null and stay
// optional.
InboxItem scanInboxItemRows(const Statement& st) {
  InboxItem i;
  i.id = st.Text(0);
  i.account_id = st.Text(1);
  i.workspace_id = st.Text(2);
  i.workspace_project_id = st.Text(3);
  i.source_kind = st.Text(4);
  i.source_id = st.Text(5);
  i.title = st.Text(6);
  i.summary = st.Text(7);
  i.status = st.Text(8);
  i.priority = st.Int64(9);
  i.created_at = st.Text(10);
  i.updated_at = st.Text(11);
  i.read_at = st.OptText(12);
  i.dismissed_at = st.OptText(13);
  return i;
}

// Reads every row of `sql` with `scan`; the three prefixes name the query,
// a row and the iteration.
template <typename T, typename Scan>
base::Result<std::vector<T>> listRows(const base::Context& ctx, ConnectionPool& rdb,
                                      const std::string& sql, std::initializer_list<Param> args,
                                      Scan scan, std::string_view query_prefix,
                                      std::string_view rows_prefix) {
  // A failure here means the query could not be started; a failure in the loop means it broke
  // while rows were being read. The two prefixes keep these apart in the error text.
  auto st = rdb.Query(ctx, sql, args);
  if (!st) return base::Fail(base::Wrap(st.error(), "{}", query_prefix));
  std::vector<T> out;
  for (base::Status row : Rows(*st)) {
    // A broken read returns the error and drops the rows gathered so far, so a caller never takes
    // a partial list for a full one.
    if (!row) return base::Fail(base::Wrap(row.error(), "{}", rows_prefix));
    // The statement stands on the current row only until the loop advances, so the record is built
    // here.
    out.push_back(scan(*st));
  }
  return out;
}

// The order is a contract with scanTaskRunRows. The lease owner and both error columns may be null
// and are read as plain text, hence the COALESCE around them.
constexpr std::string_view kTaskRunColumns =
    "id, task_id, account_id, workspace_id, workspace_project_id, task_type, status, "
    "trigger_kind, trigger_payload, COALESCE(lease_owner, ''), lease_expires_at, heartbeat_at, "
    "attempt, priority, created_at, updated_at, started_at, completed_at, failed_at, blocked_at, "
    "cancelled_at, result, COALESCE(error_code, ''), COALESCE(error_message, '')";

// Lists task runs with one of the given statuses, lowest priority number first, then the latest
// updated. Each run is paired with the age of its heartbeat at the caller's now, so all ages in a
// snapshot are measured from the same moment.
base::Result<std::vector<SchedulerTaskRunDiagnostic>> listRunDiagnostics(
    const base::Context& ctx, ConnectionPool& rdb, std::string_view account,
    std::string_view workspace, std::string_view project, std::string_view statuses,
    std::string_view now, int limit) {
  std::string sql = "SELECT ";
  sql += kTaskRunColumns;
  sql +=
      " FROM task_runs WHERE account_id = ? AND workspace_id = ? AND workspace_project_id = ? "
      "AND status IN (";
  // A placeholder binds one value, not a list, so the statuses are joined into the SQL text. They
  // must be quoted literals written in this code, such as 'failed', 'lost_runtime', and never come
  // from a caller's input.
  sql += statuses;
  sql += ") ORDER BY priority ASC, updated_at DESC, created_at ASC LIMIT ?";
  VM_ASSIGN_OR_RETURN(std::vector<TaskRun> runs,
                      listRows<TaskRun>(ctx, rdb, sql, {account, workspace, project, limit},
                                        scanTaskRunRows, "scheduler_diagnostics.listRunDiagnostics",
                                        "scheduler_diagnostics.listRunDiagnostics rows"));
  std::vector<SchedulerTaskRunDiagnostic> out;
  out.reserve(runs.size());
  for (TaskRun& r : runs) {
    // The age must be worked out before the run is moved into the result, because it reads the
    // run's heartbeat.
    std::optional<int64_t> age = heartbeatAgeSeconds(now, r.heartbeat_at);
    out.push_back({std::move(r), age});
  }
  return out;
}

}  // namespace

// For example, 0 and -5 both give 50, 100 stays 100, and 250 becomes 100. Without the lower bound,
// a limit of 0 would reach the SQL and return no rows.
int boundedSchedulerListLimit(int limit) {
  if (limit <= 0) return 50;
  if (limit > 100) return 100;
  return limit;
}

std::optional<int64_t> heartbeatAgeSeconds(std::string_view now,
                                           const std::optional<std::string>& heartbeat) {
  if (!heartbeat || base::TrimSpace(*heartbeat).empty()) return std::nullopt;
  auto n = base::ParseTimeText(now);
  auto h = base::ParseTimeText(*heartbeat);
  // A heartbeat later than now would give a negative age, so it counts as unknown; one equal to
  // now gives 0.
  if (!n || !h || *h > *n) return std::nullopt;
  // The cast drops any part of a second. From 09:30:00 to 09:31:30 the result is 90.
  return std::chrono::duration_cast<std::chrono::seconds>(*n - *h).count();
}

SchedulerDiagnosticsRepository::SchedulerDiagnosticsRepository(std::shared_ptr<ConnectionPool> db,
                                                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members and not the parameters, which the moves above have left empty. The name
  // passed in is that of the factory function.
  requirePools(db_, rdb_, "NewSchedulerDiagnosticsRepository");
}

InboxItemRepository::InboxItemRepository(std::shared_ptr<ConnectionPool> db,
                                         std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "NewInboxItemRepository");
}

std::unique_ptr<SchedulerDiagnosticsRepository> NewSchedulerDiagnosticsRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<SchedulerDiagnosticsRepository>(std::move(db), std::move(rdb));
}

std::unique_ptr<InboxItemRepository> NewInboxItemRepository(std::shared_ptr<ConnectionPool> db,
                                                            std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<InboxItemRepository>(std::move(db), std::move(rdb));
}

base::Result<SchedulerDiagnosticsSnapshot> SchedulerDiagnosticsRepository::Snapshot(
    const base::Context& ctx, std::string_view account, std::string_view workspace,
    std::string_view project, std::string_view now, int limit) {
  if (!canonical(account) || !canonical(workspace) || !canonical(project) || !canonical(now)) {
    return base::Fail(ErrScheduledTaskInvalid);
  }
  {
    // The project row names its workspace and the workspace row names its account, so the join
    // checks both links at once. Without this step a foreign project would give an empty snapshot
    // instead of an error. The block also ends the statement before the list queries run.
    auto st = rdb_->Query(ctx,
                          "SELECT COUNT(*) FROM workspace_projects p JOIN workspaces w ON w.id = "
                          "p.workspace_id WHERE p.id = ? AND p.workspace_id = ? AND "
                          "w.account_id = ?",
                          {project, workspace, account});
    if (!st) return base::Fail(base::Wrap(st.error(), "scheduler workspace project ownership"));
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "scheduler workspace project ownership"));
    // COUNT(*) yields one row even when nothing matches, so a count of 0 is the usual sign of a
    // mismatch; the test for a missing row comes first so that the column is read only when there
    // is one.
    if (!*row || st->Int64(0) == 0) return base::Fail(ErrScheduledTaskOwnershipMismatch);
  }
  // The bound applies to each list by itself: with 100, the snapshot can hold up to 400 records.
  int bounded = boundedSchedulerListLimit(limit);

  SchedulerDiagnosticsSnapshot snap;
  VM_ASSIGN_OR_RETURN(snap.running_tasks, listRunDiagnostics(ctx, *rdb_, account, workspace,
                                                             project, "'running'", now, bounded));
  // Runs that lost their runtime are listed together with the failed ones.
  VM_ASSIGN_OR_RETURN(snap.failed_tasks,
                      listRunDiagnostics(ctx, *rdb_, account, workspace, project,
                                         "'failed', 'lost_runtime'", now, bounded));
  // A task is overdue when it is enabled and its next run is at or before now. The times are
  // handled as text, so now must have the same form as the stored values: 2025-03-01T09:30:00Z
  // sorts before 2025-03-01T10:00:00Z.
  VM_ASSIGN_OR_RETURN(
      snap.stale_tasks,
      listRows<ScheduledTask>(
          ctx, *rdb_,
          "SELECT id, account_id, workspace_id, workspace_project_id, task_type, mode, status, "
          "schedule_spec, COALESCE(coalesce_key, ''), priority, payload, created_by_user_id, "
          "COALESCE(next_run_at, ''), created_at, updated_at, disabled_at FROM scheduled_tasks "
          "WHERE account_id = ? AND workspace_id = ? AND workspace_project_id = ? "
          "AND status = 'enabled' AND disabled_at IS NULL AND next_run_at IS NOT NULL "
          "AND next_run_at <= ? ORDER BY priority ASC, next_run_at ASC, updated_at ASC LIMIT ?",
          {account, workspace, project, now, bounded}, scanScheduledTaskRows,
          "scheduler_diagnostics.listStaleTasks", "scheduler_diagnostics.listStaleTasks rows"));
  // Numbers the completed runs of each task type from the newest down and keeps number 1. With
  // runs completed at 09:00, 10:00 and 11:00, only the last is returned. Creation time and id
  // settle ties, so the choice is stable. The limit therefore counts task types, not runs.
  VM_ASSIGN_OR_RETURN(
      snap.last_successful_refreshes,
      listRows<SchedulerTaskFreshness>(
          ctx, *rdb_,
          "SELECT account_id, workspace_id, workspace_project_id, task_type, id, completed_at, "
          "result FROM (SELECT account_id, workspace_id, workspace_project_id, task_type, id, "
          "completed_at, result, ROW_NUMBER() OVER (PARTITION BY task_type ORDER BY "
          "completed_at DESC, created_at DESC, id DESC) AS rn FROM task_runs "
          "WHERE account_id = ? AND workspace_id = ? AND workspace_project_id = ? "
          "AND status = 'completed' AND completed_at IS NOT NULL) WHERE rn = 1 "
          "ORDER BY completed_at DESC, id DESC LIMIT ?",
          {account, workspace, project, bounded},
          [](const Statement& st) {
            // Fills the record by position, so the outer SELECT must keep the order of the
            // record's fields.
            return SchedulerTaskFreshness{st.Text(0), st.Text(1), st.Text(2), st.Text(3),
                                          st.Text(4), st.Text(5), st.Text(6)};
          },
          "scheduler_diagnostics.listLastSuccessfulRefreshes",
          "scheduler_diagnostics.listLastSuccessfulRefreshes rows"));
  return snap;
}

base::Result<std::vector<InboxItem>> InboxItemRepository::ListUnread(const base::Context& ctx,
                                                                     std::string_view account,
                                                                     std::string_view workspace,
                                                                     std::string_view project,
                                                                     int limit) {
  // There is no ownership query here, unlike in Snapshot. The account, workspace and project all
  // have to match in the WHERE clause, so a project of another account gives an empty list and not
  // an error.
  if (!canonical(account) || !canonical(workspace) || !canonical(project)) {
    return base::Fail(ErrInboxItemInvalid);
  }
  return listRows<InboxItem>(
      ctx, *rdb_,
      "SELECT id, account_id, workspace_id, workspace_project_id, source_kind, source_id, title, "
      "summary, status, priority, created_at, updated_at, read_at, dismissed_at FROM inbox_items "
      "WHERE account_id = ? AND workspace_id = ? AND workspace_project_id = ? "
      "AND status = 'unread' ORDER BY priority ASC, created_at ASC LIMIT ?",
      {account, workspace, project, boundedSchedulerListLimit(limit)}, scanInboxItemRows,
      "inbox_items.ListUnread", "inbox_items.ListUnread rows");
}

}  // namespace velmora::storage
