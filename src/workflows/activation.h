// Activating a workflow in a workspace, and the one check that decides
// whether a chat's session may use a workflow instance.
//
//   WorkflowActivationService svc(ports.artifacts, ports.instance_configs, designer);
//   VM_ASSIGN_OR_RETURN(auto act, svc.Activate(ctx, ws, "spec-driven-dev", "", std::nullopt));
//   if (act.created) ...   // 201, else 200
//
//   VM_RETURN_IF_ERROR(validateWorkflowInstanceSessionAccess(&instance, &session));
//
// Thread-safety: the service holds no state of its own beyond its
// collaborators and may serve many requests at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workflows/instance_config.h"
#include "workflows/store.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

inline const base::Error ErrWorkflowActivationInvalidDefinition =
    base::Error::New("workflow activation: invalid workflow definition");
inline const base::Error ErrWorkflowActivationConflict =
    base::Error::New("workflow activation: conflicting registered workflow");
// Marks the refusal of a requested project scope (the client's mistake); the
// text stays the instance configuration's own message.
inline const base::Error ErrWorkflowActivationInvalidScope =
    base::Error::New("workflow activation: invalid project scope");

inline constexpr std::string_view kWorkflowSourceTypeBuiltin = "builtin";
inline constexpr std::string_view kWorkflowSourceTypeDraft = "draft";

// What activation needs of the designer: the definition of a built-in or of
// one of the workspace's drafts.
class WorkflowDefinitionLoader {
 public:
  virtual ~WorkflowDefinitionLoader() = default;
  virtual base::Result<WorkflowDefinition> LoadWorkflowDefinition(
      const base::Context& ctx, const std::string& workspace_id, const std::string& source_type,
      const std::string& workflow_id) = 0;
  // True for a refusal of the request itself (a bad id or source type, no
  // such workflow); activation passes those on as they are and reports every
  // other load failure as an invalid definition.
  virtual bool IsRequestRefusal(const base::Error& err) const = 0;
};

struct WorkflowActivation {
  WorkflowInstance instance;
  WorkflowDefinition definition;
  bool created = false;  // this call made the instance
};

class WorkflowActivationService {
 public:
  // `instance_configs` stores a requested project scope; without it an
  // activation that asks for one is refused.
  WorkflowActivationService(std::shared_ptr<ArtifactStore> store,
                            std::shared_ptr<WorkflowInstanceConfigStore> instance_configs,
                            std::shared_ptr<WorkflowDefinitionLoader> designer);

  // The caller trims the workflow id; nothing is trimmed here.
  base::Result<WorkflowActivation> Activate(
      const base::Context& ctx, const std::string& workspace_id, const std::string& workflow_id,
      const std::string& source_type,
      const std::optional<WorkflowInstanceProjectScope>& scope) const;

  // Replaces the instance's stored configuration by `scope`; no scope
  // leaves it as it was.
  base::Result<WorkflowInstance> persistProjectScope(
      const base::Context& ctx, const WorkflowInstance& instance,
      const std::optional<WorkflowInstanceProjectScope>& scope) const;

 private:
  std::shared_ptr<ArtifactStore> store_;
  std::shared_ptr<WorkflowInstanceConfigStore> instance_configs_;
  std::shared_ptr<WorkflowDefinitionLoader> designer_;
};

// Equal once the raw YAML text of both is set aside.
base::Result<bool> sameWorkflowDefinitionIgnoringSource(const WorkflowDefinition& registered,
                                                        const WorkflowDefinition& requested);

// What the session check reads of a chat's session.
struct WorkflowSessionScope {
  std::string workspace_id;
  std::optional<std::string> workspace_project_id;
};

// No error: the session may use the instance (same workspace, exactly; and
// for an instance with any stored scope, a session on a targeted project).
base::Status validateWorkflowInstanceSessionAccess(const WorkflowInstance* instance,
                                                   const WorkflowSessionScope* session);

// What a chat is told of a workflow instance the store does not show (it was
// deactivated, or never existed): "workflow instance %q not found or
// deactivated", still `cause` for Is().
base::Error InstanceNotActiveError(std::string_view instance_id, const base::Error& cause);

}  // namespace velmora::workflows

namespace velmora::workflows {

// A loader of the built-in workflows alone, refusing drafts as not found
// with the designer's errors; it stands in until the designer serves drafts.
std::shared_ptr<WorkflowDefinitionLoader> NewBuiltinDefinitionLoader();

class WorkflowDesignerService;  // workflow_designer.h
// The designer's built-ins and the workspace's drafts.
std::shared_ptr<WorkflowDefinitionLoader> NewDesignerDefinitionLoader(
    std::shared_ptr<const WorkflowDesignerService> designer);

}  // namespace velmora::workflows
