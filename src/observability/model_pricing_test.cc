#include "observability/model_pricing.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::observability {
namespace {

TEST(GetPricingTest, FamiliesCaseAndUnknownModels) {
  struct Case {
    std::string model;
    double input;
    double output;
    int64_t window;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5-20260220", 3.0, 15.0, 200000},
      {"CLAUDE-SONNET-4-5-20260220", 3.0, 15.0, 200000},
      {"claude-opus-4.5-thinking", 5.0, 25.0, 200000},
      {"claude-opus-4-6-preview", 5.0, 25.0, 200000},
      {"claude-opus-4.1", 15.0, 75.0, 200000},
      {"claude-opus-4-7-20270101", 15.0, 75.0, 200000},  // later point release
      {"claude-4-opus", 15.0, 75.0, 200000},
      {"anthropic/claude-sonnet-4.6", 3.0, 15.0, 200000},  // vendor prefix
      {"claude-sonnet-4-5", 3.0, 15.0, 200000},
      {"claude-4-sonnet-latest", 3.0, 15.0, 200000},
      {"claude-3.7-sonnet", 3.0, 15.0, 200000},
      {"claude-3-5-sonnet-latest", 3.0, 15.0, 200000},
      {"claude-haiku-4.5", 1.0, 5.0, 200000},
      {"claude-3.5-haiku", 0.8, 4.0, 200000},
      {"gpt-4.1-mini-2025-04-14", 0.4, 1.6, 1000000},
      {"gpt-4.1-nano-x", 0.1, 0.4, 1000000},
      {"gpt-4.1-2025", 2.0, 8.0, 1000000},
      {"gpt-4o-mini-2024", 0.15, 0.6, 128000},
      {"GPT-4o-2024-08-06", 2.5, 10.0, 128000},
      {"o4-mini-high", 1.1, 4.4, 200000},
      {"o3-mini-high", 1.1, 4.4, 200000},
      {"o3-pro", 2.0, 8.0, 200000},
      {"o1-preview", 15.0, 60.0, 200000},
      {"gemini-2.0-flash-exp", 0, 0, 1000000},
      {"gemini-2.0-flash-exp-0111", 0.1, 0.4, 1000000},  // only the prefix matches
      {"gemini-1.5-flash-8b", 0.075, 0.3, 1000000},
      {"gemini-1.5-pro-002", 1.25, 5.0, 2000000},
      {"vendor/gpt-4o", 0, 0, 0},  // non-Claude families match only at the start
      {"llama3", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ModelPricing p = GetPricing(c.model);
    EXPECT_DOUBLE_EQ(p.input_per_1m, c.input);
    EXPECT_DOUBLE_EQ(p.output_per_1m, c.output);
    EXPECT_DOUBLE_EQ(p.reasoning_per_1m, c.output);
    EXPECT_EQ(p.context_window, c.window);
  }
}

TEST(GetPricingTest, CachePricesOfTheTable) {
  ModelPricing opus = GetPricing("claude-opus-4-20250514");
  EXPECT_DOUBLE_EQ(opus.cache_read_per_1m, 1.5);
  EXPECT_DOUBLE_EQ(opus.cache_write_per_1m, 18.75);
  ModelPricing o4 = GetPricing("o4-mini");
  EXPECT_DOUBLE_EQ(o4.cache_read_per_1m, 0.275);
  EXPECT_DOUBLE_EQ(o4.cache_write_per_1m, o4.input_per_1m);
  ModelPricing gem = GetPricing("gemini-1.5-flash");
  EXPECT_DOUBLE_EQ(gem.cache_read_per_1m, 0.01875);
}

TEST(CalculateDetailedCostTest, SumsFiveTerms) {
  struct Case {
    std::string model;
    int64_t in, out, cr, cw, rs;
    double want;
  };
  const Case cases[] = {
      {"claude-sonnet-4-20250514", 1000000, 1000000, 0, 0, 0, 18.0},
      {"o3", 0, 0, 0, 0, 1000, 0.008},
      {"claude-opus-4-6-20260301", 0, 0, 2000000, 1000000, 0, 1.0 + 6.25},
      {"gpt-4o", 1, 1, 1, 1, 1,
       2.5 / 1000000 + 10.0 / 1000000 + 1.25 / 1000000 + 2.5 / 1000000 + 10.0 / 1000000},
      {"llama3", 1000000, 1000000, 1000000, 1000000, 1000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_DOUBLE_EQ(CalculateDetailedCost(c.model, c.in, c.out, c.cr, c.cw, c.rs), c.want);
  }
}

}  // namespace
}  // namespace velmora::observability
