#include "app/servergraph/composition_root.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/diagnostics/status_handler.h"
#include "api/events/streaming_buffer_registry.h"
#include "api/files/files_handler.h"
#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_audit_writer.h"
#include "api/gateway/runner_callbacks.h"
#include "api/gateway/runner_registry.h"
#include "api/providers/llm_registry_handler.h"
#include "api/providers/local_llm_providers_handler.h"
#include "api/routes.h"
#include "api/serving/audit_logger.h"
#include "api/serving/middleware.h"
#include "api/serving/workspace_authorizer.h"
#include "api/signin/auth_bootstrap.h"
#include "api/signin/auth_sessions.h"
#include "api/signin/auth_sign_in_settings.h"
#include "api/turns/stream_registry.h"
#include "api/turns/turn_route_services.h"
#include "api/workspaces/discover_handler.h"
#include "api/workspaces/preset_handler.h"
#include "api/workspaces/session_handler.h"
#include "api/workspaces/startup_handler.h"
#include "api/workspaces/surface_declaration.h"
#include "api/workspaces/workspace_handler.h"
#include "app/servergraph/provider_services.h"
#include "app/servergraph/store_factory.h"
#include "base/env.h"
#include "config/config_loader.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "frontend/frontend.h"
#include "resources/worktreewatch/watch_backend.h"
#include "storage/audit_repository.h"
#include "storage/runtime_turn_repository.h"
#include "storage/usage_log_repository.h"

