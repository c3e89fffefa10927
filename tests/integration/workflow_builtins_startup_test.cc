// `velmora api` stores the built-in workflows at every start: one row each,
// offered in every workspace, the first creation time kept across restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

// ReadWorkflows fills this by position, so a change of member order here must be matched there.
// `global` holds whether workspace_id is NULL, and `definitions` counts the definition rows stored
// for the workflow.
struct WorkflowRow {
  std::string id, source, created_at, updated_at;
  bool global = false;
  int definitions = 0;
};

std::vector<WorkflowRow> ReadWorkflows(const std::filesystem::path& db_path) {
  std::vector<WorkflowRow> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path << ": " << (db ? sqlite3_errmsg(db) : "");
    // SQLite can hand back a handle even when the open fails, so it is closed on this path too;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT w.id, w.source, w.workspace_id IS NULL, w.created_at, w.updated_at, "
      "(SELECT COUNT(*) FROM workflow_definitions d WHERE d.workflow_id = w.id) "
      "FROM workflows w ORDER BY w.id";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int i) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    };
    // The braces follow the struct's member order, not the SELECT's: columns 3 and 4 come before 2
    // and 5.
    out.push_back({text(0), text(1), text(3), text(4), sqlite3_column_int(st, 2) != 0,
                   sqlite3_column_int(st, 5)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(WorkflowBuiltinsStartup, StoredAtStartAndKeptAcrossARestart) {
  auto home = std::filesystem::temp_directory_path() /
              ("velmora-wf-builtins-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  std::vector<std::vector<WorkflowRow>> runs;
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<base::Subprocess> child;
    ASSERT_NE(testing::StartApi(home, {}, {}, child), 0) << "run " << run;
    ::kill(child->pid(), SIGTERM);
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    (void)child->Wait(ctx);  // the rows were written before the port was announced
    cancel();
    // Read after Wait, and before the next start touches the same home, so each entry shows the
    // state that one run left behind.
    runs.push_back(ReadWorkflows(home / ".velmora-dev" / "velmora.dev.db"));
  }
  for (const auto& rows : runs) {
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "ai-dlc");
    EXPECT_EQ(rows[1].id, "spec-driven-dev");
    for (const auto& r : rows) {
      EXPECT_EQ(r.source, "builtin") << r.id;
      EXPECT_TRUE(r.global) << r.id;
      EXPECT_EQ(r.definitions, 1) << r.id;
    }
  }
  // Indexing both runs is sound because the loop above stops the test unless each holds two rows.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(runs[1][i].created_at, runs[0][i].created_at) << runs[0][i].id;
    // The times are compared as text, so this needs a format that sorts by time and is fine enough
    // to tell two starts apart.
    EXPECT_GT(runs[1][i].updated_at, runs[0][i].updated_at) << runs[0][i].id;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmora
