// What the local database holds, summarised for the sign-in bootstrap: row
// counts of the conversation and workspace tables, which provider set-up
// records exist, and how many workspaces still lack an owning account (and so
// could be claimed into one). Reads only.
//
//   auto inventory = NewLocalDatabaseInventoryRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(LocalDatabaseInventorySummary s, inventory->Summary(ctx));
//   if (s.unowned_workspace_count > 0) { ... offer the claim ... }
//
// Thread-safety: thread-safe and stateless. The summary's steps are separate
// reads, so one taken while data changes may mix states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct LocalDatabaseInventorySummary {
  int64_t workspace_count = 0;
  int64_t project_count = 0;
  int64_t thread_count = 0;
  int64_t message_count = 0;
  int64_t usage_log_count = 0;
  int64_t provider_setup_record_count = 0;
  int64_t provider_credential_record_count = 0;
  std::vector<std::string> provider_credential_provider_ids;  // sorted
  int64_t local_provider_profile_count = 0;
  int64_t custom_acp_agent_profile_count = 0;
  bool has_provider_activation_state = false;
  bool has_active_provider_profile = false;
  bool has_diagnostic_settings = false;
  int64_t active_runtime_row_count = 0;
  int64_t recoverable_runtime_row_count = 0;
  int64_t prompt_instruction_config_count = 0;
  bool has_prompt_instruction_config = false;
  int64_t tool_permission_rule_count = 0;
  int64_t internal_mcp_mount_count = 0;
  bool has_workspace_ownership = false;
  int64_t owned_workspace_count = 0;
  int64_t unowned_workspace_count = 0;  // account_id NULL or empty
};

class LocalDatabaseInventoryRepository {
 public:
  LocalDatabaseInventoryRepository(std::shared_ptr<ConnectionPool> db,
                                   std::shared_ptr<ConnectionPool> rdb);

  // The summary, from several reads of the read pool; any failure gives no result.
  base::Result<LocalDatabaseInventorySummary> Summary(const base::Context& ctx);

 private:
  // What the summary reads of the settings table.
  struct InventorySettings {
    std::vector<std::string> credential_ids;  // sorted
    int64_t local_provider_profiles = 0;
    bool provider_states = false;
    bool enabled_models = false;
    bool acp_debug = false;
    bool llm_debug = false;
  };
  base::Result<LocalDatabaseInventorySummary> readSummary(const base::Context& ctx);
  base::Result<InventorySettings> inventorySettings(const base::Context& ctx);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<LocalDatabaseInventoryRepository> NewLocalDatabaseInventoryRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
