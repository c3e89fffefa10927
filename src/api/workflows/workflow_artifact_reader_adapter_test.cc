// The authorizer's reads over the workflow store, over a real database file.
#include "api/workflows/workflow_artifact_reader_adapter.h"

#include <gtest/gtest.h>

#include "storage/testing.h"
#include "storage/workflows/sqlite_artifact_store.h"

namespace velmora::api {
namespace {

// Both reads are first made against a store with nothing in it, so each miss comes from the
// store's own not-found passing through the adapter's mapping.
TEST(WorkflowArtifactReader, NotFoundBecomesTheReadersSentinel) {
  storage::testing::TempDatabase db;
  auto store = std::make_shared<workflows::SQLiteArtifactStore>(db.db(), db.rdb());
  WorkflowArtifactReaderAdapter reader(store);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(reader.GetInstance(ctx, "wfi_none").error(), ErrWorkflowStoreNotFound));
  EXPECT_TRUE(base::Is(reader.GetArtifact(ctx, "art_none").error(), ErrWorkflowStoreNotFound));
  auto defs = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
  ASSERT_TRUE(defs);
  // The builtin definitions go in before CreateInstance, which names one of them,
  // "spec-driven-dev".
  for (const auto& d : *defs) ASSERT_TRUE(store->RegisterWorkflow(ctx, d, "builtin"));
  // The workspace row is written directly with SQL, before the instance that refers to "ws1".
  ASSERT_TRUE(db.db()->Exec(ctx,
                            "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                            "VALUES ('ws1', 'w', 'x', 'x')"));
  auto inst = store->CreateInstance(ctx, "spec-driven-dev", "ws1");
  ASSERT_TRUE(inst) << inst.error().message();
  auto read = reader.GetInstance(ctx, inst->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->workspace_id, "ws1");
  EXPECT_EQ(read->workflow_id, "spec-driven-dev");
  WorkflowArtifactReaderAdapter absent(nullptr);
  // This id was just read through the other adapter, so the not-found here can come only from the
  // null store check.
  EXPECT_TRUE(base::Is(absent.GetInstance(ctx, inst->id).error(), ErrWorkflowStoreNotFound));
}

}  // namespace
}  // namespace velmora::api
