// The workspaces area: workspaces, sessions, presets, discovery, the
// start-up state and the surface declaration. Discovery and worktrees go
// through the environment provider.
#include "api/workspaces/discover_handler.h"
#include "api/workspaces/preset_handler.h"
#include "api/workspaces/session_handler.h"
#include "api/workspaces/startup_handler.h"
#include "api/workspaces/surface_declaration.h"
#include "api/workspaces/workspace_handler.h"
#include "app/servergraph/areas.h"
#include "sourcecontrol/github/client.h"

namespace velmora::servergraph {

// Gathers the area's handlers under keys of the form "Group.Method". Handlers() yields bare method
// names, so the prefix added here keeps equal names from two groups apart.
base::Result<AreaServices> BuildWorkspacesServices(Graph& g) {
  const FeatureServices& f = g.features;
  // Runs before anything is built, so a null dependency ends the build with an error. The code
  // below relies on this: f.config, for one, is dereferenced for the fallback path.
  VM_RETURN_IF_ERROR(RequireMembers(
      "WorkspaceHandler", {{"store", g.state.store != nullptr},
                           {"environment_provider", g.execution.environment_provider != nullptr},
                           {"workspace_events", g.events.workspace != nullptr},
                           {"worktree_watch", f.worktree_watch != nullptr},
                           {"config", f.config != nullptr}}));
  // These are references to the graph's own members, not copies.
  const auto& store = g.state.store;
  const auto& environment = g.execution.environment_provider;
  // --- workspace ports: the area's share of the store's ports.
  const api::WorkspaceStorePorts ports = api::WorkspaceStorePortsOf(g.state.ports);
  AreaServices out;
  out.handlers["WorkspaceHandler.DiscoverWorkspace"] = api::DiscoverWorkspaceHandler(environment);
  auto workspaces = api::NewWorkspaceHandler({.store = store,
                                              .ports = ports,
                                              .environment_provider = environment,
                                              .logger = f.logger,
                                              .background = g.background,
                                              .source_github = github::NewClientFromEnvironment()});
  // Assignment by key replaces an earlier entry, so a DiscoverWorkspace coming out of this loop
  // would displace the one registered above.
  for (auto& [name, h] : workspaces->Handlers()) {
    out.handlers["WorkspaceHandler." + name] = std::move(h);
  }
  auto sessions = api::NewSessionHandler(store, ports, f.logger, environment);
  for (auto& [name, h] : sessions->Handlers()) {
    out.handlers["SessionHandler." + name] = std::move(h);
  }
  for (auto& [name, h] : api::PresetHandlers(store)) {
    out.handlers["PresetHandler." + name] = std::move(h);
  }
  out.handlers["StartupHandler.GetStartupState"] =
      api::NewStartupHandler(store, ports, f.config->fallback_workspace_path)->Handler();
  // The key is spelled out and carries the prefix ReplyHandler, not the name of the class that
  // serves it, so renaming the class must not change it. No local variable holds the object; the
  // shared pointer is handed straight to Handler.
  out.handlers["ReplyHandler.HandleWorkspaceSurfaceDeclaration"] =
      api::SurfaceDeclarationHandler::Handler(std::make_shared<api::SurfaceDeclarationHandler>(
          store, f.authorizer, g.events.workspace, f.worktree_watch, f.logger));
  return out;
}

}  // namespace velmora::servergraph
