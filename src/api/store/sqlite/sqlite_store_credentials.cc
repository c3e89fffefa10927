// Provider credentials and local LLM providers of the SQLite store.
//
// Credentials are "credential:<provider id>" settings rows; the local
// providers are one JSON object in the row "llm:local_providers". Every API
// key is sealed before it reaches the database (credential_sealer.h) and
// opened when read; a plain value written before sealing existed is read as
// it is and sealed on its next write. Saving or deleting a local provider
// also changes the application configuration; those rows are written in one
// transaction with the record changed only after the write succeeded.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "api/store/credential_sealer.h"
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_config_keys.h"
#include "base/json.h"
#include "storage/setting_repository.h"

namespace velmora::api {

using api::LocalLLMProvider;
using api::ModelLists;
using api::TextMap;

namespace {
// A settings key is this prefix followed by the provider id, so provider "p1" is stored under
// "credential:p1". Writing, reading, deleting and listing share it; changing it would cut off the
// rows already stored.
constexpr std::string_view kCredentialPrefix = "credential:";
}  // namespace

base::Status SQLiteStore::SetCredential(const base::Context& ctx, const std::string& provider_id,
                                        const std::string& value) {
  // Bound to its setting's name: a sealed key copied under another
  // provider's name does not open.
  const std::string name = std::string(kCredentialPrefix) + provider_id;
  // Sealing comes first, so a failure here returns before the settings row is touched and an
  // earlier value stays in place.
  VM_ASSIGN_OR_RETURN(std::string sealed, sealer_->Seal(value, name));
  return settings_->Set(ctx, name, sealed, api::NowUTCString());
}

base::Result<std::string> SQLiteStore::GetCredential(const base::Context& ctx,
                                                     const std::string& provider_id) {
  const std::string name = std::string(kCredentialPrefix) + provider_id;
  VM_ASSIGN_OR_RETURN(storage::Setting s, settings_->Get(ctx, name));
  // Opened with the same full name that SetCredential sealed it under, prefix included. The error
  // is wrapped with the provider id so that a key that does not open can be traced to its row; a
  // failed settings read above is passed on as it came.
  auto plain = sealer_->Open(s.value, name);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "credential {}", provider_id));
  return plain;
}

base::Status SQLiteStore::DeleteCredential(const base::Context& ctx,
                                           const std::string& provider_id) {
  return settings_->Delete(ctx, std::string(kCredentialPrefix) + provider_id);
}

base::Result<std::vector<std::string>> SQLiteStore::ListCredentialProviders(
    const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto rows, settings_->ListByPrefix(ctx, kCredentialPrefix));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  // Only the row keys are used, so a value that cannot be opened does not disturb the listing. The
  // prefix is 11 characters long: "credential:p1" becomes "p1".
  for (const auto& r : rows) ids.push_back(r.key.substr(kCredentialPrefix.size()));
  return ids;
}

// Reads the whole map with its keys opened. A missing row or a JSON null gives an empty map;
// broken JSON, another JSON type, a malformed provider or a key that does not open fails the call.
// Saving and deleting load the map first, so one bad entry stops them before they could write back
// a map that lacks it.
base::Result<SQLiteStore::LocalLLMProviderMap> SQLiteStore::loadLocalLLMProviderMap(
    const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto text, readSetting(ctx, config_keys::kLocalProviders));
  LocalLLMProviderMap out;
  if (!text) return out;
  auto j = base::ParseOrderedJSON(*text);
  if (!j) return base::Fail(base::Wrap(j.error(), "decode {}", config_keys::kLocalProviders));
  if (j->is_null()) return out;
  if (!j->is_object()) {
    return base::Fail(base::Errorf("decode {}: not a JSON object", config_keys::kLocalProviders));
  }
  // The map is keyed by the member name, not by the id inside the value. Since a save or delete
  // rewrites the whole row, a null member left out here is gone after the next one.
  for (const auto& [id, value] : j->items()) {
    // A null member carries no provider; it is skipped rather than failing
    // every read of the map.
    if (value.is_null()) continue;
    LocalLLMProvider p;
    try {
      p = value.get<LocalLLMProvider>();
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("decode {}: {}", config_keys::kLocalProviders, e.what()));
    }
    // An empty key means that none was given; it is neither opened here nor sealed on writing.
    if (!p.api_key.empty()) {
      auto plain = sealer_->Open(p.api_key);
      if (!plain)
        return base::Fail(base::Wrap(plain.error(), "decode {}", config_keys::kLocalProviders));
      p.api_key = std::move(*plain);
    }
    out[id] = std::move(p);
  }
  return out;
}

