// Application configuration of the SQLite store.
//
// The record lives in memory under `config_mu_`; every persisted setting is
// one "app_config:<name>" settings row, read back once at construction.
// UpdateAppConfig works on a copy of the record: it validates and changes
// every requested member first, collects the rows to write, writes them all
// in one transaction and only then swaps the copy in. A refused value thus
// leaves both the rows and the record as they were.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_config_keys.h"
#include "base/json.h"
#include "base/strings.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/setting_repository.h"

namespace velmora::api {

using api::EnvOverrides;
using api::ModelLists;
using api::TextMap;
using api::UpdateAppConfigRequest;

namespace {

// The key strings are the identity of the saved rows. Changing one makes an existing row
// unreachable, and the setting then starts from whatever the record already held at construction.
constexpr const char* kEnabledACPProvidersKey = "app_config:enabled_acp_providers";
constexpr const char* kSidebarLimitKey = "app_config:sidebar_active_chats_limit";
constexpr const char* kWorktreesDefaultKey = "app_config:worktrees_enabled_default";
constexpr const char* kACPDebugKey = "app_config:enable_acp_debug";
constexpr const char* kLLMDebugKey = "app_config:enable_llm_debug";
constexpr const char* kIdleTimeoutKey = "app_config:acp_idle_timeout_seconds";
constexpr const char* kNewChatModeKey = "app_config:new_chat_default_mode";
constexpr const char* kCompletionActionKey = "app_config:worktree_completion_default_action";
constexpr const char* kRenderStyleKey = "app_config:render_style";
constexpr const char* kTerminalGroupToolsKey = "app_config:terminal_group_tools";
constexpr const char* kQueueModeKey = "app_config:queue_consumption_mode";
constexpr const char* kRuntimePrefsKey = "app_config:acp_runtime_preferences";
constexpr const char* kEnvOverridesKey = "app_config:acp_env_overrides";

const char* boolText(bool v) { return v ? "true" : "false"; }

// A trimmed decimal integer, nullopt for anything else.
std::optional<int64_t> parseInteger(std::string_view text) {
  // Trimming comes first because std::from_chars skips no leading blanks. " 42 " gives 42, while
  // "42s" stops early and "+5" does not match at all, so both give nullopt.
  std::string_view t = base::TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end check refuses trailing text, and the error code covers text with no digits as well as
  // a number too large for int64_t.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Drops the parse error on purpose of its callers: they need only know that the text is
// unreadable, and then fall back to an unset or empty value instead of failing the load.
std::optional<nlohmann::json> parseJSONValue(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// JSON text of a map of strings; nullopt when it is not an object of strings.
std::optional<TextMap> decodeTextMap(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  TextMap out;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string refuses the whole map: {"a":"x","b":1} gives nullopt, not a
    // map with only "a". An empty object still gives an empty map, which is distinct from nullopt.
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::string SQLiteStore::enabledLLMModelsText(const std::optional<ModelLists>& v) {
  if (!v) return "null";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, list] : *v) {
    // An empty model list is written as null, so {"openai": []} is stored as {"openai":null}.
    // loadPersistedSettings accepts null here and turns it back into an empty list, so the
    // provider's entry survives the round trip.
    j[id] = list.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(list);
  }
  return base::DumpJSON(j);
}

// An unset map is stored as the text "null" rather than by deleting the row. When loaded, "null"
// is not an object, so the runtime preferences come back unset.
std::string SQLiteStore::textMapText(const std::optional<TextMap>& v) {
  if (!v) return "null";
  return base::DumpJSON(nlohmann::ordered_json(*v));
}

std::string SQLiteStore::envOverridesText(const std::optional<EnvOverrides>& v) {
  if (!v) return "null";
  return base::DumpJSON(nlohmann::ordered_json(*v));
}

std::string SQLiteStore::acpProvidersText(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "null";
  return base::DumpJSON(nlohmann::ordered_json(*v));
}

// The result has two levels. A failed Result is a database error, while a successful one holding
// nullopt means the row does not exist. Callers have to test both before using the text.
base::Result<std::optional<std::string>> SQLiteStore::readSetting(const base::Context& ctx,
                                                                  const std::string& key) {
  auto s = settings_->Get(ctx, key);
  if (!s) {
    if (base::Is(s.error(), storage::ErrNotFound)) return std::optional<std::string>();
    return base::Fail(s.error());
  }
  return std::optional<std::string>(std::move(s->value));
}

// Rows are written in the order given and the statement is an upsert, so when a key appears twice
// the later value is the one that stays. UpdateAppConfig relies on this when it first clears a
// default and then sets it, or the reverse.
base::Status SQLiteStore::persistSettings(const base::Context& ctx,
                                          const std::vector<SettingRow>& rows) {
  if (rows.empty()) return base::Ok();
  auto tx = db_service_->db()->Begin(ctx);
  // Begin and Commit concern the whole batch, so the key in their messages is just the first or
  // the last row. Only the message from a failed Exec names the row at fault.
  if (!tx) return base::Fail(base::Wrap(tx.error(), "persist {}", rows.front().first));
  // Taken once, so every row of one update carries the same updated_at.
  std::string now = api::NowUTCString();
  for (const auto& [key, value] : rows) {
    auto r = tx->Exec(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value, now});
    // Returns without reaching Commit, so the rows already executed in this loop are not committed
    // either.
    if (!r) return base::Fail(base::Wrap(r.error(), "persist {}", key));
  }
  base::Status c = tx->Commit();
  if (!c) return base::Fail(base::Wrap(c.error(), "persist {}", rows.back().first));
  return base::Ok();
}

// Keeps "no row" apart from "row with empty text". The second is what
// pruneInactiveDefaultLLMProvider leaves when it clears the default, and it is returned as an
// empty string, not as nullopt.
base::Result<std::optional<std::string>> SQLiteStore::loadDefaultProvider(
    const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto v, readSetting(ctx, config_keys::kDefaultProvider));
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(base::TrimSpace(*v)));
}

