/*
 * Checks the usage log repository against a temporary database: four rows of one chat go in, and
 * the summaries, the latest context state and the time line are read back from them. The rows
 * differ in event type, token mode, cost and context size, so the expected totals show which rows
 * a read takes in. The reads depend on the inserts before them, and the last step tries a row
 * whose chat does not exist.
 */
#include "storage/usage_log_repository.h"

#include <gtest/gtest.h>

#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

const base::Context kUsageCtx = base::Context::Background();

TEST(UsageLogRepositoryTest, SummariesCountExactTokensAndEveryCost) {
  testing::TempDatabase tdb;
  auto s = testing::SeedRuntimeScope(*tdb.db(), "a");
  auto repo = NewUsageLogRepository(tdb.db(), tdb.rdb());
  auto row = [&](std::string id, std::string type, std::string mode, int64_t in, double cost,
                 int64_t ctx_size, std::string at) {
    UsageLog u;
    u.id = std::move(id);
    u.chat_id = s.chat_id;
    u.session_id = s.session_id;
    u.event_type = std::move(type);
    u.token_usage_mode = std::move(mode);
    u.token_input = in;
    // Output is twice the input, so a total taken from the wrong column shows.
    u.token_output = 2 * in;
    u.cost = cost;
    u.context_used = in;
    u.context_size = ctx_size;
    u.metadata = "{}";
    u.created_at = std::move(at);
    u.cumulative_input = 999;  // stored, but never part of the time line
    return u;
  };
  ASSERT_TRUE(repo->Insert(
      kUsageCtx, row("ul_1", "turn_complete", "", 10, 0.5, 1000, "2025-03-01T09:00:00Z")));
  ASSERT_TRUE(repo->Insert(
      kUsageCtx, row("ul_2", "turn_complete", "estimated", 7, 0.25, 0, "2025-03-01T09:01:00Z")));
  ASSERT_TRUE(repo->Insert(
      kUsageCtx, row("ul_3", "compaction", "exact", 100, 9.0, 2000, "2025-03-01T09:02:00Z")));
  ASSERT_TRUE(repo->Insert(kUsageCtx,
                           row("ul_4", "turn_complete", "exact", 1, 0, 0, "2025-03-01T09:03:00Z")));

  // The session is soft-deleted: its rows still count for the workspace.
  testing::MustExec(*tdb.db(), "UPDATE sessions SET deleted_at = 'x' WHERE id = ?", {s.session_id});
  for (auto got : {repo->UsageSummaryByChat(kUsageCtx, s.chat_id),
                   repo->UsageSummaryBySession(kUsageCtx, s.session_id),
                   repo->UsageSummaryByWorkspace(kUsageCtx, s.workspace_id)}) {
    ASSERT_TRUE(got) << got.error().message();
    // 10 from ul_1 and 1 from ul_4: the estimated 7 of ul_2 and the compaction's 100 stay out of
    // the token sums.
    EXPECT_EQ(got->total_input, 11);
    EXPECT_EQ(got->total_output, 22);
    // 0.5 + 0.25 + 0: the estimated turn's cost does count, the compaction's 9.0 does not.
    EXPECT_DOUBLE_EQ(got->total_cost, 0.75);
    // ul_2, the one turn with estimated tokens.
    EXPECT_EQ(got->partial_turn_count, 1);
  }
  EXPECT_EQ(repo->UsageSummaryByChat(kUsageCtx, "chat_none")->total_cost, 0.0);

  auto state = repo->LatestContextState(kUsageCtx, s.chat_id);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->used, 100);  // the compaction row is the newest with a size
  EXPECT_EQ((*state)->size, 2000);
  EXPECT_FALSE(*repo->LatestContextState(kUsageCtx, "chat_none"));

  auto line = repo->TimelineByChat(kUsageCtx, s.chat_id);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 4u);
  // ul_1 was inserted with a blank mode, which reads back as exact.
  EXPECT_EQ((*line)[0].token_usage_mode, "exact");
  EXPECT_EQ((*line)[2].event_type, "compaction");
  EXPECT_EQ((*line)[0].cumulative_input, 0);
  EXPECT_FALSE((*line)[0].message_id);

  UsageLog orphan = row("ul_5", "turn_complete", "", 1, 0, 0, "2025-03-01T09:04:00Z");
  orphan.chat_id = "chat_none";
  auto bad = repo->Insert(kUsageCtx, orphan);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("usage_log.Insert(ul_5): ", 0), 0u);
}

}  // namespace
}  // namespace velmora::storage
