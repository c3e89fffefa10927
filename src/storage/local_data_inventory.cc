/*
 * Builds the inventory from two reads of the read pool: one statement of counts over the tables,
 * then one over the settings rows that describe providers and debugging. `Summary` goes through
 * the pool's memory and falls back on `readSummary`, which fills the counts first and then derives
 * the provider flags and totals from both reads. For the provider and debug flags the presence of
 * a settings row decides, not its value. An error in either read ends the whole summary, with a
 * prefix that tells which one failed.
 */
#include "storage/local_data_inventory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kCredentialPrefix = "credential:";

// Fifteen sub-results in one statement. SQLite's lower() and LIKE fold ASCII
// letters only, which is what the key tests want.
constexpr std::string_view kCountsSQL =
    "SELECT "
    "(SELECT COUNT(*) FROM workspaces), "
    "(SELECT COUNT(*) FROM workspace_projects), "
    "(SELECT COUNT(*) FROM chats), "
    "(SELECT COUNT(*) FROM messages), "
    "(SELECT COUNT(*) FROM usage_log), "
    "(SELECT COUNT(*) FROM custom_acp_agents), "
    "(SELECT COUNT(*) FROM workflow_agent_runs WHERE status = 'active'), "
    "(SELECT COUNT(*) FROM workflow_agent_runs WHERE status = 'blocked'), "
    "(SELECT COUNT(*) FROM settings WHERE instr(lower(key), 'prompt') > 0 "
    "  OR instr(lower(key), 'instruction') > 0), "
    "EXISTS (SELECT 1 FROM settings WHERE instr(lower(key), 'prompt') > 0 "
    "  OR instr(lower(key), 'instruction') > 0), "
    "(SELECT COUNT(*) FROM permissions), "
    "(SELECT COUNT(*) FROM settings WHERE lower(key) LIKE 'mcp.%' "
    "  OR lower(key) LIKE '%.mcp.%' OR lower(key) LIKE '%mcp%mount%'), "
    "EXISTS (SELECT 1 FROM workspaces WHERE account_id IS NOT NULL AND account_id <> ''), "
    "(SELECT COUNT(*) FROM workspaces WHERE account_id IS NOT NULL AND account_id <> ''), "
    "(SELECT COUNT(*) FROM workspaces WHERE account_id IS NULL OR account_id = '')";
}  // namespace

LocalDatabaseInventoryRepository::LocalDatabaseInventoryRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, because the parameters have already been moved from and are null by now.
  requirePools(db_, rdb_, "NewLocalDatabaseInventoryRepository");
}

std::unique_ptr<LocalDatabaseInventoryRepository> NewLocalDatabaseInventoryRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<LocalDatabaseInventoryRepository>(std::move(db), std::move(rdb));
}

base::Result<LocalDatabaseInventorySummary> LocalDatabaseInventoryRepository::Summary(
    const base::Context& ctx) {
  // Every signed-in page load asks, and the counts scan whole tables (the
  // messages among them): read once per connection and database version.
  return rdb_->Remembered<LocalDatabaseInventorySummary>(
      ctx, "local_database_inventory.summary",
      [this](const base::Context& c) { return readSummary(c); });
}

