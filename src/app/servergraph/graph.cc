#include "app/servergraph/graph.h"

#include <utility>

namespace velmora::servergraph {

base::Result<EventServices> BuildEventServices(const base::Context* ctx,
                                               const WorkspaceEventHubFactory& workspace) {
  const base::Context c = ctx ? *ctx : base::Context::Background();
  EventServices out;
  if (workspace) {
    VM_ASSIGN_OR_RETURN(out.workspace, workspace(c));
  }
  return out;
}

base::Result<Graph> Build(Graph graph) {
  if (!graph.lifecycle) graph.lifecycle = std::make_shared<Lifecycle>();
  if (graph.lifecycle->Cleaned()) {
    return base::Fail(
        base::Error::New("servergraph: cannot build with an already-cleaned lifecycle"));
  }
  if (!graph.background) graph.background = std::make_shared<base::TaskGroup>();
  return graph;
}

}  // namespace velmora::servergraph
