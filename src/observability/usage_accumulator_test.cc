/*
 * Pins down two ways of gathering usage: summing the token counts of a turn's completions until
 * the turn is priced, and remembering the last reported context and cost of each chat. The chat
 * memory is bounded, so the order of updates decides which chat is forgotten, and a read through
 * UpdateUsage is itself an update.
 */
#include "observability/usage_accumulator.h"

#include <gtest/gtest.h>

#include <string>

#include "observability/model_pricing.h"

namespace velmora::observability {
namespace {

TEST(UsageAccumulatorTest, TwoCompletionsOfADirectTurn) {
  UsageAccumulator acc;
  acc.AddCompletion({.input = 1000, .output = 200, .cache_read = 10});
  acc.AddCompletion({.input = 1500, .output = 300, .cache_write = 5, .reasoning = 7});
  FinalUsage u = acc.Finalize("claude-sonnet-4-20250514");
  EXPECT_EQ(u.input, 2500);
  EXPECT_EQ(u.output, 500);
  EXPECT_EQ(u.cache_read, 10);
  EXPECT_EQ(u.cache_write, 5);
  EXPECT_EQ(u.reasoning, 7);
  // 1800 is the second completion's 1500 input + 300 output. The first completion's 1200 is not
  // added, nor are the cache and reasoning counts.
  EXPECT_EQ(u.context_used, 1800);
  EXPECT_EQ(u.context_size, 200000);
  EXPECT_DOUBLE_EQ(u.cost, CalculateDetailedCost("claude-sonnet-4-20250514", 2500, 500, 10, 5, 7));
  EXPECT_EQ(u.detailed.input_tokens, 2500);
  EXPECT_EQ(u.detailed.reasoning_tokens, 7);
  EXPECT_DOUBLE_EQ(u.detailed.cost, u.cost);
  // Finalize leaves the totals as they were.
  EXPECT_EQ(acc.Finalize("llama3").input, 2500);
  EXPECT_EQ(acc.Finalize("llama3").context_size, 0);
  EXPECT_EQ(acc.Finalize("llama3").cost, 0);
}

TEST(AcpUsageAccumulatorTest, RemembersPerChatAndKeepsCostWithoutUpdate) {
  AcpUsageAccumulator acc;
  auto first = acc.UpdateUsage(
      "chat_a",
      {.context_used = 100000, .context_size = 200000, .total_cost = 0.5, .has_total_cost = true});
  EXPECT_EQ(first.previous_context_used, 0);
  EXPECT_TRUE(first.has_context);
  EXPECT_TRUE(first.has_cumulative_cost);

  auto other = acc.UpdateUsage("chat_b", {.context_used = 7});
  EXPECT_EQ(other.previous_context_used, 0);
  // No context size was given, so has_context stays false although 7 tokens were reported.
  EXPECT_FALSE(other.has_context);
  EXPECT_FALSE(other.has_cumulative_cost);

  auto second = acc.UpdateUsage("chat_a", {.context_used = 40000, .context_size = 0});
  EXPECT_EQ(second.previous_context_used, 100000);
  EXPECT_EQ(second.context_used, 40000);
  EXPECT_FALSE(second.has_context);
  EXPECT_DOUBLE_EQ(second.cumulative_cost, 0.5);  // kept from the earlier update
  EXPECT_TRUE(second.has_cumulative_cost);
}

TEST(AcpUsageAccumulatorTest, ForgetsTheLeastRecentlyUpdatedChatBeyondItsBound) {
  AcpUsageAccumulator acc(3);
  for (std::string chat : {"c1", "c2", "c3"}) acc.UpdateUsage(chat, {.context_used = 10});
  acc.UpdateUsage("c1", {.context_used = 20});  // c1 is now the most recent
  acc.UpdateUsage("c4", {.context_used = 30});  // drops c2
  EXPECT_EQ(acc.Size(), 3u);
  // These checks also refresh the order: after c1 and c3 are updated, c4 is the oldest, so
  // bringing c2 back drops c4 and the size stays 3.
  EXPECT_EQ(acc.UpdateUsage("c1", {.context_used = 21}).previous_context_used, 20);
  EXPECT_EQ(acc.UpdateUsage("c3", {.context_used = 11}).previous_context_used, 10);
  EXPECT_EQ(acc.UpdateUsage("c2", {.context_used = 1}).previous_context_used, 0);  // forgotten
  EXPECT_EQ(acc.Size(), 3u);
  for (int i = 0; i < 10000; ++i) acc.UpdateUsage("bulk" + std::to_string(i), {});
  EXPECT_EQ(acc.Size(), 3u);
}

}  // namespace
}  // namespace velmora::observability
