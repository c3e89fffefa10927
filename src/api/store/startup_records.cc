/*
 * Folds the full workspace and session lists into a short start-up summary and writes it as
 * ordered JSON. buildStartupState first indexes session counts and display names by workspace id,
 * then fills both lists from those maps, and sorts and cuts the workspaces last. The to_json
 * overloads are found by nlohmann through argument-dependent lookup, so pushing a summary into a
 * JSON array runs the overload for its type.
 */
#include "api/store/startup_records.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kStartupListLimit = 10;

std::string displayName(const std::string& name) {
  std::string trimmed(base::TrimSpace(name));
  return trimmed.empty() ? "Workspace" : trimmed;
}

// Newest first; the zero time is older than every real time.
bool newerThan(const Time& a, const Time& b) {
  // Testing a first makes two zero times compare as equal, which keeps the strict weak ordering
  // std::stable_sort requires.
  if (a.IsZero()) return false;
  if (b.IsZero()) return true;
  return a.instant() > b.instant();
}

}  // namespace

StartupState buildStartupState(const std::vector<Workspace>& workspaces,
                               const std::vector<Session>& sessions) {
  std::map<std::string, int64_t> session_counts;
  for (const auto& s : sessions) ++session_counts[s.workspace_id];

  std::map<std::string, std::string> names;
  for (const auto& ws : workspaces) names.emplace(ws.id, displayName(ws.name));

  StartupState state;
  for (const auto& ws : workspaces) {
    WorkspaceSummary sum{
        .id = ws.id, .name = displayName(ws.name), .last_accessed_at = ws.last_accessed_at};
    auto count = session_counts.find(ws.id);
    sum.session_count = count == session_counts.end() ? 0 : count->second;
    sum.project_count = static_cast<int64_t>(ws.workspace_projects.size());
    // Three projects with one path gone give project_count 3, missing_project_count 1 and
    // has_accessible_projects true; a workspace without projects keeps 0, 0 and false.
    for (const auto& p : ws.workspace_projects) {
      if (p.path_exists) {
        sum.has_accessible_projects = true;
      } else {
        ++sum.missing_project_count;
      }
    }
    state.workspaces.push_back(std::move(sum));
  }

  for (const auto& s : sessions) {
    // Sessions are not sorted here, so the caller's order decides which ten are kept.
    if (state.recent_sessions.size() >= kStartupListLimit) break;
    // The map holds every given workspace, so a session keeps its workspace's name even when that
    // workspace is cut from the ten below.
    auto name = names.find(s.workspace_id);
    state.recent_sessions.push_back(SessionSummary{
        .id = s.id,
        .workspace_id = s.workspace_id,
        .workspace_project_id = s.workspace_project_id,
        .workspace_name = name == names.end() ? std::string() : name->second,
        .session_kind = s.session_kind,
        .name = s.name,
        .last_accessed_at = s.last_accessed_at,
    });
  }

  // Must run before the resize, or the cut would keep the first ten given instead of the ten
  // newest. Equal times keep their input order.
  std::stable_sort(state.workspaces.begin(), state.workspaces.end(),
                   [](const WorkspaceSummary& a, const WorkspaceSummary& b) {
                     return newerThan(a.last_accessed_at, b.last_accessed_at);
                   });
  if (state.workspaces.size() > kStartupListLimit) state.workspaces.resize(kStartupListLimit);
  return state;
}

void to_json(ojson& j, const WorkspaceSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["last_accessed_at"] = FormatTimeJSON(v.last_accessed_at);
  j["session_count"] = v.session_count;
  j["project_count"] = v.project_count;
  j["has_accessible_projects"] = v.has_accessible_projects;
  j["missing_project_count"] = v.missing_project_count;
}

void to_json(ojson& j, const SessionSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  // A set but empty project id is still written, unlike an empty session_kind.
  if (v.workspace_project_id) j["workspace_project_id"] = *v.workspace_project_id;
  j["workspace_name"] = v.workspace_name;
  if (!v.session_kind.empty()) j["session_kind"] = v.session_kind;
  j["name"] = v.name;
  j["last_accessed_at"] = FormatTimeJSON(v.last_accessed_at);
}

void to_json(ojson& j, const StartupState& v) {
  j = ojson::object();
  // Starting from array() makes an empty list come out as [] and not null.
  ojson list = ojson::array();
  for (const auto& w : v.workspaces) list.push_back(w);
  j["workspaces"] = std::move(list);
  ojson recent = ojson::array();
  for (const auto& s : v.recent_sessions) recent.push_back(s);
  j["recent_sessions"] = std::move(recent);
  if (!v.fallback_workspace_id.empty()) j["fallback_workspace_id"] = v.fallback_workspace_id;
}

}  // namespace velmora::api
