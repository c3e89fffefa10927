#include "app/servergraph/runner_wiring.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "api/environments/binding_aware_environment_provider.h"
#include "api/environments/environment_events.h"
#include "api/environments/project_source_materialization_resolver.h"
#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_audit_writer.h"
#include "api/gateway/runner_callbacks.h"
#include "api/gateway/runner_lifecycle_observer.h"
#include "api/serving/execution_targets.h"
#include "app/servergraph/areas.h"
#include "app/servergraph/execution_reconciler.h"
#include "base/hash.h"
#include "base/quote.h"
#include "executionplane/e2b/backend.h"
#include "executionplane/repository.h"
#include "paths/paths.h"
#include "persistence/runtime_turn_repository.h"
#include "storage/database_service.h"

namespace velmora::servergraph {

namespace {

// The store's narrow ports of the runner callbacks; each shares the store's
// ownership, so it lives as long as the handler that holds it.
api::RunnerCallbackPorts runnerCallbackPorts(const std::shared_ptr<api::Store>& store,
                                             const RunnerWiringInputs& in) {
  api::RunnerCallbackPorts ports;
  if (in.runtime_turns) {
    ports.turns = api::NewRuntimeTurnRepositoryReader(
        std::shared_ptr<persistence::RuntimeTurnRepository>(store, in.runtime_turns));
  }
  api::RunnerCallbackChatReader* chats = in.runner_chats;
  if (chats) {
    ports.chats = std::shared_ptr<api::RunnerCallbackChatReader>(store, chats);
  }
  if (auto* events = in.runner_provider_events) {
    ports.provider_events = std::shared_ptr<api::RunnerCallbackProviderEventWriter>(store, events);
  }
  if (auto* checkpoints = in.runner_checkpoints) {
    ports.checkpoints =
        std::shared_ptr<api::RunnerCallbackResumeCheckpointWriter>(store, checkpoints);
  }
  return ports;
}

// The intents and bindings behind the turns' target resolver: the execution
// plane repository's lookups, when the turns resolve targets at all.
api::ExecutionTargetLookups targetLookups(
    const RunnerWiringInputs& in, const std::shared_ptr<executionplane::Repository>& repository) {
  if (!in.target_resolver) return {};
  return api::ExecutionTargetLookupsOf(repository);
}

// The registry's one lifecycle observer: the terminal relay's slot first
// (so a lost runner's terminals end before anything slower runs), then the
// execution plane's record of cloud runners, when there is one. A refused
// hello is the record's to refuse.
class RunnerLifecycleObservers final : public api::RunnerLifecycleObserver {
 public:
  RunnerLifecycleObservers(std::shared_ptr<api::RunnerLifecycleObserver> record,
                           std::shared_ptr<base::LateBound<api::RunnerLifecycleObserver>> terminals)
      : record_(std::move(record)), terminals_(std::move(terminals)) {}

  base::Status RunnerHelloAccepted(const base::Context& ctx,
                                   const api::RunnerHelloAcceptedEvent& event) override {
    if (auto terminals = terminals_->Get()) (void)terminals->RunnerHelloAccepted(ctx, event);
    return record_ ? record_->RunnerHelloAccepted(ctx, event) : base::Ok();
  }
  base::Status RunnerDisconnected(const base::Context& ctx,
                                  const api::RunnerDisconnectedEvent& event) override {
    base::Status st = base::Ok();
    if (auto terminals = terminals_->Get()) st = terminals->RunnerDisconnected(ctx, event);
    base::Status recorded = record_ ? record_->RunnerDisconnected(ctx, event) : base::Ok();
    return st ? recorded : st;
  }

 private:
  const std::shared_ptr<api::RunnerLifecycleObserver> record_;
  const std::shared_ptr<base::LateBound<api::RunnerLifecycleObserver>> terminals_;
};

size_t queueSize(int64_t configured) {
  return static_cast<size_t>(std::max<int64_t>(configured, 1));
}

}  // namespace

RunnerRegistryReadinessWaiter::RunnerRegistryReadinessWaiter(
    std::shared_ptr<api::RunnerRegistry> registry, std::chrono::nanoseconds timeout)
    : registry_(std::move(registry)), timeout_(timeout) {}

base::Status RunnerRegistryReadinessWaiter::WaitRunnerReady(const base::Context& ctx,
                                                            const std::string& runner_id) {
  if (!registry_) return base::Fail(base::Error::New("runner registry is required"));
  const std::chrono::nanoseconds timeout =
      timeout_ > std::chrono::nanoseconds::zero() ? timeout_ : kRunnerReadyTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (registry_->Resolve(runner_id)) return base::Ok();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return base::Fail(base::Errorf("runner {} did not become ready within {}",
                                     base::Quote(runner_id), base::FormatDuration(timeout)));
    }
    const auto wait = std::min<std::chrono::nanoseconds>(kRunnerReadyPoll, deadline - now);
    if (ctx.WaitFor(wait)) return ctx.Err();
  }
}

