/*
 * Writes the watch records as JSON objects with a fixed member order, one overload per record, the
 * outer records reaching the nested ones through their own overloads. Optional members are left
 * out when they hold their empty value, so a reader must treat a missing key as empty, zero or
 * false.
 */
#include "resources/worktreewatch/watch_records.h"

#include <nlohmann/json.hpp>

namespace velmora::worktreewatch {

void to_json(nlohmann::ordered_json& j, const HolderDiagnostics& h) {
  // Replaces whatever j held before, so no old keys survive.
  j = nlohmann::ordered_json::object();
  j["kind"] = h.kind;
  j["owner_id"] = h.owner_id;
  if (!h.surface_id.empty()) j["surface_id"] = h.surface_id;
  if (!h.actor_id.empty()) j["actor_id"] = h.actor_id;
  if (!h.client_kind.empty()) j["client_kind"] = h.client_kind;
  j["session_id"] = h.session_id;
  if (!h.panels.empty()) j["panels"] = h.panels;
}

void to_json(nlohmann::ordered_json& j, const WatchEvent& ev) {
  j = nlohmann::ordered_json::object();
  j["workspace_id"] = ev.workspace_id;
  if (!ev.workspace_project_id.empty()) j["workspace_project_id"] = ev.workspace_project_id;
  j["type"] = ev.type;
  j["worktree_path"] = ev.worktree_path;
  if (!ev.changed_paths.empty()) j["changed_paths"] = ev.changed_paths;
  // Tested apart from the list, so a count can be written with no changed_paths beside it.
  if (ev.changed_path_count != 0) j["changed_path_count"] = ev.changed_path_count;
  if (ev.changed_paths_truncated) j["changed_paths_truncated"] = true;
  if (!ev.holders.empty()) j["holders"] = ev.holders;
}

void to_json(nlohmann::ordered_json& j, const WatcherDiagnostics& d) {
  j = nlohmann::ordered_json::object();
  j["workspace_id"] = d.workspace_id;
  if (!d.workspace_project_id.empty()) j["workspace_project_id"] = d.workspace_project_id;
  j["worktree_path"] = d.worktree_path;
  j["state"] = d.state;
  // Set before the loop so that a watcher without holders gives [], not a missing key.
  j["holders"] = nlohmann::ordered_json::array();
  for (const auto& h : d.holders) j["holders"].push_back(h);
  if (!d.last_event_at.empty()) j["last_event_at"] = d.last_event_at;
  if (!d.last_changed_paths.empty()) j["last_changed_paths"] = d.last_changed_paths;
  if (!d.grace_expires_at.empty()) j["grace_expires_at"] = d.grace_expires_at;
  if (!d.error.empty()) j["error"] = d.error;
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsSnapshot& s) {
  j = nlohmann::ordered_json::object();
  // An empty snapshot still yields {"watchers": []}.
  j["watchers"] = nlohmann::ordered_json::array();
  for (const auto& w : s.watchers) j["watchers"].push_back(w);
}

}  // namespace velmora::worktreewatch
