// Attaching projects to an existing workspace: the plan the workspace
// discovery makes from the directories a user picked, the answer of an
// attach, and the capability that applies a ready-made plan.
//
//   WorkspaceBootstrapPlan plan = ...;   // from the workspace discovery
//   WorkspaceAttachPlanStore* s = ports.workspace_attach_plan;  // StorePorts
//   VM_ASSIGN_OR_RETURN(AttachWorkspaceProjectsResponse r,
//                       s->AttachWorkspaceProjectsPlan(ctx, ws_id, &plan));
//   // r.attached_paths: picks that brought something new; r.duplicate_paths: the rest
//
// Thread-safety: plain values; implementations of the capability are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "api/store/request_identity.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

struct WorkspaceBootstrapSessionPlan {
  std::string name{};
  std::string session_kind{};
  std::string worktree_path{};
  std::string worktree_branch{};
  std::string worktree_baseline{};
  int64_t worktree_sequence = 0;
};

struct WorkspaceBootstrapProjectPlan {
  std::string name{};
  std::string path{};
  std::string kind{};
  std::string source{};
  std::optional<std::string> repo_root_path{};
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool can_files = false;
  std::vector<WorkspaceBootstrapSessionPlan> sessions{};
};

// One directory the user picked and what it produced.
struct WorkspaceBootstrapSelection {
  std::string selected_path{};
  std::string project_path{};
  std::vector<WorkspaceBootstrapSessionPlan> sessions{};
};
using WorkspaceBootstrapSelectionPlan = WorkspaceBootstrapSelection;

struct WorkspaceBootstrapPlan {
  std::string path{};         // cleaned
  std::string origin_path{};  // cleaned
  std::vector<WorkspaceBootstrapProjectPlan> project_plan{};
  std::vector<WorkspaceBootstrapSelection> selections{};
};

// What the user opened to make a new workspace.
struct BootstrapWorkspaceRequest {
  std::string path{};
  std::string origin_path{};                  // omitted when empty
  std::string name{};                         // omitted when empty
  std::vector<std::string> selected_paths{};  // omitted when empty
};

struct AttachWorkspaceProjectsRequest {
  std::string path{};
  std::string origin_path{};                  // omitted when empty
  std::vector<std::string> selected_paths{};  // omitted when empty
};

struct AttachWorkspaceProjectsResponse {
  Workspace workspace{};
  std::vector<std::string> attached_paths{};   // cleaned selected paths that brought something new
  std::vector<std::string> duplicate_paths{};  // cleaned selected paths already fully present
};

// Applies a plan to an existing workspace without touching the local disk
// for the answer (stored projection). A null plan gives ErrPathRequired, an
// unknown workspace ErrNotFound. Not atomic: what was written before a
// failure stays, and a repeated attach finds and does not duplicate it.
class WorkspaceAttachPlanStore {
 public:
  virtual ~WorkspaceAttachPlanStore() = default;
  virtual base::Result<AttachWorkspaceProjectsResponse> AttachWorkspaceProjectsPlan(
      const base::Context& ctx, const std::string& workspace_id,
      const WorkspaceBootstrapPlan* plan) = 0;
};

// Makes a workspace owned by the identity's account (with the identity's
// user as owner member) from a plan and answers it with project paths tested
// on disk. A null plan gives ErrPathRequired; an incomplete identity the
// error of validateRequestIdentity. Not atomic, like the attach.
class AccountOwnedWorkspaceBootstrapPlanStore {
 public:
  virtual ~AccountOwnedWorkspaceBootstrapPlanStore() = default;
  virtual base::Result<Workspace> BootstrapWorkspacePlanForIdentity(
      const base::Context& ctx, const WorkspaceBootstrapPlan* plan, const RequestIdentity* identity,
      const BootstrapWorkspaceRequest& request) = 0;
};

void to_json(nlohmann::ordered_json& j, const BootstrapWorkspaceRequest& v);
void to_json(nlohmann::ordered_json& j, const AttachWorkspaceProjectsRequest& v);
void to_json(nlohmann::ordered_json& j, const AttachWorkspaceProjectsResponse& v);

}  // namespace velmora::api
