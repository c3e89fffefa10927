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

#include "api/agents/acp_runner_debug_relay.h"
#include "api/agents/acp_session_state_publisher.h"
#include "api/chats/attachment_artifact_handler.h"
#include "api/events/workspace_activity_tracker.h"
#include "api/events/workspace_event_hub.h"
#include "api/gateway/runner_registry.h"
#include "api/queue/workspace_queue.h"
#include "api/serving/audit_logger.h"
#include "api/serving/runner_terminal_sink.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "api/tools/mcp_tool_result_bridge.h"
#include "api/tools/tool_requests.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/reply_routes.h"
#include "api/turns/stream_registry.h"
#include "api/turns/turn_route_services.h"
#include "app/servergraph/execution_services.h"
#include "app/servergraph/lifecycle.h"
#include "app/servergraph/machine_settings_policy.h"
#include "app/servergraph/permission_services.h"
#include "app/servergraph/provider_services.h"
#include "app/servergraph/server_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/late_bound.h"
#include "base/log/log.h"
#include "base/task.h"
#include "control/scheduler/scheduler.h"
#include "observability/usage_tracker.h"
#include "resources/worktreewatch/watch_service.h"
#include "workflows/store.h"

namespace velmora::servergraph {

// The persistence the server runs on.
struct StatePorts {
  std::shared_ptr<api::Store> store;
  // What the areas take of the store's driver besides its records.
  api::StorePorts ports;
};

// The live event services; each is the only one in the process.
struct EventServices {
  std::shared_ptr<api::WorkspaceEventHub> workspace;
  // The reply handler's response streams, cancelled as a whole at shutdown.
  std::shared_ptr<api::StreamRegistry> streams;
  // What runs in each workspace now: fed by the turns and the terminals,
  // read by the activity endpoint.
  std::shared_ptr<api::WorkspaceActivityTracker> activity;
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

// The services the feature areas are built from (areas.h). The root fills
// them before the first area; the turns area adds its turn services for
// the areas after it.
struct FeatureServices {
  const Config* config = nullptr;  // the completed configuration, for the build only
  log::Logger logger = log::Default();
  // Whether the machine-wide settings may change and how much of other
  // people's work the diagnostics show (the default: a loopback server's).
  MachineSettingsPolicy machine_settings;
  std::shared_ptr<api::WorkspaceAuthorizer> authorizer;
  std::string mcp_token_secret;
  ProviderServices providers;
  PermissionServices permissions;
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  // The questions agents ask, and the pairing of the MCP endpoints' tool
  // results with the agent's own tool calls.
  std::shared_ptr<api::ToolRequestRegistry> tool_requests;
  std::shared_ptr<api::MCPToolResultBridge> tool_results;
  // Chat attachments: the chats routes serve them, the turns resolve them.
  std::shared_ptr<api::AttachmentArtifactHandler> attachments;
  std::shared_ptr<observability::UsageTracker> usage_tracker;  // null without a usage log
  bool workflow_store = false;  // the store keeps workflows: the workflow tools exist
  // The one workflow store object of the process, present when the flag is,
  // with its drafts and instance configurations as ports: its change hook
  // announces artifact changes, so every road that changes artifacts
  // (routes and agents' tools) must use this same object.
  workflows::WorkflowStorePorts workflow_ports;
  // Each chat's last agent-session snapshot, fed by the runners and the
  // agent routes.
  std::shared_ptr<api::ACPSessionStatePublisher> acp_session_state;
  // The runners' agent processes and their captured debug traffic.
  std::shared_ptr<api::ACPRunnerDebugRelay> acp_debug_relay;
  // Left by the turns area.
  api::TurnRouteServices turn_routes;
  std::shared_ptr<api::ReplyRoutes> reply_routes;
  std::shared_ptr<api::ReplyHandler> reply_handler;  // resume ids of agent connects
  std::shared_ptr<api::WorkspaceQueueManager> queue;
};

struct Graph {
  StatePorts state;
  ControlServices control;
  RuntimeServices runtime;
  EventServices events;
  ExecutionServices execution;
  AuditServices audit;
  FeatureServices features;
  // The graph's own periodic tasks (the maintenance pass over the hub). They
  // are joined before the lifecycle's steps run.
  std::shared_ptr<base::TaskGroup> background;
  std::shared_ptr<Lifecycle> lifecycle;
  // Where the runner gateway hands the runners' terminal output and exits:
  // the terminal area fills it with its relay, which exists only after the
  // registry. None: a graph without a gateway.
  std::shared_ptr<base::LateBound<api::RunnerTerminalSink>> runner_terminal_sink;
  // Where the gateway tells of runners' hellos and ended connections: the
  // terminal area fills it, so a runner's terminals end with its
  // connection. None: a graph without a gateway.
  std::shared_ptr<base::LateBound<api::RunnerLifecycleObserver>> runner_terminal_lifecycle;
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