// Writes straight into `config_` without taking `config_mu_`, so it has to finish before another
// thread can reach the store. Text that cannot be used never fails the load; only a database error
// does. What bad text leads to differs by setting: some keep the current value, others become
// unset or empty.
base::Status SQLiteStore::loadPersistedSettings(const base::Context& ctx) {
  AppConfig& c = config_;
  // Each step reads one row; a missing row keeps the current value, and a
  // database failure stops construction with that setting's message.
  auto step = [&](const char* key, const char* what, auto&& apply) -> base::Status {
    auto v = readSetting(ctx, key);
    if (!v) return base::Fail(base::Wrap(v.error(), "failed to load persisted {}", what));
    if (*v) apply(**v);
    return base::Ok();
  };
  auto readBool = [](bool& field) {
    // The field's present value is passed as the fallback, so text that is not recognised leaves
    // the setting alone: with false in the field, "maybe" still gives false.
    return [&field](const std::string& t) { field = api::parseBoolSettingValue(t, field); };
  };

  VM_RETURN_IF_ERROR(step(config_keys::kDefaultModel, "default model", [&](const std::string& t) {
    c.default_model = std::string(base::TrimSpace(t));
  }));
  VM_RETURN_IF_ERROR(
      step(kEnabledACPProvidersKey, "enabled ACP providers", [&](const std::string& t) {
        // A stored empty array is a deliberate "none enabled" (what removing
        // the last enabled provider leaves); it keeps that meaning here.
        auto j = parseJSONValue(t);
        // Covers the "null" that UpdateAppConfig stores for an unset list as well as broken text.
        // Both mean "no choice made", which is not the same as the stored "[]".
        if (!j || !j->is_array()) {
          c.enabled_acp_providers.reset();
          return;
        }
        std::vector<std::string> list;
        for (const auto& e : *j) {
          if (!e.is_string()) {
            c.enabled_acp_providers.reset();
            return;
          }
          list.push_back(e.get<std::string>());
        }
        c.enabled_acp_providers = std::move(list);
      }));
  VM_RETURN_IF_ERROR(step(kSidebarLimitKey, "chat list limits", [&](const std::string& t) {
    // Zero and negative limits are ignored, which matches the minimum of 1 that UpdateAppConfig
    // enforces. The limit already in the record then stays.
    if (auto n = parseInteger(t); n && *n > 0) c.sidebar_active_chats_limit = *n;
  }));
  VM_RETURN_IF_ERROR(step(kWorktreesDefaultKey, "worktrees enabled default",
                          readBool(c.worktrees_enabled_default)));
  VM_RETURN_IF_ERROR(step(kNewChatModeKey, "new chat default mode", [&](const std::string& t) {
    // Here the text is only normalised, whereas UpdateAppConfig refuses unknown modes. An odd row
    // therefore cannot keep the store from opening.
    c.new_chat_default_mode = api::NormalizeNewChatDefaultMode(t);
  }));
  VM_RETURN_IF_ERROR(
      step(kCompletionActionKey, "worktree completion action", [&](const std::string& t) {
        c.worktree_completion_default_action = api::NormalizeWorktreeCompletionDefaultAction(t);
      }));
  VM_RETURN_IF_ERROR(step(kRenderStyleKey, "render style", [&](const std::string& t) {
    if (auto rs = api::normalizeRenderStyle(t)) c.render_style = *rs;
  }));
  VM_RETURN_IF_ERROR(step(kTerminalGroupToolsKey, "terminal group tools setting",
                          readBool(c.terminal_group_tools)));
  VM_RETURN_IF_ERROR(step(kQueueModeKey, "queue consumption mode", [&](const std::string& t) {
    c.queue_consumption_mode = api::NormalizeQueueConsumptionMode(t);
  }));
  VM_RETURN_IF_ERROR(step(kRuntimePrefsKey, "ACP runtime preferences", [&](const std::string& t) {
    auto j = parseJSONValue(t);
    c.acp_runtime_preferences = j ? decodeTextMap(*j) : std::nullopt;
  }));
  VM_RETURN_IF_ERROR(step(kEnvOverridesKey, "ACP env overrides", [&](const std::string& t) {
    // Cleared first so that each early return below leaves the overrides unset. They are filled
    // only once every provider has decoded: {"a":{"X":"1"},"b":3} keeps nothing, not even "a".
    c.acp_env_overrides.reset();
    auto j = parseJSONValue(t);
    if (!j || !j->is_object()) return;
    EnvOverrides out;
    for (const auto& [name, vars] : j->items()) {
      auto m = decodeTextMap(vars);
      if (!m) return;
      out[name] = std::move(*m);
    }
    c.acp_env_overrides = std::move(out);
  }));
  VM_RETURN_IF_ERROR(
      step(config_keys::kEnabledLLMModels, "LLM model activation", [&](const std::string& t) {
        ModelLists out;
        auto j = parseJSONValue(t);
        bool ok = j && j->is_object();
        if (ok) {
          for (const auto& [id, list] : j->items()) {
            std::vector<std::string> models;
            // An entry may be an array of strings or null. {"openai":["gpt-x"],"ollama":null}
            // loads as two entries, the second with an empty list. Any other shape spoils the
            // whole map.
            if (list.is_array()) {
              for (const auto& m : list) {
                if (!m.is_string()) {
                  ok = false;
                  break;
                }
                models.push_back(m.get<std::string>());
              }
            } else if (!list.is_null()) {
              ok = false;
            }
            // The break on a bad model leaves only the inner loop, so the flag is tested again
            // here to stop before a half-read list is stored.
            if (!ok) break;
            out[id] = std::move(models);
          }
        }
        // Unusable text gives an empty map that is present, not an unset one. The stored text
        // "null" ends up the same way.
        c.enabled_llm_models = ok ? std::move(out) : ModelLists{};
      }));
  VM_RETURN_IF_ERROR(
      step(config_keys::kLLMProviderStates, "LLM provider states", [&](const std::string& t) {
        auto j = parseJSONValue(t);
        std::optional<TextMap> raw = j ? decodeTextMap(*j) : std::nullopt;
        // A map that decodes but holds a state the normaliser refuses is treated like unreadable
        // text. {"openai":"paused"} therefore loads as an empty map, and valid entries beside it
        // are dropped too.
        auto norm = raw ? api::normalizeLLMProviderStates(raw) : base::Result<TextMap>(TextMap{});
        c.llm_provider_states = norm ? std::move(*norm) : TextMap{};
      }));
  VM_RETURN_IF_ERROR(step(kACPDebugKey, "ACP debug setting", readBool(c.enable_acp_debug)));
  VM_RETURN_IF_ERROR(step(kLLMDebugKey, "LLM debug setting", readBool(c.enable_llm_debug)));
  VM_RETURN_IF_ERROR(step(kIdleTimeoutKey, "ACP idle timeout setting", [&](const std::string& t) {
    // Unlike the chat limit, 0 is a valid stored value here. The override flag is what lets a
    // stored 0 be told from a missing row, so that a server default does not replace it.
    if (auto n = parseInteger(t); n && *n >= 0) {
      c.acp_idle_timeout_seconds = *n;
      c.has_acp_idle_timeout_override = true;
    }
  }));
  return base::Ok();
}

