/*
 * Checks which conditional routes RouteConditionsFor enables for three kinds of store: SQLite with
 * its ports, the in-memory store with its ports, and none.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/workspace_store_testing.h"

namespace velmora::api {
namespace {

TEST(RouteConditionsTest, FromSurfaceAndStore) {
  testing::StoreFixture f;
  MemoryStore memory;

  RouteConditions sqlite =
      RouteConditionsFor(false, true, f.store.get(), SQLiteStorePorts(*f.store));
  EXPECT_TRUE(sqlite.serve_frontend && sqlite.workflow_store && sqlite.usage_tracker &&
              sqlite.permission_store && sqlite.audit_store && sqlite.scheduler_diagnostics_store &&
              sqlite.scheduler_inbox_store);
  EXPECT_FALSE(sqlite.desktop_surface);

  // The in-memory store has ports too, yet the store-backed rows checked here stay off.
  RouteConditions mem = RouteConditionsFor(false, true, &memory, MemoryStorePorts(memory));
  EXPECT_FALSE(mem.workflow_store || mem.usage_tracker || mem.permission_store || mem.audit_store ||
               mem.scheduler_diagnostics_store || mem.scheduler_inbox_store);

  // A null store with default ports is valid input; the surface flag still passes through, without
  // bringing a workflow store.
  RouteConditions none = RouteConditionsFor(true, false, nullptr);
  EXPECT_TRUE(none.desktop_surface);
  EXPECT_FALSE(none.serve_frontend || none.workflow_store);
}

}  // namespace
}  // namespace velmora::api
