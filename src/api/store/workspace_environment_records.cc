/*
 * Writes a workspace's default environment preference as JSON and reduces unrecognized preference
 * text to "ask".
 */
#include "api/store/workspace_environment_records.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velmora::api {

std::string NormalizeWorkspaceEnvironmentDefaultPreference(std::string_view preference) {
  std::string_view p = base::TrimSpace(preference);
  // The match is case-sensitive: " cloud " gives "cloud", while "Cloud" and empty text give "ask".
  if (p == "ask" || p == "local" || p == "cloud") return std::string(p);
  return "ask";
}

void to_json(nlohmann::ordered_json& j, const WorkspaceEnvironmentSettings& v) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments fix the key order.
  j["workspace_id"] = v.workspace_id;
  j["default_preference"] = v.default_preference;
  if (!v.updated_at.empty()) j["updated_at"] = v.updated_at;
}

void to_json(nlohmann::ordered_json& j, const UpdateWorkspaceEnvironmentSettingsRequest& v) {
  j = nlohmann::ordered_json::object();
  j["default_preference"] = v.default_preference;
}

}  // namespace velmora::api
