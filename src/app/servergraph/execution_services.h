// The server's execution services: the providers through which turns are
// dispatched and every runner operation runs, and the cloud execution
// plane's services, chosen by the execution mode.
//
//   auto local = std::make_shared<execprovider::Local>(resolve, supervisor);
//   VM_ASSIGN_OR_RETURN(ExecutionServices exec,
//                       BuildExecutionServices(
//                           {.mode = config.execution_mode,
//                            .local_execution = execprovider::ExecutionProviderPortsOf(local),
//                            .local_environment = local}));
//   auto git = api::NewGitHandler({.store = store, .environment_provider =
//   exec.environment_provider});
//
// Mode "local" (the default) sends everything to the local runner child;
// mode "e2b" routes each turn to the local or a cloud sandbox runner by its
// target. The sandbox backend, environment service and reconciler are the
// execution plane's; until it exists they are the small interfaces below.
//
// Thread-safety: BuildExecutionServices is pure; the services it gives are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/serving/execution_plane_ports.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "execprovider/interfaces.h"
#include "execprovider/router.h"
#include "executionplane/environment_service.h"
#include "executionplane/materializer.h"
#include "executionplane/sandbox_backend.h"

namespace velmora::servergraph {

// The cloud sandbox service (creates, checks and resumes sandboxes).
using SandboxBackend = executionplane::SandboxBackend;

// Prepares, resumes and tears down cloud execution environments.
using EnvironmentService = executionplane::EnvironmentService;

// Brings stored environments in line with their sandboxes on a timer.
class ExecutionReconciler {
 public:
  virtual ~ExecutionReconciler() = default;
  // Starts the periodic pass (`interval` zero: the reconciler's default);
  // each failed pass is handed to `on_error`.
  virtual void StartPeriodic(const base::Context& ctx, std::chrono::nanoseconds interval,
                             std::function<void(const base::Error&)> on_error) = 0;
  // Stops the periodic pass and waits for it, or until `ctx` ends.
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

// Starts the reconciler's periodic pass unless `interval` is negative (zero
// selects the reconciler's own default), each failed pass logged at WARN
// as "execution environment reconciliation failed". Gives whether it
// started; nothing starts without a reconciler.
bool startExecutionReconciliation(const std::shared_ptr<ExecutionReconciler>& reconciler,
                                  std::chrono::nanoseconds interval, const log::Logger& logger);

// "local" or "e2b".
using ExecutionMode = std::string;
inline constexpr const char* kExecutionModeLocal = "local";
inline constexpr const char* kExecutionModeE2B = "e2b";

struct ExecutionServices {
  ExecutionMode mode;
  // Turns and agent-session operations.
  std::shared_ptr<execprovider::ExecutionProvider> execution_provider;
  // The same provider with its steering and delivery release, each handed
  // to the turn code that uses it.
  execprovider::ExecutionProviderPorts execution_ports;
  // Every other runner operation.
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  // The same provider with the abilities it offers (host files, terminal
  // targets, the single local runner), each handed to the handler that uses
  // it; filled by the runner wiring, which knows the providers it made.
  execprovider::EnvironmentProviderPorts environment_ports;
  std::shared_ptr<execprovider::ExecutionProvider> local_provider;
  std::shared_ptr<execprovider::ExecutionProvider> remote_provider;
  // Local or remote by target; only in mode "e2b".
  std::shared_ptr<execprovider::ExecutionProviderRouter> router;
  std::shared_ptr<SandboxBackend> sandbox_backend;
  std::shared_ptr<EnvironmentService> environment_service;
  std::shared_ptr<ExecutionReconciler> reconciler;
  // Puts a project into a cloud environment's runner, each step recorded in
  // the store's execution-plane records; only in mode "e2b" over them.
  std::shared_ptr<executionplane::RunnerWorkspaceMaterializer> workspace_materializer;
  // The cloud mode's target resolution and the operation leases its turns
  // hold; none outside it and over a store without execution-plane records.
  std::shared_ptr<api::ExecutionTargetResolver> target_resolver;
  // The intents and bindings behind the resolver, each a port of its own.
  api::ExecutionTargetLookups target_lookups;
  std::shared_ptr<api::EnvironmentOperationLeaseStore> operation_leases;
};

struct ExecutionBuildOptions {
  // As configured; normalised here.
  std::string mode;
  // Each with the abilities its maker knows it has.
  execprovider::ExecutionProviderPorts local_execution;
  std::shared_ptr<execprovider::EnvironmentProvider> local_environment;
  execprovider::ExecutionProviderPorts remote_execution;
  std::shared_ptr<execprovider::EnvironmentProvider> remote_environment;
  // Preferred over the others when given.
  std::shared_ptr<execprovider::EnvironmentProvider> routed_environment;
  std::shared_ptr<SandboxBackend> sandbox_backend;
  std::shared_ptr<EnvironmentService> environment_service;
  std::shared_ptr<ExecutionReconciler> reconciler;
  std::shared_ptr<executionplane::RunnerWorkspaceMaterializer> workspace_materializer;
  std::string engine_public_url;
  std::string e2b_api_key;
  std::string e2b_template_id;
};

// The mode trimmed and lower-cased, empty meaning "local"; any other value
// but "local" and "e2b" fails with "unsupported VELMORA_EXECUTION_MODE %q"
// carrying the value as given.
base::Result<ExecutionMode> NormalizeExecutionMode(const std::string& mode);

// The services of the mode. "local" needs the local execution provider
// ("execution provider is required") and the routed or local environment
// provider ("environment provider is required"). "e2b" checks, in order and
// trimmed, the engine public URL, the API key and the template id
// ("VELMORA_ENGINE_PUBLIC_URL is required when VELMORA_EXECUTION_MODE=e2b"
// and likewise), then both execution providers and the remote (or routed)
// environment provider; its execution provider is a router over the local
// and the remote one.
base::Result<ExecutionServices> BuildExecutionServices(ExecutionBuildOptions options);

}  // namespace velmora::servergraph
