// The git area: each route of the git panel hands its git work to the
// session's runner.
#include "api/git/git_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildGitServices(Graph& g) {
  VM_RETURN_IF_ERROR(RequireMembers(
      "GitHandler", {{"store", g.state.store != nullptr},
                     {"environment_provider", g.execution.environment_provider != nullptr},
                     {"authorizer", g.features.authorizer != nullptr}}));
  AreaServices out;
  auto git = api::NewGitHandler({.store = g.state.store,
                                 // --- workspace ports
                                 .project_stored = g.state.ports.project_stored,
                                 .environment_provider = g.execution.environment_provider,
                                 .authorizer = g.features.authorizer});
  for (auto& [name, h] : git->Handlers()) out.handlers["GitHandler." + name] = std::move(h);
  return out;
}

}  // namespace velmora::servergraph
