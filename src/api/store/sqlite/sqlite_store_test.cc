/*
 * Checks what opening and closing the SQLite store does to a database, above all the recovery of
 * work that an earlier process left unfinished. The main test writes rows with plain SQL, opens
 * the store on the same path, and then reads the rows back and inspects the captured log lines.
 * Order matters: the seed must be in place and the log capture active before NewSQLiteStore runs,
 * because recovery happens during that call. The other tests cover a fresh file and an in-memory
 * database.
 */
#include "api/store/sqlite/sqlite_store.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log/testing.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using storage::testing::MustExec;

// Returns the first column of the first row. Failures come back as marker texts, so a broken query
// shows up as a readable mismatch in the caller's EXPECT_EQ. EXPECT_TRUE is used because the
// ASSERT macros of GoogleTest need a function returning void. A failed Step also reads as "<no
// row>".
std::string QueryText(storage::ConnectionPool& db, const std::string& sql) {
  auto st = db.Query(base::Context::Background(), sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<error>";
  auto row = st->Step();
  if (!row || !*row) return "<no row>";
  return st->Text(0);
}

// One turn running, one waiting with a pending permission request, one
// finished turn, one running agent run with its own reason and one without.
void SeedInterruptedWork(storage::ConnectionPool& db) {
  auto a = storage::testing::SeedRuntimeScope(db, "a");
  std::string chat2 = storage::testing::AddChat(db, a, "chat_a2");
  std::string chat3 = storage::testing::AddChat(db, a, "chat_a3");
  const char* turn_sql =
      "INSERT INTO runtime_turns (id, account_id, workspace_id, root_chat_id, chat_id, status, "
      "provider_type, provider_name, cancellation_reason, started_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'acp', 'codex', ?, '2025-03-01T09:00:00Z', "
      "'2025-03-01T09:00:00Z')";
  // The null binds as SQL NULL: this turn has no cancellation reason, so recovery has to supply
  // one. The next turn already carries "user_stop", which recovery must keep.
  MustExec(db, turn_sql,
           {"turn_run", a.account_id, a.workspace_id, a.chat_id, a.chat_id, "running", nullptr});
  MustExec(db, turn_sql,
           {"turn_wait", a.account_id, a.workspace_id, chat2, chat2, "waiting_for_permission",
            "user_stop"});
  // A control row: finished work must neither change nor be counted.
  MustExec(db, turn_sql,
           {"turn_done", a.account_id, a.workspace_id, chat3, chat3, "completed", nullptr});
  MustExec(db,
           "INSERT INTO runtime_pending_permissions (id, account_id, workspace_id, root_chat_id, "
           "chat_id, turn_id, session_id, status, created_at, expires_at, updated_at) VALUES "
           "('perm_1', ?, ?, ?, ?, 'turn_wait', 'acp_sess', 'pending', '2025-03-01T09:00:00Z', "
           "'2025-03-01T10:00:00Z', '2025-03-01T09:00:00Z')",
           {a.account_id, a.workspace_id, chat2, chat2});
  const char* run_sql =
      "INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, agent_name, "
      "agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, status, "
      "started_by_user_id, started_at, last_activity_at, status_reason) VALUES "
      "(?, ?, ?, ?, ?, 'reviewer', 'workflow', 'manual', 'acp', 'acp', 'codex', ?, ?, "
      "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', ?)";
  MustExec(
      db, run_sql,
      {"run_1", a.account_id, a.workspace_id, a.chat_id, a.chat_id, "running", a.user_id, nullptr});
  MustExec(db, run_sql,
           {"run_2", a.account_id, a.workspace_id, a.chat_id, a.chat_id, "running", a.user_id,
            "budget_exhausted"});
  MustExec(db, run_sql,
           {"run_3", a.account_id, a.workspace_id, a.chat_id, a.chat_id, "completed", a.user_id,
            nullptr});
}

// Reads the count from the first log line with this message. The result -1 marks a line without a
// count attribute, which keeps it apart from 0 for a missing line.
int64_t CountAttr(const log::testing::CaptureHandler& h, const std::string& message) {
  for (const auto& r : h.Records()) {
    if (r.message != message) continue;
    const log::Value* v = log::testing::Attr(r, "count");
    return v ? v->int64() : -1;
  }
  return 0;  // no such line
}

TEST(SQLiteStoreTest, StartupCancelsWhatTheLastProcessLeftRunning) {
  storage::testing::TempDatabase tdb;
  SeedInterruptedWork(*tdb.db());

  log::testing::ScopedCapture capture;
  // Opening the store is the whole action under test; nothing else is called on it before the
  // checks.
  auto store = NewSQLiteStore(tdb.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();

  // The checks read through the test database's own pool and not through the store, so they see
  // what recovery actually committed.
  auto& db = *tdb.rdb();
  // Joining both columns checks them in one comparison. In SQL, a NULL on either side makes the
  // whole expression NULL, so a reason left unset cannot pass.
  EXPECT_EQ(QueryText(db,
                      "SELECT status || '/' || cancellation_reason FROM runtime_turns "
                      "WHERE id = 'turn_run'"),
            "cancelled/server_restarted");
  EXPECT_EQ(QueryText(db,
                      "SELECT status || '/' || cancellation_reason FROM runtime_turns "
                      "WHERE id = 'turn_wait'"),
            "cancelled/user_stop");  // a recorded reason stays
  EXPECT_EQ(QueryText(db, "SELECT status FROM runtime_turns WHERE id = 'turn_done'"), "completed");
  EXPECT_EQ(QueryText(db, "SELECT status FROM runtime_pending_permissions WHERE id = 'perm_1'"),
            "cancelled");
  EXPECT_EQ(QueryText(db,
                      "SELECT status || '/' || status_reason FROM agent_runs "
                      "WHERE id = 'run_1'"),
            "abandoned/interrupted_by_restart");
  EXPECT_EQ(QueryText(db,
                      "SELECT status || '/' || status_reason FROM agent_runs "
                      "WHERE id = 'run_2'"),
            "abandoned/budget_exhausted");
  EXPECT_EQ(QueryText(db, "SELECT status FROM agent_runs WHERE id = 'run_3'"), "completed");

  // Three turns were seeded, but only the running and the waiting one count, which makes 2. The
  // runs add up the same way: run_1 and run_2 are counted, while the completed run_3 is not.
  EXPECT_EQ(CountAttr(*capture.handler, "recovered interrupted runtime turns"), 2);
  EXPECT_EQ(CountAttr(*capture.handler, "recovered interrupted agent runs"), 2);
  EXPECT_TRUE((*store)->Close().has_value());
}

TEST(SQLiteStoreTest, FreshDatabaseLogsNothingAndClosesOnce) {
  storage::testing::TempDatabase tdb;
  log::testing::ScopedCapture capture;
  // The suffix names a different file from the one TempDatabase manages, so the store starts
  // without any seeded rows.
  auto store = NewSQLiteStore(tdb.path() + ".fresh");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(CountAttr(*capture.handler, "recovered interrupted runtime turns"), 0);
  EXPECT_EQ(CountAttr(*capture.handler, "recovered interrupted agent runs"), 0);
  EXPECT_TRUE((*store)->Close().has_value());
  EXPECT_TRUE((*store)->Close().has_value());  // the second close does nothing
}

TEST(SQLiteStoreTest, InMemoryDatabase) {
  // SQLite treats this name as a private database in memory, with no file behind it. The path must
  // come back unchanged and not be resolved like a file name.
  auto store = NewSQLiteStore(":memory:");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Database().dbPath(), ":memory:");
  EXPECT_TRUE((*store)->Close().has_value());
}

}  // namespace
}  // namespace velmora::api
