// The startup state: what a client reads first when it opens (recent
// workspaces and sessions with a few counts), and its assembly.
//
//   StartupState s = buildStartupState(workspaces, sessions);
//   nlohmann::ordered_json j = s;   // {"workspaces":[...],"recent_sessions":[...]}
//
// Thread-safety: plain values; buildStartupState is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "api/store/time.h"

namespace velmora::api {

struct WorkspaceSummary {
  std::string id{};
  std::string name{};  // trimmed, "Workspace" when blank
  Time last_accessed_at{};
  int64_t session_count = 0;
  int64_t project_count = 0;
  bool has_accessible_projects = false;
  int64_t missing_project_count = 0;
};

struct SessionSummary {
  std::string id{};
  std::string workspace_id{};
  std::optional<std::string> workspace_project_id{};  // omitted when null
  // The name of its workspace's summary; empty when that workspace is not listed.
  std::string workspace_name{};
  std::string session_kind{};  // omitted when empty
  std::string name{};
  Time last_accessed_at{};
};

struct StartupState {
  std::vector<WorkspaceSummary> workspaces{};     // at most 10, newest access first
  std::vector<SessionSummary> recent_sessions{};  // at most 10, in the given session order
  std::string fallback_workspace_id{};            // omitted when empty; filled by the route
};

// Summaries of at most 10 workspaces (newest access first) with their session
// and project counts, and of the first 10 sessions in list order. Session
// counts cover every given session, listed workspace or not.
StartupState buildStartupState(const std::vector<Workspace>& workspaces,
                               const std::vector<Session>& sessions);

void to_json(nlohmann::ordered_json& j, const WorkspaceSummary& v);
void to_json(nlohmann::ordered_json& j, const SessionSummary& v);
void to_json(nlohmann::ordered_json& j, const StartupState& v);

}  // namespace velmora::api
