// Custom ACP agents of the SQLite store, and the cleaning of a deleted ACP
// provider's traces from the application configuration.
#include <mutex>
#include <shared_mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "storage/custom_acp_agent_repository.h"
#include "storage/errors.h"

namespace velmora::api {

using api::CustomACPAgent;
using api::Time;

using chat_rows::mapNotFound;

namespace {

// A zero time is formatted as it stands; any other is rebuilt from its instant first.
std::string timeText(const Time& t) {
  return api::FormatTimeSeconds(t.IsZero() ? t : Time(t.instant()));
}

// Fields are matched by position, here and in the reverse conversion below. Neighbouring fields of
// the same type could be swapped without a compile error, so a new field must go in the same place
// in both lists and in the structs.
storage::CustomACPAgent toStorage(const CustomACPAgent& a) {
  return storage::CustomACPAgent{a.name,
                                 a.display_name,
                                 a.description,
                                 a.runtime_channel,
                                 a.command,
                                 a.args,
                                 a.env_vars,
                                 a.icon_url,
                                 a.doc_url,
                                 timeText(a.created_at),
                                 timeText(a.updated_at)};
}

CustomACPAgent customACPAgentFromStorage(const storage::CustomACPAgent& r) {
  return CustomACPAgent{r.name,
                        r.display_name,
                        r.description,
                        r.runtime_channel,
                        r.command,
                        r.args,
                        r.env_vars,
                        r.icon_url,
                        r.doc_url,
                        api::ParseStoredTime(r.created_at),
                        api::ParseStoredTime(r.updated_at)};
}

}  // namespace

// Both timestamps are taken from the agent as passed in; none is set here. A name already in use
// is reported as ErrConstraintViolation, so callers need not know the storage layer's error, and
// other failures pass through unchanged.
base::Result<CustomACPAgent> SQLiteStore::CreateCustomACPAgent(const base::Context& ctx,
                                                               const CustomACPAgent& agent) {
  base::Status s = custom_agents_->Create(ctx, toStorage(agent));
  if (!s) {
    if (base::Is(s.error(), storage::ErrDuplicateKey)) {
      return base::Fail(api::ErrConstraintViolation);
    }
    return base::Fail(s.error());
  }
  // The row is read back, so the caller gets the agent as stored, with times that went through
  // their text form, not the argument it passed.
  return GetCustomACPAgent(ctx, agent.name);
}

base::Result<CustomACPAgent> SQLiteStore::GetCustomACPAgent(const base::Context& ctx,
                                                            const std::string& name) {
  auto row = custom_agents_->GetByName(ctx, name);
  if (!row) return base::Fail(mapNotFound(row.error()));
  return customACPAgentFromStorage(*row);
}

base::Result<std::vector<CustomACPAgent>> SQLiteStore::ListCustomACPAgents(
    const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto rows, custom_agents_->List(ctx));
  std::vector<CustomACPAgent> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(customACPAgentFromStorage(r));
  return out;
}

// Replaces every editable field with the normalized request, so this is no partial update: a field
// the request leaves blank does not fall back to the stored one. The name comes from the stored
// row and cannot be changed here.
base::Result<CustomACPAgent> SQLiteStore::UpdateCustomACPAgent(
    const base::Context& ctx, const std::string& name,
    const api::UpdateCustomACPAgentRequest& raw) {
  auto req = api::normalizeUpdateCustomACPAgentRequest(raw);
  auto row = custom_agents_->GetByName(ctx, name);
  if (!row) return base::Fail(mapNotFound(row.error()));
  Time created = api::ParseStoredTime(row->created_at);
  // A stored creation time that reads as zero is replaced by the current time, and the update then
  // stores that.
  if (created.IsZero()) created = api::NowUTC();
  CustomACPAgent next{row->name,   req.display_name, req.description, req.runtime_channel,
                      req.command, req.args,         req.env_vars,    req.icon_url,
                      req.doc_url, created,          api::NowUTC()};
  base::Status s = custom_agents_->Update(ctx, toStorage(next));
  if (!s) return base::Fail(mapNotFound(s.error()));
  return GetCustomACPAgent(ctx, name);
}

// Removes the agent's row only. The configuration may still name the agent until
// PruneACPProviderReferences is called for it.
base::Status SQLiteStore::DeleteCustomACPAgent(const base::Context& ctx, const std::string& name) {
  base::Status s = custom_agents_->Delete(ctx, name);
  if (!s) return base::Fail(mapNotFound(s.error()));
  return base::Ok();
}

// Edits a copy of the configuration, writes the changed settings and only then replaces config_,
// so a failed write leaves the record in memory as it was. The exclusive lock spans all three
// steps; otherwise a change made between copy and replacement would be lost.
base::Status SQLiteStore::PruneACPProviderReferences(const base::Context& ctx,
                                                     const std::string& name) {
  std::unique_lock lock(config_mu_);
  AppConfig next = config_;
  std::vector<SettingRow> rows;
  // With default provider "x" and enabled list [x, y], pruning "x" clears the default provider and
  // model and leaves [y].
  if (next.default_provider == name) {
    rows.emplace_back("app_config:default_provider", "");
    rows.emplace_back("app_config:default_model", "");
    next.default_provider.clear();
    next.default_model.clear();
  }
  if (next.enabled_acp_providers) {
    // The list stays set even when it becomes empty: no ACP provider enabled.
    std::erase(*next.enabled_acp_providers, name);
    rows.emplace_back("app_config:enabled_acp_providers",
                      acpProvidersText(next.enabled_acp_providers));
  }
  // Unlike the enabled list, which is rewritten whenever it is set, this map and the next are
  // written only if they held the name.
  if (next.acp_runtime_preferences && next.acp_runtime_preferences->erase(name) > 0) {
    rows.emplace_back("app_config:acp_runtime_preferences",
                      textMapText(next.acp_runtime_preferences));
  }
  if (next.acp_env_overrides && next.acp_env_overrides->erase(name) > 0) {
    rows.emplace_back("app_config:acp_env_overrides", envOverridesText(next.acp_env_overrides));
  }
  VM_RETURN_IF_ERROR(persistSettings(ctx, rows));
  config_ = std::move(next);
  return base::Ok();
}

}  // namespace velmora::api
