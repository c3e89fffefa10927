// The configuration document of a workflow instance and its project scope.
//
// An instance may serve the whole workspace or some of its projects; the
// scope lives in the instance's config column as
// {"project_scope":{"target_scope":...,"target_workspace_project_ids":[...]}}.
// Every scope read or written goes through one normal form.
//
//   VM_ASSIGN_OR_RETURN(auto scope, ParseWorkflowInstanceConfig(instance.config));
//   if (!WorkflowProjectScopeAllowsProject(scope, project_id)) ...
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::workflows {

inline constexpr std::string_view kTargetScopeWorkspace = "workspace";
inline constexpr std::string_view kTargetScopeWorkspaceProject = "workspace_project";

struct WorkflowInstanceProjectScope {
  std::string target_scope;  // "workspace" or "workspace_project" once normalised
  std::vector<std::string> target_workspace_project_ids;
  bool operator==(const WorkflowInstanceProjectScope&) const = default;
};

struct WorkflowInstanceConfigPayload {
  std::optional<WorkflowInstanceProjectScope> project_scope;
};

struct WorkflowInstance;  // store.h

// Trimmed, unique, sorted ids; an empty target scope inferred from the ids;
// no ids and no target scope give no scope.
base::Result<std::optional<WorkflowInstanceProjectScope>> NormalizeWorkflowInstanceProjectScope(
    const std::optional<WorkflowInstanceProjectScope>& scope);

// Empty bytes, null, {} and {"project_scope":{}} give no scope.
base::Result<std::optional<WorkflowInstanceProjectScope>> ParseWorkflowInstanceConfig(
    std::string_view config);

// No bytes for no scope (the store then keeps NULL).
base::Result<std::string> MarshalWorkflowInstanceConfig(
    const std::optional<WorkflowInstanceProjectScope>& scope);

base::Result<std::optional<WorkflowInstanceProjectScope>> WorkflowInstanceProjectScopeFromInstance(
    const WorkflowInstance* instance);

// True for no scope, a blank project id or a scope without ids.
bool WorkflowProjectScopeAllowsProject(const std::optional<WorkflowInstanceProjectScope>& scope,
                                       std::string_view workspace_project_id);

}  // namespace velmora::workflows
