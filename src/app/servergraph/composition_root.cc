#include "app/servergraph/composition_root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/chats/attachment_artifact_handler.h"
#include "api/chats/chat_handler.h"
#include "api/chats/chat_tag_handler.h"
#include "api/chats/fork_handler.h"
#include "api/chats/thread_tools.h"
#include "api/diagnostics/status_handler.h"
#include "api/files/files_handler.h"
#include "api/gateway/runner_permission_callback.h"
#include "api/gateway/runner_registry.h"
#include "api/gateway/runner_tool_execute.h"
#include "api/git/git_handler.h"
#include "api/providers/llm_registry_handler.h"
#include "api/providers/local_llm_providers_handler.h"
#include "api/providers/provider_policy_ports.h"
#include "api/routes.h"
#include "api/serving/audit_logger.h"
#include "api/serving/middleware.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/signin/auth_bootstrap.h"
#include "api/signin/auth_sessions.h"
#include "api/signin/auth_sign_in_settings.h"
#include "api/tools/mcp_http_handler.h"
#include "api/tools/mcp_tool_result_bridge.h"
#include "api/tools/tool_requests.h"
#include "api/tools/velmora_tools_registry.h"
#include "api/turns/chat_turn_manager.h"
#include "api/turns/chat_turn_runtime_registry.h"
#include "api/turns/reply_handler.h"
#include "api/turns/reply_queue_runtime.h"
#include "api/turns/reply_routes.h"
#include "api/turns/stream_registry.h"
#include "api/turns/turn_event_writer.h"
#include "api/turns/turn_route_services.h"
#include "api/turns/workspace_queue_handler.h"
#include "api/workspaces/discover_handler.h"
#include "api/workspaces/preset_handler.h"
#include "api/workspaces/session_handler.h"
#include "api/workspaces/startup_handler.h"
#include "api/workspaces/surface_declaration.h"
#include "api/workspaces/workspace_handler.h"
#include "app/servergraph/attachment_path.h"
#include "app/servergraph/provider_services.h"
#include "app/servergraph/runner_wiring.h"
#include "app/servergraph/scheduler_wiring.h"
#include "app/servergraph/store_factory.h"
#include "base/env.h"
#include "config/config_loader.h"
#include "frontend/frontend.h"
#include "resources/worktreewatch/watch_backend.h"
#include "storage/audit_repository.h"
#include "storage/usage_log_repository.h"

namespace velmora::servergraph {

namespace {

// The chats' active-turn guard over the in-memory turns.
class TurnManagerGuard final : public api::ChatActiveTurnGuard {
 public:
  explicit TurnManagerGuard(std::shared_ptr<api::ChatTurnManager> turns)
      : turns_(std::move(turns)) {}
  std::optional<api::ChatActiveTurn> GetActiveTurn(const std::string& chat_id) const override {
    api::ChatTurnActiveInfo info = turns_->GetActiveTurn(chat_id);
    if (!info.active) return std::nullopt;
    return api::ChatActiveTurn{.turn_id = info.turn_id};
  }

 private:
  std::shared_ptr<api::ChatTurnManager> turns_;
};

// The chats' view of the requests waiting for a person.
class ChatPendingPermissionsOf final : public api::ChatPendingPermissions {
 public:
  explicit ChatPendingPermissionsOf(std::shared_ptr<acp::PendingPermissionRegistry> registry)
      : registry_(std::move(registry)) {}
  void DeleteByChat(const std::string& chat_id) override { registry_->DeleteByChat(chat_id); }

