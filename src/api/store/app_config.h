// The application configuration: the record both stores keep in memory, its
// defaults, and the response built from it.
//
//   AppConfig config;                                    // the defaults
//   AppConfigResponse resp = BuildAppConfigResponse(config);
//   nlohmann::ordered_json j = resp;                     // the settings answer
//
// "Unset" maps and lists are std::nullopt, distinct from empty ones: an unset
// enabled-ACP-provider list means every available provider is enabled, a set
// empty list means none is.
//
// Thread-safety: plain values; the stores guard their record with a
// reader/writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::api {

using ModelLists = std::map<std::string, std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;
using EnvOverrides = std::map<std::string, TextMap>;

// The configuration record. A default-constructed value holds the defaults
// that both drivers start from.
struct AppConfig {
  std::string default_provider = "claude-acp";
  std::string default_model;
  // Whether an LLM provider has a usable configuration; memory only.
  std::map<std::string, bool> configured_providers = {{"anthropic", false}, {"openai", false},
                                                      {"google", false},    {"openrouter", false},
                                                      {"zai", false},       {"groq", false}};
  std::optional<ModelLists> enabled_llm_models = ModelLists{};
  std::optional<TextMap> llm_provider_states = TextMap{};  // only "disabled" is kept
  bool enable_acp_debug = false;
  bool enable_llm_debug = false;
  int64_t acp_idle_timeout_seconds = 2700;
  // Set once the user's own value was read back or set; then the server's
  // default no longer replaces it.
  bool has_acp_idle_timeout_override = false;
  std::optional<std::vector<std::string>> enabled_acp_providers;
  bool worktrees_enabled_default = true;
  std::string new_chat_default_mode = "main";                     // or "worktree"
  std::string worktree_completion_default_action = "merge_back";  // or "create_pr"
  std::string render_style = "terminal_output";
  bool terminal_group_tools = true;
  int64_t sidebar_active_chats_limit = 5;
  std::string queue_consumption_mode = "all";      // or "one_at_a_time"
  std::optional<TextMap> acp_runtime_preferences;  // provider → "auto", "npx", "uvx", "binary"
  std::optional<EnvOverrides> acp_env_overrides;   // provider → variable → value
};

// The server's configured ACP idle time-out, given to a store when it is
// made: it replaces the built-in default unless the user has chosen one; a
// negative value counts as 0.
inline void ApplyACPIdleTimeoutDefault(AppConfig& config, int64_t seconds) {
  if (config.has_acp_idle_timeout_override) return;
  config.acp_idle_timeout_seconds = seconds < 0 ? 0 : seconds;
}

// The configuration as answered to callers; its maps and lists are the
// caller's own copies.
struct AppConfigResponse {
  std::string default_provider;
  std::string default_model;
  std::map<std::string, bool> api_configured;    // always present
  std::optional<ModelLists> enabled_llm_models;  // null when unset
  std::optional<TextMap> llm_provider_states;    // null when unset
  bool enable_acp_debug = false;
  bool enable_llm_debug = false;
  int64_t acp_idle_timeout_seconds = 0;
  std::optional<std::vector<std::string>> enabled_acp_providers;  // null when unset
  bool worktrees_enabled_default = false;
  std::string new_chat_default_mode;
  std::string worktree_completion_default_action;
  std::string render_style;
  bool terminal_group_tools = false;
  int64_t sidebar_active_chats_limit = 0;
  bool specs_enabled = false;  // the store leaves it false
  std::string queue_consumption_mode;
  std::optional<TextMap> acp_runtime_preferences;  // omitted when unset or empty
  std::optional<EnvOverrides> acp_env_overrides;   // omitted when unset or empty
};

// A partial change of the configuration: an absent member changes nothing. An
// empty DefaultProvider or DefaultModel also means "no change"; a present
// empty map or list is a change.
struct UpdateAppConfigRequest {
  std::string default_provider;
  std::string default_model;
  std::optional<ModelLists> enabled_llm_models;
  std::optional<TextMap> llm_provider_states;
  std::optional<bool> enable_acp_debug;
  std::optional<bool> enable_llm_debug;
  std::optional<int64_t> acp_idle_timeout_seconds;
  std::optional<std::vector<std::string>> enabled_acp_providers;
  std::optional<bool> worktrees_enabled_default;
  std::optional<std::string> new_chat_default_mode;
  std::optional<std::string> worktree_completion_default_action;
  std::optional<std::string> render_style;
  std::optional<bool> terminal_group_tools;
  std::optional<int64_t> sidebar_active_chats_limit;
  std::optional<std::string> queue_consumption_mode;
  std::optional<TextMap> acp_runtime_preferences;
  std::optional<EnvOverrides> acp_env_overrides;
};

// The ids of the built-in LLM providers, in table order.
const std::vector<std::string>& BuiltinLLMProviderIDs();
bool IsBuiltinLLMProvider(std::string_view id);

// The setting normalisers: the trimmed text when it is one of the allowed
// values (compared exactly), else the default ("main", "merge_back", "all").
std::string NormalizeNewChatDefaultMode(std::string_view text);
std::string NormalizeWorktreeCompletionDefaultAction(std::string_view text);
std::string NormalizeQueueConsumptionMode(std::string_view text);

// Keeps only the "disabled" entries (ids trimmed, states trimmed and lowered);
// blank ids or states and "enabled" are dropped; any other state fails with
// "invalid LLM provider state ...". An absent map gives an empty one.
base::Result<TextMap> normalizeLLMProviderStates(const std::optional<TextMap>& states);

// Fails with "invalid runtime channel ..." unless every value is one of
// "auto", "npx", "uvx", "binary"; keys are not checked.
base::Status ValidateACPRuntimePreferences(const std::optional<TextMap>& prefs);

// A stored boolean: "1", "on", "yes", "true" / "0", "no", "off", "false"
// (trimmed, any case); anything else gives `fallback`.
bool parseBoolSettingValue(std::string_view text, bool fallback);

// The one allowed render style; "document" is an accepted old name for it.
// Nullopt when `text` (trimmed) is not accepted.
std::optional<std::string> normalizeRenderStyle(std::string_view text);
inline const std::vector<std::string> kAllowedRenderStyles = {"terminal_output"};

// The response for `config` (copies of every map and list; specs off).
AppConfigResponse BuildAppConfigResponse(const AppConfig& config);

// Keys in the record's order; a provider with an empty model list carries null.
void to_json(nlohmann::ordered_json& j, const AppConfigResponse& v);

}  // namespace velmora::api
