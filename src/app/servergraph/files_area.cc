// The files area: a session's working tree, its tasks file and host files,
// all served by the local runner.
#include "api/files/files_handler.h"
#include "app/servergraph/areas.h"
#include "base/env.h"

namespace velmora::servergraph {

// Host files reach anything the runner's user may read or write, so a
// shared server (IsSharedServer) offers them only when
// VELMORA_ALLOW_HOST_FILES is set.
base::Result<AreaServices> BuildFilesServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "FilesHandler", {{"store", g.state.store != nullptr},
                       {"authorizer", f.authorizer != nullptr},
                       {"environment_provider", g.execution.environment_provider != nullptr}}));
  AreaServices out;
  auto files =
      api::NewFilesHandler({.store = g.state.store,
                            // --- workspace ports
                            .project_stored = g.state.ports.project_stored,
                            .authorizer = f.authorizer,
                            .environment_provider = g.execution.environment_provider,
                            .host_files = g.execution.environment_ports.host_files,
                            .host_files_enabled = !f.machine_settings.SharedServer() ||
                                                  base::EnvFlag("VELMORA_ALLOW_HOST_FILES")});
  for (auto& [name, h] : files->Handlers()) out.handlers["FilesHandler." + name] = std::move(h);
  return out;
}

}  // namespace velmora::servergraph
