/*
 * Pins down the exact error texts, the order of the checks and the JSON form of the session
 * policy. The validation tests run tables of inputs against expected messages, so a change of
 * wording in the validators must be made here too. The last test takes a policy through JSON and
 * back and compares the whole value.
 */
#include "agentpolicy/agentpolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::agentpolicy {
namespace {

TEST(SessionKind, Validate) {
  for (const char* ok : {"", "regular_chat", "workflow_agent"}) {
    EXPECT_TRUE(SessionKind{ok}.Validate().has_value()) << ok;
  }
  // Wrong case, a leading space and an unknown word: the match is exact, and the message quotes
  // the input untouched.
  for (const char* bad : {"Regular_Chat", " regular_chat", "agent"}) {
    auto st = SessionKind{bad}.Validate();
    // ASSERT rather than EXPECT, because error() may be read only when the status holds a failure.
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(),
              std::string("session kind must be \"regular_chat\" or \"workflow_agent\", got \"") +
                  bad + "\"");
  }
}

// Each row fills the policy by position: system prompt, built-in tools, custom tools. Trailing
// parts left out stay empty, so {{}, {"none"}} sets only the tools mode.
TEST(ACPPolicy, Validate) {
  struct Case {
    const char* name;
    ACPPolicy policy;
    std::string want;  // empty: valid
  } cases[] = {
      {"zero", {}, ""},
      {"replace", {{"replace"}}, ""},
      {"append, whitelist, mcp", {{"append"}, {"whitelist", {"Read", "Grep"}}, {"mcp"}}, ""},
      {"none without list", {{}, {"none"}}, ""},
      {"prompt mode",
       {{"Replace"}},
       "acp.system_prompt.mode must be \"replace\" or \"append\", "
       "got \"Replace\""},
      // The prompt check runs first even when the others fail too.
      {"prompt first",
       {{"x"}, {"bogus"}, {"http"}},
       "acp.system_prompt.mode must be \"replace\" or \"append\", got \"x\""},
      {"list with provider_default",
       {{}, {"provider_default", {"Read"}}},
       "acp.builtin_tools.allow is only valid when mode is \"whitelist\""},
      {"list without mode",
       {{}, {"", {"Read"}}},
       "acp.builtin_tools.allow is only valid when mode is \"whitelist\""},
      {"whitelist without list",
       {{}, {"whitelist"}},
       "acp.builtin_tools.allow: required when mode is \"whitelist\""},
      {"blank entry", {{}, {"whitelist", {"Read", "  "}}}, "acp.builtin_tools.allow[1]: required"},
      {"duplicate after trimming",
       {{}, {"whitelist", {"Read", " Read "}}},
       "acp.builtin_tools.allow[1]: duplicate \"Read\""},
      {"unknown tools mode",
       {{}, {"all"}},
       "acp.builtin_tools.mode must be \"provider_default\", \"none\", or \"whitelist\", got "
       "\"all\""},
      {"transport", {{}, {}, {"MCP"}}, "acp.custom_tools.workflow must be \"mcp\", got \"MCP\""},
  };
  for (const auto& c : cases) {
    auto st = c.policy.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(ACPPolicy, ZeroAndJSON) {
  EXPECT_TRUE(ACPPolicy{}.IsZero());
  // One field at a time is set, here a list with no mode, to show that it alone makes the policy
  // non-zero.
  EXPECT_FALSE((ACPPolicy{{}, {"", {"x"}}}).IsZero());
  EXPECT_FALSE((ACPPolicy{{}, {}, {"mcp"}}).IsZero());
  EXPECT_EQ(nlohmann::json(ACPPolicy{}).dump(), "{}");
  ACPPolicy full{{"append"}, {"whitelist", {"Read"}}, {"mcp"}};
  nlohmann::json j = full;
  // nlohmann::json sorts object keys by default, so "allow" comes before "mode" and
  // "builtin_tools" comes first, whatever order to_json sets them in.
  EXPECT_EQ(j.dump(), R"({"builtin_tools":{"allow":["Read"],"mode":"whitelist"},)"
                      R"("custom_tools":{"workflow":"mcp"},"system_prompt":{"mode":"append"}})");
  EXPECT_EQ(j.get<ACPPolicy>(), full);
  // The two absent sections must read as empty for the comparison to hold.
  EXPECT_EQ(nlohmann::json::parse(R"({"builtin_tools":{"mode":"none"}})").get<ACPPolicy>(),
            (ACPPolicy{{}, {"none"}}));
  // A lone string isn't accepted as a list of one.
  EXPECT_THROW(nlohmann::json::parse(R"({"builtin_tools":{"allow":"Read"}})").get<ACPPolicy>(),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace velmora::agentpolicy
