// Workspace bootstrap plans: turn an opened folder and the paths a user picked
// inside it into the projects and sessions a workspace must hold, before
// anything is stored, plus the naming of a new workspace and the summary of
// which picks add something to an existing one.
//
// A folder or repository becomes a project with a "Main Session"; a linked
// git worktree becomes a "linked_worktree" session of its main checkout's
// project instead of a project of its own.
//
//   VM_ASSIGN_OR_RETURN(WorkspaceBootstrapPlan plan,
//                       buildWorkspaceBootstrapPlan(ctx, req.path, req.origin_path, req.name,
//                                                   req.selected_paths));
//   std::string name = resolveBootstrapWorkspaceName(req, plan.origin_path);
//   auto summary = summarizeWorkspaceBootstrapSelections(&plan, project_paths, sessions);
//
// The naming and path helpers plans build on (CleanPath,
// buildWorkspaceProjectName, workspaceDisplayNameFromPath,
// workspacePathExists, normalizeSessionKindForAPI) are declared in
// api/sqlite_store_helpers.h, which this header includes.
//
// Thread-safety: stateless functions; planning runs git as child processes
// and is safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/shared_rules.h"
#include "api/store/workspace_attach_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class WorkspaceDiscoveryService;

using api::AttachWorkspaceProjectsRequest;
using api::BootstrapWorkspaceRequest;
using api::WorkspaceBootstrapPlan;
using api::WorkspaceBootstrapProjectPlan;
using api::WorkspaceBootstrapSelection;
using api::WorkspaceBootstrapSessionPlan;

// Builds the plan with a discovery service of its own that inspects the
// local disk (no runner). `name` is not used by planning. Errors:
// "path is required" (api::ErrPathRequired) for a blank path,
// the file-does-not-exist error (ErrWorkspacePathNotExist) for a missing
// opened folder, "path must be a directory" (ErrWorkspacePathNotDirectory)
// for anything else that is not a directory, or a candidate's error. No
// partial plan is ever returned.
base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlan(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    const std::string& name, const std::vector<std::string>& selected_paths);

// The same for callers without a request context (the git time limits still
// bound it).
base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlan(
    const std::string& path, const std::string& origin_path, const std::string& name,
    const std::vector<std::string>& selected_paths);

// Builds the plan with the given discovery service; a null service counts as
// one without a runner. Errors as above.
base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlanWithDiscoveryService(
    const base::Context& ctx, const WorkspaceDiscoveryService* service, const std::string& path,
    const std::string& origin_path, const std::string& name,
    const std::vector<std::string>& selected_paths);

// The name of a new workspace: the request's trimmed name when not blank,
// else workspaceDisplayNameFromPath of the plan's origin path.
std::string resolveBootstrapWorkspaceName(const BootstrapWorkspaceRequest& request,
                                          std::string_view plan_origin_path);

// The identity of a session while summarising and materialising a plan: the
// trimmed, cleaned project path, the kind normalised by
// normalizeSessionKindForAPI and the trimmed, cleaned worktree path, joined
// with "::" (an empty path cleans to ".").
std::string workspaceMaterializationSessionKey(std::string_view project_path,
                                               std::string_view session_kind,
                                               std::string_view worktree_path);

// The selected paths (trimmed, cleaned) of a plan sorted into those that add
// a project or session to the workspace and those already fully present.
struct WorkspaceBootstrapSelectionSummary {
  std::vector<std::string> attached_paths{};
  std::vector<std::string> duplicate_paths{};
};

// Sorts the plan's selections, in plan order, against the workspace's
// existing project paths and sessions as read before materialisation. What a
// selection adds counts as present for the later ones, so a second pick that
// asks only for what an earlier pick adds is a duplicate. A null plan gives
// two empty lists.
WorkspaceBootstrapSelectionSummary summarizeWorkspaceBootstrapSelections(
    const WorkspaceBootstrapPlan* plan, const std::vector<std::string>& project_paths,
    const std::vector<WorkspaceSessionSnapshot>& sessions);

// The same against a workspace's project and session records (stored rows
// or held records: anything with the project's id and path and the session's
// project id, kind and worktree path), as they are before the plan is
// applied; fills the two lists.
template <typename ProjectT, typename SessionT>
void summarizeWorkspaceBootstrapSelections(const WorkspaceBootstrapPlan& plan,
                                           const std::vector<ProjectT>& projects,
                                           const std::vector<SessionT>& sessions,
                                           std::vector<std::string>& attached,
                                           std::vector<std::string>& duplicate) {
  std::vector<std::string> project_paths;
  std::map<std::string, std::string> path_by_project;
  for (const auto& p : projects) {
    project_paths.push_back(p.path);
    path_by_project[p.id] = p.path;
  }
  std::vector<WorkspaceSessionSnapshot> snapshots;
  for (const auto& s : sessions) {
    if (!s.workspace_project_id) continue;
    auto path = path_by_project.find(*s.workspace_project_id);
    if (path == path_by_project.end()) continue;
    snapshots.push_back({path->second, s.session_kind, s.worktree_path});
  }
  WorkspaceBootstrapSelectionSummary summary =
      summarizeWorkspaceBootstrapSelections(&plan, project_paths, snapshots);
  attached = std::move(summary.attached_paths);
  duplicate = std::move(summary.duplicate_paths);
}

}  // namespace velmora::api
