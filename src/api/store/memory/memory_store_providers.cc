// Provider records of the in-memory store: custom ACP agents, provider
// credentials and local LLM providers.
//
// Everything, API keys included, is held in process memory as the caller
// gave it and never written to disk or a log. Saving or deleting a local
// provider also changes the configuration (configured flag, enabled models,
// provider state, default provider) under the configuration's write lock.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "base/strings.h"

namespace velmora::api {

using api::CustomACPAgent;
using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::LocalLLMProvider;
using api::ModelLists;

// --- custom ACP agents

base::Result<CustomACPAgent> MemoryStore::CreateCustomACPAgent(const base::Context&,
                                                               const CustomACPAgent& agent) {
  // The existence check and the store are two steps. Without the lock two concurrent creates of
  // one name could both pass the check, and the later would replace the earlier.
  std::lock_guard lock(custom_acp_agents_mu_);
  if (custom_acp_agents_.Contains(agent.name)) return base::Fail(ErrConstraintViolation);
  // The agent's name is the key and the record is stored as given; its times are the caller's, not
  // set here.
  custom_acp_agents_.Store(agent.name, agent);
  return agent;
}

base::Result<CustomACPAgent> MemoryStore::GetCustomACPAgent(const base::Context&,
                                                            const std::string& name) {
  auto agent = custom_acp_agents_.Load(name);
  if (!agent) return base::Fail(ErrNotFound);
  return *agent;
}

// Lists agents by display name, ignoring case and surrounding spaces. The folded key is computed
// once per agent and carried beside it, not rebuilt in each comparison.
base::Result<std::vector<CustomACPAgent>> MemoryStore::ListCustomACPAgents(const base::Context&) {
  std::vector<std::pair<std::string, CustomACPAgent>> keyed;
  for (auto& [name, agent] : custom_acp_agents_.Snapshot()) {
    keyed.emplace_back(base::ToLowerASCII(base::TrimSpace(agent.display_name)), std::move(agent));
  }
  // Names that fold to the same key, such as " Zed " and "zed", are ordered by the agent's own
  // name, which is the map key and so unique.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  std::vector<CustomACPAgent> out;
  out.reserve(keyed.size());
  for (auto& [key, agent] : keyed) out.push_back(std::move(agent));
  return out;
}

// Assigns each field below from the normalised request, with no rule for keeping an old value as
// UpdatePreset has. The name stays as it is, since it is the key the record is stored under.
base::Result<CustomACPAgent> MemoryStore::UpdateCustomACPAgent(
    const base::Context&, const std::string& name, const api::UpdateCustomACPAgentRequest& raw) {
  auto req = api::normalizeUpdateCustomACPAgentRequest(raw);
  api::Time now = api::NowUTC();
  auto updated = custom_acp_agents_.Update(name, [&](CustomACPAgent& a) {
    a.display_name = req.display_name;
    a.description = req.description;
    a.runtime_channel = req.runtime_channel;
    a.command = req.command;
    a.args = req.args;
    a.env_vars = req.env_vars;
    a.icon_url = req.icon_url;
    a.doc_url = req.doc_url;
    a.updated_at = now;
  });
  // No entry under this name means the lambda changed nothing, so there is no record to return.
  if (!updated) return base::Fail(ErrNotFound);
  return *updated;
}

base::Status MemoryStore::DeleteCustomACPAgent(const base::Context&, const std::string& name) {
  if (!custom_acp_agents_.Delete(name)) return base::Fail(ErrNotFound);
  return base::Ok();
}

// --- credentials

base::Status MemoryStore::SetCredential(const base::Context&, const std::string& provider_id,
                                        const std::string& value) {
  // An empty value is stored like any other, so GetCredential then returns an empty string and not
  // ErrNotFound.
  credentials_.Store(provider_id, value);
  return base::Ok();
}

base::Result<std::string> MemoryStore::GetCredential(const base::Context&,
                                                     const std::string& provider_id) {
  auto key = credentials_.Load(provider_id);
  if (!key) return base::Fail(ErrNotFound);
  return *key;
}

base::Status MemoryStore::DeleteCredential(const base::Context&, const std::string& provider_id) {
  if (!credentials_.Delete(provider_id)) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::vector<std::string>> MemoryStore::ListCredentialProviders(const base::Context&) {
  std::vector<std::string> names;
  // Only the provider ids are copied; the keys stay out of the result.
  for (const auto& [name, key] : credentials_.Snapshot()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// --- local LLM providers

base::Result<LocalLLMProvider> MemoryStore::UpsertLocalLLMProvider(
    const base::Context&, const LocalLLMProvider* provider) {
  if (!provider) return base::Fail(base::Errorf("provider is required"));
  std::string now = api::NowUTCString();
  LocalLLMProvider saved = local_llm_providers_.Upsert(provider->id, [&](LocalLLMProvider& held) {
    // A default-constructed value has no creation time: the provider is new.
    std::string created = held.created_at.empty() ? now : held.created_at;
    // This also overwrites the creation time, which is why it was read beforehand and is put back
    // on the next line. The caller's own created_at is ignored either way.
    held = *provider;
    held.created_at = created;
    held.updated_at = now;
  });

  // Called once the map update is done; it takes the configuration lock itself, so it must not be
  // called with config_mu_ held.
  activateLocalLLMProvider(saved);
  return saved;
}

// Unlike UpsertLocalLLMProvider, refuses an id that is already taken, and always sets both times
// to now.
base::Result<LocalLLMProvider> MemoryStore::CreateLocalLLMProvider(
    const base::Context&, const LocalLLMProvider* provider) {
  if (!provider) return base::Fail(base::Errorf("provider is required"));
  LocalLLMProvider saved = *provider;
  saved.created_at = saved.updated_at = api::NowUTCString();
  // Insert checks and stores in one step, so no extra lock is needed. On a taken id the function
  // returns before activation and the configuration stays unchanged.
  if (!local_llm_providers_.Insert(saved.id, saved)) {
    return base::Fail(
        base::Wrap(ErrConstraintViolation, "local provider {} already exists", saved.id));
  }
  activateLocalLLMProvider(saved);
  return saved;
}

// Shared last step of create and upsert: marks the provider configured, replaces its enabled
// models with those of the saved record, and drops any state held for it.
void MemoryStore::activateLocalLLMProvider(const LocalLLMProvider& saved) {
  std::unique_lock lock(config_mu_);
  config_.configured_providers[saved.id] = true;
  // The model lists are optional and must exist before the entry below is assigned; lists of other
  // providers are kept.
  if (!config_.enabled_llm_models) config_.enabled_llm_models = ModelLists{};
  (*config_.enabled_llm_models)[saved.id] = api::localLLMProviderModelIDs(saved);
  if (config_.llm_provider_states) config_.llm_provider_states->erase(saved.id);
}

base::Result<std::vector<LocalLLMProvider>> MemoryStore::ListLocalLLMProviders(
    const base::Context&) {
  std::vector<LocalLLMProvider> out;
  for (auto& [id, p] : local_llm_providers_.Snapshot()) out.push_back(std::move(p));
  // The snapshot's order is not relied on; the shared helper decides the order of the result.
  return api::sortedLocalLLMProviders(std::move(out));
}

base::Status MemoryStore::DeleteLocalLLMProvider(const base::Context&,
                                                 const std::string& provider_id) {
  // An unknown id returns here, before any configuration entry is touched.
  if (!local_llm_providers_.Delete(provider_id)) return base::Fail(ErrNotFound);
  std::unique_lock lock(config_mu_);
  config_.configured_providers.erase(provider_id);
  if (config_.enabled_llm_models) config_.enabled_llm_models->erase(provider_id);
  if (config_.llm_provider_states) config_.llm_provider_states->erase(provider_id);
  // Default provider and default model are cleared together, since the model was chosen for that
  // provider. If another provider is the default, both stay.
  if (config_.default_provider == provider_id) {
    config_.default_provider.clear();
    config_.default_model.clear();
  }
  return base::Ok();
}

}  // namespace velmora::api