// Writes the map as one row that replaces the previous one, so a provider missing from m
// disappears from storage; DeleteLocalLLMProvider relies on that. Callers hold
// local_llm_providers_mu_ from the load to this write, or a concurrent change would be
// overwritten.
base::Status SQLiteStore::persistLocalLLMProviderMap(const base::Context& ctx,
                                                     const LocalLLMProviderMap& m) {
  // Started as an object because a default nlohmann value is null, which is what an empty map
  // would otherwise be written as.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, p] : m) {
    // Sealing works on a copy, so the caller's map keeps its plain keys.
    LocalLLMProvider stored = p;
    if (!stored.api_key.empty()) {
      auto sealed = sealer_->Seal(stored.api_key);
      if (!sealed) return base::Fail(base::Wrap(sealed.error(), "marshal local LLM providers"));
      stored.api_key = std::move(*sealed);
    }
    j[id] = stored;
  }
  return persistSettings(ctx, {{config_keys::kLocalProviders, base::DumpJSON(j)}});
}

base::Result<LocalLLMProvider> SQLiteStore::UpsertLocalLLMProvider(
    const base::Context& ctx, const LocalLLMProvider* provider) {
  return saveLocalLLMProvider(ctx, provider, false);
}

base::Result<LocalLLMProvider> SQLiteStore::CreateLocalLLMProvider(
    const base::Context& ctx, const LocalLLMProvider* provider) {
  return saveLocalLLMProvider(ctx, provider, true);
}

base::Result<LocalLLMProvider> SQLiteStore::saveLocalLLMProvider(const base::Context& ctx,
                                                                 const LocalLLMProvider* provider,
                                                                 bool create_only) {
  if (!provider) return base::Fail(base::Errorf("provider is required"));
  // The whole read-change-write of the map runs under this lock, which is
  // what makes a create's check and insert one step.
  std::lock_guard provider_lock(local_llm_providers_mu_);
  VM_ASSIGN_OR_RETURN(LocalLLMProviderMap m, loadLocalLLMProviderMap(ctx));
  LocalLLMProvider saved = *provider;
  std::string now = api::NowUTCString();
  auto it = m.find(saved.id);
  if (create_only && it != m.end()) {
    return base::Fail(
        base::Wrap(ErrConstraintViolation, "local provider {} already exists", saved.id));
  }
  // Timestamps passed in by the caller are ignored. An existing provider keeps its stored creation
  // time; a new one gets the same instant in both fields.
  saved.created_at = it != m.end() ? it->second.created_at : now;
  saved.updated_at = now;
  m[saved.id] = saved;
  VM_RETURN_IF_ERROR(persistLocalLLMProviderMap(ctx, m));
  // Runs with the provider lock still held and takes config_mu_ inside it. DeleteLocalLLMProvider
  // nests the two locks in the same order; code taking them the other way round could deadlock.
  VM_RETURN_IF_ERROR(activateLocalLLMProviderSetup(ctx, saved));
  return saved;
}

base::Result<std::vector<LocalLLMProvider>> SQLiteStore::ListLocalLLMProviders(
    const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(LocalLLMProviderMap m, loadLocalLLMProviderMap(ctx));
  std::vector<LocalLLMProvider> out;
  out.reserve(m.size());
  for (auto& [id, p] : m) out.push_back(std::move(p));
  return api::sortedLocalLLMProviders(std::move(out));
}

base::Status SQLiteStore::DeleteLocalLLMProvider(const base::Context& ctx,
                                                 const std::string& provider_id) {
  std::lock_guard provider_lock(local_llm_providers_mu_);
  VM_ASSIGN_OR_RETURN(LocalLLMProviderMap m, loadLocalLLMProviderMap(ctx));
  // An unknown id ends here, before the row or the configuration is written.
  if (m.erase(provider_id) == 0) return base::Fail(api::ErrNotFound);
  VM_RETURN_IF_ERROR(persistLocalLLMProviderMap(ctx, m));
  return pruneLocalLLMProviderSetup(ctx, provider_id);
}