base::Result<LocalDatabaseInventorySummary> LocalDatabaseInventoryRepository::readSummary(
    const base::Context& ctx) {
  LocalDatabaseInventorySummary s;
  {
    // A lambda, so that the early returns of the macros end up in `ok` and get one common prefix.
    // The statement also ends with it, before the settings are queried.
    auto run = [&]() -> base::Status {
      VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx, kCountsSQL));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return base::Fail(base::Errorf("no row"));
      // The indexes follow the order of the sub-selects in kCountsSQL. A new one put in the middle
      // shifts every index after it, so append it at the end or renumber them all.
      s.workspace_count = st.Int64(0);
      s.project_count = st.Int64(1);
      s.thread_count = st.Int64(2);
      s.message_count = st.Int64(3);
      s.usage_log_count = st.Int64(4);
      s.custom_acp_agent_profile_count = st.Int64(5);
      s.active_runtime_row_count = st.Int64(6);
      // Runs with status 'blocked' count as recoverable; a run that is neither 'active' nor
      // 'blocked' appears in neither count.
      s.recoverable_runtime_row_count = st.Int64(7);
      s.prompt_instruction_config_count = st.Int64(8);
      // EXISTS yields 0 or 1, never NULL.
      s.has_prompt_instruction_config = st.Int64(9) != 0;
      s.tool_permission_rule_count = st.Int64(10);
      s.internal_mcp_mount_count = st.Int64(11);
      s.has_workspace_ownership = st.Int64(12) != 0;
      s.owned_workspace_count = st.Int64(13);
      s.unowned_workspace_count = st.Int64(14);
      return base::Ok();
    };
    auto ok = run();
    if (!ok) return base::Fail(base::Wrap(ok.error(), "localDatabaseInventory.Summary"));
  }

  VM_ASSIGN_OR_RETURN(InventorySettings settings, inventorySettings(ctx));
  s.provider_credential_provider_ids = std::move(settings.credential_ids);
  // Taken from the summary's list, since the one in `settings` has just been moved away.
  s.provider_credential_record_count =
      static_cast<int64_t>(s.provider_credential_provider_ids.size());
  s.local_provider_profile_count = settings.local_provider_profiles;
  // Either row is enough, whatever it holds: an enabled-models row with the value "[]" sets the
  // flag too.
  s.has_provider_activation_state = settings.provider_states || settings.enabled_models;
  s.has_active_provider_profile =
      s.has_provider_activation_state || s.local_provider_profile_count > 0 ||
      s.custom_acp_agent_profile_count > 0 || !s.provider_credential_provider_ids.empty();
  s.has_diagnostic_settings = settings.acp_debug || settings.llm_debug;

  // Each flag adds at most one, however many rows stand behind it. Three credentials, two local
  // profiles, no custom agents, an enabled-models row and a debug row give 3 + 2 + 0 + 1 + 1 = 7.
  s.provider_setup_record_count =
      s.provider_credential_record_count + s.local_provider_profile_count +
      s.custom_acp_agent_profile_count + (s.has_provider_activation_state ? 1 : 0) +
      (s.has_diagnostic_settings ? 1 : 0);
  return s;
}

base::Result<LocalDatabaseInventoryRepository::InventorySettings>
LocalDatabaseInventoryRepository::inventorySettings(const base::Context& ctx) {
  // Every settings row the summary looks at, in one statement. LIKE ignores
  // ASCII case here on purpose; only the exact-case prefix is removed.
  static constexpr std::string_view kSQL =
      "SELECT key, value FROM settings WHERE key LIKE 'credential:%' OR key IN "
      "('llm:local_providers', 'app_config:llm_provider_states', "
      "'app_config:enabled_llm_models', 'app_config:enable_acp_debug', "
      "'app_config:enable_llm_debug') ORDER BY key";
  InventorySettings out;
  auto run = [&]() -> base::Status {
    VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx, kSQL));
    for (base::Status row : Rows(st)) {
      VM_RETURN_IF_ERROR(row);
      const std::string key = st.Text(0);
      if (key == "llm:local_providers") {
        // Anything but a JSON object (a list, null, broken text) counts as no profiles.
        auto v = base::ParseJSON(st.Text(1));
        // Counts the object's top-level names: {"ollama": {}, "lmstudio": {}} gives 2 and {} gives
        // 0.
        out.local_provider_profiles = (v && v->is_object()) ? static_cast<int64_t>(v->size()) : 0;
      } else if (key == "app_config:llm_provider_states") {
        out.provider_states = true;
      } else if (key == "app_config:enabled_llm_models") {
        out.enabled_models = true;
      } else if (key == "app_config:enable_acp_debug") {
        out.acp_debug = true;
      } else if (key == "app_config:enable_llm_debug") {
        out.llm_debug = true;
      } else {
        // Only credential rows get here, because the query admits nothing else beyond the five
        // names tested above. A name added to the IN list needs its own branch, or it would be
        // listed as a credential id.
        std::string_view id = key;
        // "credential: anthropic " becomes "anthropic", "CREDENTIAL:x" stays whole, and
        // "credential:" leaves nothing and is dropped. The view points into `key`; emplace_back
        // makes the copy that outlives this row.
        if (id.starts_with(kCredentialPrefix)) id.remove_prefix(kCredentialPrefix.size());
        id = base::TrimSpace(id);
        if (!id.empty()) out.credential_ids.emplace_back(id);
      }
    }
    return base::Ok();
  };
  if (auto st = run(); !st) {
    return base::Fail(base::Wrap(st.error(), "localDatabaseInventory.settings"));
  }
  // The query's order is that of the full keys, which trimming can upset: "credential: z" sorts
  // before "credential:a", yet the ids are "z" and "a". The sort is by bytes, so capitals come
  // first, and equal ids are all kept.
  std::sort(out.credential_ids.begin(), out.credential_ids.end());
  return out;
}

}  // namespace velmora::storage
