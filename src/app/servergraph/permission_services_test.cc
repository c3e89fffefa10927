/*
 * Builds the services twice, over a memory store without stored grants and over a SQLite fixture
 * with them, and compares what exists. The second half then registers a request and watches the
 * workspace's event stream, which shows that registry, notifier, resolver and hub are connected.
 */
#include "app/servergraph/permission_services.h"

#include <gtest/gtest.h>

#include "api/store/sqlite/workspace_store_testing.h"
#include "app/servergraph/store_factory.h"
#include "config/system_config.h"

namespace velmora::servergraph {
namespace {

TEST(PermissionServicesTest, RoutesAndDurableCopiesOnlyOverStoredGrants) {
  auto hub = api::NewWorkspaceEventHub();
  config::SystemConfig config = config::Defaults();

  auto memory = NewStore("memory", "");
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  PermissionServices none = BuildPermissionServices(memory->store, memory->ports,
                                                    api::NewWorkspaceAuthorizer(memory->store), hub,
                                                    config, log::Default(), std::nullopt);
  EXPECT_EQ(none.handler, nullptr);
  EXPECT_EQ(none.manager, nullptr);
  EXPECT_EQ(none.snapshot.pending, nullptr);
  // Runners' requests still have a pipeline and a gate.
  EXPECT_NE(none.pipeline, nullptr);
  EXPECT_NE(none.gate, nullptr);
  EXPECT_EQ(none.pipeline->Registry(), none.registry);

  // Declared before the store pointer and the services, so it is destroyed after them; they use
  // its store without owning it.
  api::testing::StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z", "acct_a");
  f.AddSession("s_a", "ws_a", "", "default", "2025-03-01T09:00:00Z");
  // Links chat c1 through session s_a to workspace ws_a. The request below names only the chat, so
  // this chain is what leads its event to ws_a.
  f.Exec(
      "INSERT INTO chats (id, session_id, name, created_at) VALUES ('c1', 's_a', 'c', "
      "'2025-03-01T09:00:00Z')");
  // The empty deleter leaves ownership with the fixture; a normal one would delete the store a
  // second time.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  const api::StorePorts ports = api::SQLiteStorePorts(*f.store);
  PermissionServices all = BuildPermissionServices(
      store, ports, api::NewWorkspaceAuthorizer(store, ports.permission_state), hub, config,
      log::Default(), std::nullopt);
  ASSERT_NE(all.handler, nullptr);
  EXPECT_EQ(all.handler->Handlers().size(), 8u);
  EXPECT_NE(all.snapshot.pending, nullptr);
  // The durable notifier is installed: a registered request is announced.
  auto sub = hub->AttachLatest("ws_a");
  ASSERT_TRUE(sub.has_value());
  auto req = std::make_shared<acp::PendingPermissionRequest>();
  req->id = "perm_1";
  req->chat_id = "c1";
  all.registry->Register(req);
  // TryReceive does not wait, so the event has to be published by the time Register returns.
  auto ev = (*sub)->events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->type, "permission_pending_added");
  all.registry->Delete("perm_1");
}

}  // namespace
}  // namespace velmora::servergraph