 private:
  std::shared_ptr<acp::PendingPermissionRegistry> registry_;
};

// The product tools of the "velmora-tools" server and the runner's
// tool/execute: this area's question tool plus the chats area's title and
// thread tools, each audited through the audit log when the store keeps one.
api::VelmoraToolRegistrations productToolRegistrations() {
  api::VelmoraToolRegistrations regs = api::DefaultVelmoraToolRegistrations();
  regs.table["set_thread_title"] = {
      [](mcp::ToolRegistry& registry, const api::velmoraToolRegistryDeps& deps) {
        return api::registerChatTitleTool(&registry, deps.store,
                                          api::NewAuditLoggerThreadToolAuditor(deps.audit_logger));
      }};
  regs.thread_tools = [](mcp::ToolRegistry& registry, const api::velmoraToolRegistryDeps& deps) {
    return api::registerThreadTools(&registry, deps.store, deps.workspace_events,
                                    api::NewAuditLoggerThreadToolAuditor(deps.audit_logger));
  };
  return regs;
}

// The cleanup steps the root registers itself, registered together once
// everything is built so that they run in this order within their phases
// whatever order the services were built in: "active turns"; "runner
// supervisor", "runner registry"; "streams"; after Build's "scheduler" and
// "execution reconciler": "llm registry refresh", then the audit logger,
// whose records the steps before may still write.
struct RootCleanupSteps {
  CleanupFunc active_turns, runner_supervisor, runner_registry, streams, llm_registry_refresh,
      audit_logger;
  bool registered = false;

  void RegisterOn(Lifecycle& lifecycle) {
    if (registered) return;
    registered = true;
    struct Row {
      CleanupPhase phase;
      const char* name;
      CleanupFunc* fn;
    };
    const Row table[] = {
        {kPhaseActiveTurns, "active turns", &active_turns},
        {kPhaseProviders, "runner supervisor", &runner_supervisor},
        {kPhaseProviders, "runner registry", &runner_registry},
        {kPhaseStreams, "streams", &streams},
        {kPhaseBackground, "llm registry refresh", &llm_registry_refresh},
        {kPhaseBackground, "audit logger", &audit_logger},
    };
    for (const Row& row : table) {
      if (*row.fn) lifecycle.RegisterCleanup(row.phase, row.name, std::move(*row.fn));
    }
  }
};

// The reply handler's view of the worktree watch: running turns hold
// their session's watch while they run.
class WatchRuntimeInterest final : public api::RuntimeWatchInterest {
 public:
  explicit WatchRuntimeInterest(std::shared_ptr<worktreewatch::RuntimeHolder> watch)
      : watch_(std::move(watch)) {}
  base::Status HoldRuntime(const base::Context& ctx, const std::string& workspace_id,
                           const std::string& holder, const std::string& session_id) override {
    return watch_->HoldRuntime(ctx, workspace_id, holder, session_id);
  }
  base::Status ReleaseRuntime(const base::Context& ctx, const std::string& holder) override {
    watch_->ReleaseRuntime(ctx, holder);
    return base::Ok();
  }

