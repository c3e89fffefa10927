/*
 * Table tests that fix the exact wording, thresholds and rounding of the context texts, so a
 * change to any message or boundary has to be made here as well.
 */
#include "observability/context_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::observability {
namespace {

// Pairs sit on both sides of the unit changes: 999999 is still "999k" and 1000000 is "1.0M".
// Thousands are cut, not rounded, so 1999 gives "1k". Negative figures stay unabbreviated.
TEST(FormatTokenCountTest, Table) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},         {999, "999"},        {1000, "1k"},      {1999, "1k"},
      {999999, "999k"}, {1000000, "1.0M"},   {1500000, "1.5M"}, {-10000, "-10000"},
      {-5, "-5"},       {12345678, "12.3M"}, {200000, "200k"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatTokenCount(n), want) << n;
}

TEST(WarningForUsageTest, Thresholds) {
  struct Case {
    int64_t used, size;
    int percent;  // 0: no warning
    std::string message;
  };
  // 149999 of 200000 is just under 0.75 and gives nothing, while 150000 meets it exactly. The
  // 210000 row shows an overfull context, whose remainder of -10000 is printed without a "k".
  const Case cases[] = {
      {150000, 200000, 75, "Context 75% full \u2014 150k of 200k tokens used. ~50k remaining."},
      {149999, 200000, 0, ""},
      {160000, 200000, 80, "Context 80% full \u2014 160k of 200k tokens used. ~40k remaining."},
      {190000, 200000, 90,
       "Context 90% full \u2014 190k of 200k tokens used. ~10k remaining. Consider starting a new "
       "chat."},
      {210000, 200000, 90,
       "Context 90% full \u2014 210k of 200k tokens used. ~-10000 remaining. Consider starting a "
       "new chat."},
      {100, 0, 0, ""},
      {100, -1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    auto w = WarningForUsage(c.used, c.size);
    if (c.percent == 0) {
      EXPECT_FALSE(w);
      continue;
    }
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->percent, c.percent);
    EXPECT_EQ(w->message, c.message);
  }
}

TEST(CompactionNoticeForDropTest, Table) {
  struct Case {
    int64_t previous, current;
    bool notice;
    int freed;
    std::string message;
  };
  // 50000 is exactly half of 100000 and gives no notice; 49999 is the first that does. The row
  // with previous 1 passes only because a current figure of 0 skips the half test.
  const Case cases[] = {
      {100000, 40000, true, 60,
       "Context compacted \u2014 reduced from 100k to 40k tokens (60% freed)"},
      {100000, 50000, false, 0, ""},
      {100000, 49999, true, 50,
       "Context compacted \u2014 reduced from 100k to 49k tokens (50% freed)"},
      {100000, 0, true, 100, "Context compacted \u2014 reduced from 100k to 0 tokens (100% freed)"},
      {0, 0, false, 0, ""},
      {-5, 0, false, 0, ""},
      {1, 0, true, 100, "Context compacted \u2014 reduced from 1 to 0 tokens (100% freed)"},
      {3, 1, false, 0, ""},  // 1 is at least 3/2 in integer division
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    SCOPED_TRACE(c.current);
    auto n = CompactionNoticeForDrop(c.previous, c.current);
    // Asserted, not expected, because the lines below read the notice whenever one is present.
    ASSERT_EQ(n.has_value(), c.notice);
    if (!n) continue;
    EXPECT_EQ(n->tokens_before, c.previous);
    EXPECT_EQ(n->tokens_after, c.current);
    EXPECT_EQ(n->freed_percent, c.freed);
    EXPECT_EQ(n->message, c.message);
  }
}

}  // namespace
}  // namespace velmora::observability
