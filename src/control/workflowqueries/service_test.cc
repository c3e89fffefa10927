// Ready work through the query service over the real workflow store: which
// query values filter and which do not.
#include "control/workflowqueries/service.h"

#include <gtest/gtest.h>

#include "workflows/store_testing.h"

namespace velmora::workflowqueries {
namespace {

using workflows::testing::StoreFixture;
using workflows::testing::TestWorkflow;

TEST(WorkflowQueries, ReadyWorkFiltersAsSent) {
  StoreFixture f;
  f.Register(TestWorkflow());
  auto inst = f.Instance("wf-test", f.AddWorkspace("ws1"));
  auto a = f.Create(inst.id, "a", "A");  // phase p1
  auto c = f.Create(inst.id, "c", "C");  // phase p2
  // The fixture keeps ownership of the store: the no-op deleter stops this shared_ptr from
  // deleting it, so q must not be used after f is gone.
  Service q(std::shared_ptr<workflows::ArtifactStore>(f.store.get(), [](auto*) {}));

  using O = std::optional<std::string>;
  // The last three rows hold values that must be compared as plain text: each gives a successful,
  // empty result, not an error and not every artifact.
  struct Row {
    const char* name;
    O type, phase;
    std::vector<std::string> want;
  } rows[] = {
      {"no filters", std::nullopt, std::nullopt, {a.id, c.id}},
      {"empty phase is no filter", std::nullopt, O(""), {a.id, c.id}},
      {"phase", std::nullopt, O("p2"), {c.id}},
      {"type", O("a"), O(""), {a.id}},
      {"empty type matches nothing", O(""), std::nullopt, {}},
      {"type looking like a pattern", O("%"), std::nullopt, {}},
      {"unknown phase", std::nullopt, O("p1' OR '1'='1"), {}},
  };
  for (const Row& row : rows) {
    auto got = q.ReadyArtifacts(f.ctx, inst.id, row.type, row.phase, 50);
    ASSERT_TRUE(got) << row.name << ": " << got.error().message();
    std::vector<std::string> ids;
    for (const auto& art : *got) ids.push_back(art.id);
    // Vector equality checks order too, so the unfiltered rows need a before c.
    EXPECT_EQ(ids, row.want) << row.name;
  }
  // Two artifacts are ready here, so a limit of 1 has to cut the list.
  auto one = q.ReadyArtifacts(f.ctx, inst.id, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // An unknown instance is an error, unlike a filter that matches nothing.
  auto unknown = q.ReadyArtifacts(f.ctx, "wfi_missing", std::nullopt, std::nullopt, 50);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), workflows::ErrNotFound));
  // The typed empty pointer selects the reader constructor; a bare nullptr would fit both
  // overloads and not compile.
  EXPECT_FALSE(Service(std::shared_ptr<ReadyArtifactReader>{})
                   .ReadyArtifacts(f.ctx, inst.id, std::nullopt, std::nullopt, 50));
}

}  // namespace
}  // namespace velmora::workflowqueries