base::Status SQLiteStore::activateLocalLLMProviderSetup(const base::Context& ctx,
                                                        const LocalLLMProvider& p) {
  std::unique_lock lock(config_mu_);
  return activateLocalLLMProviderSetupLocked(ctx, p);
}

// The caller must hold config_mu_ exclusively. The body is split from the locking version so that
// reconcileLocalLLMProviderSetups can run it for several providers under one lock.
base::Status SQLiteStore::activateLocalLLMProviderSetupLocked(const base::Context& ctx,
                                                              const LocalLLMProvider& p) {
  config_.configured_providers[p.id] = true;
  std::vector<SettingRow> rows;
  ModelLists models = config_.enabled_llm_models.value_or(ModelLists{});
  // Replaces this provider's list whole and leaves the others alone: with lists {a: [m1]}, saving
  // b with model m2 gives {a: [m1], b: [m2]}. If no lists were set, the result holds b alone.
  models[p.id] = api::localLLMProviderModelIDs(p);
  rows.emplace_back(config_keys::kEnabledLLMModels, enabledLLMModelsText(models));
  std::optional<TextMap> states;
  // Dropping the provider's state is what lifts an earlier "disabled" when the provider is saved
  // again. With no states at all there is nothing to lift and no row to write.
  if (config_.llm_provider_states && !config_.llm_provider_states->empty()) {
    states = *config_.llm_provider_states;
    states->erase(p.id);
    rows.emplace_back(config_keys::kLLMProviderStates, textMapText(states));
  }
  VM_RETURN_IF_ERROR(persistSettings(ctx, rows));
  config_.enabled_llm_models = std::move(models);
  if (states) config_.llm_provider_states = std::move(states);
  return base::Ok();
}

// Fills in the configuration of providers that have no enabled models yet, without undoing choices
// already made. Of four providers, one "disabled", one without models, one with a non-empty
// enabled list and one with no entry, only the last is activated.
base::Status SQLiteStore::reconcileLocalLLMProviderSetups(
    const base::Context& ctx, const std::vector<LocalLLMProvider>& providers) {
  std::unique_lock lock(config_mu_);
  for (const auto& p : providers) {
    if (config_.llm_provider_states) {
      auto it = config_.llm_provider_states->find(p.id);
      if (it != config_.llm_provider_states->end() && it->second == "disabled") continue;
    }
    if (api::localLLMProviderModelIDs(p).empty()) continue;
    if (config_.enabled_llm_models) {
      // Looked up afresh in each round, because an activation replaces the map and would
      // invalidate an older iterator.
      auto it = config_.enabled_llm_models->find(p.id);
      if (it != config_.enabled_llm_models->end() && !it->second.empty()) continue;
    }
    // Each activation is a write of its own: a failure ends the loop, and the providers activated
    // before it stay activated.
    VM_RETURN_IF_ERROR(activateLocalLLMProviderSetupLocked(ctx, p));
  }
  return base::Ok();
}

base::Status SQLiteStore::pruneLocalLLMProviderSetup(const base::Context& ctx,
                                                     const std::string& id) {
  std::unique_lock lock(config_mu_);
  config_.configured_providers.erase(id);
  AppConfig next = config_;
  std::vector<SettingRow> rows;
  // erase returns the number of entries removed, so a row is written only for a setting that
  // really held the id.
  if (next.enabled_llm_models && next.enabled_llm_models->erase(id) > 0) {
    rows.emplace_back(config_keys::kEnabledLLMModels,
                      enabledLLMModelsText(next.enabled_llm_models));
  }
  if (next.llm_provider_states && next.llm_provider_states->erase(id) > 0) {
    rows.emplace_back(config_keys::kLLMProviderStates, textMapText(next.llm_provider_states));
  }
  // The default model is cleared along with its provider, so that no model is left selected
  // without one.
  if (next.default_provider == id) {
    rows.emplace_back(config_keys::kDefaultProvider, "");
    rows.emplace_back(config_keys::kDefaultModel, "");
    next.default_provider.clear();
    next.default_model.clear();
  }
  VM_RETURN_IF_ERROR(persistSettings(ctx, rows));
  config_ = std::move(next);
  return base::Ok();
}

}  // namespace velmora::api
