/*
 * Build completes a graph passed by value, filling in a missing lifecycle or task group and
 * registering its background services' shutdown steps on that lifecycle, while BuildEventServices
 * makes the event services that go into it.
 */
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
  // Checked before any registration, so a refused build adds no steps to the lifecycle.
  if (graph.lifecycle->Cleaned()) {
    return base::Fail(
        base::Error::New("servergraph: cannot build with an already-cleaned lifecycle"));
  }
  if (!graph.background) graph.background = std::make_shared<base::TaskGroup>();
  // Background services stop after the turns, providers and streams that
  // may still be using them.
  if (auto runner = graph.control.scheduler) {
    graph.lifecycle->RegisterCleanup(
        kPhaseBackground, "scheduler",
        [runner](const base::Context& ctx) { return runner->Shutdown(ctx); });
  }
  // Captures the reconciler as it is now; one set on the graph after Build is not stopped by this
  // step.
  graph.lifecycle->RegisterCleanup(
      kPhaseBackground, "execution reconciler",
      [reconciler = graph.execution.reconciler](const base::Context& ctx) -> base::Status {
        if (!reconciler) return base::Ok();
        return reconciler->Shutdown(ctx);
      });
  return graph;
}

}  // namespace velmora::servergraph
