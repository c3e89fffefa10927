/*
 * Tests how the SQLite repository stores and lists materialization operations. The fixture stores
 * two environments, builds valid queued operations and lists them back, while Events reads the raw
 * JSON column past the repository's decoder. The tests cover what a second upsert keeps or
 * replaces, which input is refused, how damaged event text is read, and the limit, order and
 * environment filter of a listing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executionplane/repository_testing.h"
#include "storage/executionplane/sqlite_repository.h"

namespace velmora::executionplane {
namespace {

using testing::MessageOf;
using testing::RepositoryFixture;
using namespace std::chrono_literals;

class MaterializationOperationRecordsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can count on both
  // environments.
  void SetUp() override {
    for (const char* id : {"env_1", "env_2"}) {
      ASSERT_TRUE(f_.repo->UpsertEnvironment(f_.ctx, f_.ReadyEnvironment(id, "runner_1")));
    }
  }
  MaterializationOperation Op(std::string id, std::string env = "env_1") const {
    return {.id = std::move(id),
            .account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wp_1",
            .environment_id = std::move(env),
            .runner_id = "runner_1",
            .source_kind = "git_clone",
            .state = "queued"};
  }
  // An empty `env` lists operations of both environments, and a limit of 0 asks for the default.
  // On failure the test is marked failed and gets an empty list, so callers need not check the
  // result themselves.
  std::vector<MaterializationOperation> List(std::string env = "", int limit = 0) {
    auto got = f_.repo->ListMaterializationOperations(f_.ctx, {.account_id = "acc_1",
                                                               .workspace_id = "ws_1",
                                                               .workspace_project_id = "wp_1",
                                                               .environment_id = std::move(env),
                                                               .limit = limit});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<MaterializationOperation>{};
  }
  std::string Events(const std::string& id) {
    return f_.Column("SELECT progress_events FROM materialization_operations WHERE id = ?", id);
  }

  RepositoryFixture f_;
};

TEST_F(MaterializationOperationRecordsTest, UpsertKeepsFirstTimesAndReplacesTheRest) {
  MaterializationOperation op = Op("mop_1");
  op.state = "running";
  // The padding is deliberate: the listing below must return "clone".
  op.stage = " clone ";
  op.started_at = f_.Now();
  op.completed_at = f_.Now();  // cleared below by an upsert without one
  op.progress_events = {
      {.state = "queued", .at = f_.Now()},
      {.stage = "clone", .state = "running", .message = "<cloning & co>", .at = f_.Now() + 5ms}};
  ASSERT_TRUE(f_.repo->UpsertMaterializationOperation(f_.ctx, op));
  EXPECT_EQ(Events("mop_1"),
            "[{\"state\":\"queued\",\"at\":\"2026-03-01T10:00:00Z\"},{\"stage\":\"clone\","
            "\"state\":\"running\",\"message\":\"\\u003ccloning \\u0026 co\\u003e\",\"at\":"
            "\"2026-03-01T10:00:00.005Z\"}]");
  // Taken before the clock moves, so that the first upsert's times can be told from the second's.
  const TimePoint started = f_.Now();
  f_.Advance(1min);
  op.state = "succeeded";
  // The second upsert clears both times and moves created_at a minute on. The checks below expect
  // started_at and created_at to hold their first values, but completed_at to become empty.
  op.started_at = {};
  op.completed_at = {};
  op.created_at = f_.Now();
  op.workdir = "/home/user/project";
  op.progress_events.push_back({.state = "succeeded", .failure_code = "", .at = f_.Now()});
  ASSERT_TRUE(f_.repo->UpsertMaterializationOperation(f_.ctx, op));
  auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  const MaterializationOperation& got = listed.front();
  EXPECT_EQ(got.state, "succeeded");
  EXPECT_EQ(got.stage, "clone");
  EXPECT_EQ(got.started_at, started);
  EXPECT_EQ(got.completed_at, TimePoint{});
  EXPECT_EQ(got.created_at, started);
  EXPECT_EQ(got.updated_at, f_.Now());
  EXPECT_EQ(got.workdir, "/home/user/project");
  // The sent list replaces the stored one: appending its 3 events to the 2 already there would
  // give 5.
  ASSERT_EQ(got.progress_events.size(), 3u);
  EXPECT_EQ(
      got.progress_events[1],
      (MaterializationProgressEvent{
          .stage = "clone", .state = "running", .message = "<cloning & co>", .at = started + 5ms}));
}

TEST_F(MaterializationOperationRecordsTest, RefusalsAndDamagedEvents) {
  struct Case {
    std::string name;
    MaterializationOperation op;
  };
  std::vector<Case> cases;
  // Each round blanks one of the six keys with a single space, so a check for emptiness without
  // trimming would let it through.
  for (int field = 0; field < 6; ++field) {
    MaterializationOperation op = Op("mop_" + std::to_string(field));
    std::string* keys[] = {
        &op.id,   &op.account_id, &op.workspace_id, &op.workspace_project_id, &op.environment_id,
        &op.state};
    *keys[field] = " ";
    cases.push_back({"blank key " + std::to_string(field), op});
  }
  for (const Case& c : cases) {
    const base::Status st = f_.repo->UpsertMaterializationOperation(f_.ctx, c.op);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().SameAs(ErrTargetSelectorIncomplete)) << c.name;
  }
  // A refused upsert must leave no row behind.
  EXPECT_TRUE(List().empty());

  // This one has its keys filled in but is still refused, and the error names the operation and
  // the record's id.
  MaterializationOperation cancelled = Op("mop_c");
  cancelled.state = "cancelled";
  EXPECT_TRUE(MessageOf(f_.repo->UpsertMaterializationOperation(f_.ctx, cancelled))
                  .starts_with("executionplane.UpsertMaterializationOperation(mop_c): "));

  // No events are stored as "[]"; a damaged column reads as no events.
  ASSERT_TRUE(f_.repo->UpsertMaterializationOperation(f_.ctx, Op("mop_1")));
  EXPECT_EQ(Events("mop_1"), "[]");
  // These two go deep instead of being merely malformed: 50000 unclosed objects, and 100000
  // properly closed arrays. A recursive parser without a depth limit could run out of stack on
  // them.
  const std::string deep = "[" + std::string(50000, '{');
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& damaged :
       {std::string(""), std::string("   "), std::string("{\"state\":\"queued\"}"),
        std::string("[1, 2]"), std::string("[{"), std::string("null"), deep, nested}) {
    // Written directly to the table, as the repository would encode the events properly. No WHERE
    // is needed: mop_1 is the only row, as the listing confirms.
    ASSERT_TRUE(f_.tdb.db()->Exec(
        f_.ctx, "UPDATE materialization_operations SET progress_events = ?", {damaged}));
    auto listed = List();
    // Only 20 characters are printed on failure, since the longest case has 200000.
    ASSERT_EQ(listed.size(), 1u) << damaged.substr(0, 20);
    EXPECT_TRUE(listed.front().progress_events.empty()) << damaged.substr(0, 20);
  }
  auto blank = f_.repo->ListMaterializationOperations(
      f_.ctx, {.account_id = "acc_1", .workspace_id = "ws_1", .workspace_project_id = " "});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameAs(ErrTargetSelectorIncomplete));
}

TEST_F(MaterializationOperationRecordsTest, ListingLimitOrderAndEnvironment) {
  for (int i = 0; i < 120; ++i) {
    // Starting at 1000 gives each id four digits. Even numbers go to env_1 and odd ones to env_2,
    // 60 each.
    MaterializationOperation op = Op("mop_" + std::to_string(1000 + i), i % 2 ? "env_2" : "env_1");
    // Several rows share a second; the fixed fraction keeps them in time order.
    op.updated_at = f_.Now() + std::chrono::milliseconds(100 * i);
    ASSERT_TRUE(f_.repo->UpsertMaterializationOperation(f_.ctx, op));
  }
  struct Case {
    int limit;
    // Limits from 1 to 100 are taken as they are. Anything outside falls back to 50, so 101 gives
    // 50 and is not cut to 100.
    size_t want;
  } limits[] = {{0, 50}, {-5, 50}, {101, 50}, {100, 100}, {1, 1}, {7, 7}};
  for (const Case& c : limits) EXPECT_EQ(List("", c.limit).size(), c.want) << c.limit;

  auto all = List("", 100);
  for (size_t i = 1; i < all.size(); ++i) {
    // Strictly greater: this checks newest first and also that no row is listed twice.
    EXPECT_GT(all[i - 1].updated_at, all[i].updated_at) << all[i].id;
  }
  EXPECT_EQ(all.front().id, "mop_1119");
  // The padded id must match as if trimmed. The newest even row is i = 118, hence mop_1118 below,
  // against mop_1119 over both environments.
  auto env1 = List(" env_1 ", 100);
  ASSERT_EQ(env1.size(), 60u);
  for (const auto& op : env1) EXPECT_EQ(op.environment_id, "env_1");
  EXPECT_EQ(env1.front().id, "mop_1118");
}

}  // namespace
}  // namespace velmora::executionplane