// A failed read, a missing row and text that is not a JSON object all answer false.
// UpdateAppConfig then handles the id like an ACP agent and clears the default model.
bool SQLiteStore::localLLMProviderExists(const base::Context& ctx, const std::string& id) {
  auto v = readSetting(ctx, config_keys::kLocalProviders);
  if (!v || !*v) return false;
  auto j = parseJSONValue(**v);
  return j && j->is_object() && j->contains(id);
}

// Clears the default provider and model when the provider is an LLM provider that is no longer
// active. If "openai" is in the new lists and not disabled, it stays; if it is listed but
// disabled, or was listed before and is gone now, it is cleared. The changes go into both `next`
// and `rows`, which have to stay in step.
void SQLiteStore::pruneInactiveDefaultLLMProvider(AppConfig& next,
                                                  const std::optional<ModelLists>& previous,
                                                  std::vector<SettingRow>& rows) {
  std::string p(base::TrimSpace(next.default_provider));
  if (p.empty()) return;
  bool before = previous && previous->contains(p);
  bool now = next.enabled_llm_models && next.enabled_llm_models->contains(p);
  // A provider found in neither map is left alone. That covers an ACP agent, which has no model
  // list, and an LLM provider whose models were never listed.
  if (!before && !now) return;
  if (now) {
    bool disabled = false;
    if (next.llm_provider_states) {
      auto it = next.llm_provider_states->find(p);
      // An exact comparison is enough because the states were normalised when loaded or updated;
      // "DISABLED" in a request has become "disabled" by now.
      disabled = it != next.llm_provider_states->end() && it->second == "disabled";
    }
    if (!disabled) return;
  }
  // These are appended behind any rows the same request queued for the two keys, so the empty
  // values are the ones that remain after persistSettings.
  rows.emplace_back(config_keys::kDefaultProvider, "");
  rows.emplace_back(config_keys::kDefaultModel, "");
  next.default_provider.clear();
  next.default_model.clear();
}

