// The turn routes that need no reply handler, built over the store: the
// turn manager (unless one is given), the durable turn stores, the runtime
// command and turn command services, the route handler and the payload
// handler, with the handlers under their route-table names.
//
//   TurnRouteServices turns = BuildTurnRouteServices({.store = store, .hub = hub, ...});
//   for (auto& [name, h] : turns.handlers) routes.handlers[name] = std::move(h);
//
// The reply handler later shares `turns`, `runtime` and `commands`, so a
// turn it starts is the one these routes stream and cancel.
//
// Thread-safety: the built services are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/turns/chat_turn_runtime_registry.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/runtime_turn_commands.h"
#include "api/turns/turn_route_handler.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "control/turncommands/service.h"
#include "execprovider/interfaces.h"
#include "persistence/runtime_command_repository.h"
#include "persistence/runtime_payload_repository.h"
#include "persistence/runtime_turn_repository.h"
#include "persistence/turn_event_store.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "runtime/turnruntime/service.h"

namespace velmora::api {

struct TurnRouteServicesOptions {
  std::shared_ptr<api::Store> store;
  // The store's durable runtime turns (StorePorts), which belong to
  // `store`; none with the in-memory store.
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;
  // The durable side of turn events over the store's database and the
  // durable event port over the same database (both or neither); none with
  // the in-memory store.
  std::shared_ptr<persistence::TurnEventStore> event_store;
  std::shared_ptr<runtimeevents::DurableEventPort> durable_events;
  // --- command, payload and permission ports
  // The store's runtime commands and payloads (StorePorts), which belong to
  // `store`; none with the in-memory store.
  persistence::RuntimeCommandRepository* runtime_commands = nullptr;
  persistence::RuntimePayloadRepository* runtime_payloads = nullptr;
  // The store's stored workspace read (StorePorts::workspace_stored).
  WorkspaceStoredProjectionStore* workspace_stored = nullptr;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::shared_ptr<const WorkspaceAuthorizer> authorizer;
  std::shared_ptr<ChatTurnManager> turns;  // none: one is made, its events fed to the hub
  std::shared_ptr<execprovider::ExecutionProvider> execution;  // optional
  ChatRunnerTargetResolver runner_target;  // none: cancels go to the local runner
  WorkspacePendingPermissionSnapshotWriter pending_permission_snapshot;  // optional
  ChatToolRequestCleanup cleanup_tool_requests;                          // optional
  std::optional<log::Logger> logger;
};

struct TurnRouteServices {
  std::shared_ptr<ChatTurnManager> turns;
  std::shared_ptr<persistence::TurnEventStore> event_store;         // none with the in-memory store
  std::shared_ptr<runtimeevents::DurableEventPort> durable_events;  // the same
  std::shared_ptr<ChatTurnRuntimeRegistry> registry;
  std::shared_ptr<const turnruntime::Service> runtime;
  std::shared_ptr<const turncommands::Service> turn_commands;
  std::shared_ptr<RuntimeTurnCommands> commands;
  std::shared_ptr<TurnRouteHandler> handler;
  // "ReplyHandler.HandleTurnStream" and the others, "RuntimePayloadHandler.Get".
  std::map<std::string, http::Handler> handlers;
};

TurnRouteServices BuildTurnRouteServices(TurnRouteServicesOptions options);

}  // namespace velmora::api