namespace velmora::servergraph {

namespace {

// Steps registered by the root for the services it owns; they run after the
// services that use them.
void registerOwnedCleanup(Lifecycle& lifecycle, const std::shared_ptr<api::AuditLogger>& audit) {
  if (audit) {
    lifecycle.RegisterCleanup(kPhaseBackground, "audit logger", [audit](const base::Context&) {
      audit->Close();
      return base::Ok();
    });
  }
}

// The store's narrow ports of the runner callbacks; each shares the store's
// ownership, so it lives as long as the handler that holds it.
api::RunnerCallbackPorts runnerCallbackPorts(const std::shared_ptr<store_interface::Store>& store) {
  api::RunnerCallbackPorts ports;
  if (auto* runtime = store->AsRuntimeTurnStateStore()) {
    ports.turns = api::NewRuntimeTurnRepositoryReader(
        std::shared_ptr<storage::RuntimeTurnRepository>(store, &runtime->RuntimeTurnState()));
  }
  if (auto* chats = store->AsRunnerCallbackChatReader()) {
    ports.chats = std::shared_ptr<api::RunnerCallbackChatReader>(store, chats);
  }
  if (auto* events = store->AsRunnerCallbackProviderEventWriter()) {
    ports.provider_events = std::shared_ptr<api::RunnerCallbackProviderEventWriter>(store, events);
  }
  if (auto* checkpoints = store->AsRunnerCallbackResumeCheckpointWriter()) {
    ports.checkpoints =
        std::shared_ptr<api::RunnerCallbackResumeCheckpointWriter>(store, checkpoints);
  }
  return ports;
}

// The runner registry over the stored connect secret, replaying the stored
// ACP settings to every runner after its hello. Callbacks are checked
// against the durable runtime turns; audit events go to the audit log when
// the server keeps one.
std::shared_ptr<api::RunnerRegistry> buildRunnerRegistry(
    const std::string& connect_secret, const std::shared_ptr<store_interface::Store>& store,
    const std::shared_ptr<api::AuditLogger>& audit, const config::SystemConfig& system_config,
    const std::shared_ptr<api::StreamingBuffers>& streaming_buffers, const log::Logger& logger) {
  api::RunnerRegistryOptions options;
  options.streaming_buffers = streaming_buffers;
  options.authenticator = api::NewLocalSharedSecretRunnerAuthenticator(connect_secret);
  api::RunnerCallbackPorts ports = runnerCallbackPorts(store);
  if (audit) {
    options.audit_writer =
        std::make_shared<api::RunnerAuditLogWriter>(api::NewRunnerAuditLog(audit), ports.turns);
  }
  options.callbacks =
      api::NewRunnerCallbackHandler(std::move(ports), api::RunnerCallbackServices{});
  options.runtime_config = [store](const base::Context& ctx) {
    store_interface::AppConfigResponse cfg = store->GetAppConfig(ctx);
    return runnerproto::SetACPRuntimeConfigRequest{
        .debug_enabled = cfg.enable_acp_debug,
        .idle_timeout_seconds = cfg.acp_idle_timeout_seconds};
  };
  // Queues are bounded by the configured sizes but grow only as messages
  // wait, so idle turns cost next to nothing.
  auto size = [](int64_t configured) {
    return static_cast<size_t>(configured > 0 ? configured : config::kDefaultStreamingBufferSize);
  };
  options.turn_inbox_buffer = size(system_config.streaming.turn_inbox_buffer_size);
  options.turn_downstream_buffer = size(system_config.streaming.turn_downstream_buffer_size);
  options.logger = logger;
  return std::make_shared<api::RunnerRegistry>(std::move(options));
}

}  // namespace

base::Result<ComposedServer> RegisterRoutes(http::Router& router,
                                            std::chrono::system_clock::time_point start,
                                            const Config& given) {
  // The configuration as the server completed it.
  Config config = given;
  const log::Logger logger = config.logger ? *config.logger : log::Default();
  const bool desktop_surface = config.deployment_surface == "desktop_internal_server";

  // The lifecycle exists from the start, so what is built before a later
  // step fails is released by the same cleanup.
  std::shared_ptr<Lifecycle> lifecycle = config.lifecycle;
  if (!lifecycle) {
    lifecycle = std::make_shared<Lifecycle>(
        LifecycleOptions{.logger = logger, .deadline = config.cleanup_deadline});
  }
  if (lifecycle->Cleaned()) {
    return base::Fail(
        base::Error::New("servergraph: cannot build with an already-cleaned lifecycle"));
  }
  auto background = std::make_shared<base::TaskGroup>();
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  auto fail = [&](base::Error err) -> base::Result<ComposedServer> {
    background->Join();
    if (worktree_watch) worktree_watch->Close();
    if (auto s = lifecycle->Cleanup(); !s) {
      logger.Warn("server graph cleanup failed", {log::Err(s.error())});
    }
    return base::Fail(std::move(err));
  };

  // The system configuration, when the server was given none.
  if (!config.system_config) {
    auto loaded = config::NewSystemConfigLoader().Load();
    if (loaded) {
      config.system_config = std::move(*loaded);
    } else {
      logger.Warn("failed to load system config for routes, using defaults",
                  {log::Err(loaded.error())});
      config.system_config = config::Defaults();
    }
  }
  const config::SystemConfig& system_config = *config.system_config;

  // Store: one made here is closed here, after every other step.
  if (!config.store) {
    auto created = NewStore(config.store_driver, config.db_path);
    if (!created) {
      return fail(base::Errorf(
          "RegisterRoutes: failed to create store (driver={}, path={}): {} \u2014 caller must "
          "construct cfg.Store explicitly to handle this error",
          config.store_driver, config.db_path, created.error().message()));
    }
    config.store = *created;
    lifecycle->RegisterCleanup(
        kPhaseProcess, "store",
        [store = config.store](const base::Context&) { return store->Close(); });
  }
  const std::shared_ptr<store_interface::Store>& store = config.store;

  // The ACP idle time-out default of the stored settings.
  if (auto* setter = store->AsACPIdleTimeoutDefaultSetter()) {
    setter->SetACPIdleTimeoutDefault(system_config.acp.idle_timeout);
  }

  // One authorizer, shared by every route wrapper and handler.
  std::shared_ptr<api::WorkspaceAuthorizer> authorizer = api::NewWorkspaceAuthorizer(store);

  // Event services: the workspace event hub is the only one in the process.
  auto events = BuildEventServices(
      nullptr, [&](const base::Context&) -> base::Result<std::shared_ptr<api::WorkspaceEventHub>> {
        api::WorkspaceEventHubOptions hub_options;
        hub_options.logger = logger;
        return api::NewWorkspaceEventHub(std::move(hub_options));
      });
  if (!events) return fail(events.error());
  if (!events->workspace) {
    return fail(
        base::Error::New("RegisterRoutes: server graph did not construct workspace event hub"));
  }
  // Queues are bounded by the configured size but grow only as events wait.
  int64_t subscriber_buffer = config::kDefaultStreamingBufferSize;
  if (system_config.streaming.workspace_subscriber_buffer > 0) {
    subscriber_buffer = system_config.streaming.workspace_subscriber_buffer;
  }
  // One list of the streaming queues for the diagnostics: the hub's
  // subscriber queues, the runner connections' per-turn queues and the
  // fixed rows below.
  auto streaming_buffers = api::NewStreamingBuffers();
  events->workspace->SetStreamingBuffers(streaming_buffers, subscriber_buffer);
  {
    const api::StreamingSizes sizes = api::resolveStreamingConfig(&system_config.streaming);
    streaming_buffers->Register("acp_event_buffer", "provider_to_runner", sizes.acp_event,
                                "ring_evict");
    streaming_buffers->Register("jsonrpc_incoming", "provider_to_runner", sizes.jsonrpc_incoming,
                                "block_backpressure");
    streaming_buffers->Register("jsonrpc_error", "provider_to_runner", sizes.jsonrpc_error,
                                "drop_droppable");
    streaming_buffers->Register("workspace_replay_ring", "engine_to_frontend",
                                events->workspace->ReplayBufferSize(), "ring_evict");
    streaming_buffers->Register("runner_debug_relay_retained", "acp_debug", 1000, "ring_evict");
  }
  // The reply handler's response streams, cancelled as a whole at shutdown.
  auto streams = std::make_shared<api::StreamRegistry>();
  lifecycle->RegisterCleanup(kPhaseStreams, "streams", [streams](const base::Context&) {
    streams->CancelAll();
    return base::Ok();
  });

  // Worktree watching: the watch service over the store and the hub. The
  // hub tells it when a surface is gone for good.
  worktree_watch = worktreewatch::NewService(
      {.resolver = std::make_shared<api::SessionWatchResolver>(store),
       .backend = worktreewatch::NewFsnotifyBackend({.logger = logger}),
       .publisher = std::make_shared<api::WorkspaceWatchPublisher>(events->workspace),
       .logger = logger});
  events->workspace->SetSurfaceLifecycleObserver(api::NewWatchSurfaceObserver(worktree_watch));

  // Maintenance: surfaces whose stream ended stay in grace for a while;
  // this sweeps the expired ones, then the watches whose grace ran out
  // (the surfaces first, so their watches enter grace in the same pass).
  background->Every("hub-maintenance", kMaintenanceInterval,
                    [hub = events->workspace, worktree_watch](const base::Context& ctx) {
                      hub->PruneExpiredSurfaces(ctx);
                      worktree_watch->PruneExpired(ctx);
                    });

  // The MCP token secret, before any handler that checks MCP tokens.
  auto secret = store->GetOrCreateMCPSigningSecret(base::Context::Background());
  if (!secret) {
    return fail(base::Wrap(secret.error(), "RegisterRoutes: resolve MCP signing secret"));
  }

  // Audit logger, over the store's audit log when it keeps one.
  std::shared_ptr<api::AuditLogger> audit;
  if (auto* audit_store = store->AsAuditStore()) {
    // The repository belongs to the store; sharing the store's ownership
    // keeps it alive as long as the writer.
    std::shared_ptr<storage::AuditRepository> repository(store, &audit_store->AuditRepository());
    audit = api::NewAuditLogger(api::NewAuditRepositoryWriter(std::move(repository)), logger);
  }
  registerOwnedCleanup(*lifecycle, audit);

  // The runner gateway: only a runner holding the stored connect secret (the
  // server's own child) is admitted. The registry closes every runner
  // connection at shutdown, so a runner cannot keep the server from exiting.
  auto connect_secret = store->GetOrCreateRunnerConnectSecret(base::Context::Background());
  if (!connect_secret) {
    return fail(base::Wrap(connect_secret.error(),
                           "RegisterRoutes: failed to resolve runner connect secret"));
  }
  std::shared_ptr<api::RunnerRegistry> runners =
      buildRunnerRegistry(*connect_secret, store, audit, system_config, streaming_buffers, logger);

  // The local runner child, started on the first runner operation; it dials
  // back to the address the listener took, with the same secret.
  execprovider::ResolveFunc resolve = api::ResolveFuncFor(runners);
  const std::string bound =
      config.bound_address.empty() ? config.bind_address : config.bound_address;
  auto supervisor = std::make_shared<execprovider::ChildSupervisor>(
      RunnerEngineURL(bound, static_cast<int>(config.port)), resolve,
      execprovider::ChildSupervisorOptions{.connect_token = *connect_secret, .logger = logger});
  auto local = std::make_shared<execprovider::Local>(resolve, supervisor);
  // The child stops (and ends its agents) while its connection still
  // exists; the registry closes after it.
  lifecycle->RegisterCleanup(kPhaseProviders, "runner supervisor",
                             [supervisor](const base::Context&) {
                               supervisor->Shutdown();
                               return base::Ok();
                             });
  lifecycle->RegisterCleanup(kPhaseProviders, "runner registry", [runners](const base::Context&) {
    runners->Close();
    return base::Ok();
  });

  // Handlers: status and sign-in (sessions, bootstrap, local-data claim).
  api::RouteServices routes;
  routes.logger = logger;
  routes.conditions = api::RouteConditionsFor(desktop_surface, config.serve_frontend, store.get());
  routes.wiring.resolver = config.request_identity_resolver;
  routes.wiring.authorizer = authorizer;
  routes.wiring.logger = logger;
  routes.wiring.mcp_token_secret = std::move(*secret);
  routes.handlers["StatusHandlerWithVersion"] =
      api::StatusHandlerWithVersion(start, config.version);
  const std::vector<std::string> origins =
      config.http_allowed_origins.value_or(std::vector<std::string>{});
  std::shared_ptr<api::AuthSessionsHandler> sessions = api::NewConfiguredAuthSessionsHandler(
      store.get(), &system_config, config.port,
      api::AuthOriginOptions{.bind_address = config.bind_address,
                             .allowed_origins = origins,
                             .allow_loopback_origins = config.http_allow_loopback_origins});
  for (auto& [name, h] : sessions->Handlers()) routes.handlers["AuthSessionsHandler." + name] = h;
  routes.handlers["AuthLogoutHandler"] = api::AuthLogoutHandler;
  routes.handlers["RunnerRegistry.HandleConnect"] =
      [runners](http::ResponseWriter& w, http::Request& r) { runners->HandleConnect(w, r); };
  api::AuthBootstrapHandler bootstrap(store, config.request_identity_resolver,
                                      api::SignInAvailabilityOf(*sessions), logger);
  routes.handlers["AuthBootstrapHandler.Get"] = bootstrap.GetHandler();
  routes.handlers["AuthBootstrapHandler.ClaimLocalData"] = bootstrap.ClaimLocalDataHandler();

  // Model providers: the catalog with its refresh, the adapter registry, the
  // catalog check and the local providers. A local provider change reserves
  // or frees its id in the catalog.
  ProviderServices providers =
      BuildLLMProviderServices(store, logger, *lifecycle, kLLMRegistryRefreshInterval);
  routes.handlers["LLMRegistryHandler.CheckRegistryUpdates"] =
      api::LLMRegistryCheckHandler(providers.catalog);
  auto local_providers =
      std::make_shared<api::LocalLLMProvidersHandler>(api::LocalLLMProvidersHandlerOptions{
          .store = store,
          .registry = providers.registry,
          .logger = logger,
          .on_change = [catalog = providers.catalog] { catalog->InvalidateProviderIDs(); }});
  for (auto& [name, h] : api::LocalLLMProvidersHandlers(local_providers)) {
    routes.handlers["LocalLLMProvidersHandler." + name] = std::move(h);
  }

  // Workspaces: discovery asks the local runner.
  routes.handlers["WorkspaceHandler.DiscoverWorkspace"] = api::DiscoverWorkspaceHandler(local);
  auto workspaces = api::NewWorkspaceHandler(store, logger, background);
  workspaces->SetEnvironmentProvider(local);
  for (auto& [name, h] : workspaces->Handlers()) {
    routes.handlers["WorkspaceHandler." + name] = std::move(h);
  }
  auto session_handler = api::NewSessionHandler(store, logger);
  session_handler->SetEnvironmentProvider(local);
  for (auto& [name, h] : session_handler->Handlers()) {
    routes.handlers["SessionHandler." + name] = std::move(h);
  }
  // Files of a session's working tree, its tasks file and host files, all
  // served by the local runner. Host files reach anything the runner's user
  // may read or write, so a server bound beyond loopback offers them only
  // when VELMORA_ALLOW_HOST_FILES is set.
  auto files = api::NewFilesHandler(
      {.store = store,
       .authorizer = authorizer,
       .environment_provider = local,
       .host_files_enabled = !RequiresRequestIdentityResolverForBindAddress(config.bind_address) ||
                             base::EnvFlag("VELMORA_ALLOW_HOST_FILES")});
  for (auto& [name, h] : files->Handlers()) routes.handlers["FilesHandler." + name] = std::move(h);
  for (auto& [name, h] : api::PresetHandlers(store)) {
    routes.handlers["PresetHandler." + name] = std::move(h);
  }
  routes.handlers["StartupHandler.GetStartupState"] =
      api::NewStartupHandler(store, config.fallback_workspace_path)->Handler();
  routes.handlers["ReplyHandler.HandleWorkspaceSurfaceDeclaration"] =
      api::SurfaceDeclarationHandler::Handler(std::make_shared<api::SurfaceDeclarationHandler>(
          store, authorizer, events->workspace, worktree_watch, logger));

  // Turn routes that need no reply handler: the turn and workspace event
  // streams, the active turn, cancellation and the runtime payloads. The
  // reply handler is to share this block's turn manager and services.
  api::TurnRouteServices turn_routes = api::BuildTurnRouteServices({.store = store,
                                                                    .hub = events->workspace,
                                                                    .authorizer = authorizer,
                                                                    .execution = local,
                                                                    .logger = logger});
  for (auto& [name, h] : turn_routes.handlers) routes.handlers[name] = std::move(h);

  // The web front end on the catch-all route, for the `web` command only.
  if (config.serve_frontend) {
    auto frontend = frontend::Handler();
    if (!frontend) return fail(frontend.error());
    routes.handlers["frontend.Handler"] = std::move(*frontend);
  }

  // The middleware chain, outermost first: logging, compression,
  // recovery, CORS, with the host check.
  routes.chain.cors.allowed_origins = origins;
  routes.chain.cors.allow_loopback_origins = config.http_allow_loopback_origins;
  routes.chain.cors.trust_forwarded_headers = config.trust_forwarded_headers;
  routes.chain.host_check = api::HostCheckForBindAddress(config.bind_address, origins);

  // The route table over the handlers above.
  auto handler = api::RegisterHandlers(router, std::move(routes));
  if (!handler) return fail(handler.error());

  // The graph, on the lifecycle everything above registered on.
  auto graph = Build(Graph{.state = {.store = store},
                           .events = *events,
                           .audit = {.logger = audit},
                           .background = background,
                           .lifecycle = lifecycle});
  if (!graph) return fail(graph.error());

  // Start-up has finished registering.
  graph->lifecycle->EnableRuntime();

  ComposedServer out;
  out.handler = std::move(*handler);
  out.graph = *graph;
  out.execution_provider = local;
  out.streaming_buffers = streaming_buffers;
  out.streams = streams;
  out.environment_provider = local;
  if (auto* usage_store = store->AsUsageStateStore()) {
    // The repository belongs to the store; sharing the store's ownership
    // keeps it alive as long as the tracker.
    std::shared_ptr<storage::UsageLogRepository> usage(store, &usage_store->UsageState());
    out.usage_tracker = std::make_shared<observability::UsageTracker>(
        observability::NewRepositoryUsageStore(std::move(usage)));
  }
  // The handlers hold what they need; the sessions handler object lives as
  // long as the cleanup, which outlives serving.
  out.worktree_watch = worktree_watch;
  // The maintenance pass stops first, then the watches, then the phases.
  out.cleanup = [background, lifecycle, logger, sessions, worktree_watch] {
    background->Join();
    worktree_watch->Close();
    if (auto s = lifecycle->Cleanup(); !s) {
      logger.Warn("server graph cleanup failed", {log::Err(s.error())});
    }
  };
  return out;
}

}  // namespace velmora::servergraph
