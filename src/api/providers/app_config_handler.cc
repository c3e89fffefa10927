/*
 * Answers reads and changes of the application settings. A change is decoded, checked field by
 * field and partly rewritten in place (model lists, provider states, masked environment values),
 * then stored with one store call and only afterwards pushed to the local runner. The first check
 * that fails answers the request, so the store's update call is reached only by a request that
 * passed them all. Reads and changes both end in writeConfig, which fills in and masks its own
 * copy of the record.
 */
#include "api/providers/app_config_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/providers/provider_policy_ports.h"
#include "api/providers/providers_handler.h"
#include "api/providers/secret_mask.h"
#include "api/serving/command_texts.h"
#include "api/serving/json_writer.h"
#include "api/store/request_decoding.h"
#include "base/quote.h"
#include "base/strings.h"
#include "providers/llm/providers.h"

namespace velmora::api {
namespace {

using LocalModels = std::map<std::string, std::set<std::string>>;

base::Error invalid(std::string message) { return base::Error::New(std::move(message)); }

// Variables through which a value reaches code before or around the agent
// itself: preloaded libraries, shell start-up files, runtime option hooks,
// the module search paths of the language runtimes (a folder there can hold
// a module the runtime loads by itself, such as Python's sitecustomize) and
// the command git runs for ssh. Names compare in any case: some systems
// read them so (Windows does), and no ordinary setting is spelt like one.
bool loadsOrStartsCode(std::string_view raw_name) {
  // The prefixes and the list below are compared with the upper-cased name, so a new entry must be
  // in capitals or it never matches.
  const std::string name = base::ToUpperASCII(raw_name);
  // Whole families go by prefix: "ld_library_path" is refused, while "MY_LD_PRELOAD" passes
  // because the prefix is not at its start.
  if (name.starts_with("LD_") || name.starts_with("DYLD_")) return true;
  for (std::string_view hook :
       {"NODE_OPTIONS", "NODE_PATH", "BASH_ENV", "ENV", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME",
        "PERL5OPT", "PERL5LIB", "PERLLIB", "RUBYOPT", "RUBYLIB", "JAVA_TOOL_OPTIONS",
        "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "GIT_SSH_COMMAND", "GIT_SSH"}) {
    // The whole name must be equal: "env" is refused, "ENVIRONMENT" passes.
    if (name == hook) return true;
  }
  return false;
}

// Each agent's values replaced by the mask, as a shared server shows them.
void maskEnvOverrides(std::optional<EnvOverrides>& overrides) {
  if (!overrides) return;
  for (auto& [agent, vars] : *overrides) vars = maskEnvVars(vars, true);
}

// A mask sent back stands for the stored value (restoreMaskedLaunch), on
// every server: a loopback server's settings show these values, but the
// agents' listings mask theirs, and a value copied from there must not
// replace a stored one. On a shared server only while the rest of that
// agent's overrides come back as stored: one agent's entries are one
// launch. The agent's command is the catalogue's, which these settings do
// not change.
base::Status unmaskEnvOverrides(EnvOverrides& sent, const std::optional<EnvOverrides>& stored,
                                bool shared_server) {
  for (auto& [agent, vars] : sent) {
    // Only env is filled in, here and in the stored record below, so the two launches can differ
    // in nothing but their variables.
    LaunchRecord record{.env = vars};
    // Stays empty for an agent with nothing stored, and a null pointer is then passed on. A mask
    // has no value to stand for in that case and is dropped: {"fresh": {"NEW_TOKEN": "********"}}
    // is stored as {"fresh": {}}.
    std::optional<LaunchRecord> old;
    if (stored) {
      if (auto it = stored->find(agent); it != stored->end()) old = LaunchRecord{.env = it->second};
    }
    // An error leaves the loop with earlier agents in `sent` already rewritten, so the caller must
    // give up the request, as UpdateConfig does. The last argument is the start of the path the
    // error names, such as acp_env_overrides.agent.API_TOKEN.
    VM_RETURN_IF_ERROR(restoreMaskedLaunch(record, old ? &*old : nullptr, shared_server,
                                           "acp_env_overrides." + agent));
    vars = std::move(record.env);
  }
  return base::Ok();
}

std::string invalidProviderMessage(const std::vector<std::string>& reserved_acp_names) {
  std::vector<std::string> names = builtInLLMProviderIDs();
  for (const std::string& n : reserved_acp_names) names.push_back(n);
  return fmt::format("invalid provider: must be one of [{}]", fmt::join(names, ", "));
}

}  // namespace

base::Status ValidateACPEnvOverrides(const std::optional<EnvOverrides>& overrides) {
  if (!overrides) return {};
  for (const auto& [agent, vars] : *overrides) {
    // The agent's process is started with these as with its own env_vars.
    VM_RETURN_IF_ERROR(
        ValidateEnvironmentTexts(fmt::format("acp_env_overrides[{}]", base::Quote(agent)), vars));
    // The value plays no part: a listed name is refused even with an empty or masked value. The
    // error quotes the name as it was sent, not in capitals.
    for (const auto& [name, value] : vars) {
      if (loadsOrStartsCode(name)) {
        return base::Fail(invalid("acp_env_overrides: " + base::Quote(name) + " is not allowed"));
      }
    }
  }
  return {};
}

// policy_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before policy_ in the class. The two catalogue ports read options_ each time they are
// called.
AppConfigHandler::AppConfigHandler(AppConfigHandlerOptions options)
    : options_(std::move(options)),
      policy_(NewAPIProviderPolicy(
          {.store = options_.store,
           .catalog = [this]() -> std::shared_ptr<llm::ModelCatalog> { return options_.catalog; },
           .acp_catalog = [this]() -> std::shared_ptr<const APIProviderPolicyACPCatalog> {
             return NewACPCatalogPolicyPort(options_.acp_catalog);
           },
           .allow_static_acp_list = true,
           .static_acp_names = options_.reserved_acp_names})) {}

void AppConfigHandler::writeConfig(http::ResponseWriter& w, AppConfigResponse cfg) {
  cfg.specs_enabled = true;
  // Only an absent list is filled with the catalogue's agents; a stored empty list stays empty.
  // Without a catalogue the field stays absent and the reply shows null.
  if (!cfg.enabled_acp_providers && options_.acp_catalog) {
    std::vector<std::string> names;
    for (const acp::Provider& p : options_.acp_catalog->GetAvailableProviders()) {
      names.push_back(p.name);
    }
    cfg.enabled_acp_providers = std::move(names);
  }
  // cfg was passed by value, so the masks reach the reply and not the store.
  if (options_.mask_env_secrets) maskEnvOverrides(cfg.acp_env_overrides);
  writeJSON(w, 200, nlohmann::ordered_json(cfg));
}

void AppConfigHandler::GetConfig(http::ResponseWriter& w, http::Request& r) {
  writeConfig(w, options_.store->GetAppConfig(r.context));
}

base::Result<LocalModels> AppConfigHandler::loadLocalModels(const base::Context& ctx) {
  auto providers = options_.store->ListLocalLLMProviders(ctx);
  if (!providers) {
    return base::Fail(invalid("load local LLM providers: " + providers.error().message()));
  }
  LocalModels out;
  for (const LocalLLMProvider& p : *providers) {
    // Indexing creates the entry even when the provider has no models, so availableLLMModelIDs
    // still finds it as a local provider.
    std::set<std::string>& ids = out[p.id];
    for (const LocalLLMModel& m : p.models) ids.insert(m.id);
  }
  return out;
}

// The first source that knows the provider decides, even with no models.
std::optional<std::vector<std::string>> AppConfigHandler::availableLLMModelIDs(
    const std::string& provider, const LocalModels& local) const {
  if (auto it = local.find(provider); it != local.end()) {
    return std::vector<std::string>(it->second.begin(), it->second.end());
  }
  if (options_.catalog && options_.catalog->Provider(provider)) {
    std::vector<std::string> ids;
    for (const llm::Model& m : options_.catalog->ProviderModels(provider)) ids.push_back(m.id);
    return ids;
  }
  if (const llm::ProviderDef* def = llm::FindProviderDef(provider)) {
    std::vector<std::string> ids;
    for (const llm::KnownModel& m : def->known_models) ids.push_back(m.id);
    return ids;
  }
  // No source knows the provider, as opposed to a known one with an empty list. Both callers here
  // refuse the two alike.
  return std::nullopt;
}

// An unknown provider fails the whole request, but an unknown model is just left out:
// {"anthropic": ["not-a-model", " claude-sonnet-4-20250514 "], "openai": ["nope"]} becomes
// {"anthropic": ["claude-sonnet-4-20250514"]}.
base::Result<ModelLists> AppConfigHandler::normalizeEnabledLLMModels(const base::Context& ctx,
                                                                     const ModelLists& in) {
  VM_ASSIGN_OR_RETURN(LocalModels local, loadLocalModels(ctx));
  ModelLists out;
  for (const auto& [raw_id, models] : in) {
    std::string id = base::Trimmed(raw_id);
    if (id.empty()) continue;
    auto known = availableLLMModelIDs(id, local);
    if (!known || known->empty()) return base::Fail(invalid("unknown LLM provider: " + id));
    std::set<std::string> known_set(known->begin(), known->end());
    std::vector<std::string> kept;
    std::set<std::string> taken;
    for (const std::string& raw_model : models) {
      std::string model = base::Trimmed(raw_model);
      // The insert comes last, and its false result marks a repeat; the first mention keeps its
      // place in the request's order.
      if (model.empty() || !known_set.contains(model) || !taken.insert(model).second) continue;
      kept.push_back(std::move(model));
    }
    // Trimming may fold two request ids onto one; the kept lists merge.
    if (!kept.empty()) {
      // Indexed only once something was kept, so a provider left with no models gets no entry.
      // Lists [a, b] and then [b, c] for one id merge to [a, b, c].
      std::vector<std::string>& dst = out[id];
      for (std::string& m : kept) {
        if (std::find(dst.begin(), dst.end(), m) == dst.end()) dst.push_back(std::move(m));
      }
    }
  }
  return out;
}

base::Result<TextMap> AppConfigHandler::normalizeProviderStates(const base::Context& ctx,
                                                                const std::optional<TextMap>& in) {
  VM_ASSIGN_OR_RETURN(TextMap states, normalizeLLMProviderStates(in));
  // With no state left to check, the store is not asked for local providers.
  if (states.empty()) return states;
  VM_ASSIGN_OR_RETURN(LocalModels local, loadLocalModels(ctx));
  for (const auto& [id, state] : states) {
    auto known = availableLLMModelIDs(id, local);
    if (!known || known->empty()) return base::Fail(invalid("unknown LLM provider: " + id));
  }
  return states;
}

void AppConfigHandler::UpdateConfig(http::ResponseWriter& w, http::Request& r) {
  auto decoded = DecodeUpdateAppConfigRequest(r.body);
  if (!decoded) return writeError(w, 400, "invalid request body");
  UpdateAppConfigRequest req = std::move(*decoded);
  const base::Context& ctx = r.context;

  // An empty default provider skips the check and, like an absent one, changes nothing.
  if (!req.default_provider.empty()) {
    // Only success matters here, the route itself is not used. A stored custom agent's name is
    // accepted as well as a model provider's.
    auto routed = routeAnyProviderWithPolicy(ctx, &policy_, base::Trimmed(req.default_provider),
                                             std::string());
    if (!routed) return writeError(w, 400, invalidProviderMessage(options_.reserved_acp_names));
  }
  if (req.enabled_llm_models) {
    auto models = normalizeEnabledLLMModels(ctx, *req.enabled_llm_models);
    if (!models) return writeError(w, 400, models.error().message());
    req.enabled_llm_models = std::move(*models);
  }
  if (req.llm_provider_states) {
    auto states = normalizeProviderStates(ctx, req.llm_provider_states);
    if (!states) return writeError(w, 400, states.error().message());
    req.llm_provider_states = std::move(*states);
  }
  if (req.enabled_acp_providers) {
    for (const std::string& name : *req.enabled_acp_providers) {
      if (!isValidACPProviderWithPolicy(ctx, &policy_, base::Trimmed(name))) {
        return writeError(w, 400, "unknown ACP provider: " + name);
      }
    }
  }
  // An absent field passes. The comparison ignores surrounding spaces but not case: "
  // one_at_a_time " passes, "Document" does not. The request keeps its untrimmed text.
  auto oneOf = [](const std::optional<std::string>& v, std::initializer_list<std::string_view> ok) {
    if (!v) return true;
    std::string t = base::Trimmed(*v);
    for (std::string_view a : ok) {
      if (t == a) return true;
    }
    return false;
  };
  if (!oneOf(req.new_chat_default_mode, {"main", "worktree"})) {
    return writeError(w, 400, "new_chat_default_mode must be one of [main, worktree]");
  }
  if (!oneOf(req.worktree_completion_default_action, {"merge_back", "create_pr"})) {
    return writeError(w, 400,
                      "worktree_completion_default_action must be one of [merge_back, create_pr]");
  }
  if (req.sidebar_active_chats_limit && *req.sidebar_active_chats_limit < 1) {
    return writeError(w, 400, "sidebar_active_chats_limit must be at least 1");
  }
  // Zero is accepted and, being a present value, is also pushed to the runner below.
  if (req.acp_idle_timeout_seconds && *req.acp_idle_timeout_seconds < 0) {
    return writeError(w, 400, "acp_idle_timeout_seconds must be >= 0");
  }
  // "document" passes too and is answered as "terminal_output", the one value the error text
  // names.
  if (!oneOf(req.render_style, {"document", "terminal_output"})) {
    return writeError(w, 400, "render_style must be one of [terminal_output]");
  }
  if (!oneOf(req.queue_consumption_mode, {"all", "one_at_a_time"})) {
    return writeError(w, 400, "queue_consumption_mode must be one of [all, one_at_a_time]");
  }
  if (auto s = ValidateACPRuntimePreferences(req.acp_runtime_preferences); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (auto s = ValidateACPEnvOverrides(req.acp_env_overrides); !s) {
    return writeError(w, 400, s.error().message());
  }
  // This must come before the update, or the mask itself would be saved over the stored secret.
  if (req.acp_env_overrides) {
    if (auto s = unmaskEnvOverrides(*req.acp_env_overrides,
                                    options_.store->GetAppConfig(ctx).acp_env_overrides,
                                    options_.mask_env_secrets);
        !s) {
      return writeError(w, 400, s.error().message());
    }
  }

  // Every value was checked above: what the store still refuses is its own
  // fault (a full disk, a broken database).
  auto updated = options_.store->UpdateAppConfig(ctx, req);
  if (!updated) return writeError(w, 500, updated.error().message());

  // What counts is that a field was sent, not that its value differs from the stored one. Coming
  // after the update, a refused or unsaved change never reaches the runner.
  if (options_.execution_provider &&
      (req.enable_acp_debug.has_value() || req.acp_idle_timeout_seconds.has_value())) {
    // A field that was not sent stays absent in the push: a request with only an idle time-out of
    // 0 carries no debug value.
    runnerproto::SetACPRuntimeConfigRequest push{
        .debug_enabled = req.enable_acp_debug,
        .idle_timeout_seconds = req.acp_idle_timeout_seconds};
    auto s = options_.execution_provider->SetACPRuntimeConfig(
        ctx, execprovider::ExecutionTarget{.runner_id = "local"}, push);
    // The settings are already saved by now, so a runner that cannot be reached is only logged and
    // the reply is still 200.
    if (!s && options_.logger) {
      options_.logger->Debug(
          "app config: runner ACP runtime config not applied to live runner",
          {log::Bool("debug_enabled_changed", req.enable_acp_debug.has_value()),
           log::Bool("idle_timeout_changed", req.acp_idle_timeout_seconds.has_value()),
           log::Err(s.error())});
    }
  }
  // The reply is built from the record the store returned, so it shows values as stored, not as
  // sent.
  writeConfig(w, std::move(*updated));
}

// Each lambda holds its own shared_ptr, so the handler lives as long as either route does.
std::map<std::string, http::Handler> AppConfigHandlers(std::shared_ptr<AppConfigHandler> handler) {
  return {{"GetConfig",
           [handler](http::ResponseWriter& w, http::Request& r) { handler->GetConfig(w, r); }},
          {"UpdateConfig",
           [handler](http::ResponseWriter& w, http::Request& r) { handler->UpdateConfig(w, r); }}};
}

}  // namespace velmora::api
