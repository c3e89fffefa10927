/*
 * Runs the diagnostics snapshot, the unread inbox list and the heartbeat age helper, the first two
 * against a temporary SQLite database. The fixture seeds one account, workspace and project, and
 * its helpers insert task and run rows under that scope with raw SQL, leaving the repositories
 * only to read. The current time is passed in as a fixed string, so ages and due checks give the
 * same answer on every run. Rows are chosen to fall on either side of a condition, and the tests
 * check which ones come back.
 */
#include "storage/scheduler_read_models.h"

#include <gtest/gtest.h>

#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using testing::MustExec;

const base::Context kReadModelsCtx = base::Context::Background();
constexpr const char* kNow = "2025-03-01T10:00:00Z";

class SchedulerReadModelsTest : public ::testing::Test {
 protected:
  // The helpers below copy their account, workspace, project and user ids from s_, so the scope
  // has to be seeded before any row is inserted.
  void SetUp() override { s_ = testing::SeedRuntimeScope(*tdb_.db(), "a"); }

  void task(const std::string& id, const std::string& status, std::optional<std::string> next_run,
            std::optional<std::string> disabled = {}) {
    MustExec(*tdb_.db(),
             "INSERT INTO scheduled_tasks (id, account_id, workspace_id, workspace_project_id, "
             "task_type, mode, status, created_by_user_id, next_run_at, created_at, updated_at, "
             "disabled_at) VALUES (?, ?, ?, ?, 'refresh', 'scheduled', ?, ?, ?, 'x', 'x', ?)",
             {id, s_.account_id, s_.workspace_id, s_.project_id, status, s_.user_id, next_run,
              disabled});
  }

  // The run's type is bound separately from its task's type, which lets an "index" run hang on a
  // "refresh" task. The created argument matters only where two runs tie on completion time.
  void run(const std::string& id, const std::string& task_id, const std::string& type,
           const std::string& status, std::optional<std::string> heartbeat,
           std::optional<std::string> completed = {}, std::string created = "x") {
    MustExec(*tdb_.db(),
             "INSERT INTO task_runs (id, task_id, account_id, workspace_id, workspace_project_id, "
             "task_type, status, trigger_kind, heartbeat_at, completed_at, created_at, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'scheduled', ?, ?, ?, 'x')",
             {id, task_id, s_.account_id, s_.workspace_id, s_.project_id, type, status, heartbeat,
              completed, created});
  }

  // Must stay declared above the repositories: members are initialised in declaration order, and
  // the initialisers of diag_ and inbox_ already ask this object for its pools.
  testing::TempDatabase tdb_;
  testing::RuntimeScope s_;
  std::unique_ptr<SchedulerDiagnosticsRepository> diag_ =
      NewSchedulerDiagnosticsRepository(tdb_.db(), tdb_.rdb());
  std::unique_ptr<InboxItemRepository> inbox_ = NewInboxItemRepository(tdb_.db(), tdb_.rdb());
};

