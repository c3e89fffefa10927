// WorkspaceStorePorts: the store ports the workspace, session and start-up
// routes read and write through, beside the Store's record operations.
//
//   auto ports = api::WorkspaceStorePortsOf(store_ports);  // once, at composition
//   auto ws = api::NewWorkspaceHandler({.store = store, .ports = ports, ...});
//   auto sessions = api::NewSessionHandler(store, logger, provider, ports);
//
// A null port is one the driver does not serve: the route then takes the
// road of such a driver (a full listing filtered by the authorizer, the live
// read instead of the stored one, or an answer that the operation is
// unavailable).
//
// Lifetime: the ports belong to the store and live as long as it does.
#pragma once

#include "api/store/store_ports.h"

namespace velmora::api {

struct WorkspaceStorePorts {
  WorkspaceStoredProjectionStore* workspace_stored = nullptr;
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  AuthorizedWorkspaceStoredProjectionStore* authorized_workspaces_stored = nullptr;
  AuthorizedWorkspaceLister* authorized_workspaces = nullptr;
  AuthorizedSessionLister* authorized_sessions = nullptr;
  AuthorizedStartupStateStore* authorized_startup = nullptr;
  WorkspaceAttachPlanStore* attach_plan = nullptr;
  AccountOwnedWorkspaceBootstrapPlanStore* bootstrap_plan = nullptr;
  AccountOwnedWorkspaceBootstrapStore* bootstrap = nullptr;
};

// The workspace area's share of the driver's ports.
inline WorkspaceStorePorts WorkspaceStorePortsOf(const StorePorts& ports) {
  return {.workspace_stored = ports.workspace_stored,
          .project_stored = ports.project_stored,
          .authorized_workspaces_stored = ports.authorized_workspaces_stored,
          .authorized_workspaces = ports.authorized_workspaces,
          .authorized_sessions = ports.authorized_sessions,
          .authorized_startup = ports.authorized_startup,
          .attach_plan = ports.workspace_attach_plan,
          .bootstrap_plan = ports.workspace_bootstrap_plan,
          .bootstrap = ports.workspace_bootstrap};
}

}  // namespace velmora::api
