// The permission services of the server: stored grants (checker and
// manager), the agent permission pipeline with its registry of requests
// waiting for a person, the durable copies of those requests, the runner
// permission gate, and the permission routes.
//
//   PermissionServices p = BuildPermissionServices(store, ports, authorizer, hub, config, logger);
//   if (p.handler) for (auto& [name, h] : p.handler->Handlers()) ...
//
// Thread-safety: every member is safe for concurrent use.
#pragma once

#include <memory>
#include <optional>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "api/tools/pending_permission_durable.h"
#include "api/tools/permission_handler.h"
#include "base/log/log.h"
#include "config/system_config.h"
#include "permissions/permissions.h"
#include "providers/acp/permissions/permission_handler.h"
#include "runtime/permissiongate/gate.h"

namespace velmora::servergraph {

struct PermissionServices {
  std::shared_ptr<permissions::Manager> manager;
  std::shared_ptr<permissions::Checker> checker;
  std::shared_ptr<acp::PendingPermissionRegistry> registry;
  // Decides a runner's permission request or registers it for a person.
  std::shared_ptr<acp::PermissionRequestHandler> pipeline;
  std::shared_ptr<permissiongate::Gate> gate;
  // The routes; null when the store keeps no stored grants (no routes then).
  std::shared_ptr<api::PermissionHandler> handler;
  // What the workspace event stream writes its opening snapshot from.
  api::PendingPermissionSnapshotSource snapshot;
};

// The pipeline, registry and gate always exist; grants, durable copies and
// the routes only over a store whose ports (those of its driver) hold them. The pipeline waits
// the permissions section's request_timeout seconds (0: no limit) before it refuses.
// The respond route announces answers on the in-memory turns of `turn_events`
// (none: only the workspace events go out).
PermissionServices BuildPermissionServices(std::shared_ptr<api::Store> store,
                                           const api::StorePorts& ports,
                                           std::shared_ptr<api::WorkspaceAuthorizer> authorizer,
                                           std::shared_ptr<api::WorkspaceEventHub> hub,
                                           const config::SystemConfig& config,
                                           const log::Logger& logger,
                                           std::optional<api::PermissionTurnEvents> turn_events);

}  // namespace velmora::servergraph
