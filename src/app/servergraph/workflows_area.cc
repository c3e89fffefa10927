// The workflows area: the workflow routes and the designer's, over the
// workflow store when the server has one and the designer's in-memory drafts
// otherwise.
#include "api/workflows/workflow_artifact_events.h"
#include "api/workflows/workflow_designer_handler.h"
#include "api/workflows/workflow_handler.h"
#include "app/servergraph/areas.h"
#include "workflows/activation.h"
#include "workflows/workflow_designer.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildWorkflowsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "WorkflowDesignerHandler",
      {{"store", g.state.store != nullptr}, {"authorizer", f.authorizer != nullptr}}));
  AreaServices out;
  // Drafts live in the workflow store when it keeps them, else in memory.
  const workflows::WorkflowStorePorts workflow_ports =
      f.workflow_store ? f.workflow_ports : workflows::WorkflowStorePorts{};
  const std::shared_ptr<workflows::ArtifactStore>& workflow_store = workflow_ports.artifacts;
  auto designer = workflows::NewWorkflowDesignerService(workflow_ports.drafts);
  auto designer_handler = api::NewWorkflowDesignerHandler(
      {.store = g.state.store, .service = designer, .authorizer = f.authorizer});
  for (auto& [name, h] : designer_handler->Handlers()) {
    out.handlers["WorkflowDesignerHandler." + name] = std::move(h);
  }
  // The workflow routes exist only with a workflow store; activation loads
  // built-ins and drafts through the same designer.
  if (workflow_store) {
    auto workflows =
        api::NewWorkflowHandler({.store = g.state.store,
                                 // --- workspace ports
                                 .authorized_workspaces = g.state.ports.authorized_workspaces,
                                 .workflow_store = workflow_store,
                                 .instance_configs = workflow_ports.instance_configs,
                                 .loader = workflows::NewDesignerDefinitionLoader(designer),
                                 .authorizer = f.authorizer,
                                 // --- chat ports: the server's own agent runs.
                                 .agent_runs = g.state.ports.agent_runs});
    api::BindWorkflowArtifactEventsToWorkspaceStream(f.logger, workflow_store, g.events.workspace);
    for (auto& [name, h] : workflows->Handlers()) {
      out.handlers["WorkflowHandler." + name] = std::move(h);
    }
  }
  return out;
}

}  // namespace velmora::servergraph
