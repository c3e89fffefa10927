/*
 * Turns setting text and maps into the values the configuration accepts, and carries the
 * configuration record out to JSON. Bad input is handled per setting: some functions fall back to
 * a default, some fail with a message, and one answers nullopt, so callers must follow each
 * contract. Building the response copies values without checking them, so normalising has to
 * happen before a value enters the record. The JSON step then writes that response in a fixed key
 * order.
 */
#include "api/store/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {

const std::vector<std::string>& BuiltinLLMProviderIDs() {
  // Built once on the first call, which C++ makes thread-safe; later calls return a reference to
  // the same vector.
  static const std::vector<std::string> ids = {"anthropic",  "openai", "google",
                                               "openrouter", "zai",    "groq"};
  return ids;
}

bool IsBuiltinLLMProvider(std::string_view id) {
  const auto& ids = BuiltinLLMProviderIDs();
  // Compares exactly, so "OpenAI" or " openai" is not found.
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

namespace {
// The first allowed value doubles as the default, so the list's order matters and it must not be
// empty. With {"main", "worktree"}, " worktree " gives "worktree", but "Worktree" gives "main".
std::string oneOf(std::string_view text, std::initializer_list<std::string_view> allowed) {
  std::string_view t = base::TrimSpace(text);
  for (std::string_view a : allowed) {
    if (t == a) return std::string(a);
  }
  return std::string(*allowed.begin());
}
}  // namespace

std::string NormalizeNewChatDefaultMode(std::string_view text) {
  return oneOf(text, {"main", "worktree"});
}
std::string NormalizeWorktreeCompletionDefaultAction(std::string_view text) {
  return oneOf(text, {"merge_back", "create_pr"});
}
std::string NormalizeQueueConsumptionMode(std::string_view text) {
  return oneOf(text, {"all", "one_at_a_time"});
}

base::Result<TextMap> normalizeLLMProviderStates(const std::optional<TextMap>& states) {
  TextMap out;
  if (!states) return out;
  for (const auto& [id, state] : *states) {
    std::string tid(base::TrimSpace(id));
    std::string ts = base::ToLowerASCII(base::TrimSpace(state));
    // Absence stands for enabled, so {"openai": "enabled"} yields an empty map. A blank id is
    // dropped before its state is checked, so it cannot cause a failure.
    if (tid.empty() || ts.empty() || ts == "enabled") continue;
    if (ts != "disabled") {
      return base::Fail(
          base::Errorf("invalid LLM provider state {} for provider {}: must be one "
                       "of [enabled, disabled]",
                       base::Quote(state), base::Quote(tid)));
    }
    // Keys such as "groq" and " groq " merge after trimming; if either is disabled, the result is
    // disabled, whatever the order.
    out[tid] = "disabled";
  }
  return out;
}

base::Status ValidateACPRuntimePreferences(const std::optional<TextMap>& prefs) {
  if (!prefs) return base::Ok();
  for (const auto& [provider, channel] : *prefs) {
    // No trimming or lowering here: "NPX" and "" both fail. The map is sorted, so the error names
    // the first bad provider in key order.
    if (channel == "auto" || channel == "npx" || channel == "uvx" || channel == "binary") continue;
    return base::Fail(base::Errorf(
        "invalid runtime channel {} for provider {}: must be one of [auto npx uvx binary]",
        base::Quote(channel), base::Quote(provider)));
  }
  return base::Ok();
}

bool parseBoolSettingValue(std::string_view text, bool fallback) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return fallback;
}

std::optional<std::string> normalizeRenderStyle(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t == "terminal_output" || t == "document") return std::string("terminal_output");
  return std::nullopt;
}

// Takes no lock itself; a caller sharing the record must hold its lock throughout. A new setting
// must be added here and in to_json to reach the answer.
AppConfigResponse BuildAppConfigResponse(const AppConfig& c) {
  AppConfigResponse r;
  r.default_provider = c.default_provider;
  r.default_model = c.default_model;
  r.api_configured = c.configured_providers;
  r.enabled_llm_models = c.enabled_llm_models;
  r.llm_provider_states = c.llm_provider_states;
  r.enable_acp_debug = c.enable_acp_debug;
  r.enable_llm_debug = c.enable_llm_debug;
  r.acp_idle_timeout_seconds = c.acp_idle_timeout_seconds;
  r.enabled_acp_providers = c.enabled_acp_providers;
  r.worktrees_enabled_default = c.worktrees_enabled_default;
  r.new_chat_default_mode = c.new_chat_default_mode;
  r.worktree_completion_default_action = c.worktree_completion_default_action;
  r.render_style = c.render_style;
  r.terminal_group_tools = c.terminal_group_tools;
  r.sidebar_active_chats_limit = c.sidebar_active_chats_limit;
  r.specs_enabled = false;
  r.queue_consumption_mode = c.queue_consumption_mode;
  r.acp_runtime_preferences = c.acp_runtime_preferences;
  r.acp_env_overrides = c.acp_env_overrides;
  return r;
}

void to_json(nlohmann::ordered_json& j, const AppConfigResponse& v) {
  using ojson = nlohmann::ordered_json;
  j = ojson::object();
  j["default_provider"] = v.default_provider;
  j["default_model"] = v.default_model;
  // Created up front so that an empty map is written as {} and not left null.
  j["api_configured"] = ojson::object();
  for (const auto& [id, configured] : v.api_configured) j["api_configured"][id] = configured;
  if (v.enabled_llm_models) {
    ojson models = ojson::object();
    for (const auto& [id, list] : *v.enabled_llm_models) {
      // A provider with no models becomes null, while an unset map makes the whole key null.
      models[id] = list.empty() ? ojson(nullptr) : ojson(list);
    }
    j["enabled_llm_models"] = std::move(models);
  } else {
    j["enabled_llm_models"] = nullptr;
  }
  j["llm_provider_states"] = v.llm_provider_states ? ojson(*v.llm_provider_states) : ojson(nullptr);
  j["enable_acp_debug"] = v.enable_acp_debug;
  j["enable_llm_debug"] = v.enable_llm_debug;
  j["acp_idle_timeout_seconds"] = v.acp_idle_timeout_seconds;
  j["enabled_acp_providers"] =
      v.enabled_acp_providers ? ojson(*v.enabled_acp_providers) : ojson(nullptr);
  j["worktrees_enabled_default"] = v.worktrees_enabled_default;
  j["new_chat_default_mode"] = v.new_chat_default_mode;
  j["worktree_completion_default_action"] = v.worktree_completion_default_action;
  j["render_style"] = v.render_style;
  j["terminal_group_tools"] = v.terminal_group_tools;
  j["sidebar_active_chats_limit"] = v.sidebar_active_chats_limit;
  j["specs_enabled"] = v.specs_enabled;
  j["queue_consumption_mode"] = v.queue_consumption_mode;
  // Unset and empty both leave the key out, unlike enabled_acp_providers, where unset is null and
  // empty is [].
  if (v.acp_runtime_preferences && !v.acp_runtime_preferences->empty()) {
    j["acp_runtime_preferences"] = *v.acp_runtime_preferences;
  }
  if (v.acp_env_overrides && !v.acp_env_overrides->empty()) {
    j["acp_env_overrides"] = *v.acp_env_overrides;
  }
}

}  // namespace velmora::api
