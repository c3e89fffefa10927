/*
 * Writes the workspace bootstrap and attach records as ordered JSON, whose keys keep the order in
 * which they are assigned here.
 */
#include "api/store/workspace_attach_records.h"

#include <nlohmann/json.hpp>

namespace velmora::api {

void to_json(nlohmann::ordered_json& j, const BootstrapWorkspaceRequest& v) {
  j = nlohmann::ordered_json::object();
  // Written even when empty, unlike the optional fields below it.
  j["path"] = v.path;
  if (!v.origin_path.empty()) j["origin_path"] = v.origin_path;
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.selected_paths.empty()) j["selected_paths"] = v.selected_paths;
}

void to_json(nlohmann::ordered_json& j, const AttachWorkspaceProjectsRequest& v) {
  j = nlohmann::ordered_json::object();
  j["path"] = v.path;
  if (!v.origin_path.empty()) j["origin_path"] = v.origin_path;
  if (!v.selected_paths.empty()) j["selected_paths"] = v.selected_paths;
}

void to_json(nlohmann::ordered_json& j, const AttachWorkspaceProjectsResponse& v) {
  j = nlohmann::ordered_json::object();
  j["workspace"] = v.workspace;
  // Both lists are written even when empty, so a reader gets [] rather than a missing key.
  j["attached_paths"] = v.attached_paths;
  j["duplicate_paths"] = v.duplicate_paths;
}

}  // namespace velmora::api
