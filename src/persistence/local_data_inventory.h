// What the local database holds, summarised for the sign-in bootstrap: row
// counts of the conversation and workspace tables, which provider set-up
// records exist, and how many workspaces still lack an owning account (and so
// could be claimed into one).
//
//   if (summary.unowned_workspace_count > 0) { ... offer the claim ... }
//
// Thread-safety: a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::persistence {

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

}  // namespace velmora::persistence
