// The default execution environment a workspace prefers for an account
// ("local", "cloud" or "ask"), as read and changed through the HTTP API.
//
//   VM_ASSIGN_OR_RETURN(WorkspaceEnvironmentSettings s,
//                       store.GetWorkspaceEnvironmentSettings(ctx, account_id, ws_id));
//   nlohmann::ordered_json j = s;   // {"workspace_id":...,"default_preference":"ask"}
//
// Thread-safety: plain values.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velmora::api {

struct WorkspaceEnvironmentSettings {
  std::string workspace_id{};
  std::string default_preference{};  // "local", "cloud" or "ask"
  std::string updated_at{};          // RFC 3339 text of the last change; omitted when empty
};

struct UpdateWorkspaceEnvironmentSettingsRequest {
  std::string default_preference{};
};

// The trimmed preference when it is exactly "ask", "local" or "cloud", else "ask".
std::string NormalizeWorkspaceEnvironmentDefaultPreference(std::string_view preference);

void to_json(nlohmann::ordered_json& j, const WorkspaceEnvironmentSettings& v);
void to_json(nlohmann::ordered_json& j, const UpdateWorkspaceEnvironmentSettingsRequest& v);

}  // namespace velmora::api
