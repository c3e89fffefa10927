#include "app/servergraph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/testing.h"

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
  // Each Build registers its background steps (here only the reconciler's,
  // as there is no scheduler).
  EXPECT_EQ(fresh->lifecycle->StepNames(),
            (std::vector<std::string>{"execution reconciler", "execution reconciler",
                                      "execution reconciler"}));

  ASSERT_TRUE(fresh->lifecycle->Cleanup());
  auto after = Build(*second);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "servergraph: cannot build with an already-cleaned lifecycle");
}

// A reconciler that records its stop.
struct RecordingReconciler final : ExecutionReconciler {
  explicit RecordingReconciler(std::vector<std::string>& ran) : ran(ran) {}
  void StartPeriodic(const base::Context&, std::chrono::nanoseconds,
                     std::function<void(const base::Error&)>) override {}
  base::Status Shutdown(const base::Context&) override {
    ran.push_back("reconciler");
    return base::Fail(base::Error::New("loop stuck"));
  }
  std::vector<std::string>& ran;
};

// The background steps Build registers run in phase 3, after what the root
// registers for the earlier phases, and before what it adds to phase 3
// later; the reconciler's step exists even without a reconciler.
TEST(BuildTest, RegistersTheSchedulerAndTheReconcilerAsBackgroundSteps) {
  struct Case {
    std::string name;
    bool scheduler, reconciler;
    std::vector<std::string> want_ran;
    std::string want_error;
  } cases[] = {
      {"both",
       true,
       true,
       {"turns", "reconciler", "refresh"},
       "execution reconciler cleanup: loop stuck"},
      {"no scheduler (the memory store)",
       false,
       true,
       {"turns", "reconciler", "refresh"},
       "execution reconciler cleanup: loop stuck"},
      {"no reconciler (local mode)", true, false, {"turns", "refresh"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    auto lifecycle = std::make_shared<Lifecycle>();
    lifecycle->RegisterCleanup(kPhaseActiveTurns, "active turns", [&](const base::Context&) {
      ran.push_back("turns");
      return base::Ok();
    });
    Graph g{.lifecycle = lifecycle};
    std::shared_ptr<scheduler::Runner> runner;
    if (c.scheduler) {
      runner = scheduler::NewRunner({.registry = std::make_shared<scheduler::ExecutorRegistry>()});
      g.control.scheduler = runner;
    }
    if (c.reconciler) g.execution.reconciler = std::make_shared<RecordingReconciler>(ran);
    auto built = Build(g);
    ASSERT_TRUE(built);
    lifecycle->RegisterCleanup(kPhaseBackground, "llm registry refresh", [&](const base::Context&) {
      ran.push_back("refresh");
      return base::Ok();
    });
    auto s = lifecycle->Cleanup();
    EXPECT_THAT(ran, ::testing::ElementsAreArray(c.want_ran));
    if (c.want_error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want_error);
    }
    if (runner) {
      EXPECT_TRUE(runner->Closed());
    }
  }
}

}  // namespace
}  // namespace velmora::servergraph
