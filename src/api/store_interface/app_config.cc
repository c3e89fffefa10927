/*
 * Turns the stored application configuration into the response shape and writes that as JSON. The
 * two steps are separate: the first copies fields, the second decides how unset and empty values
 * look to a client.
 */
#include "api/store_interface/app_config.h"

#include <nlohmann/json.hpp>

namespace velmora::store_interface {

// Copies optional fields as they are, unset ones included; to_json alone decides between null, an
// empty value and a missing key.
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
  // Fixed here rather than read from the configuration, so a response built by this function
  // reports specs as off.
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
  // Created before the loop so that a configuration without providers still yields {} instead of a
  // missing key.
  j["api_configured"] = ojson::object();
  for (const auto& [id, configured] : v.api_configured) j["api_configured"][id] = configured;
  if (v.enabled_llm_models) {
    ojson models = ojson::object();
    for (const auto& [id, list] : *v.enabled_llm_models) {
      // An empty model list becomes null: {"a": [], "b": ["x"]} is written as {"a": null, "b":
      // ["x"]}. An unset map makes the whole key null instead.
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
  // Unlike the optional fields above, which are written as null, this one and the next are left
  // out when unset or empty.
  if (v.acp_runtime_preferences && !v.acp_runtime_preferences->empty()) {
    j["acp_runtime_preferences"] = *v.acp_runtime_preferences;
  }
  if (v.acp_env_overrides && !v.acp_env_overrides->empty()) {
    j["acp_env_overrides"] = *v.acp_env_overrides;
  }
}

}  // namespace velmora::store_interface