TEST_F(SchedulerReadModelsTest, SnapshotSortsRunsIntoTheirLists) {
  auto empty =
      diag_->Snapshot(kReadModelsCtx, s_.account_id, s_.workspace_id, s_.project_id, kNow, 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->running_tasks.empty() && empty->failed_tasks.empty() &&
              empty->stale_tasks.empty() && empty->last_successful_refreshes.empty());

  // Only t_due is expected in stale_tasks. Its next run equals now, so equality counts as due;
  // t_future is an hour early, t_off and t_gone are past their time but disabled by status or by
  // disabled_at, and t_none has no next run.
  task("t_due", "enabled", kNow);
  task("t_future", "enabled", "2025-03-01T11:00:00Z");
  task("t_off", "disabled", "2025-03-01T09:00:00Z");
  task("t_gone", "enabled", "2025-03-01T09:00:00Z", "2025-03-01T09:30:00Z");
  task("t_none", "enabled", std::nullopt);
  // Each task has at most one pending or running run.
  run("r_running", "t_due", "refresh", "running", "2025-03-01T09:58:29.1Z");
  run("r_lost", "t_future", "refresh", "lost_runtime", std::nullopt);
  // This heartbeat lies five seconds after now, so no age can be given for it.
  run("r_failed", "t_off", "refresh", "failed", "2025-03-01T10:00:05Z");
  run("r_blocked", "t_gone", "refresh", "blocked", std::nullopt);
  run("r_done_old", "t_none", "refresh", "completed", std::nullopt, "2025-03-01T08:00:00Z");
  // Ties with the next run on completion time, so created_at decides and "b" beats "a". The older
  // completion at 08:00 loses to both, and the "index" run gets an entry of its own because one
  // refresh is kept per task type.
  run("r_done_new_a", "t_none", "refresh", "completed", std::nullopt, "2025-03-01T09:00:00Z", "a");
  run("r_done_new_b", "t_none", "refresh", "completed", std::nullopt, "2025-03-01T09:00:00Z", "b");
  run("r_done_other", "t_none", "index", "completed", std::nullopt, "2025-03-01T07:00:00Z");

  auto snap =
      diag_->Snapshot(kReadModelsCtx, s_.account_id, s_.workspace_id, s_.project_id, kNow, 7);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->running_tasks.size(), 1u);
  // From 09:58:29.1 to 10:00:00 is 90.9 seconds, and the fraction is dropped rather than rounded
  // up.
  EXPECT_EQ(snap->running_tasks[0].heartbeat_age_seconds, 90);
  ASSERT_EQ(snap->failed_tasks.size(), 2u);
  for (const auto& d : snap->failed_tasks) EXPECT_FALSE(d.heartbeat_age_seconds) << d.run.id;
  ASSERT_EQ(snap->stale_tasks.size(), 1u);
  EXPECT_EQ(snap->stale_tasks[0].id, "t_due");
  EXPECT_TRUE(snap->watchers.empty());
  ASSERT_EQ(snap->last_successful_refreshes.size(), 2u);
  EXPECT_EQ(snap->last_successful_refreshes[0].task_run_id, "r_done_new_b");
  EXPECT_EQ(snap->last_successful_refreshes[1].task_run_id, "r_done_other");

  auto other = testing::SeedRuntimeScope(*tdb_.db(), "b");
  // A project from scope "b" combined with the account and workspace of scope "a" must give an
  // error, not an empty snapshot.
  EXPECT_TRUE(
      diag_->Snapshot(kReadModelsCtx, s_.account_id, s_.workspace_id, other.project_id, kNow, 0)
          .error()
          .SameAs(ErrScheduledTaskOwnershipMismatch));
  EXPECT_TRUE(diag_->Snapshot(kReadModelsCtx, "", s_.workspace_id, s_.project_id, kNow, 0)
                  .error()
                  .SameAs(ErrScheduledTaskInvalid));
}

TEST_F(SchedulerReadModelsTest, InboxListsUnreadItemsWithinTheLimit) {
  // Items 0 and 1 are read and dismissed, which leaves 103 unread: enough to exceed both the page
  // of 50 and the page of 100 checked below.
  for (int i = 0; i < 105; ++i) {
    std::string status = i == 0 ? "read" : i == 1 ? "dismissed" : "unread";
    // Item 104 alone has priority 0 and must come first, so a smaller number ranks higher. Its
    // minute is 10 + 104 % 50 = 14, the same as items 4 and 54, so time alone would not single it
    // out.
    MustExec(*tdb_.db(),
             "INSERT INTO inbox_items (id, account_id, workspace_id, workspace_project_id, "
             "source_kind, source_id, title, status, priority, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, 'task', 's', 't', ?, ?, ?, 'x')",
             {"item_" + std::to_string(i), s_.account_id, s_.workspace_id, s_.project_id, status,
              i == 104 ? 0 : 100, "2025-03-01T09:" + std::to_string(10 + i % 50) + ":00Z"});
  }
  // A negative limit is not an error; it falls back to a page of 50.
  auto page = inbox_->ListUnread(kReadModelsCtx, s_.account_id, s_.workspace_id, s_.project_id, -5);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->size(), 50u);
  EXPECT_EQ((*page)[0].id, "item_104");  // highest priority first
  for (const InboxItem& item : *page) EXPECT_EQ(item.status, "unread");
  EXPECT_EQ(inbox_->ListUnread(kReadModelsCtx, s_.account_id, s_.workspace_id, s_.project_id, 1000)
                ->size(),
            100u);
  // The trailing space makes the project id invalid; it is not trimmed away.
  EXPECT_TRUE(
      inbox_->ListUnread(kReadModelsCtx, s_.account_id, s_.workspace_id, s_.project_id + " ", 5)
          .error()
          .SameAs(ErrInboxItemInvalid));
}

TEST(SchedulerHeartbeatAgeTest, AgeInWholeSecondsOrNone) {
  EXPECT_EQ(heartbeatAgeSeconds(kNow, "2025-03-01T09:58:29.1Z"), 90);
  EXPECT_EQ(heartbeatAgeSeconds(kNow, kNow), 0);
  EXPECT_FALSE(heartbeatAgeSeconds(kNow, std::nullopt));
  EXPECT_FALSE(heartbeatAgeSeconds(kNow, " "));
  EXPECT_FALSE(heartbeatAgeSeconds(kNow, "yesterday"));
  // A heartbeat one second ahead of now gives no age rather than -1, while an equal time above
  // gives a real 0.
  EXPECT_FALSE(heartbeatAgeSeconds(kNow, "2025-03-01T10:00:01Z"));
  EXPECT_FALSE(heartbeatAgeSeconds("now", "2025-03-01T09:00:00Z"));
}

}  // namespace
}  // namespace velmora::storage