bool RunnerRegistryReadinessWaiter::RunnerReady(const base::Context&,
                                                const std::string& runner_id) {
  return registry_ && registry_->Resolve(runner_id).has_value();
}

base::Status RunnerRegistryReadinessWaiter::ResetRunnerConnection(const base::Context&,
                                                                  const std::string& runner_id) {
  if (registry_) registry_->ResetRunnerConnection(runner_id);
  return base::Ok();
}

std::string LocalRunnerServerID(const Config& config) {
  std::string what;
  if (config.store_driver == "sqlite") {
    if (auto db = storage::ResolveDatabasePath(config.db_path)) {
      std::error_code ec;
      std::filesystem::path file = std::filesystem::absolute(*db, ec);
      if (!ec) file = std::filesystem::weakly_canonical(file, ec);
      if (!ec) what = "sqlite " + file.string();
    }
  } else if (auto env = paths::Resolve()) {
    if (auto data = paths::DataDir(*env)) what = "data " + *data;
  }
  return what.empty() ? "" : base::Sha256Hex(what).substr(0, 32);
}

SandboxRunnerStartCommand sandboxRunnerStartCommand() {
  return {"sh",
          {"-c",
           "exec 2>&1; runner_path=\"$(command -v velmora-runner)\" || { echo \"velmora-runner "
           "not found on PATH\"; exit 127; }; echo \"velmora-runner bootstrap: starting "
           "${runner_path}\"; exec \"${runner_path}\" --acp"}};
}

std::vector<std::string> sandboxRunnerStartArgv() {
  SandboxRunnerStartCommand start = sandboxRunnerStartCommand();
  std::vector<std::string> argv = {start.program};
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  return argv;
}

