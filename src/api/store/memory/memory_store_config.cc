// Configuration changes of the in-memory store: the partial update and the
// pruning of a removed ACP provider's references.
//
// The record starts from the built-in defaults in every process and is never
// written anywhere. UpdateAppConfig works on a copy under the write lock and
// swaps it in only when every requested field was accepted, so a refused
// value leaves the configuration exactly as it was (as the SQLite store
// does).
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/store/memory/memory_store.h"
#include "base/strings.h"

namespace velmora::api {

using api::ModelLists;
using api::UpdateAppConfigRequest;

namespace {

// Clears the default provider and model when the default LLM provider lost
// its activation entry in this update, or is marked disabled. A default
// without any activation entry, before or after, is left alone.
void pruneInactiveDefaultLLMProviderLocked(AppConfig& c,
                                           const std::optional<ModelLists>& previous) {
  std::string p(base::TrimSpace(c.default_provider));
  if (p.empty()) return;
  bool before = previous && previous->contains(p);
  bool now = c.enabled_llm_models && c.enabled_llm_models->contains(p);
  if (!before && !now) return;
  if (now) {
    bool disabled = false;
    if (c.llm_provider_states) {
      auto it = c.llm_provider_states->find(p);
      disabled = it != c.llm_provider_states->end() && it->second == "disabled";
    }
    if (!disabled) return;
  }
  c.default_provider.clear();
  c.default_model.clear();
}

}  // namespace

base::Result<AppConfigResponse> MemoryStore::UpdateAppConfig(const base::Context&,
                                                             const UpdateAppConfigRequest& req) {
  std::unique_lock lock(config_mu_);
  AppConfig next = config_;
  const std::optional<ModelLists> previous = config_.enabled_llm_models;

  // Provider and model are kept as given: only the SQLite store trims them.
  if (!req.default_provider.empty()) {
    next.default_provider = req.default_provider;
    if (!api::IsBuiltinLLMProvider(next.default_provider) &&
        !localLLMProviderExists(next.default_provider)) {
      next.default_model.clear();
    }
  }
  if (!req.default_model.empty()) next.default_model = req.default_model;
  if (req.enabled_llm_models) next.enabled_llm_models = req.enabled_llm_models;
  if (req.llm_provider_states) {
    auto norm = api::normalizeLLMProviderStates(req.llm_provider_states);
    if (!norm) return base::Fail(norm.error());
    next.llm_provider_states = std::move(*norm);
  }
  pruneInactiveDefaultLLMProviderLocked(next, previous);
  if (req.enable_acp_debug) next.enable_acp_debug = *req.enable_acp_debug;
  if (req.enable_llm_debug) next.enable_llm_debug = *req.enable_llm_debug;
  if (req.acp_idle_timeout_seconds) {
    if (*req.acp_idle_timeout_seconds < 0) {
      return base::Fail(base::Errorf("acp_idle_timeout_seconds must be >= 0"));
    }
    next.acp_idle_timeout_seconds = *req.acp_idle_timeout_seconds;
    next.has_acp_idle_timeout_override = true;
  }
  // A given empty list stays set: no ACP provider enabled.
  if (req.enabled_acp_providers) next.enabled_acp_providers = req.enabled_acp_providers;
  if (req.worktrees_enabled_default)
    next.worktrees_enabled_default = *req.worktrees_enabled_default;
  if (req.new_chat_default_mode) {
    std::string_view t = base::TrimSpace(*req.new_chat_default_mode);
    if (t != "main" && t != "worktree") {
      return base::Fail(
          base::Errorf("new_chat_default_mode must be one of [{}, {}]", "main", "worktree"));
    }
    next.new_chat_default_mode = api::NormalizeNewChatDefaultMode(t);
  }
  if (req.worktree_completion_default_action) {
    std::string_view t = base::TrimSpace(*req.worktree_completion_default_action);
    if (t != "merge_back" && t != "create_pr") {
      return base::Fail(base::Errorf("worktree_completion_default_action must be one of [{}, {}]",
                                     "merge_back", "create_pr"));
    }
    next.worktree_completion_default_action = api::NormalizeWorktreeCompletionDefaultAction(t);
  }
  if (req.render_style) {
    if (!api::normalizeRenderStyle(*req.render_style)) {
      return base::Fail(base::Errorf("render_style must be one of [{}]",
                                     base::JoinStrings(api::kAllowedRenderStyles, " ")));
    }
    next.render_style = "terminal_output";
  }
  if (req.terminal_group_tools) next.terminal_group_tools = *req.terminal_group_tools;
  if (req.sidebar_active_chats_limit) {
    if (*req.sidebar_active_chats_limit < 1) {
      return base::Fail(base::Errorf("sidebar_active_chats_limit must be at least 1"));
    }
    next.sidebar_active_chats_limit = *req.sidebar_active_chats_limit;
  }
  if (req.queue_consumption_mode) {
    std::string_view t = base::TrimSpace(*req.queue_consumption_mode);
    if (t != "all" && t != "one_at_a_time") {
      return base::Fail(
          base::Errorf("queue_consumption_mode must be one of [{}]", "all, one_at_a_time"));
    }
    next.queue_consumption_mode = api::NormalizeQueueConsumptionMode(t);
  }
  if (req.acp_runtime_preferences) {
    VM_RETURN_IF_ERROR(api::ValidateACPRuntimePreferences(req.acp_runtime_preferences));
    next.acp_runtime_preferences = req.acp_runtime_preferences;
  }
  if (req.acp_env_overrides) next.acp_env_overrides = req.acp_env_overrides;

  config_ = std::move(next);
  return api::BuildAppConfigResponse(config_);
}

base::Status MemoryStore::PruneACPProviderReferences(const base::Context&,
                                                     const std::string& name) {
  std::unique_lock lock(config_mu_);
  if (config_.default_provider == name) {
    config_.default_provider.clear();
    config_.default_model.clear();
  }
  // The list stays set even when it becomes empty: no ACP provider enabled.
  if (config_.enabled_acp_providers) std::erase(*config_.enabled_acp_providers, name);
  if (config_.acp_runtime_preferences) config_.acp_runtime_preferences->erase(name);
  if (config_.acp_env_overrides) config_.acp_env_overrides->erase(name);
  return base::Ok();
}

}  // namespace velmora::api
