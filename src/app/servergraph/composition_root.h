// The composition root: the one place where the server's object graph is
// assembled. Start of Server calls ComposeServer once, after the listener is
// bound, with a copy of the configuration whose port is the bound one.
//
//   VM_ASSIGN_OR_RETURN(ComposedServer composed, ComposeServer(router, start, config));
//   http_server->Serve(composed.handler);
//   ...
//   composed.cleanup();  // once, after HTTP has stopped
//
// It builds, in this order, the services every area shares: the system
// configuration, the store (when the configuration gives none, made with
// the configured ACP idle time-out; its close is then registered last), the
// workspace authorizer, the streaming queue list, the event services (the
// workspace event hub, made over that list with a late-bound surface
// observer, and the response streams) and their 15-second maintenance pass
// (surfaces, then worktree watches), the worktree watch service (which fills
// the hub's observer slot), the MCP token secret, the audit
// logger (when the store offers the audit log), the model providers, the
// attachment directory, the in-memory turns, the runner connect secret and
// the runner and execution wiring (runner_wiring.h); then its own routes
// (status, sign-in, the runner gateway, permissions) and one build step per
// feature area (areas.h), turns first; then the route table, the scheduler
// (scheduler_wiring.h) and the graph; then it registers its cleanup steps,
// enables the runtime and wraps the router in the middleware chain. A new
// area is one Build<Area>Services step in the root's list. Every service gets
// its collaborators at construction; the one true cycle (the hub and the
// worktree watch) goes through a base::LateBound slot, checked filled before
// the composed server is handed out.
//
// Cleanup runs, in order: "active turns"; "runner supervisor", "runner
// registry"; "streams"; "workspace queue", "diagnostics", "scheduler", "execution reconciler", "llm
// registry refresh", "audit logger"; then what the command registered ("store", "error reports"),
// all under the lifecycle's overall deadline.
//
// Thread-safety: runs once, on the starting thread; the handler it gives is
// thread-safe; the cleanup runs once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/diagnostics/diagnostics_handler.h"
#include "api/events/streaming_buffer_registry.h"
#include "api/gateway/runner_registry.h"
#include "api/signin/auth_sessions.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/stream_registry.h"
#include "app/servergraph/graph.h"
#include "app/servergraph/permission_services.h"
#include "app/servergraph/server_config.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "execprovider/interfaces.h"
#include "observability/usage_tracker.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::servergraph {

// How often the maintenance pass prunes the hub's expired client surfaces;
// the first pass comes one interval after start.
inline constexpr std::chrono::seconds kMaintenanceInterval{15};
// How often the hub looks for stream readers that stopped after the last
// event of a burst, which no later event would find.
inline constexpr std::chrono::seconds kStalledReaderSweepInterval{1};

struct ComposedServer {
  http::Handler handler;  // the middleware chain around the router
  Graph graph;
  // The runner operations for the handlers (graph.execution's two
  // providers): in the local mode the local provider over the runner
  // registry, which starts the local runner child on first use; in the
  // cloud mode the router between it and the remote provider.
  std::shared_ptr<execprovider::ExecutionProvider> execution_provider;
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  // The runner gateway's registry of live runner connections.
  std::shared_ptr<api::RunnerRegistry> runner_registry;
  // The streaming queues of the diagnostics snapshot, and the response
  // streams the "streams" cleanup step cancels.
  std::shared_ptr<api::StreamingBuffers> streaming_buffers;
  std::shared_ptr<api::StreamRegistry> streams;
  // The process's in-memory turns (closed by the cleanup step "active
  // turns"), for the turn pipeline.
  std::shared_ptr<api::ChatTurnManager> turns;
  // Where chat attachments are stored.
  std::string attachment_artifacts_path;
  // How many routes the route table registered.
  size_t routes_registered = 0;
  // The handler names of registered rows that answer 501 (none built yet).
  std::vector<std::string> unbuilt_handlers;
  // The diagnostics snapshot, for the periodic diagnostics log.
  std::shared_ptr<api::DiagnosticsHandler> diagnostics;

  // The token usage ledger for the turn pipeline and the usage endpoints;
  // null when the store keeps no usage log (the in-memory store).
  std::shared_ptr<observability::UsageTracker> usage_tracker;
  // The worktree watch service: the turn pipeline holds a turn's worktree
  // through it (worktreewatch::RuntimeHolder) and the diagnostics read its
  // Snapshot.
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  // Stored grants, the agent permission pipeline and its pending requests,
  // the runner permission gate and the workspace stream's snapshot source.
  PermissionServices permissions;
  // The sign-in sessions handler; its routes hold it by reference, so it
  // must outlive serving (the server keeps it until the HTTP server is gone).
  std::unique_ptr<api::AuthSessionsHandler> sessions;
  // Stops the maintenance pass, closes the worktree watch service, then runs
  // the lifecycle's cleanup (WARN "server graph cleanup failed" on error).
  // Run once.
  std::function<void()> cleanup;
};

// Builds the graph and registers the routes on `router` (which must outlive
// the handler). Start-up faults end it with an error and release what was
// built; the texts keep their established "RegisterRoutes: " prefix, which
// callers and logs match on: "RegisterRoutes: failed to create store (driver=%s, path=%s): %v —
// caller must construct cfg.Store explicitly to handle this error",
// "RegisterRoutes: server graph did not construct workspace event hub",
// "RegisterRoutes: resolve MCP signing secret: %v", "RegisterRoutes: failed
// to resolve attachment artifacts path: %v", "RegisterRoutes: failed to
// resolve runner connect secret: %v", "RegisterRoutes: execution services:
// %v", "RegisterRoutes: <cause>" when the table does not register, the
// scheduler's registration faults, an area's "<Handler>: required member
// \"<name>\" is missing" (the runner wiring's as "RunnerWiring: ..."),
// "RegisterRoutes: late-bound \"surface lifecycle observer\" was never
// filled" and Build's error.
base::Result<ComposedServer> ComposeServer(http::Router& router,
                                           std::chrono::system_clock::time_point start,
                                           const Config& config);

}  // namespace velmora::servergraph
