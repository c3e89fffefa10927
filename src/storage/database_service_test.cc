#include "storage/database_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/context.h"
#include "base/log/log.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "storage/chat_repository.h"
#include "storage/errors.h"
#include "storage/migrations.h"
#include "storage/write_pressure.h"

namespace velmora::storage {
namespace {

using base::Context;
using base::testing::TempDir;

using log::testing::ScopedCapture;

// Returns the first column of the rows as text. A query or step error is recorded as a non-fatal
// test failure and ends the read, so the caller gets the rows gathered so far; an empty result
// without a recorded failure means the query had no rows.
std::vector<std::string> Column(Executor& ex, const std::string& sql) {
  std::vector<std::string> out;
  auto st = ex.Query(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  if (!st) return out;
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message();
    // Two different ends: no `row` value is a step error, a false value is the end of the rows.
    // The error is tested first because `*row` may only be read when there is a value.
    if (!row || !*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

std::string Scalar(Executor& ex, const std::string& sql) {
  auto v = Column(ex, sql);
  return v.empty() ? "<none>" : v.front();
}

// A readable dump of the schema: every table with its columns and definition,
// every index and trigger. Internal sqlite_ objects are left out.
std::string SchemaDump(Executor& ex) {
  std::ostringstream out;
  // Column returns the complete list before the loop starts, so its statement is finished when the
  // per-table queries run on the same executor. Sorting by name keeps the dump independent of the
  // order in which tables were created.
  for (const std::string& table :
       Column(ex,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY name")) {
    out << "table " << table << "\n";
    auto cols = ex.Query(
        "SELECT name, type, \"notnull\", dflt_value, pk "
        "FROM pragma_table_info(?) ORDER BY cid",
        {table});
    while (cols && *cols->Step()) {
      // A null dflt_value means the column has no DEFAULT clause, while a default of empty text
      // arrives as two quote characters and is printed. pk is 0 outside the primary key and
      // otherwise the column's position in it, counted from 1.
      out << "  column " << cols->Text(0) << " " << cols->Text(1)
          << (cols->Int64(2) ? " NOT NULL" : "")
          << (cols->IsNull(3) ? "" : " DEFAULT " + cols->Text(3)) << " pk=" << cols->Int64(4)
          << "\n";
    }
    // The stored definition adds what table_info does not report, such as CHECK constraints and
    // foreign keys.
    out << "  sql "
        << Scalar(ex,
                  "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'")
        << "\n";
  }
  for (const char* type : {"index", "trigger"}) {
    auto st = ex.Query(
        "SELECT name, tbl_name, COALESCE(sql, '(automatic)') FROM sqlite_master "
        "WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
        {type});
    while (st && *st->Step()) {
      out << type << " " << st->Text(0) << " on " << st->Text(1) << "\n  " << st->Text(2) << "\n";
    }
  }
  return out.str();
}

// Every table of the final schema besides the version table.
const std::set<std::string> kInventory = {
    "workspaces",
    "workspace_memberships",
    "workspace_projects",
    "sessions",
    "settings",
    "users",
    "accounts",
    "account_memberships",
    "auth_identities",
    "server_installations",
    "auth_sessions",
    "auth_session_refresh_tokens",
    "local_claim_checkpoints",
    "audit_log",
    "permissions",
    "presets",
    "custom_acp_agents",
    "project_sources",
    "workspace_project_source_bindings",
    "source_connections",
    "source_credentials",
    "runner_bridges",
    "runner_bridge_enrollments",
    "runner_bridge_auth_tokens",
    "runner_bridge_approved_roots",
    "data_classifications",
    "agent_artifacts",
    "agent_artifact_links",
    "chats",
    "messages",
    "chat_attachment_artifacts",
    "chat_provider_events",
    "chat_scratch_pads",
    "workspace_tags",
    "chat_tag_assignments",
    "chat_git_activity",
    "review_comments",
    "agent_runs",
    "agent_run_edges",
    "agent_run_usage_events",
    "agent_run_usage_summaries",
    "runtime_commands",
    "runtime_command_events",
    "runtime_events",
    "event_outbox",
    "runtime_payload_refs",
    "runtime_payload_blobs",
    "runtime_payload_indexes",
    "runtime_turns",
    "runtime_pending_permissions",
    "chat_relationships",
    "thread_roots",
    "usage_log",
    "usage_rollups",
    "scheduled_tasks",
    "task_runs",
    "task_leases",
    "task_run_events",
    "inbox_items",
    "automation_definitions",
    "automation_runs",
    "workflows",
    "workflow_definitions",
    "workflow_phases",
    "workflow_artifact_types",
    "workflow_instances",
    "workflow_files",
    "workflow_agent_runs",
    "workflow_agent_run_artifacts",
    "artifacts",
    "artifact_events",
    "artifact_relations",
    "chat_artifact_links",
    "connector_sync_log",
    "execution_environment_instances",
    "execution_runner_instances",
    "runner_admission_tokens",
    "execution_environment_bindings",
    "execution_target_intents",
    "materialization_operations",
    "execution_environment_operation_leases",
};

// Compared for equality with the triggers in the database, so a migration that adds, renames or
// drops a trigger needs the same change here.
const std::set<std::string> kTriggers = {
    "trg_agent_artifacts_insert_scope",
    "trg_agent_artifacts_update_scope",
    "trg_agent_artifacts_insert_payload_privacy",
    "trg_agent_artifacts_update_payload_privacy",
    "trg_agent_artifacts_update_runtime_payload_link_scope",
    "trg_agent_artifact_links_insert_scope",
    "trg_agent_artifact_links_update_scope",
    "trg_agent_artifact_links_insert_payload_scope",
    "trg_agent_artifact_links_update_payload_scope",
    "trg_agent_runs_insert_automation_task_scope",
    "trg_agent_runs_update_automation_task_scope",
    "trg_runtime_payload_refs_update_agent_artifact_scope",
    "chat_relationships_validate_insert",
    "chat_relationships_validate_update",
    "thread_roots_validate_insert",
    "thread_roots_validate_update",
};

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Borrows the one write connection until it returns, so the caller must not be holding it. The
// ASSERT leaves only this function; the calling test carries on after it.
void ExpectFreshSchema(DatabaseService& svc) {
  auto conn = svc.db()->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  // A name listed twice would collapse silently in the set, so the count is pinned too and has to
  // change together with the list.
  EXPECT_EQ(kInventory.size(), 81u);
  EXPECT_EQ(AsSet(Column(*conn,
                         "SELECT name FROM sqlite_master WHERE type = 'table' "
                         "AND name NOT LIKE 'sqlite_%' AND name != 'goose_db_version'")),
            kInventory);
  EXPECT_EQ(AsSet(Column(*conn, "SELECT name FROM sqlite_master WHERE type = 'trigger'")),
            kTriggers);
  // foreign_key_check gives one row per violation, so no rows means no broken reference.
  EXPECT_TRUE(Column(*conn, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(Scalar(*conn, "PRAGMA integrity_check"), "ok");
  // The newest migration's version. A new migration raises it, and the missing-migration test
  // repeats the number in its expected message.
  EXPECT_EQ(Scalar(*conn, "SELECT max(version_id) FROM goose_db_version"), "124");
  // The oldest row of the version table is the baseline, version 0 marked as applied, which the
  // concatenation turns into "0,1".
  EXPECT_EQ(Scalar(*conn,
                   "SELECT version_id || ',' || is_applied FROM goose_db_version "
                   "ORDER BY id LIMIT 1"),
            "0,1");
  // group_concat takes rows in the order they reach it, so the inner query sorts by id first; this
  // checks the seeded keys and their order at once.
  EXPECT_EQ(Scalar(*conn,
                   "SELECT group_concat(classification_key) FROM "
                   "(SELECT classification_key FROM data_classifications ORDER BY id)"),
            "local_only,log_only,never_remote,trace_safe");
}

// Built from the source directory and not the working directory, so an update run rewrites the
// file in the source tree.
std::string GoldenPath() {
  return std::string(VELMORA_SOURCE_DIR) + "/src/storage/testdata/schema.golden";
}

// Opens the same path three times: the first creates directories, file and schema, the second
// records the version rows, and the third must find those rows unchanged.
TEST(DatabaseServiceTest, FreshFileDatabaseHoldsTheInventoryAndReopensUnchanged) {
  TempDir dir;
  // The directory chain does not exist yet.
  std::string path = dir.File("a/b/velmora.db");
  {
    auto svc = NewDatabaseService(path);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ((*svc)->dbPath(), path);
    ExpectFreshSchema(**svc);
    ASSERT_TRUE((*svc)->Close());
    EXPECT_TRUE((*svc)->Close());  // second call: no-op
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Both new levels are checked,
  // since a parent made along the way needs the private mode as much as the last directory does.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = NewDatabaseService(path);
  ASSERT_TRUE(again) << again.error().message();
  auto conn = (*again)->db()->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  // Joining id, version and timestamp makes a rewritten row visible even when its version number
  // stays the same.
  auto versions =
      Column(*conn, "SELECT id || ':' || version_id || ':' || tstamp FROM goose_db_version");
  EXPECT_EQ(versions.size(),
            static_cast<size_t>(std::stoi(Scalar(*conn, "SELECT COUNT(*) FROM goose_db_version"))));
  // Gives the writer back before Close shuts the pool it belongs to.
  conn->Release();
  ASSERT_TRUE((*again)->Close());
  auto third = NewDatabaseService(path);
  ASSERT_TRUE(third);
  auto conn3 = (*third)->db()->Acquire(Context::Background());
  EXPECT_EQ(Column(*conn3, "SELECT id || ':' || version_id || ':' || tstamp FROM goose_db_version"),
            versions);
}

TEST(DatabaseServiceTest, SchemaMatchesGoldenInFileAndMemoryModes) {
  TempDir dir;
  auto file = NewDatabaseService(dir.File("g.db"));
  auto mem = NewDatabaseService(":memory:");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_EQ((*mem)->dbPath(), ":memory:");
  // Compares the pointers: in memory mode both accessors must return the same pool, because a
  // second private in-memory connection would see a different, empty database.
  EXPECT_EQ((*mem)->db(), (*mem)->rdb());
  ExpectFreshSchema(**mem);

  auto fc = (*file)->db()->Acquire(Context::Background());
  // Possible only because ExpectFreshSchema has already returned the single in-memory connection.
  auto mc = (*mem)->db()->Acquire(Context::Background());
  ASSERT_TRUE(fc && mc);
  std::string dump = SchemaDump(*fc);
  EXPECT_EQ(SchemaDump(*mc), dump);

  // Only the exact value "1" rewrites the golden file; with the variable unset or holding other
  // text the comparison runs. The file and memory dumps are compared before this point, so an
  // update run still checks that they agree.
  const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(GoldenPath()).parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file.
    std::ofstream(GoldenPath()) << dump;
    // Ends the test as skipped, so a run that rewrote the golden file does not count as one that
    // compared it.
    GTEST_SKIP() << "golden rewritten: " << GoldenPath();
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << "missing " << GoldenPath() << " (run with VELMORA_UPDATE_GOLDEN=1)";
  std::stringstream golden;
  golden << in.rdbuf();
  // Compares inside EXPECT_TRUE so that a failure prints the short message instead of two complete
  // schema dumps.
  EXPECT_TRUE(golden.str() == dump)
      << "the schema differs from " << GoldenPath()
      << "; if the change is deliberate, rerun with VELMORA_UPDATE_GOLDEN=1 and review the diff";
}

TEST(DatabaseServiceTest, EveryConnectionOfBothPoolsReportsThePragmas) {
  TempDir dir;
  auto svc = NewDatabaseService(dir.File("p.db"));
  ASSERT_TRUE(svc) << svc.error().message();
  // In the order of kSqlitePragmas and in the form SQLite reports: WAL comes back in lower case,
  // foreign_keys ON as 1, synchronous NORMAL as 1 and temp_store MEMORY as 2.
  const std::vector<std::string> want = {"wal",    "1",         "5000", "1",
                                         "-20000", "134217728", "2",    "134217728"};
  // The connections are kept while more are acquired, which forces the read pool to open eight
  // separate ones; returning each in turn could test the same connection again and again.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto c = (*svc)->rdb()->Acquire(Context::Background());
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  auto w = (*svc)->db()->Acquire(Context::Background());
  ASSERT_TRUE(w);
  held.push_back(std::move(*w));
  EXPECT_EQ((*svc)->rdb()->Stats().open_connections, 8);
  for (PooledConnection& c : held) {
    std::vector<std::string> got;
    for (std::string_view e : kSqlitePragmas) {
      got.push_back(Scalar(c, "PRAGMA " + std::string(e.substr(0, e.find('(')))));
    }
    EXPECT_EQ(got, want);
  }
  // The writer's transactions take the write lock at once.
  held.clear();
  // Needs the only write connection, which `held` contained until it was cleared.
  auto tx = (*svc)->db()->Begin(Context::Background());
  ASSERT_TRUE(tx);
  auto reader = (*svc)->rdb()->Acquire(Context::Background());
  // With no busy time-out the competing BEGIN fails at once instead of waiting five seconds. The
  // open transaction has written nothing yet, so the failure shows that Begin itself took the
  // write lock; a deferred BEGIN would not hold it.
  ASSERT_TRUE(reader && reader->ExecScript("PRAGMA busy_timeout = 0"));
  auto second = reader->ExecScript("BEGIN IMMEDIATE");
  ASSERT_FALSE(second);
  EXPECT_TRUE(isBusyError(second.error())) << second.error().message();
}

// The characters ?, # and % have a meaning in SQLite URI file names, where they would cut or
// decode the name. Here they must reach the disk as they are.
TEST(DatabaseServiceTest, PathCharactersNameExactlyThatFile) {
  TempDir dir;
  std::string path = dir.File("odd ?#% name.db");
  auto svc = NewDatabaseService(path);
  ASSERT_TRUE(svc) << svc.error().message();
  ASSERT_TRUE((*svc)->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  // Exactly one directory entry is left: closing the last connection removes the -wal and -shm
  // files, and a misread name would show up as another file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(DatabaseServiceTest, ResolvesThePath) {
  TempDir dir;
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  } envs[] = {{"VELMORA_DB_PATH", {}}, {"VELMORA_ENV", {}}, {"HOME", {}}};
  // The environment belongs to the whole process, so the old values are kept for restoring. The
  // optional tells an unset variable from one set to empty text.
  for (Env& e : envs) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("VELMORA_ENV", "test", 1);
  ::setenv("VELMORA_DB_PATH", "", 1);
  // An empty VELMORA_DB_PATH counts as not given, so the default is built from HOME and the "test"
  // environment.
  EXPECT_EQ(*ResolveDatabasePath(""), dir.path() + "/.velmora-test/velmora.test.db");
  // The leading space survives: a given path is neither trimmed nor made absolute.
  EXPECT_EQ(*ResolveDatabasePath(" x.db"), " x.db");
  ::setenv("VELMORA_DB_PATH", "/elsewhere.db", 1);
  EXPECT_EQ(*ResolveDatabasePath(""), "/elsewhere.db");
  EXPECT_EQ(*ResolveDatabasePath("arg.db"), "arg.db");
  ::unsetenv("VELMORA_DB_PATH");
  ::setenv("VELMORA_ENV", "staging", 1);
  // With no argument and no VELMORA_DB_PATH the default is needed, and only then does the
  // unrecognized environment name matter.
  auto bad = ResolveDatabasePath("");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("resolve database path: VELMORA_ENV has an unrecognized"));
  for (Env& e : envs) {
    if (e.saved) {
      ::setenv(e.name, e.saved->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

// Reshapes a current database to look old while its version table still says 124. No migration is
// pending on the second open, so the columns can only be put right by the drift repair.
TEST(DatabaseServiceTest, OldShapedDatabaseIsRepaired) {
  TempDir dir;
  std::string path = dir.File("old.db");
  // The returned service is a temporary, destroyed within this statement; its destructor closes
  // the file before the raw connection below opens it.
  ASSERT_TRUE(NewDatabaseService(path));
  {
    auto old = Connection::Open(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(
        (*old)->ExecScript("ALTER TABLE chats DROP COLUMN last_completed_acp_session_id;"
                           "ALTER TABLE chats DROP COLUMN last_completed_provider_type;"
                           "ALTER TABLE messages DROP COLUMN attachments;"
                           "ALTER TABLE messages DROP COLUMN turn_duration_ms;"
                           "ALTER TABLE workspaces ADD COLUMN project_id TEXT;"
                           "CREATE INDEX idx_workspaces_project_id ON workspaces(project_id);"
                           "ALTER TABLE workspaces ADD COLUMN primary_project_name TEXT;"
                           "ALTER TABLE workspaces ADD COLUMN primary_project_kind TEXT;"));
  }
  auto svc = NewDatabaseService(path);
  ASSERT_TRUE(svc) << svc.error().message();
  auto conn = (*svc)->db()->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  auto decl = [&](const std::string& table, const std::string& col) {
    return Scalar(*conn,
                  "SELECT type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, 'NULL') "
                  "FROM pragma_table_info('" +
                      table + "') WHERE name = '" + col + "'");
  };
  EXPECT_EQ(decl("chats", "last_completed_acp_session_id"), "TEXT 0 NULL");
  EXPECT_EQ(decl("chats", "last_completed_provider_type"), "TEXT 1 ''");
  EXPECT_EQ(decl("messages", "attachments"), "TEXT 0 NULL");
  EXPECT_EQ(decl("messages", "turn_duration_ms"), "INTEGER 0 NULL");
  for (const char* gone : {"project_id", "primary_project_name", "primary_project_kind"}) {
    EXPECT_EQ(decl("workspaces", gone), "<none>") << gone;
  }
  // SQLite refuses to drop a column that an index uses, so the index has to go before project_id
  // can.
  EXPECT_EQ(
      Scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_workspaces_project_id'"),
      "0");
  EXPECT_EQ(Scalar(*conn, "PRAGMA integrity_check"), "ok");
}

TEST(DatabaseServiceTest, RemovedVersionGivesTheMissingMigrationError) {
  TempDir dir;
  std::string path = dir.File("gap.db");
  ASSERT_TRUE(NewDatabaseService(path));
  {
    auto c = Connection::Open(path);
    // Removes one row from the middle of the history. Version 124 is still recorded, so 3 counts
    // as a gap below the current version and not as a pending migration.
    ASSERT_TRUE(c && (*c)->ExecScript("DELETE FROM goose_db_version WHERE version_id = 3"));
  }
  auto svc = NewDatabaseService(path);
  ASSERT_FALSE(svc);
  auto files = migrationFilesOf(embedded::Migrations());
  std::string source;
  for (const auto& f : files) {
    // Looks the file name up by version, so the expected message follows the embedded migration's
    // real name.
    if (*migrationVersion(f.source) == 3) source = f.source;
  }
  EXPECT_EQ(svc.error().message(),
            "failed to run migrations: failed to run migrations: error: found 1 missing "
            "migrations before current version 124:\n\tversion 3: " +
                source);
}

// A database written before chats kept their agent picks opens, and its
// chats read as having picked nothing until a pick is kept.
TEST(DatabaseServiceTest, ADatabaseOfBeforeAgentPicksReadsAsNoPicks) {
  TempDir dir;
  std::string path = dir.File("before.db");
  ASSERT_TRUE(NewDatabaseService(path));
  {
    auto old = Connection::Open(path);
    ASSERT_TRUE(old);
    // Drops both the column and the version row, so the next open sees migration 124 as not yet
    // applied. Foreign keys are turned off because the inserted chat names session s1, which has
    // no row.
    ASSERT_TRUE((*old)->ExecScript(
        "ALTER TABLE chats DROP COLUMN acp_picks;"
        "DELETE FROM goose_db_version WHERE version_id = 124;"
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO chats (id, session_id, name, created_at) VALUES ('c1', 's1', 'c', 'x');"));
  }
  auto svc = NewDatabaseService(path);
  ASSERT_TRUE(svc) << svc.error().message();
  auto chats = NewChatRepository((*svc)->db(), (*svc)->rdb());
  auto picks = chats->GetACPPicks(Context::Background(), "c1");
  ASSERT_TRUE(picks) << picks.error().message();
  // A chat that exists but has no picks reads as empty text, while the unknown id c2 below gives
  // ErrNotFound; callers can tell the two apart.
  EXPECT_EQ(*picks, "");
  ASSERT_TRUE(chats->UpdateACPPicks(Context::Background(), "c1", R"({"provider":"p"})"));
  EXPECT_EQ(*chats->GetACPPicks(Context::Background(), "c1"), R"({"provider":"p"})");
  EXPECT_TRUE(base::Is(chats->GetACPPicks(Context::Background(), "c2").error(), ErrNotFound));
  EXPECT_TRUE(
      base::Is(chats->UpdateACPPicks(Context::Background(), "c2", "").error(), ErrNotFound));
}

TEST(DatabaseServiceTest, PragmaVerification) {
  EXPECT_TRUE(pragmaValueMatches("journal_mode", "WAL", "wal"));
  // SQLite reports synchronous as a number, and the alias table links NORMAL with 1; the value 2
  // two lines below stands for FULL and must not match.
  EXPECT_TRUE(pragmaValueMatches("synchronous", "NORMAL", "1"));
  EXPECT_TRUE(pragmaValueMatches("temp_store", "memory", "2"));
  EXPECT_FALSE(pragmaValueMatches("synchronous", "NORMAL", "2"));
  EXPECT_FALSE(pragmaValueMatches("journal_mode", "ON", "1"));  // no aliases for it
  // An empty name, no parentheses, no closing one, and parentheses in the wrong order.
  for (const char* bad : {"(x)", "name", "name(x", "name)x("}) {
    auto p = parsePragmaEntry(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(),
              std::string("malformed pragma entry \"") + bad + "\" (want name(value))");
  }

  PoolOptions o;
  o.filename = ":memory:";
  // These settings contradict two of the entries below: FULL reads back as 2 and DEFAULT as 0. The
  // first entry does match, since an in-memory database reports its journal mode as "memory", so
  // it must be absent from the error.
  o.init_statements = {"PRAGMA synchronous = FULL", "PRAGMA temp_store = DEFAULT"};
  auto pool = ConnectionPool::Create(o);
  const std::string_view entries[] = {"journal_mode(memory)", "synchronous(NORMAL)",
                                      "temp_store(MEMORY)"};
  auto st = verifySqlitePragmas(*pool, entries);
  ASSERT_FALSE(st);
  // Both mismatches appear, in entry order, so checking does not stop at the first one.
  EXPECT_EQ(st.error().message(),
            "pragma verification failed: synchronous: expected \"NORMAL\", got \"2\"; "
            "temp_store: expected \"MEMORY\", got \"0\"");
}

// A second process holding the write lock makes the writer wait out its busy
// time-out and fail with a busy error; the timed write is logged as slow.
// Another process holds the whole file locked while this one opens it (a
// database still in rollback mode, whose switch to WAL needs that lock): the
// open waits for the lock like any statement instead of failing at once.
TEST(DatabaseServiceTest, OpeningWaitsForAnotherProcessesLock) {
  TempDir dir;
  std::string path = dir.File("held.db");
  base::SubprocessOptions opts;
  // The child creates its table in SQLite's default rollback mode and holds the exclusive lock for
  // half a second, well inside the five-second busy time-out of the open that follows.
  opts.argv = {"python3", "-c",
               "import sqlite3, sys, time\n"
               "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
               "db.execute('CREATE TABLE t (v)')\n"
               "db.execute('BEGIN EXCLUSIVE')\n"
               "print('locked', flush=True)\n"
               "time.sleep(0.5)\n"
               "db.execute('COMMIT')\n",
               path};
  opts.pipe_stdout = true;
  auto cli = base::Subprocess::Start(opts);
  ASSERT_TRUE(cli) << cli.error().message();
  std::string out;
  char buf[64];
  // Blocks until the child reports the lock, so the open cannot run ahead of it. Output may arrive
  // in pieces and is collected; a read of 0 means the child ended without reporting, and the test
  // fails.
  while (out.find("locked") == std::string::npos) {
    ssize_t n = ::read((*cli)->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  auto svc = NewDatabaseService(path);
  ASSERT_TRUE(svc) << svc.error().message();
  // Table t was made by the child, so the insert shows that the service opened that same file and
  // kept its contents.
  EXPECT_TRUE((*svc)->db()->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE((*cli)->Wait(Context::Background()));
}

TEST(DatabaseServiceTest, SecondProcessLockShowsBusyTimeoutAndSlowWriteLog) {
  TempDir dir;
  std::string path = dir.File("busy.db");
  auto svc = NewDatabaseService(path);
  ASSERT_TRUE(svc) << svc.error().message();

  // The second process is Python's own SQLite binding: it takes the write lock,
  // says so, and holds it until its standard input closes.
  base::SubprocessOptions opts;
  opts.argv = {"python3", "-c",
               "import sqlite3, sys\n"
               "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
               "db.execute('BEGIN IMMEDIATE')\n"
               "print('locked', flush=True)\n"
               "sys.stdin.read()\n"
               "db.execute('ROLLBACK')\n",
               path};
  // The child's read returns when this pipe closes, so the test decides how long the lock lasts
  // and can hold it past the whole busy time-out.
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  auto cli = base::Subprocess::Start(opts);
  ASSERT_TRUE(cli) << cli.error().message();
  std::string out;
  char buf[64];
  while (out.find("locked") == std::string::npos) {
    ssize_t n = ::read((*cli)->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }

  // Installed after the open, so log lines from opening the database are not counted among the
  // records below.
  ScopedCapture capture;
  ConnectionPool* db = (*svc)->db().get();
  RepositoryWriteStart start = beginRepositoryWrite(db, {log::String("chat_id", "c1")});
  // The lease is still held when the write is observed, so the pending count of 1 checked below is
  // this write.
  WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();
  auto r =
      db->Exec(Context::Background(),
               "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)", {"k", "v", "t"});
  // Runs although the insert failed, because a write that timed out must be logged as slow too.
  // Operation and table are labels from the caller, here unrelated to the settings insert; the
  // spaces around the operation check that it is trimmed.
  observeRepositoryWrite(Context::Background(), db, " storage.chats.update_title ", "chats", start);
  lease.End();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isBusyError(r.error())) << r.error().message();

  (*cli)->CloseStdin();
  // Standard input has to be closed first, or the child would stay in its read and this wait would
  // not end.
  ASSERT_TRUE((*cli)->Wait(Context::Background()));

  const std::vector<log::Record> records = capture.handler->Records();
  ASSERT_EQ(records.size(), 1u);
  const log::Record& rec = records[0];
  EXPECT_EQ(rec.level, log::Level::kInfo);
  EXPECT_EQ(rec.message, "slow sqlite write operation");
  std::vector<std::string> keys;
  for (const log::Attr& a : rec.attrs) keys.push_back(a.key);
  // The order is part of the check, and the indexes below depend on it: 0 is the operation, 2 the
  // duration, 7 the pending count and 10 the caller's chat_id, which follows the built-in fields.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "operation", "table", "duration_ms", "db_write_wait_count_delta",
                "db_write_wait_duration_ms_delta", "db_write_in_use_before",
                "db_write_in_use_after", "db_write_pending_count", "db_write_queue_depth_estimate",
                "db_write_pending_max_in_window", "chat_id"}));
  EXPECT_EQ(rec.attrs[0].value.string(), "storage.chats.update_title");
  EXPECT_GE(rec.attrs[2].value.int64(), 5000);  // the busy time-out was waited out
  EXPECT_EQ(rec.attrs[7].value.int64(), 1);     // this write was pending
  EXPECT_EQ(rec.attrs[10].value.string(), "c1");
}

}  // namespace
}  // namespace velmora::storage