namespace {

// The runner gateway: the server's own child proves itself with the stored
// connect secret; in the cloud mode a request that names an environment, a
// sandbox or a project is a cloud runner's and holds an admission instead
// (`repository` present), and cloud runners are recorded as they connect
// and go. Fills the registry and its terminal sink slot.
void buildRunnerRegistry(RunnerWiringInputs& in, const api::StreamingSizes& sizes,
                         const std::shared_ptr<executionplane::Repository>& repository,
                         RunnerWiring& out) {
  const std::shared_ptr<api::Store>& store = in.store;
  api::RunnerRegistryOptions options;
  api::RunnerCallbackPorts ports = runnerCallbackPorts(store, in);
  if (in.audit) {
    options.audit_writer =
        std::make_shared<api::RunnerAuditLogWriter>(api::NewRunnerAuditLog(in.audit), ports.turns);
  }
  options.callbacks = api::NewRunnerCallbackHandler(std::move(ports), std::move(in.callbacks));
  options.authenticator = api::NewLocalSharedSecretRunnerAuthenticator(in.connect_secret);
  std::shared_ptr<api::RunnerLifecycleObserver> record;
  if (repository) {
    options.authenticator = api::NewRoutedRunnerAuthenticator(
        std::move(options.authenticator), api::NewExecutionPlaneRunnerAuthenticator(repository));
    record = api::NewExecutionPlaneRunnerLifecycleObserver(repository);
  }
  out.terminal_lifecycle =
      std::make_shared<base::LateBound<api::RunnerLifecycleObserver>>("runner terminal lifecycle");
  options.lifecycle =
      std::make_shared<RunnerLifecycleObservers>(std::move(record), out.terminal_lifecycle);
  options.session_state_sink = std::move(in.session_state_sink);
  options.debug_sink = std::move(in.debug_sink);
  out.terminal_sink =
      std::make_shared<base::LateBound<api::RunnerTerminalSink>>("runner terminal sink");
  options.terminal_sink = out.terminal_sink;
  // Queues are bounded by the configured sizes but grow only as messages
  // wait, so idle turns cost next to nothing.
  options.streaming_buffers = out.streaming_buffers;
  options.turn_inbox_buffer = queueSize(sizes.turn_inbox);
  options.turn_downstream_buffer = queueSize(sizes.turn_downstream);
  options.runtime_config = [store](const base::Context& ctx) {
    api::AppConfigResponse cfg = store->GetAppConfig(ctx);
    return runnerproto::SetACPRuntimeConfigRequest{
        .debug_enabled = cfg.enable_acp_debug,
        .idle_timeout_seconds = cfg.acp_idle_timeout_seconds};
  };
  options.logger = in.logger;
  out.registry = std::make_shared<api::RunnerRegistry>(std::move(options));
}

// The queues the diagnostics list, in the order they report them, after the
// hub's and the turns' subscriber queues, registered as they were made over
// the same list.
void registerRunnerQueues(const RunnerWiringInputs& in, const api::StreamingSizes& sizes,
                          api::StreamingBuffers& b) {
  const config::SystemConfig& system_config = *in.system_config;
  b.Register("acp_event_buffer", "provider_to_runner", sizes.acp_event, "ring_evict");
  b.Register("jsonrpc_incoming", "provider_to_runner", sizes.jsonrpc_incoming,
             "block_backpressure");
  b.Register("jsonrpc_error", "provider_to_runner", sizes.jsonrpc_error, "drop_droppable");
  b.Register("workspace_replay_ring", "engine_to_frontend", in.hub ? in.hub->ReplayBufferSize() : 0,
             "ring_evict");
  b.Register("turn_replay_ring", "engine_to_frontend", in.turns ? in.turns->ReplayBufferSize() : 0,
             "ring_evict");
  b.Register("acp_debug_message_ring", "acp_debug", system_config.acp.debug_buffer_size,
             "ring_evict");
  b.Register("acp_debug_message_buffer", "acp_debug", system_config.acp.debug_message_buffer,
             "ring_evict");
  b.Register("runner_debug_relay_retained", "acp_debug", 1000, "ring_evict");
}

// The providers over the registry and the execution services of the mode:
// the local runner child, started on the first runner operation, dials back
// to the address the listener took with the same secret; in the cloud mode
// sandbox runners are reached by id through the same registry, each call's
// target resolved afresh to its bound environment.
base::Status buildProviders(const RunnerWiringInputs& in, bool cloud,
                            const std::shared_ptr<executionplane::Repository>& repository,
                            const execprovider::ResolveFunc& resolve, RunnerWiring& out) {
  const Config& config = *in.config;
  const std::string bound =
      config.bound_address.empty() ? config.bind_address : config.bound_address;
  auto cache = paths::UserCacheDir();
  out.supervisor = std::make_shared<execprovider::ChildSupervisor>(
      RunnerEngineURL(bound, static_cast<int>(config.port)), resolve,
      execprovider::ChildSupervisorOptions{
          .connect_token = in.connect_secret,
          .server_id = LocalRunnerServerID(config),
          .process_record_root = cache ? paths::RunnerProcessRecordRoot(*cache) : "",
          .logger = in.logger});
  out.local = std::make_shared<execprovider::Local>(resolve, out.supervisor);

  execprovider::EnvironmentProviderPorts routed = config.resource_environment_provider;
  if (cloud) {
    std::shared_ptr<execprovider::RemoteTargetResolver> targets;
    if (in.target_resolver) {
      targets = std::make_shared<api::ExecutionTargetRemoteResolver>(in.target_resolver);
    }
    out.remote = std::make_shared<execprovider::Remote>(
        std::make_shared<execprovider::Local>(resolve), std::move(targets));
    // Every runner operation of a handler picks its runner by the chat's
    // intent; without a resolver (the in-memory store) all run locally.
    if (!routed.provider) {
      routed = execprovider::EnvironmentProviderPortsOf(api::newBindingAwareEnvironmentProvider(
          out.local, out.remote, out.remote, targetLookups(in, repository)));
    }
  }

  auto execution = BuildExecutionServices(
      {.mode = config.execution_mode,
       .local_execution = execprovider::ExecutionProviderPortsOf(out.local),
       .local_environment = out.local,
       .remote_execution = execprovider::ExecutionProviderPortsOf(out.remote),
       .remote_environment = out.remote,
       .routed_environment = routed.provider,
       .engine_public_url = config.engine_public_url,
       .e2b_api_key = config.e2b_api_key,
       .e2b_template_id = config.e2b_template_id});
  if (!execution) {
    return base::Fail(base::Wrap(execution.error(), "RegisterRoutes: execution services"));
  }
  out.execution = std::move(*execution);
  // The chosen provider's abilities, as BuildExecutionServices chose it.
  out.execution.environment_ports = routed.provider ? routed
                                    : cloud ? execprovider::EnvironmentProviderPortsOf(out.remote)
                                            : execprovider::EnvironmentProviderPortsOf(out.local);
  return base::Ok();
}

// The cloud mode's services over the store's execution-plane records: the
// sandbox backend and the reconciler that keeps managed environments in
// line with their sandboxes, the materializer that clones a project's bound
// source into a runner, and the environment service that creates, ensures
// and resumes environments. Cloud runners are started with the gateway's
// public WebSocket URL; a server whose public URL cannot give one refuses
// to start.
base::Status buildCloudEnvironmentServices(
    const RunnerWiringInputs& in, const std::shared_ptr<executionplane::Repository>& repository,
    const execprovider::ResolveFunc& resolve, RunnerWiring& out) {
  const Config& config = *in.config;
  auto gateway = api::engineWebSocketURLFromPublicURL(config.engine_public_url);
  if (!gateway) {
    return base::Fail(base::Wrap(gateway.error(), "RegisterRoutes: engine websocket URL"));
  }
  if (!out.execution.reconciler) {
    if (!out.execution.sandbox_backend) {
      auto backend = e2b::NewBackend({.api_key = config.e2b_api_key,
                                      .api_base_url = config.e2b_api_base_url,
                                      .template_id = config.e2b_template_id,
                                      .default_timeout = std::chrono::minutes(10),
                                      .allow_public_urls = false,
                                      .sandbox_domain = config.e2b_sandbox_domain},
                                     {.logger = in.logger});
      if (!backend) return base::Fail(base::Wrap(backend.error(), "RegisterRoutes: e2b backend"));
      out.execution.sandbox_backend = *backend;
    }
    out.execution.reconciler = NewExecutionReconciler(
        repository, executionplane::ReconcilerBackendOver(out.execution.sandbox_backend));
  }
  // Cloud environments report their progress on the workspace stream.
  std::shared_ptr<api::EnvironmentEventPublisher> environment_events =
      api::environmentEventPublisherOver(in.hub);
  // The materializer writes each step through the repository it keeps
  // alive and publishes it.
  if (!out.execution.workspace_materializer) {
    out.execution.workspace_materializer =
        std::shared_ptr<executionplane::RunnerWorkspaceMaterializer>(
            new executionplane::RunnerWorkspaceMaterializer(
                {.source_resolver = api::newProjectSourceMaterializationResolver(
                     in.store, in.project_source_materialization),
                 .recorder = repository.get(),
                 .reporter = api::materializationOperationReporter(environment_events, in.logger)}),
            [repository](executionplane::RunnerWorkspaceMaterializer* m) { delete m; });
  }
  // The environment service reaches the runners through the registry by
  // id, never starting the local child.
  if (out.execution.sandbox_backend && !out.execution.environment_service) {
    auto waiter =
        std::make_shared<RunnerRegistryReadinessWaiter>(out.registry, kRunnerReadyTimeout);
    out.execution.environment_service = std::make_shared<executionplane::EnvironmentService>(
        executionplane::EnvironmentServiceOptions{
            .repository = repository,
            .admissions = repository,
            .admission_revoker = repository,
            .backend = out.execution.sandbox_backend,
            .runners = waiter,
            .readiness_checker = waiter,
            .connection_resetter = waiter,
            .runner = std::make_shared<execprovider::Local>(resolve),
            .materializer = out.execution.workspace_materializer,
            .progress = api::environmentPreparationReporter(environment_events, in.logger),
            .runner_command = sandboxRunnerStartArgv(),
            .engine_websocket_url = std::move(*gateway),
            .command_timeout = std::chrono::minutes(10)});
  }
  return base::Ok();
}

}  // namespace

