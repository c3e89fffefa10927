// The diagnostics snapshot's handler over the composed services: the store's
// database and execution-plane records (only the SQLite driver's ports hold
// them), the turns, hub, queue, worktree
// watch, streaming queues, local runner and agent-process relay.
//
//   auto diag = NewDiagnosticsHandler({.config = &config, .store = store, ...});
//   handlers["DiagnosticsHandler.Get"] = diag->GetHandler();
//
// Thread-safety: called once, on the starting thread.
#pragma once

#include <memory>

#include "api/agents/acp_runner_debug_relay.h"
#include "api/diagnostics/diagnostics_handler.h"
#include "api/events/streaming_buffer_registry.h"
#include "api/events/workspace_event_hub.h"
#include "api/gateway/runner_registry.h"
#include "api/queue/workspace_queue.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "api/turns/events/chat_turn_manager.h"
#include "app/servergraph/server_config.h"
#include "execprovider/interfaces.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::servergraph {

struct DiagnosticsWiring {
  const Config* config = nullptr;
  std::chrono::system_clock::time_point start{};
  std::shared_ptr<api::Store> store;
  // The ports of the store's driver the snapshot reads: its database's
  // diagnostics and its execution-plane records (both null for the in-memory
  // store, whose snapshot then has no database or remote environments).
  persistence::DatabaseDiagnostics* database = nullptr;
  std::shared_ptr<executionplane::Repository> execution_plane;
  // The durable pending permission requests (none with the in-memory store).
  persistence::RuntimePendingPermissionRepository* pending_permissions = nullptr;
  std::shared_ptr<api::ChatTurnManager> turns;
  std::shared_ptr<api::WorkspaceEventHub> hub;
  std::shared_ptr<api::WorkspaceQueueManager> queue;
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  std::shared_ptr<api::StreamingBuffers> streaming_buffers;
  // The environment provider when it is the one local runner's: the
  // processes section then asks that runner too.
  std::shared_ptr<execprovider::LocalEnvironmentProvider> local_environment;
  std::shared_ptr<api::ACPRunnerDebugRelay> acp_debug_relay;
  // With `scope_to_caller` the full snapshot shows each caller only the
  // workspaces and chats the authorizer lets them use (none without one).
  std::shared_ptr<api::WorkspaceAuthorizer> authorizer;
  bool scope_to_caller = false;
  std::shared_ptr<api::RunnerRegistry> runner_registry;  // may be null
};

std::shared_ptr<api::DiagnosticsHandler> NewDiagnosticsHandler(const DiagnosticsWiring& w);

}  // namespace velmora::servergraph
