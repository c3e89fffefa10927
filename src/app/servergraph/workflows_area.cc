// The workflows area: the workflow routes and the designer's, over the
// workflow store when the server has one and the designer's in-memory drafts
// otherwise.
#include "api/serving/workflow_store.h"
#include "api/workflows/workflow_handler.h"
#include "app/servergraph/areas.h"
#include "workflows/activation.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildWorkflowsServices(Graph& g) {
  AreaServices out;
  // The workflow routes exist only with a workflow store.
  if (auto workflow_store = api::WorkflowStoreFor(g.state.store.get())) {
    auto workflows = api::NewWorkflowHandler(g.state.store, workflow_store,
                                             workflows::NewBuiltinDefinitionLoader());
    workflows->SetAuthorizer(g.features.authorizer);
    for (auto& [name, h] : workflows->Handlers()) {
      out.handlers["WorkflowHandler." + name] = std::move(h);
    }
  }
  return out;
}

}  // namespace velmora::servergraph
