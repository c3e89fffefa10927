#include "app/servergraph/graph.h"

#include <gtest/gtest.h>

namespace velmora::servergraph {
namespace {

TEST(BuildEventServicesTest, FactoriesDecideTheMembers) {
  // No factory: nothing is built, and that is no error.
  auto none = BuildEventServices(nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->workspace, nullptr);

  // A missing context is the background one.
  bool saw_live_context = false;
  auto built = BuildEventServices(
      nullptr,
      [&](const base::Context& ctx) -> base::Result<std::shared_ptr<api::WorkspaceEventHub>> {
        saw_live_context = !ctx.Done();
        return api::NewWorkspaceEventHub();
      });
  ASSERT_TRUE(built);
  EXPECT_NE(built->workspace, nullptr);
  EXPECT_TRUE(saw_live_context);

  const base::Error refused = base::Error::New("hub refused");
  auto failed = BuildEventServices(
      nullptr, [&](const base::Context&) -> base::Result<std::shared_ptr<api::WorkspaceEventHub>> {
        return base::Fail(refused);
      });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refused));
}

TEST(BuildTest, KeepsTheMembersAndRefusesACleanedLifecycle) {
  // Without a lifecycle or task group, Build makes them.
  auto fresh = Build(Graph{});
  ASSERT_TRUE(fresh);
  ASSERT_NE(fresh->lifecycle, nullptr);
  ASSERT_NE(fresh->background, nullptr);

  // Building twice on one lifecycle is allowed and keeps it.
  auto hub = api::NewWorkspaceEventHub();
  auto first = Build(Graph{.events = {.workspace = hub}, .lifecycle = fresh->lifecycle});
  ASSERT_TRUE(first);
  auto second = Build(*first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lifecycle, fresh->lifecycle);
  EXPECT_EQ(second->events.workspace, hub);

  ASSERT_TRUE(fresh->lifecycle->Cleanup());
  auto after = Build(*second);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "servergraph: cannot build with an already-cleaned lifecycle");
}

}  // namespace
}  // namespace velmora::servergraph
