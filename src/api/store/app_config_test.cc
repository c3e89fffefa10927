/*
 * Pins the JSON that BuildAppConfigResponse makes of an AppConfig, first for a default one and
 * then for fields that are unset or empty. Both tests build the config in memory and compare
 * dumped text or single members.
 */
#include "api/store/app_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::api {
namespace {

TEST(AppConfigTest, DefaultsAsAnswered) {
  nlohmann::ordered_json j = BuildAppConfigResponse(AppConfig{});
  // Compared as text, so key order counts as well as values: a moved or added member fails here.
  // The unset provider list is null, while the default model map is {}.
  EXPECT_EQ(base::DumpJSON(j),
            R"({"default_provider":"claude-acp","default_model":"",)"
            R"("api_configured":{"anthropic":false,"google":false,"groq":false,)"
            R"("openai":false,"openrouter":false,"zai":false},)"
            R"("enabled_llm_models":{},"llm_provider_states":{},"enable_acp_debug":false,)"
            R"("enable_llm_debug":false,"acp_idle_timeout_seconds":2700,)"
            R"("enabled_acp_providers":null,"worktrees_enabled_default":true,)"
            R"("new_chat_default_mode":"main","worktree_completion_default_action":"merge_back",)"
            R"("render_style":"terminal_output","terminal_group_tools":true,)"
            R"("sidebar_active_chats_limit":5,"specs_enabled":false,)"
            R"("queue_consumption_mode":"all"})");
}

TEST(AppConfigTest, UnsetAndEmptyStayDistinct) {
  AppConfig c;
  c.enabled_acp_providers = std::vector<std::string>{};  // none enabled, unlike unset
  // An empty list inside the map comes out as null, not as [] like the provider list; the keys
  // come out sorted, whatever their order here.
  c.enabled_llm_models = ModelLists{{"openai", {}}, {"anthropic", {"claude"}}};
  c.llm_provider_states.reset();
  c.acp_runtime_preferences = TextMap{};  // empty: left out like unset
  c.acp_env_overrides = EnvOverrides{{"codex", {{"A", "1"}}}};
  nlohmann::ordered_json j = BuildAppConfigResponse(c);
  EXPECT_EQ(j["enabled_acp_providers"], nlohmann::ordered_json::array());
  EXPECT_EQ(base::DumpJSON(j["enabled_llm_models"]), R"({"anthropic":["claude"],"openai":null})");
  EXPECT_TRUE(j["llm_provider_states"].is_null());
  EXPECT_FALSE(j.contains("acp_runtime_preferences"));
  EXPECT_EQ(base::DumpJSON(j["acp_env_overrides"]), R"({"codex":{"A":"1"}})");
}

}  // namespace
}  // namespace velmora::api
