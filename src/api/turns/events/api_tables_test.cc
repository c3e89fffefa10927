/*
 * Checks the tables and their helpers mostly through case lists, where a failure prints the input
 * that caused it. Exact sizes are pinned for the sets and maps, so adding or removing an entry
 * there has to be matched here. The rate window is driven with made-up times instead of the clock,
 * which keeps its results exact.
 */
#include "api/turns/events/api_tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "providers/llm/providers.h"

namespace velmora::api {
namespace {

TEST(APITables, ToolTitlePath) {
  // The refused titles show the two requirements: "Editor" has no blank right after the verb, and
  // a bare "Edit" has no path. A tab counts as a blank.
  struct Case {
    const char* title;
    std::optional<std::string> want;
  } cases[] = {
      {"Edit src/main.go", "src/main.go"},
      {"write  docs/a b.md", "docs/a b.md"},
      {"EDIT\tx", "x"},
      {"Read src/main.go", std::nullopt},
      {"Editor src/main.go", std::nullopt},
      {"Edit", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toolTitlePath(c.title), c.want) << c.title;
}

TEST(APITables, NamePatterns) {
  struct Case {
    // Held by reference because RE2 objects cannot be copied; the patterns are statics and outlive
    // the cases.
    const re2::RE2& re;
    std::string text;
    bool ok;
  } cases[] = {
      {customACPAgentNamePattern(), "a", false},
      {customACPAgentNamePattern(), "My-agent", false},
      {customACPAgentNamePattern(), "my-agent.v2_1", true},
      {customACPAgentNamePattern(), "0agent", true},
      {customACPAgentNamePattern(), std::string(65, 'a'), false},
      {localProviderIDPattern(), "1local", false},
      {localProviderIDPattern(), "my_local", false},
      {localProviderIDPattern(), "my-local2", true},
      {localProviderIDPattern(), "ab", true},
      {localProviderIDPattern(), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(re2::RE2::FullMatch(c.text, c.re), c.ok) << c.text;
  // "openai" also fits localProviderIDPattern, so the pattern alone cannot tell a built-in id from
  // a local one.
  EXPECT_TRUE(isBuiltInLLMProviderID("openai"));  // a local id that clashes
  EXPECT_FALSE(isBuiltInLLMProviderID("my-local2"));
  // Compares vectors, so the order of the ids is fixed as well as their content.
  EXPECT_EQ(llm::builtInLLMProviderIDs(), (std::vector<std::string>{"anthropic", "openai", "google",
                                                                    "openrouter", "zai", "groq"}));
}

TEST(APITables, GitShortStat) {
  // The leading blank in these lines matches only because the parser searches within the line
  // instead of matching all of it.
  struct Case {
    const char* line;
    std::optional<GitShortStat> want;
  } cases[] = {
      {" 3 files changed, 10 insertions(+)", GitShortStat{3, 10, 0}},
      {" 1 file changed, 1 insertion(+), 2 deletions(-)", GitShortStat{1, 1, 2}},
      {" 2 files changed, 5 deletions(-)", GitShortStat{2, 0, 5}},
      {"nothing to commit", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitShortStat(c.line), c.want) << c.line;
}

TEST(APITables, Redaction) {
  // The expected texts keep what surrounds a secret: the variable name, the comma or semicolon
  // after the value, the URL's scheme and host.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"env VELMORA_RUNNER_TOKEN=abc123,next", "env VELMORA_RUNNER_TOKEN=[REDACTED],next"},
      {"e2b_api_key=k; ok", "e2b_api_key=[REDACTED]; ok"},
      {"clone https://user:pw@github.com/o/r.git", "clone https://[REDACTED]@github.com/o/r.git"},
      {"HTTP://tok@host/x", "HTTP://[REDACTED]@host/x"},
      {"token ghp_ABCdef123 and github_pat_11AB_cd", "token [REDACTED] and [REDACTED]"},
      {"slack xoxb-123-abc xapp-1-X xoxp-9 xoxe-1-y",
       "slack [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"user x-access-token here", "user [REDACTED] here"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactOperationalSecrets(c.in), c.want) << c.in;
}

TEST(APITables, NameSetsAndMaps) {
  EXPECT_EQ(ignoredDirectoryNames().size(), 20u);
  EXPECT_EQ(ignoredFileNames().size(), 9u);
  EXPECT_TRUE(ignoredDirectoryNames().count("node_modules"));
  EXPECT_TRUE(ignoredFileNames().count("uv.lock"));
  EXPECT_EQ(productToolNames().size(), 8u);
  EXPECT_EQ(providerFriendlyLabels().size(), 7u);
  EXPECT_EQ(providerFriendlyLabels().at("codex-acp"), "Codex CLI");
  EXPECT_EQ(presetIconEmoji().size(), 14u);
  // Fourteen names but ten emojis, as four names are aliases. ASSERT ends the test here on a
  // mismatch, before the lookups below.
  ASSERT_EQ(presetEmojiIconNames().size(), 10u);
  EXPECT_EQ(presetEmojiIconNames().at("\u26A1"), "zap");  // not "cpu"
  EXPECT_EQ(presetEmojiIconNames().at("\U0001F6E1\uFE0F"), "shield-check");
  EXPECT_EQ(ErrWorkspaceScopedIdentityRequired.message(),
            "velmora tool: workspace-scoped identity is required");
}

TEST(APITables, RateWindow) {
  LatencyRateWindow w(std::chrono::seconds(5), 3);
  // An hour past the epoch, because Record takes the zero time to mean now.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Events at 0 to 4 s go into three slots, so those at 2, 3 and 4 s remain.
  for (int i = 0; i < 5; ++i) w.Record(t0 + std::chrono::seconds(i));
  EXPECT_DOUBLE_EQ(w.Rate(t0 + std::chrono::seconds(4)), 3.0 / 5);  // capacity keeps 3
  // The window now starts at 3 s: the event at 2 s leaves, and the one exactly on the edge stays.
  EXPECT_DOUBLE_EQ(w.Rate(t0 + std::chrono::seconds(8)), 2.0 / 5);
  EXPECT_DOUBLE_EQ(w.Rate(t0 + std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace velmora::api