base::Result<RunnerWiring> buildRunnerWiring(RunnerWiringInputs in) {
  VM_RETURN_IF_ERROR(
      RequireMembers("RunnerWiring", {{"config", in.config != nullptr},
                                      {"system_config", in.system_config != nullptr},
                                      {"store", in.store != nullptr},
                                      {"streaming_buffers", in.streaming_buffers != nullptr}}));
  const Config& config = *in.config;
  RunnerWiring out;

  // The seven queue sizes, 100000 each unless the streaming section says.
  const api::StreamingSizes sizes = api::resolveStreamingConfig(&in.system_config->streaming);
  out.streaming_buffers = in.streaming_buffers;

  // The cloud mode over a store that keeps the execution plane's records.
  auto mode = NormalizeExecutionMode(config.execution_mode);
  const bool cloud = mode && *mode == kExecutionModeE2B;
  std::shared_ptr<executionplane::Repository> repository;
  if (cloud) repository = in.execution_plane;

  buildRunnerRegistry(in, sizes, repository, out);
  registerRunnerQueues(in, sizes, *out.streaming_buffers);
  const execprovider::ResolveFunc resolve = api::ResolveFuncFor(out.registry);
  if (auto built = buildProviders(in, cloud, repository, resolve, out); !built) {
    out.registry->Close();
    return base::Fail(built.error());
  }
  if (cloud) {
    out.execution.target_resolver = in.target_resolver;
    out.execution.target_lookups = targetLookups(in, repository);
    out.execution.operation_leases = repository;
  }
  if (repository) {
    if (auto built = buildCloudEnvironmentServices(in, repository, resolve, out); !built) {
      out.registry->Close();
      return base::Fail(built.error());
    }
  }
  startExecutionReconciliation(out.execution.reconciler, config.execution_reconcile_interval,
                               in.logger);
  return out;
}

}  // namespace velmora::servergraph