AppConfigResponse SQLiteStore::GetAppConfig(const base::Context&) {
  // The response is built before the shared lock is released, so it cannot mix members from before
  // and after an update.
  std::shared_lock lock(config_mu_);
  return api::BuildAppConfigResponse(config_);
}

base::Result<AppConfigResponse> SQLiteStore::UpdateAppConfig(const base::Context& ctx,
                                                             const UpdateAppConfigRequest& req) {
  // Held from the copy to the swap. If two updates could copy the same record, the later swap
  // would undo the earlier one in memory. Readers wait during the database write as well.
  std::unique_lock lock(config_mu_);
  AppConfig next = config_;
  std::vector<SettingRow> rows;
  const std::optional<ModelLists> previous = config_.enabled_llm_models;

  // For the two defaults an empty string means "not requested"; the other members use
  // std::optional for that.
  if (!req.default_provider.empty()) {
    next.default_provider = std::string(base::TrimSpace(req.default_provider));
    rows.emplace_back(config_keys::kDefaultProvider, next.default_provider);
    // A provider that is neither built in nor a stored local one takes no LLM model, so the old
    // model is cleared. Switching to "my-agent" while the model is "gpt-x" leaves the model empty.
    if (!api::IsBuiltinLLMProvider(next.default_provider) &&
        !localLLMProviderExists(ctx, next.default_provider)) {
      rows.emplace_back(config_keys::kDefaultModel, "");
      next.default_model.clear();
    }
  }
  // Has to come after the provider step, so that a model sent in the same request wins over the
  // clearing above. `rows` may then hold the model key twice, first "" and then the new model.
  if (!req.default_model.empty()) {
    next.default_model = std::string(base::TrimSpace(req.default_model));
    rows.emplace_back(config_keys::kDefaultModel, next.default_model);
  }
  if (req.enabled_llm_models) {
    // The requested map replaces the old one as a whole. A provider missing from it loses its
    // entry, which is what the pruning below looks for by comparing with `previous`.
    next.enabled_llm_models = req.enabled_llm_models;
    rows.emplace_back(config_keys::kEnabledLLMModels,
                      enabledLLMModelsText(next.enabled_llm_models));
  }
  if (req.llm_provider_states) {
    auto norm = api::normalizeLLMProviderStates(req.llm_provider_states);
    if (!norm) return base::Fail(norm.error());
    next.llm_provider_states = std::move(*norm);
    rows.emplace_back(config_keys::kLLMProviderStates, textMapText(next.llm_provider_states));
  }
  // Placed after the provider, model, list and state steps because it judges their combined
  // outcome. It runs on every update, whichever members were requested.
  pruneInactiveDefaultLLMProvider(next, previous, rows);
  if (req.enable_acp_debug) {
    next.enable_acp_debug = *req.enable_acp_debug;
    rows.emplace_back(kACPDebugKey, boolText(next.enable_acp_debug));
  }
  if (req.enable_llm_debug) {
    next.enable_llm_debug = *req.enable_llm_debug;
    rows.emplace_back(kLLMDebugKey, boolText(next.enable_llm_debug));
  }
  if (req.acp_idle_timeout_seconds) {
    if (*req.acp_idle_timeout_seconds < 0) {
      return base::Fail(base::Errorf("acp_idle_timeout_seconds must be >= 0"));
    }
    next.acp_idle_timeout_seconds = *req.acp_idle_timeout_seconds;
    next.has_acp_idle_timeout_override = true;
    rows.emplace_back(kIdleTimeoutKey, std::to_string(next.acp_idle_timeout_seconds));
  }
  if (req.enabled_acp_providers) {
    next.enabled_acp_providers = req.enabled_acp_providers;
    // An empty list in a request means "back to unset" and is stored as "null". It does not
    // produce the "none enabled" state, which is a stored "[]".
    if (next.enabled_acp_providers->empty()) next.enabled_acp_providers.reset();
    rows.emplace_back(kEnabledACPProvidersKey, acpProvidersText(next.enabled_acp_providers));
  }
  if (req.worktrees_enabled_default) {
    next.worktrees_enabled_default = *req.worktrees_enabled_default;
    rows.emplace_back(kWorktreesDefaultKey, boolText(next.worktrees_enabled_default));
  }
  if (req.new_chat_default_mode) {
    std::string_view t = base::TrimSpace(*req.new_chat_default_mode);
    // The check is made on the trimmed text and is case sensitive: " worktree " passes and
    // "Worktree" is refused. It precedes the normalising call so that an unknown mode is reported
    // to the caller.
    if (t != "main" && t != "worktree") {
      return base::Fail(base::Errorf("new_chat_default_mode must be one of [main, worktree]"));
    }
    next.new_chat_default_mode = api::NormalizeNewChatDefaultMode(t);
    rows.emplace_back(kNewChatModeKey, next.new_chat_default_mode);
  }
  if (req.worktree_completion_default_action) {
    std::string_view t = base::TrimSpace(*req.worktree_completion_default_action);
    if (t != "merge_back" && t != "create_pr") {
      return base::Fail(base::Errorf(
          "worktree_completion_default_action must be one of [merge_back, create_pr]"));
    }
    next.worktree_completion_default_action = api::NormalizeWorktreeCompletionDefaultAction(t);
    rows.emplace_back(kCompletionActionKey, next.worktree_completion_default_action);
  }
  if (req.render_style) {
    if (!api::normalizeRenderStyle(*req.render_style)) {
      return base::Fail(base::Errorf("render_style must be one of [terminal_output]"));
    }
    // The normaliser serves only as a check here. Just one style is accepted, so its name is
    // stored directly, whatever spelling the request used.
    next.render_style = "terminal_output";
    rows.emplace_back(kRenderStyleKey, next.render_style);
  }
  if (req.terminal_group_tools) {
    next.terminal_group_tools = *req.terminal_group_tools;
    rows.emplace_back(kTerminalGroupToolsKey, boolText(next.terminal_group_tools));
  }
  if (req.sidebar_active_chats_limit) {
    if (*req.sidebar_active_chats_limit < 1) {
      return base::Fail(base::Errorf("sidebar_active_chats_limit must be at least 1"));
    }
    next.sidebar_active_chats_limit = *req.sidebar_active_chats_limit;
    rows.emplace_back(kSidebarLimitKey, std::to_string(next.sidebar_active_chats_limit));
  }
  if (req.queue_consumption_mode) {
    std::string_view t = base::TrimSpace(*req.queue_consumption_mode);
    if (t != "all" && t != "one_at_a_time") {
      return base::Fail(base::Errorf("queue_consumption_mode must be one of [all, one_at_a_time]"));
    }
    next.queue_consumption_mode = api::NormalizeQueueConsumptionMode(t);
    rows.emplace_back(kQueueModeKey, next.queue_consumption_mode);
  }
  if (req.acp_runtime_preferences) {
    VM_RETURN_IF_ERROR(api::ValidateACPRuntimePreferences(req.acp_runtime_preferences));
    next.acp_runtime_preferences = req.acp_runtime_preferences;
    rows.emplace_back(kRuntimePrefsKey, textMapText(next.acp_runtime_preferences));
  }
  if (req.acp_env_overrides) {
    next.acp_env_overrides = req.acp_env_overrides;
    rows.emplace_back(kEnvOverridesKey, envOverridesText(next.acp_env_overrides));
  }

  VM_RETURN_IF_ERROR(persistSettings(ctx, rows));
  // No step after this can fail, so a caller that receives an error knows that the record was not
  // replaced.
  config_ = std::move(next);
  return api::BuildAppConfigResponse(config_);
}

void SQLiteStore::SetProviderConfigured(const base::Context&, const std::string& provider_id,
                                        bool configured) {
  std::unique_lock lock(config_mu_);
  // Changes memory only. No settings row is written, so this flag is not something
  // loadPersistedSettings can bring back.
  config_.configured_providers[provider_id] = configured;
}

}  // namespace velmora::api
