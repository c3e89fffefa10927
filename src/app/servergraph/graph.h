// The server graph: the record in which the composition root assembles the
// server's long-lived services, with the cleanup registry that stops them.
//
// The composition root builds the groups in a fixed order (the event services
// first), joins them into one Graph with Build, then registers its own
// cleanup steps on the graph's Lifecycle and enables the runtime:
//
//   VM_ASSIGN_OR_RETURN(EventServices events, BuildEventServices(&ctx, hub_factory));
//   VM_ASSIGN_OR_RETURN(Graph graph, Build(Graph{.state = {store}, .events = events}));
//   graph.lifecycle->RegisterCleanup(kPhaseBackground, "audit logger", ...);
//   graph.lifecycle->EnableRuntime();
//
// A group holds only the services whose subsystems exist; each later
// subsystem adds its member and its Build* step. Every service here lives as
// long as the server; handlers share them by reference.
//
// Thread-safety: the build functions run once, on the starting thread; the
// graph is then read-only, and the services in it are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "api/events/workspace_event_hub.h"
#include "api/serving/audit_logger.h"
#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/stream_registry.h"
#include "app/servergraph/execution_services.h"
#include "app/servergraph/lifecycle.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "control/scheduler/scheduler.h"

namespace velmora::servergraph {

// The persistence the server runs on.
struct StatePorts {
  std::shared_ptr<store_interface::Store> store;
};

// The live event services; each is the only one in the process.
struct EventServices {
  std::shared_ptr<api::WorkspaceEventHub> workspace;
  // The reply handler's response streams, cancelled as a whole at shutdown.
  std::shared_ptr<api::StreamRegistry> streams;
};

// The control services; the scheduler runner exists only over the SQLite
// store's scheduling tables.
struct ControlServices {
  std::shared_ptr<scheduler::Runner> scheduler;
};

// The in-memory turn registry of the turn pipeline.
struct RuntimeServices {
  std::shared_ptr<api::ChatTurnManager> turns;
};

// The audit logger, present when the store offers the audit log.
struct AuditServices {
  std::shared_ptr<api::AuditLogger> logger;
};

struct Graph {
  StatePorts state;
  ControlServices control;
  RuntimeServices runtime;
  EventServices events;
  ExecutionServices execution;
  AuditServices audit;
  // The graph's own periodic tasks (the maintenance pass over the hub). They
  // are joined before the lifecycle's steps run.
  std::shared_ptr<base::TaskGroup> background;
  std::shared_ptr<Lifecycle> lifecycle;
};

// Makes the workspace event hub; a hub that is null ends the build.
using WorkspaceEventHubFactory =
    std::function<base::Result<std::shared_ptr<api::WorkspaceEventHub>>(const base::Context&)>;

// Calls the factories in order (today only the workspace hub) with `ctx`, or
// the background context when null. A missing factory leaves its member
// empty; the first that fails ends the build with its error.
base::Result<EventServices> BuildEventServices(const base::Context* ctx,
                                               const WorkspaceEventHubFactory& workspace);

// A new graph with the members of `graph`, on its lifecycle (a new one when
// it has none) and its background task group (likewise). Registers, in
// phase 3, the scheduler as "scheduler" (when there is one) and the
// reconciler as "execution reconciler" (a step that does nothing without
// one). Fails with "servergraph: cannot build with an already-cleaned
// lifecycle".
base::Result<Graph> Build(Graph graph);

}  // namespace velmora::servergraph
