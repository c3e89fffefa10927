/*
 * Pins down what Validate rejects and the exact fields each builder fills in. One table runs good
 * and bad routes through Validate, and direct comparisons then check the builders' results.
 */
#include "domain/providerroute/decision.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::providerroute {
namespace {

TEST(DecisionTest, ValidateChecksFamilyAndProviderOnly) {
  struct Case {
    const char* name;
    Decision d;
    const base::Error* want;  // null: valid
  };
  const std::vector<Case> cases = {
      {"llm without model", LLMRemoteDecision("anthropic", ""), nullptr},
      {"acp", ACPDecision("claude-acp", "m"), nullptr},
      {"labels are not checked", Decision{.family = "llm", .provider_id = "x"}, nullptr},
      {"untrimmed family", Decision{.family = " acp", .provider_id = "x"},
       &ErrUnsupportedProviderFamily},
      {"other family", Decision{.family = "LLM", .provider_id = "x"},
       &ErrUnsupportedProviderFamily},
      {"blank family", Decision{.family = "  ", .provider_id = "x"}, &ErrMissingProviderFamily},
      {"blank provider", Decision{.family = "llm", .provider_id = " \t"}, &ErrMissingProviderID},
  };
  for (const Case& c : cases) {
    base::Status got = c.d.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name;
    } else {
      // Ends the test on an unexpected pass, because the next check reads the error that goes with
      // a failed status.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
    }
  }
}

TEST(DecisionTest, TemplatesCarryTheirLabels) {
  // Equality covers all six fields in declaration order, so a swapped label fails. The expected
  // values are literals rather than the header's constants, so changing a constant's text fails
  // here too.
  EXPECT_EQ(LLMRemoteDecision("openai", "gpt-4o"),
            (Decision{"llm", "openai", "gpt-4o", "llm", "remote_provider", "http"}));
  EXPECT_EQ(LLMLocalDecision("lab", "q"),
            (Decision{"llm", "lab", "q", "llm", "local_only", "http"}));
  EXPECT_EQ(ACPDecision("agent", ""), (Decision{"acp", "agent", "", "acp", "local_only", "acp"}));
}

}  // namespace
}  // namespace velmora::providerroute
