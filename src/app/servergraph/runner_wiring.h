// The runner and execution wiring of the composition root: the streaming
// queue sizes and their registrations, the runner gateway's registry with
// the local shared-secret authenticator, the local runner child's
// supervisor and provider, the cloud mode's remote provider, and the
// execution services built over them.
//
//   VM_ASSIGN_OR_RETURN(RunnerWiring runners, buildRunnerWiring({.config = &config, ...}));
//   handlers["RunnerRegistry.HandleConnect"] = runners.registry->ConnectHandler();
//   graph.execution = runners.execution;  // the areas' environment provider
//
// The local runner child is not started here: the local provider starts it
// through the supervisor when a runner operation first needs it. It dials
// the address the listener took (brackets for IPv6), so a server bound to
// "::1" still reaches its own runner.
//
// Thread-safety: buildRunnerWiring runs once, on the starting thread; what
// it builds is thread-safe. RunnerRegistryReadinessWaiter is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/events/streaming_buffer_registry.h"
#include "api/events/workspace_event_hub.h"
#include "api/gateway/runner_callbacks.h"
#include "api/gateway/runner_registry.h"
#include "api/serving/audit_logger.h"
#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/execution_plane_ports.h"
#include "app/servergraph/execution_services.h"
#include "app/servergraph/server_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "execprovider/remote.h"
#include "executionplane/environment_service.h"

namespace velmora::servergraph {

// The default time-out and the poll interval of the readiness waiter.
inline constexpr std::chrono::seconds kRunnerReadyTimeout{120};
inline constexpr std::chrono::milliseconds kRunnerReadyPoll{100};

// How the cloud environment service waits for a sandbox's runner to dial in,
// checks it and drops its connection.
class RunnerRegistryReadinessWaiter final : public executionplane::RunnerReadinessWaiter,
                                            public executionplane::RunnerReadinessChecker,
                                            public executionplane::RunnerConnectionResetter {
 public:
  // `timeout` zero or less: kRunnerReadyTimeout. `registry` may be null.
  RunnerRegistryReadinessWaiter(std::shared_ptr<api::RunnerRegistry> registry,
                                std::chrono::nanoseconds timeout);

  // Waits until the registry resolves `runner_id` (connected, hello done,
  // not disconnected), polling every 100 ms. Fails with "runner registry is
  // required", "runner %q did not become ready within %s" (the time-out as
  // "2m0s"), or the context's error.
  base::Status WaitRunnerReady(const base::Context& ctx, const std::string& runner_id) override;
  // True exactly when a registry is present and resolves `runner_id` now.
  bool RunnerReady(const base::Context& ctx, const std::string& runner_id) override;
  // Drops the runner's connection, when a registry is present. Never fails.
  base::Status ResetRunnerConnection(const base::Context& ctx,
                                     const std::string& runner_id) override;

 private:
  std::shared_ptr<api::RunnerRegistry> registry_;
  std::chrono::nanoseconds timeout_;
};

// How a cloud sandbox starts its runner: "sh" with "-c" and a one-line
// script that sends standard error to standard output, finds
// velmora-runner on PATH (else prints "velmora-runner not found on PATH" and
// exits 127), prints "velmora-runner bootstrap: starting <path>" and
// replaces itself with the runner, given "--acp".
struct SandboxRunnerStartCommand {
  std::string program;
  std::vector<std::string> args;
};
SandboxRunnerStartCommand sandboxRunnerStartCommand();
// The same as one argument list: the program, then its arguments.
std::vector<std::string> sandboxRunnerStartArgv();

// The name the server gives its local runner child for itself
// (ChildSupervisorOptions::server_id): what stays the same across its
// restarts and differs between two servers on one machine. A SQLite
// server is its database file (made absolute, links resolved); a server
// without one is its data directory. A digest of that text, so no path
// reaches the runner's environment; empty when neither can be resolved.
std::string LocalRunnerServerID(const Config& config);

// What the wiring is built over; everything but the hub and the turns is
// required. The config's port and bound address are the listener's.
struct RunnerWiringInputs {
  const Config* config = nullptr;
  const config::SystemConfig* system_config = nullptr;
  std::shared_ptr<api::Store> store;
  // The store's execution-plane records, which the cloud mode runs over;
  // none: no cloud mode runners (the in-memory store).
  std::shared_ptr<executionplane::Repository> execution_plane;
  // The store's chat reads of the runner callbacks (StorePorts::runner_chats).
  api::RunnerCallbackChatReader* runner_chats = nullptr;
  // The store's durable runtime turns (StorePorts::runtime_turns).
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;
  // --- workspace ports: the project-source reads a cloud environment is
  // filled from (StorePorts::project_source_materialization).
  api::ProjectSourceMaterializationStore* project_source_materialization = nullptr;
  // runtime turn ports: the chat's resume checkpoint and provider event log
  // the callbacks write (StorePorts::runner_checkpoints and
  // ::runner_provider_events).
  api::RunnerCallbackResumeCheckpointWriter* runner_checkpoints = nullptr;
  api::RunnerCallbackProviderEventWriter* runner_provider_events = nullptr;
  // The streaming queues of the diagnostics; the hub and the turns, made
  // over them, registered their subscriber queues already.
  std::shared_ptr<api::StreamingBuffers> streaming_buffers;
  std::shared_ptr<api::WorkspaceEventHub> hub;
  std::shared_ptr<api::ChatTurnManager> turns;
  std::shared_ptr<api::AuditLogger> audit;  // none: no runner audit writer
  // Where cloud turns are bound; none on the desktop surface.
  std::shared_ptr<api::ExecutionTargetResolver> target_resolver;
  std::string connect_secret;
  // The callback services runners reach (permission requests and the rest).
  api::RunnerCallbackServices callbacks;
  log::Logger logger;
  // Receivers of the runners' agent-session notifications; none: dropped.
  std::shared_ptr<api::RunnerSessionStateSink> session_state_sink;
  std::shared_ptr<api::RunnerDebugSink> debug_sink;
};

struct RunnerWiring {
  std::shared_ptr<api::RunnerRegistry> registry;
  // The registry's terminal sink, empty until the terminal relay fills it.
  std::shared_ptr<base::LateBound<api::RunnerTerminalSink>> terminal_sink;
  // Told of every runner's hello and ended connection (before the execution
  // plane's record, in the cloud mode); the terminal relay fills it, so a
  // runner's terminals end with its connection.
  std::shared_ptr<base::LateBound<api::RunnerLifecycleObserver>> terminal_lifecycle;
  // The streaming queues the diagnostics list.
  std::shared_ptr<api::StreamingBuffers> streaming_buffers;
  std::shared_ptr<execprovider::ChildSupervisor> supervisor;
  // Over the registry, starting the local runner child on demand.
  std::shared_ptr<execprovider::Local> local;
  // Only in the cloud execution mode.
  std::shared_ptr<execprovider::Remote> remote;
  ExecutionServices execution;
};

// Builds the wiring (see the header comment). Fails with `RunnerWiring:
// required member "<name>" is missing` without the config, the system
// configuration, the store or the streaming queues, and with
// "RegisterRoutes: execution services: %v" when BuildExecutionServices
// refuses the configured mode or settings.
base::Result<RunnerWiring> buildRunnerWiring(RunnerWiringInputs in);

}  // namespace velmora::servergraph