 private:
  std::shared_ptr<worktreewatch::RuntimeHolder> watch_;
};

CleanupFunc stepOf(std::function<void()> fn) {
  return [fn = std::move(fn)](const base::Context&) {
    fn();
    return base::Ok();
  };
}

}  // namespace

base::Result<ComposedServer> RegisterRoutes(http::Router& router,
                                            std::chrono::system_clock::time_point start,
                                            const Config& given) {
  // The configuration as the server completed it.
  Config config = given;
  const log::Logger logger = config.logger ? *config.logger : log::Default();
  const bool desktop_surface = config.deployment_surface == "desktop_internal_server";
  // The desktop application's server always runs on its local runner,
  // whatever the environment says.
  if (desktop_surface) {
    config.execution_mode = kExecutionModeLocal;
    config.e2b_api_key.clear();
    config.e2b_template_id.clear();
    config.e2b_api_base_url.clear();
    config.engine_public_url.clear();
  }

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
  RootCleanupSteps steps;
  auto fail = [&](base::Error err) -> base::Result<ComposedServer> {
    background->Join();
    if (worktree_watch) worktree_watch->Close();
    steps.RegisterOn(*lifecycle);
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

  // Where cloud-mode operations are bound; the desktop application's
  // server runs everything on its local runner.
  std::shared_ptr<api::ExecutionTargetResolver> target_resolver =
      desktop_surface ? nullptr : config.execution_target_resolver;

  // Event services: the workspace event hub and the response streams are
  // the only ones in the process.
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
  events->streams = std::make_shared<api::StreamRegistry>();
  steps.streams = stepOf([streams = events->streams] { streams->CancelAll(); });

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
    steps.audit_logger = stepOf([audit] { audit->Close(); });
  }

  // Model providers: the catalog with its refresh, the adapter registry.
  ProviderServices providers = BuildLLMProviderServices(store, logger, kLLMRegistryRefreshInterval);
  steps.llm_registry_refresh = stepOf(providers.stop_refresh);

  // Attachments: where chat attachments are kept.
  bool attachments_temp = false;
  auto attachments_dir = resolveAttachmentArtifactsPath(given, &attachments_temp);
  if (!attachments_dir) {
    return fail(base::Wrap(attachments_dir.error(),
                           "RegisterRoutes: failed to resolve attachment artifacts path"));
  }
  if (attachments_temp) {
    // A private directory made for this run goes again when nothing was
    // stored in it; one that holds attachments stays.
    lifecycle->RegisterCleanup(kPhaseProcess, "attachment directory",
                               [dir = *attachments_dir](const base::Context&) {
                                 (void)::rmdir(dir.c_str());
                                 return base::Ok();
                               });
  }

  // The questions agents ask, parked until answered, and the pairing of
  // the MCP endpoints' tool results with the agent's own tool calls.
  std::shared_ptr<api::ToolRequestRegistry> tool_requests = api::NewToolRequestRegistry();
  std::shared_ptr<api::mcpToolResultBridge> tool_results = api::newMCPToolResultBridge(logger);

  // The turn pipeline's in-memory turns; every running turn is cancelled
  // before anything it may still use stops.
  // Every live turn event also reaches the workspace stream, then the bridge.
  auto turns = std::make_shared<api::ChatTurnManager>(api::ChatTurnManagerOptions{
      .on_event = [hub = events->workspace, tool_results](const std::shared_ptr<api::ChatTurn>& t,
                                                          const api::ChatTurnEventPtr& ev) {
        if (!t->workspace_id.empty()) {
          (void)hub->PublishTurnEvent(t->workspace_id, t->chat_id, ev->turn_id, ev->seq, ev->type,
                                      ev->data);
          tool_results->ObserveTurnEvent(ev->turn_id, ev->type, ev->data);
        }
      }});
  steps.active_turns = stepOf([turns] { turns->Close(); });

  // The runner gateway, the local runner child and the execution providers.
  auto connect_secret = store->GetOrCreateRunnerConnectSecret(base::Context::Background());
  if (!connect_secret) {
    return fail(base::Wrap(connect_secret.error(),
                           "RegisterRoutes: failed to resolve runner connect secret"));
  }
  // Permissions: the agent permission pipeline answers runners' requests.
  // An answer is a durable turn event, so a replay shows each request with
  // its resolution; the event store joins once the turn routes exist.
  auto permission_event_store = std::make_shared<std::shared_ptr<api::TurnEventStore>>();
  PermissionServices permissions = BuildPermissionServices(
      store, authorizer, events->workspace, system_config, logger,
      api::PermissionTurnEvents{.publish = [turns, permission_event_store, hub = events->workspace](
                                               const std::string& turn_id, const std::string& type,
                                               const nlohmann::ordered_json& data) -> base::Status {
                                  // Only a turn this server holds: an answer
                                  // never lands on a turn that has ended.
                                  if (!turns->GetTurn(turn_id)) {
                                    return base::Fail(api::ErrChatTurnNotFound);
                                  }
                                  return api::ProjectedTurnEventWriter(
                                             turns, permission_event_store->get(), hub, turn_id)
                                      .WriteEvent(type, data);
                                },
                                .active_turn_id =
                                    [turns](const std::string& chat_id) {
                                      return turns->GetActiveTurn(chat_id).turn_id;
                                    }});

  // A runner's "tool/execute" runs the product tools in a registry built
  // for that call alone.
  auto tool_execute = api::NewRunnerToolExecuteCallbackService(
      {.tool_environment = [store, tool_requests, hub = events->workspace, audit](
                               const base::Context&,
                               const api::Chat&) -> base::Result<std::shared_ptr<mcp::Executor>> {
         auto registry = api::buildVelmoraToolsRegistry({.store = store,
                                                         .tool_requests = tool_requests,
                                                         .workspace_events = hub,
                                                         .audit_logger = audit},
                                                        productToolRegistrations());
         if (!registry) return base::Fail(registry.error());
         return std::shared_ptr<mcp::Executor>(mcp::NewExecutorAdapter(std::move(*registry)));
       },
       .chat_workspace =
           [store](const base::Context& ctx, const std::string& chat_id) {
             return api::workspaceIDForChat(ctx, *store, chat_id);
           },
       .workspace_events = events->workspace});
  auto wired =
      buildRunnerWiring({.config = &config,
                         .system_config = &system_config,
                         .store = store,
                         .hub = events->workspace,
                         .turns = turns,
                         .audit = audit,
                         .target_resolver = target_resolver,
                         .connect_secret = *connect_secret,
                         .callbacks = {.permission = api::NewRunnerPermissionCallbackService(
                                           {.gate = permissions.gate,
                                            .pipeline = permissions.pipeline,
                                            .store = store}),
                                       .tool_execute = tool_execute},
                         .logger = logger});
  if (!wired) return fail(wired.error());
  RunnerWiring runners = std::move(*wired);
  // The child stops (and ends its agents) while its connection still
  // exists; the registry then closes every runner connection, so a runner
  // cannot keep the server from exiting.
  steps.runner_supervisor = stepOf([supervisor = runners.supervisor] { supervisor->Shutdown(); });
  steps.runner_registry = stepOf([registry = runners.registry] { registry->Close(); });
  const std::shared_ptr<execprovider::EnvironmentProvider> environment =
      runners.execution.environment_provider;

  // Handlers: each area adds its block here, under the route table's names.
  api::RouteServices routes;
  routes.logger = logger;
  routes.conditions = api::RouteConditionsFor(desktop_surface, config.serve_frontend, store.get());
  routes.wiring.resolver = config.request_identity_resolver;
  routes.wiring.authorizer = authorizer;
  routes.wiring.logger = logger;
  routes.wiring.mcp_token_secret = std::move(*secret);

  // Status, sign-in (sessions, bootstrap, local-data claim), runner gateway.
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
  // A switched-off development sign-in answers a bare 404, so the log says
  // which it is.
  if (api::localDevAuthEnabled()) {
    logger.Info("development sign-in enabled",
                {log::String("route", "GET /api/auth/start?provider=local_dev")});
  } else {
    logger.Info(
        "development sign-in disabled (VELMORA_LOCAL_AUTH_ENABLED is not true, or "
        "VELMORA_ENV is not development or test)");
  }
  routes.handlers["RunnerRegistry.HandleConnect"] = [registry = runners.registry](
                                                        http::ResponseWriter& w, http::Request& r) {
    registry->HandleConnect(w, r);
  };
  api::AuthBootstrapHandler bootstrap(store, config.request_identity_resolver,
                                      api::SignInAvailabilityOf(*sessions), logger);
  routes.handlers["AuthBootstrapHandler.Get"] = bootstrap.GetHandler();
  routes.handlers["AuthBootstrapHandler.ClaimLocalData"] = bootstrap.ClaimLocalDataHandler();

  // Model providers: the catalog check and the local providers. A local
  // provider change reserves or frees its id in the catalog.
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

  // Workspaces, sessions, presets and the start-up state; discovery and
  // worktrees go through the environment provider.
  routes.handlers["WorkspaceHandler.DiscoverWorkspace"] =
      api::DiscoverWorkspaceHandler(environment);
  auto workspaces = api::NewWorkspaceHandler(store, logger, background);
  workspaces->SetEnvironmentProvider(environment);
  for (auto& [name, h] : workspaces->Handlers()) {
    routes.handlers["WorkspaceHandler." + name] = std::move(h);
  }
  auto session_handler = api::NewSessionHandler(store, logger);
  session_handler->SetEnvironmentProvider(environment);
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
       .environment_provider = environment,
       .host_files_enabled = !RequiresRequestIdentityResolverForBindAddress(config.bind_address) ||
                             base::EnvFlag("VELMORA_ALLOW_HOST_FILES")});
  for (auto& [name, h] : files->Handlers()) routes.handlers["FilesHandler." + name] = std::move(h);
  // The git panel: each route hands its git work to the session's runner.
  auto git_handler = api::NewGitHandler(store);
  git_handler->SetEnvironmentProvider(environment);
  for (auto& [name, h] : git_handler->Handlers()) {
    routes.handlers["GitHandler." + name] = std::move(h);
  }
  for (auto& [name, h] : api::PresetHandlers(store)) {
    routes.handlers["PresetHandler." + name] = std::move(h);
  }
  routes.handlers["StartupHandler.GetStartupState"] =
      api::NewStartupHandler(store, config.fallback_workspace_path)->Handler();
  routes.handlers["ReplyHandler.HandleWorkspaceSurfaceDeclaration"] =
      api::SurfaceDeclarationHandler::Handler(std::make_shared<api::SurfaceDeclarationHandler>(
          store, authorizer, events->workspace, worktree_watch, logger));

  // Permissions: the routes exist only over a store that keeps stored grants.
  if (permissions.handler) {
    for (auto& [name, h] : permissions.handler->Handlers()) {
      routes.handlers["PermissionHandler." + name] = std::move(h);
    }
  }

  // Turn routes that need no reply handler: the turn and workspace event
  // streams, the active turn, cancellation and the runtime payloads. The
  // reply handler is to share this block's turn manager and services.
  api::TurnRouteServices turn_routes = api::BuildTurnRouteServices(
      {.store = store,
       .hub = events->workspace,
       .authorizer = authorizer,
       .turns = turns,
       .execution = runners.execution.execution_provider,
       .pending_permission_snapshot =
           [source = permissions.snapshot](const base::Context& ctx, api::SSEWriter& sse,
                                           const std::string& workspace_id,
                                           const std::string& stream_epoch) {
             api::writeWorkspacePendingPermissionSnapshot(ctx, sse, workspace_id, stream_epoch,
                                                          source);
             return base::Ok();
           },
       .cleanup_tool_requests =
           [tool_requests](const std::string& chat_id) { tool_requests->Cleanup(chat_id); },
       .logger = logger});
  for (auto& [name, h] : turn_routes.handlers) routes.handlers[name] = std::move(h);
  *permission_event_store = turn_routes.event_store;

  // The reply handler runs the turns those routes stream and cancel: it
  // shares their turn manager, runtime registry and durable event side.
  // Starting a turn (create-turn and the streaming reply) goes through it.
  std::shared_ptr<observability::UsageTracker> usage_tracker;
  if (auto* usage_store = store->AsUsageStateStore()) {
    // The repository belongs to the store; sharing the store's ownership
    // keeps it alive as long as the tracker.
    std::shared_ptr<storage::UsageLogRepository> usage(store, &usage_store->UsageState());
    usage_tracker = std::make_shared<observability::UsageTracker>(
        observability::NewRepositoryUsageStore(std::move(usage)));
  }
  auto provider_policy = std::make_shared<const providerpolicy::Service>(api::NewAPIProviderPolicy(
      {.store = store,
       .catalog = [catalog = providers.catalog]() -> std::shared_ptr<llm::ModelCatalog> {
         return catalog;
       }}));
  auto reply = std::make_shared<api::ReplyHandler>(
      api::ReplyHandlerOptions{.store = store,
                               .workspace_events = events->workspace,
                               .adapter_registry = providers.registry,
                               .usage_tracker = usage_tracker,
                               .turn_events = turn_routes.event_store.get(),
                               .durable_events = turn_routes.durable_events.get(),
                               .work_dir = config.fallback_workspace_path,
                               .turns = turns,
                               .runtime_registry = turn_routes.registry,
                               .logger = logger});
  // Chat attachments: uploads, host-path copies (behind their switch) and
  // previews; the reply start resolves uploaded artifacts through it, and
  // so do a direct-model turn's history and its read_attachment tool. The
  // upload body limit itself is the HTTP server's option (RouteBodyLimit),
  // set where the listener is made.
  auto attachments = api::NewAttachmentArtifactHandler(store, *attachments_dir, nullptr, logger);
  attachments->SetAllowLocalPathCopy(config.allow_local_attachment_path_copy);
  reply->Compose(
      {.authorizer = authorizer,
       .exec_provider = runners.execution.execution_provider,
       .environment_provider = environment,
       .mcp_token_secret = routes.wiring.mcp_token_secret,
       .session_watch = std::make_shared<WatchRuntimeInterest>(worktree_watch),
       .session_paths = [store](const base::Context& ctx,
                                const std::string& chat_id) -> base::Result<api::ChatSessionPath> {
         VM_ASSIGN_OR_RETURN(api::SessionPathResolution p,
                             api::resolveSessionPathStoredProjection(ctx, *store, "", "", chat_id));
         // The system prompt names the workspace, read from its stored row
         // (nothing on disk is refreshed for it); one that cannot be read
         // leaves the name empty and the turn goes on.
         std::string workspace_name;
         auto* rows = store->AsWorkspaceStoredProjectionStore();
         auto ws = rows ? rows->GetWorkspaceStoredProjection(ctx, p.workspace_id)
                        : store->GetWorkspace(ctx, p.workspace_id);
         if (ws) workspace_name = ws->name;
         return api::ChatSessionPath{.workspace_id = p.workspace_id,
                                     .session_id = p.session_id,
                                     .workspace_project_id = p.workspace_project_id,
                                     .worktree_path = p.worktree_path,
                                     .project_path = p.workspace_project.path,
                                     .workspace_name = std::move(workspace_name),
                                     .workspace_project_name = p.workspace_project.name};
       },
       .velmora_tools =
           [store, tool_requests, hub = events->workspace, audit](mcp::ToolRegistry& registry) {
             return api::registerVelmoraTools(registry,
                                              {.store = store,
                                               .tool_requests = tool_requests,
                                               .workspace_events = hub,
                                               .audit_logger = audit},
                                              productToolRegistrations());
           },
       .attachments = attachments,
       .allow_host_path_attachments = config.allow_local_attachment_path_copy,
       .pending_permissions = [registry =
                                   permissions.registry](const std::string& chat_id) -> int64_t {
         return registry ? static_cast<int64_t>(registry->DeleteByChat(chat_id)) : 0;
       },
       .cancel_drain_grace = config.turn_cancel_grace});
  auto reply_routes = std::make_shared<api::ReplyRoutes>(api::ReplyRoutesOptions{
      .handler = reply,
      .store = store,
      .authorizer = authorizer,
      .turns = turns,
      .turn_commands = turn_routes.turn_commands,
      .commands = turn_routes.commands,
      .provider_policy = provider_policy,
      .execution = runners.execution.execution_provider,
      .audit = audit,
      .logger = logger,
      .attachments = attachments,
      .allow_host_path_attachments = config.allow_local_attachment_path_copy});
  routes.handlers["ReplyHandler.HandleCreateTurn"] =
      reply_routes->Handler(&api::ReplyRoutes::HandleCreateTurn);
  routes.handlers["ReplyHandler.HandleReply"] =
      reply_routes->Handler(&api::ReplyRoutes::HandleReply);
  // The turns are cancelled first, then their tasks are waited for.
  steps.active_turns = stepOf([turns, reply_routes] {
    turns->Close();
    reply_routes->Close();
  });

  // The product's MCP tool servers and the answer route of agents'
  // questions. A tool result reaches the chat's running turn through the
  // bridge, durable on the product server. set_thread_title and the thread
  // tools join the table with their registrations.
  {
    auto velmora_tools = api::buildVelmoraToolsRegistry({.store = store,
                                                         .tool_requests = tool_requests,
                                                         .workspace_events = events->workspace,
                                                         .audit_logger = audit},
                                                        productToolRegistrations());
    if (!velmora_tools) return fail(base::Wrap(velmora_tools.error(), "RegisterRoutes"));
    api::MCPTurnToolResultWriter write_result =
        [turns, event_store = turn_routes.event_store, hub = events->workspace](
            const std::string& turn_id, const std::string& call_id, const std::string& text,
            bool is_error, bool durable) -> base::Status {
      return api::ProjectedTurnEventWriter(turns, durable ? event_store.get() : nullptr, hub,
                                           turn_id)
          .WriteDurableToolResult(call_id, is_error ? "" : text, is_error ? text : "");
    };
    const auto mcp_options = [&](std::string name, std::string path, std::string source) {
      return api::MCPHTTPHandlerOptions{
          .server_name = std::move(name),
          .base_path = std::move(path),
          .source_type = std::move(source),
          .store = store,
          .workspace_events = events->workspace,
          .authorizer = authorizer,
          .active_turn =
              [turns](const std::string& chat_id) { return turns->GetActiveTurn(chat_id).turn_id; },
          .write_turn_tool_result = write_result,
          .tool_results = tool_results,
          .logger = logger};
    };
    auto velmora_mcp = api::NewMCPHTTPHandler(
        *velmora_tools,
        mcp_options("velmora-tools", "/api/internal/mcp/velmora-tools", "builtin_velmora"));
    for (auto& [name, h] : velmora_mcp->Handlers()) {
      routes.handlers["VelmoraToolsMCPHTTPHandler." + name] = std::move(h);
    }
    if (routes.conditions.workflow_store) {
      auto workflow_tools = api::buildWorkflowToolRegistry(store);
      if (!workflow_tools) return fail(base::Wrap(workflow_tools.error(), "RegisterRoutes"));
      auto workflow_mcp = api::NewMCPHTTPHandler(*workflow_tools, mcp_options("", "", ""));
      for (auto& [name, h] : workflow_mcp->Handlers()) {
        routes.handlers["WorkflowToolsMCPHTTPHandler." + name] = std::move(h);
      }
    }
    auto tools_handler = api::NewToolsHandler(store, tool_requests, authorizer);
    tools_handler->SetWorkspaceEventHub(events->workspace);
    routes.handlers["ToolsHandler.HandleToolResponse"] = tools_handler->ResponseHandler();
  }

  // Chats, threads and forks. The provider checks route through the same
  // policy as the model routes; agent processes are stopped on the local
  // runner. A provider change waits for the chat's running turn; an archive
  // cancels it first.
  {
    auto chats = api::NewChatHandler(store, logger);
    chats->SetWorkspaceEvents(events->workspace);
    chats->SetProviderPolicy(
        std::make_shared<const providerpolicy::Service>(api::NewAPIProviderPolicy(
            {.store = store,
             .catalog = [catalog = providers.catalog]() -> std::shared_ptr<llm::ModelCatalog> {
               return catalog;
             }})));
    chats->SetRunnerACPStopper(
        std::make_shared<api::ExecutionProviderACPStopper>(runners.execution.execution_provider));
    chats->SetActiveTurns(std::make_shared<TurnManagerGuard>(turns));
    if (permissions.registry) {
      chats->SetPendingPermissions(
          std::make_shared<ChatPendingPermissionsOf>(permissions.registry));
    }
    // The port points into the runtime service; one allocation keeps both.
    struct Commands {
      std::shared_ptr<const turnruntime::Service> runtime;
      api::ChatTurnCommandPort port;
    };
    auto commands = std::make_shared<Commands>(
        Commands{turn_routes.runtime, api::ChatTurnCommandPort(turn_routes.runtime.get())});
    chats->SetTurnCommands(std::shared_ptr<turncommands::TurnPort>(commands, &commands->port));
    for (auto& [name, h] : chats->Handlers()) routes.handlers["ChatHandler." + name] = std::move(h);
    for (auto& [name, h] : api::NewForkHandler(store)->Handlers()) {
      routes.handlers["ForkHandler." + name] = std::move(h);
    }
  }

  for (auto& [name, h] : attachments->Handlers()) {
    routes.handlers["AttachmentArtifactHandler." + name] = std::move(h);
  }

  // The workspace message queue. Its turns start as a user's own message
  // does, through the reply start. The consumption mode is read at every
  // claim.
  {
    auto queue = api::NewWorkspaceQueueManager(
        {.resolve_chat_workspace = api::ResolveQueueChatWorkspace(store),
         .validate_agent_run = api::ValidateQueueAgentRun(store),
         .runtime = std::make_shared<api::ReplyQueueRuntime>(reply_routes, turns),
         .publish_event = [hub = events->workspace](
                              const std::string& workspace_id, const std::string& type,
                              const nlohmann::ordered_json& data) -> base::Status {
           auto published = hub->PublishEvent(workspace_id, type, data);
           if (!published) return base::Fail(published.error());
           return base::Ok();
         },
         .consumption_mode =
             [store] {
               return store->GetAppConfig(base::Context::Background()).queue_consumption_mode;
             },
         .max_items_per_workspace = config.queue_max_items,
         .logger = logger});
    lifecycle->RegisterCleanup(kPhaseBackground, "workspace queue", [queue](const base::Context&) {
      queue->Close();
      return base::Ok();
    });
    for (auto& [name, h] : api::NewWorkspaceQueueHandler(store, queue)->Handlers()) {
      routes.handlers["WorkspaceQueueHandler." + name] = std::move(h);
    }
  }

  // Chat tags: the workspace vocabulary and a chat's tags, announced on the hub.
  for (auto& [name, h] : api::NewChatTagHandler(store, events->workspace, logger)->Handlers()) {
    routes.handlers["ChatHandler." + name] = std::move(h);
  }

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
  size_t registered = 0;
  routes.registered = &registered;
  auto handler = api::RegisterHandlers(router, std::move(routes));
  if (!handler) return fail(handler.error());

  // The scheduler (only over the SQLite store's tables), then the graph on
  // the lifecycle everything above registered on; Build adds the scheduler
  // and reconciler steps before the root's own background steps.
  auto scheduler_runner = buildSchedulerRunner(store, events->workspace);
  if (!scheduler_runner) return fail(scheduler_runner.error());
  auto graph = Build(Graph{.state = {.store = store},
                           .control = {.scheduler = *scheduler_runner},
                           .runtime = {.turns = turns},
                           .events = *events,
                           .execution = runners.execution,
                           .audit = {.logger = audit},
                           .background = background,
                           .lifecycle = lifecycle});
  if (!graph) return fail(graph.error());

  // The root's own cleanup steps; start-up has then finished registering.
  steps.RegisterOn(*lifecycle);
  graph->lifecycle->EnableRuntime();

  ComposedServer out;
  out.handler = std::move(*handler);
  out.graph = *graph;
  out.execution_provider = runners.execution.execution_provider;
  out.environment_provider = environment;
  out.runner_registry = runners.registry;
  out.streaming_buffers = runners.streaming_buffers;
  out.streams = events->streams;
  out.turns = turns;
  out.attachment_artifacts_path = std::move(*attachments_dir);
  out.routes_registered = registered;
  out.usage_tracker = usage_tracker;
  out.permissions = std::move(permissions);
  // The handlers hold what they need; the sessions handler object lives as
  // long as the cleanup, which outlives serving. The maintenance pass stops
  // first, then the watches, then the steps.
  out.worktree_watch = worktree_watch;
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
