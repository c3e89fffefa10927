// The built-ins stored at start and the lookup of the server's workflow
// store, over real database files.
#include <gtest/gtest.h>

#include "api/serving/workflow_store.h"
#include "api/tools/velmora_tools_registry.h"
#include "storage/testing.h"
#include "storage/workflows/sqlite_artifact_store.h"

namespace velmora::api {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a load
// failure the tests go on with an empty list.
std::vector<workflows::WorkflowDefinition> Builtins() {
  auto defs = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
  EXPECT_TRUE(defs) << defs.error().message();
  return defs ? *defs : std::vector<workflows::WorkflowDefinition>{};
}

// Joins the first column of each row, with ";" after each value: rows a and b give "a;b;", no rows
// give "". A failed query or row gives "<error>", so a comparison with expected text fails instead
// of crashing.
std::string Text(storage::testing::TempDatabase& db, const std::string& sql) {
  auto st = db.rdb()->Query(base::Context::Background(), sql);
  if (!st) return "<error>";
  std::string out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return "<error>";
    out += st->Text(0) + ";";
  }
  return out;
}

TEST(WorkflowBuiltinsStore, StoredTwiceKeepsOneRowEachAndTheFirstCreation) {
  storage::testing::TempDatabase db;
  auto store = std::make_shared<workflows::SQLiteArtifactStore>(db.db(), db.rdb());
  ASSERT_TRUE(registerBuiltinWorkflows(*store, Builtins()));
  std::string created = Text(db, "SELECT created_at FROM workflows ORDER BY id");
  ASSERT_TRUE(registerBuiltinWorkflows(*store, Builtins()));
  // COALESCE is needed because joining NULL with || makes the whole SQL text NULL; "none" shows
  // that no workspace owns the row.
  EXPECT_EQ(Text(db,
                 "SELECT id || ',' || source || ',' || COALESCE(workspace_id, 'none') FROM "
                 "workflows ORDER BY id"),
            "ai-dlc,builtin,none;spec-driven-dev,builtin,none;");
  // Storing the same definition again must not add a second definition row.
  EXPECT_EQ(Text(db, "SELECT workflow_id FROM workflow_definitions ORDER BY id"),
            "ai-dlc;spec-driven-dev;");
  EXPECT_EQ(Text(db, "SELECT created_at FROM workflows ORDER BY id"), created);
}

TEST(WorkflowBuiltinsStore, NeverAdoptsADraftsRow) {
  storage::testing::TempDatabase db;
  auto store = std::make_shared<workflows::SQLiteArtifactStore>(db.db(), db.rdb());
  ASSERT_TRUE(registerBuiltinWorkflows(*store, Builtins()));
  // A row an older server let a draft take.
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db.db()->Exec(ctx,
                            "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                            "VALUES ('ws1', 'w', 'x', 'x')"));
  // Written by SQL to set up a row that holds a built-in's id and a workspace at once, the state
  // the registration has to refuse.
  ASSERT_TRUE(db.db()->Exec(ctx, "UPDATE workflows SET workspace_id = 'ws1' WHERE id = 'ai-dlc'"));
  auto st = registerBuiltinWorkflows(*store, Builtins());
  ASSERT_FALSE(st);
  // rfind with position 0 tries the start of the text alone, so this is a "starts with" check; the
  // reason after the prefix is left open.
  EXPECT_EQ(st.error().message().rfind("register builtin workflow \"ai-dlc\": ", 0), 0u)
      << st.error().message();
}

TEST(WorkflowStoreFor, ConfiguredFirstThenTheSQLiteStores) {
  storage::testing::TempDatabase db;
  auto configured = std::make_shared<workflows::SQLiteArtifactStore>(db.db(), db.rdb());
  // Compares pointers: the very store passed in comes back, not a new one over the same database.
  EXPECT_EQ(WorkflowStoreFor(nullptr, configured), configured);
  EXPECT_EQ(WorkflowStoreFor(nullptr), nullptr);
}

}  // namespace
}  // namespace velmora::api
