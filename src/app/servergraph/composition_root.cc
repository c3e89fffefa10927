#include "app/servergraph/composition_root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/agents/system_agents_handler.h"
#include "api/diagnostics/status_handler.h"
#include "api/environments/execution_environment_handler.h"
#include "api/gateway/runner_permission_callback.h"
#include "api/gateway/runner_registry.h"
#include "api/gateway/runner_tool_execute.h"
#include "api/providers/custom_acp_agents_handler.h"
#include "api/providers/provider_policy_ports.h"
#include "api/routes.h"
#include "api/serving/audit_logger.h"
#include "api/serving/execution_targets.h"
#include "api/serving/middleware.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workflow_store.h"
#include "api/serving/workspace_authorizer.h"
#include "api/signin/auth_bootstrap.h"
#include "api/signin/auth_sessions.h"
#include "api/signin/auth_sign_in_settings.h"
#include "api/sources/runner_bridge_handler.h"
#include "api/sources/source_connection_handler.h"
#include "api/tools/mcp_tool_result_bridge.h"
#include "api/tools/tool_requests.h"
#include "api/tools/velmora_tools_registry.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/turn_event_writer.h"
#include "api/turns/stream_registry.h"
#include "api/workspaces/surface_declaration.h"
#include "app/servergraph/areas.h"
#include "app/servergraph/attachment_path.h"
#include "app/servergraph/debug_relay_sink.h"
#include "app/servergraph/diagnostics_wiring.h"
#include "app/servergraph/provider_services.h"
#include "app/servergraph/runner_wiring.h"
#include "app/servergraph/scheduler_wiring.h"
#include "app/servergraph/session_callbacks_wiring.h"
#include "app/servergraph/store_factory.h"
#include "base/env.h"
#include "config/config_loader.h"
#include "executionplane/repository.h"
#include "frontend/frontend.h"
#include "paths/paths.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/catalog/registry_refresh.h"
#include "providers/acp/permissions/permission_rules.h"
#include "providers/acp/permissions/pipeline_settings.h"
#include "resources/worktreewatch/watch_backend.h"
#include "sourcecontrol/github/client.h"
#include "storage/audit_repository.h"
#include "storage/usage_log_repository.h"

namespace velmora::servergraph {

namespace {

// The cleanup steps the root registers itself, registered together once
// everything is built so that they run in this order within their phases
// whatever order the services were built in: "active turns"; "runner
// supervisor", "runner registry"; "streams"; after Build's "scheduler" and
// "execution reconciler": "llm registry refresh", then the audit logger,
// whose records the steps before may still write.
struct RootCleanupSteps {
  CleanupFunc active_turns, runner_supervisor, runner_registry, streams, llm_registry_refresh,
      audit_logger, acp_catalog;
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
        {kPhaseProviders, "acp catalog", &acp_catalog},
        {kPhaseStreams, "streams", &streams},
        {kPhaseBackground, "llm registry refresh", &llm_registry_refresh},
        {kPhaseBackground, "audit logger", &audit_logger},
    };
    for (const Row& row : table) {
      if (*row.fn) lifecycle.RegisterCleanup(row.phase, row.name, std::move(*row.fn));
    }
  }

  // An area's step: "active turns" takes its place in the table above;
  // any other registers now, in the order the areas give them.
  void Adopt(Lifecycle& lifecycle, AreaCleanupStep step) {
    if (step.name == "active turns") {
      active_turns = std::move(step.fn);
      return;
    }
    lifecycle.RegisterCleanup(step.phase, step.name, std::move(step.fn));
  }
};

// The token usage ledger over the store's usage log; null without one.
std::shared_ptr<observability::UsageTracker> usageTrackerOver(
    const std::shared_ptr<api::Store>& store, persistence::UsageLogRepository* ledger) {
  if (ledger == nullptr) return nullptr;
  // The repository belongs to the store; sharing the store's ownership
  // keeps it alive as long as the tracker.
  std::shared_ptr<persistence::UsageLogRepository> usage(store, ledger);
  return std::make_shared<observability::UsageTracker>(
      observability::NewRepositoryUsageStore(std::move(usage)));
}

// A test seam, never in production: VELMORA_TEST_TURN_RELEASE_DELAY_MS (a
// whole positive number) holds every turn's end that long just before its
// chat is freed, so a test on the real server can show that nothing a
// client waits on goes out before the chat is free.
std::function<void(const api::ChatTurn&)> turnReleaseDelayFromEnv() {
  auto env = paths::Resolve();
  if (!env || *env == paths::kProduction) return nullptr;
  const std::optional<long long> ms = base::EnvPositive("VELMORA_TEST_TURN_RELEASE_DELAY_MS");
  if (!ms) return nullptr;
  return [delay = std::chrono::milliseconds(*ms)](const api::ChatTurn&) {
    std::this_thread::sleep_for(delay);
  };
}

// Test seams, never in production: VELMORA_TEST_TURN_REPLAY_GRACE_MS and
// VELMORA_TEST_TURN_REPLAY_RING (whole positive numbers) shorten how long an
// ended turn stays in memory and how many events its ring holds, so a test
// on the real server can reach past both without waiting a minute or
// sending thousands of events. Absent: the defaults (0).
std::optional<long long> turnTestSeam(const char* name) {
  auto env = paths::Resolve();
  if (!env || *env == paths::kProduction) return std::nullopt;
  return base::EnvPositive(name);
}

// The turn pipeline's in-memory turns, their subscriber channels on the
// streaming queue list. Every live turn event also reaches the workspace
// stream, then the MCP tool-result bridge. The numbers a turn may hand out
// live are recorded ahead in the turn event store (`event_store`, filled
// once the turn routes exist), so a restart ends a turn it finds running
// with an event numbered above all of them.
std::shared_ptr<api::ChatTurnManager> newTurnManager(
    std::shared_ptr<api::WorkspaceEventHub> hub, std::shared_ptr<api::MCPToolResultBridge> bridge,
    std::shared_ptr<api::StreamingBuffers> buffers, int64_t subscriber_buffer_size,
    std::shared_ptr<std::shared_ptr<persistence::TurnEventStore>> event_store) {
  const auto ring = turnTestSeam("VELMORA_TEST_TURN_REPLAY_RING");
  const auto grace_ms = turnTestSeam("VELMORA_TEST_TURN_REPLAY_GRACE_MS");
  return std::make_shared<api::ChatTurnManager>(api::ChatTurnManagerOptions{
      .replay_buffer_size = ring ? static_cast<int>(std::min<long long>(*ring, 1 << 30)) : 0,
      .subscriber_buffer_size = subscriber_buffer_size,
      .streaming_buffers = std::move(buffers),
      .terminal_replay_grace = std::chrono::milliseconds(grace_ms.value_or(0)),
      .on_event =
          [hub, bridge](const std::shared_ptr<api::ChatTurn>& t, const api::ChatTurnEventPtr& ev) {
            if (!t->workspace_id.empty()) {
              (void)hub->PublishTurnEvent(t->workspace_id, t->chat_id, ev->turn_id, ev->seq,
                                          ev->type, ev->data);
              bridge->ObserveTurnEvent(ev->turn_id, ev->type, ev->data);
            }
          },
      .record_sequence_ceiling = [event_store](const std::string& turn_id,
                                               int64_t ceiling) -> base::Status {
        const std::shared_ptr<persistence::TurnEventStore>& store = *event_store;
        if (!store) return base::Ok();  // in-memory turns: nothing to recover
        return store->RaiseLiveSequenceCeiling(base::Context::Background(), turn_id, ceiling);
      },
      .before_release = turnReleaseDelayFromEnv()});
}

// The permission pipeline's turn events: an answer is a durable turn event
// of the turn routes' store (`event_store`, filled once they exist), so a
// replay shows each request with its resolution.
api::PermissionTurnEvents permissionTurnEvents(
    std::shared_ptr<api::ChatTurnManager> turns,
    std::shared_ptr<std::shared_ptr<persistence::TurnEventStore>> event_store,
    std::shared_ptr<api::WorkspaceEventHub> hub) {
  return {
      .publish = [turns, event_store, hub](const std::string& turn_id, const std::string& type,
                                           const nlohmann::ordered_json& data) -> base::Status {
        // Only a turn this server holds: an answer never lands on a turn
        // that has ended.
        if (!turns->GetTurn(turn_id)) return base::Fail(api::ErrChatTurnNotFound);
        return api::ProjectedTurnEventWriter(turns, event_store->get(), hub, turn_id)
            .WriteEvent(type, data);
      },
      .active_turn_id =
          [turns](const std::string& chat_id) { return turns->GetActiveTurn(chat_id).turn_id; }};
}

// A runner's "tool/execute" runs the product tools in a registry built for
// that call alone.
auto newRunnerToolExecute(std::shared_ptr<api::Store> store,
                          std::shared_ptr<api::ToolRequestRegistry> tool_requests,
                          std::shared_ptr<api::WorkspaceEventHub> hub,
                          std::shared_ptr<api::AuditLogger> audit) {
  return api::NewRunnerToolExecuteCallbackService(
      {.tool_environment = [store, tool_requests, hub, audit](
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
       .workspace_events = hub});
}

// The root's own routes: status, sign-in (sessions, bootstrap, local-data
// claim) and the runner gateway. The sessions handler's routes hold it by
// reference: it must live as long as the server.
std::unique_ptr<api::AuthSessionsHandler> addRootRoutes(
    api::RouteServices& routes, std::chrono::system_clock::time_point start, const Config& config,
    const std::vector<std::string>& origins, std::shared_ptr<api::RunnerRegistry> runner_registry,
    const log::Logger& logger) {
  routes.handlers["StatusHandlerWithVersion"] =
      api::StatusHandlerWithVersion(start, config.version);
  // --- sign-in: the sessions and the bootstrap take their store ports.
  std::unique_ptr<api::AuthSessionsHandler> sessions = api::NewConfiguredAuthSessionsHandler(
      config.store_ports.auth_repositories, &*config.system_config, config.port,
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
  routes.handlers["RunnerRegistry.HandleConnect"] = [registry = runner_registry](
                                                        http::ResponseWriter& w, http::Request& r) {
    registry->HandleConnect(w, r);
  };
  api::AuthBootstrapHandler bootstrap(config.store_ports.auth_bootstrap,
                                      config.request_identity_resolver,
                                      api::SignInAvailabilityOf(*sessions), logger);
  routes.handlers["AuthBootstrapHandler.Get"] = bootstrap.GetHandler();
  routes.handlers["AuthBootstrapHandler.ClaimLocalData"] = bootstrap.ClaimLocalDataHandler();
  return sessions;
}

CleanupFunc stepOf(std::function<void()> fn) {
  return [fn = std::move(fn)](const base::Context&) {
    fn();
    return base::Ok();
  };
}

// What the root builds before the areas, kept together so that a step that
// fails releases, through the same cleanup, whatever the earlier ones made.
struct RootBuild {
  Config config;  // as the server completed it
  log::Logger logger;
  bool desktop_surface = false;
  std::shared_ptr<Lifecycle> lifecycle;
  std::shared_ptr<base::TaskGroup> background = std::make_shared<base::TaskGroup>();
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  RootCleanupSteps steps;

  // The shared services. The streaming queue list and its sizes come
  // first: the hub and the turns register their queues as they are made.
  api::StreamingSizes streaming_sizes;
  std::shared_ptr<api::StreamingBuffers> streaming_buffers;
  // The hub's surface observer, filled once the worktree watch exists.
  std::shared_ptr<api::LateSurfaceLifecycleObserver> surface_observer =
      std::make_shared<api::LateSurfaceLifecycleObserver>();
  std::shared_ptr<api::WorkspaceAuthorizer> authorizer;
  std::shared_ptr<api::ExecutionTargetResolver> target_resolver;
  EventServices events;
  std::string mcp_token_secret;
  std::shared_ptr<api::AuditLogger> audit;
  ProviderServices providers;
  std::string attachments_dir;
  std::shared_ptr<api::ToolRequestRegistry> tool_requests;
  std::shared_ptr<api::MCPToolResultBridge> tool_results;
  std::shared_ptr<api::ChatTurnManager> turns;

  // The runner services; a permission answer's event store joins once the
  // turn routes exist.
  std::shared_ptr<std::shared_ptr<persistence::TurnEventStore>> permission_event_store =
      std::make_shared<std::shared_ptr<persistence::TurnEventStore>>();
  PermissionServices permissions;
  std::shared_ptr<api::ACPSessionStatePublisher> acp_session_state;
  std::shared_ptr<api::ACPRunnerDebugRelay> acp_debug_relay;
  RunnerWiring runners;

  // The sessions handler, which its routes hold by reference.
  std::unique_ptr<api::AuthSessionsHandler> sessions;
  std::shared_ptr<api::DiagnosticsHandler> diagnostics;

  // Stops what was started and runs the cleanup so far, then gives `err`.
  base::Error Unwind(base::Error err) {
    background->Join();
    if (worktree_watch) worktree_watch->Close();
    steps.RegisterOn(*lifecycle);
    if (auto s = lifecycle->Cleanup(); !s) {
      logger.Warn("server graph cleanup failed", {log::Err(s.error())});
    }
    return err;
  }
};

// The desktop application's server always runs on its local runner,
// whatever the environment says; a server given no system configuration
// loads it, or takes the defaults.
void completeConfig(RootBuild& b) {
  Config& config = b.config;
  if (b.desktop_surface) {
    config.execution_mode = kExecutionModeLocal;
    config.e2b_api_key.clear();
    config.e2b_template_id.clear();
    config.e2b_api_base_url.clear();
    config.e2b_sandbox_domain.clear();
    config.engine_public_url.clear();
  }
  if (!config.system_config) {
    auto loaded = config::NewSystemConfigLoader().Load();
    if (loaded) {
      config.system_config = std::move(*loaded);
    } else {
      b.logger.Warn("failed to load system config for routes, using defaults",
                    {log::Err(loaded.error())});
      config.system_config = config::Defaults();
    }
  }
}

// The store, the authorizer, the event hub with the worktree watch, the
// MCP token secret, the audit logger, the model providers, the attachment
// directory, the tool requests and the in-memory turns.
base::Status BuildSharedServices(RootBuild& b, const Config& given) {
  Config& config = b.config;
  const log::Logger& logger = b.logger;
  const config::SystemConfig& system_config = *config.system_config;

  // Store: one made here is closed here, after every other step.
  if (!config.store) {
    auto created = NewStore(config.store_driver, config.db_path,
                            {.acp_idle_timeout_default = system_config.acp.idle_timeout});
    if (!created) {
      return base::Fail(base::Errorf(
          "RegisterRoutes: failed to create store (driver={}, path={}): {} \u2014 caller must "
          "construct cfg.Store explicitly to handle this error",
          config.store_driver, config.db_path, created.error().message()));
    }
    config.store = created->store;
    config.store_ports = created->ports;
    b.lifecycle->RegisterCleanup(
        kPhaseProcess, "store",
        [store = config.store](const base::Context&) { return store->Close(); });
  }
  const std::shared_ptr<api::Store>& store = config.store;

  // One authorizer, shared by every route wrapper and handler.
  b.authorizer = api::NewWorkspaceAuthorizer(store, config.store_ports.permission_state);

  // Where cloud-mode operations are bound; the desktop application's
  // server runs everything on its local runner.
  b.target_resolver = b.desktop_surface ? nullptr : config.execution_target_resolver;
  if (!b.desktop_surface && !b.target_resolver) {
    auto mode = NormalizeExecutionMode(config.execution_mode);
    if (mode && *mode == kExecutionModeE2B) {
      b.target_resolver = config.store_ports.execution_plane;
    }
  }

  // The streaming queues the diagnostics list, sized by the streaming
  // section of the system configuration.
  b.streaming_sizes = api::resolveStreamingConfig(&system_config.streaming);
  b.streaming_buffers = api::NewStreamingBuffers();

  // Event services: the workspace event hub and the response streams are
  // the only ones in the process.
  auto events = BuildEventServices(
      nullptr, [&](const base::Context&) -> base::Result<std::shared_ptr<api::WorkspaceEventHub>> {
        api::WorkspaceEventHubOptions hub_options;
        hub_options.subscriber_buffer_size = b.streaming_sizes.workspace_subscriber;
        hub_options.streaming_buffers = b.streaming_buffers;
        hub_options.surface_observer = b.surface_observer;
        hub_options.logger = logger;
        return api::NewWorkspaceEventHub(std::move(hub_options));
      });
  if (!events) return base::Fail(events.error());
  if (!events->workspace) {
    return base::Fail(
        base::Error::New("RegisterRoutes: server graph did not construct workspace event hub"));
  }
  b.events = std::move(*events);
  b.events.streams = std::make_shared<api::StreamRegistry>();
  b.events.activity = api::NewWorkspaceActivityTracker();
  b.steps.streams = stepOf([streams = b.events.streams] { streams->CancelAll(); });
  const std::shared_ptr<api::WorkspaceEventHub>& hub = b.events.workspace;

  // Worktree watching: the watch service over the store and the hub. The
  // hub tells it when a surface is gone for good. The two need each other
  // (the watch publishes through the hub), so the hub was made with an
  // observer slot, filled here once the watch exists.
  b.worktree_watch =
      worktreewatch::NewService({.resolver = std::make_shared<api::SessionWatchResolver>(store),
                                 .backend = worktreewatch::NewFsnotifyBackend({.logger = logger}),
                                 .publisher = std::make_shared<api::WorkspaceWatchPublisher>(hub),
                                 .logger = logger});
  if (auto s = b.surface_observer->slot().Fill(api::NewWatchSurfaceObserver(b.worktree_watch));
      !s) {
    return base::Fail(base::Wrap(s.error(), "RegisterRoutes"));
  }

  // Maintenance: surfaces whose stream ended stay in grace for a while;
  // this sweeps the expired ones, then the watches whose grace ran out
  // (the surfaces first, so their watches enter grace in the same pass).
  b.background->Every("hub-maintenance", kMaintenanceInterval,
                      [hub, worktree_watch = b.worktree_watch](const base::Context& ctx) {
                        hub->PruneExpiredSurfaces(ctx);
                        worktree_watch->PruneExpired(ctx);
                      });
  b.background->Every("hub-stalled-readers", kStalledReaderSweepInterval,
                      [hub](const base::Context&) { hub->DropStalledSubscribers(); });

  // The MCP token secret, before any handler that checks MCP tokens.
  auto secret = store->GetOrCreateMCPSigningSecret(base::Context::Background());
  if (!secret) {
    return base::Fail(base::Wrap(secret.error(), "RegisterRoutes: resolve MCP signing secret"));
  }
  b.mcp_token_secret = std::move(*secret);

  // Audit logger, over the store's audit log when its driver keeps one.
  if (persistence::AuditRepository* audit_log = config.store_ports.audit) {
    // The repository belongs to the store; sharing the store's ownership
    // keeps it alive as long as the writer.
    std::shared_ptr<persistence::AuditRepository> repository(store, audit_log);
    b.audit = api::NewAuditLogger(api::NewAuditRepositoryWriter(std::move(repository)), logger);
    b.steps.audit_logger = stepOf([audit = b.audit] { audit->Close(); });
  }

  // Model providers: the catalog with its refresh, the adapter registry.
  b.providers = BuildLLMProviderServices(store, logger, kLLMRegistryRefreshInterval);
  b.steps.llm_registry_refresh = stepOf(b.providers.stop_refresh);

  // Attachments: where chat attachments are kept.
  bool attachments_temp = false;
  auto attachments_dir = resolveAttachmentArtifactsPath(given, &attachments_temp);
  if (!attachments_dir) {
    return base::Fail(base::Wrap(attachments_dir.error(),
                                 "RegisterRoutes: failed to resolve attachment artifacts path"));
  }
  b.attachments_dir = std::move(*attachments_dir);
  if (attachments_temp) {
    // A private directory made for this run goes again when nothing was
    // stored in it; one that holds attachments stays.
    b.lifecycle->RegisterCleanup(kPhaseProcess, "attachment directory",
                                 [dir = b.attachments_dir](const base::Context&) {
                                   (void)::rmdir(dir.c_str());
                                   return base::Ok();
                                 });
  }

  // The questions agents ask, parked until answered, and the pairing of
  // the MCP endpoints' tool results with the agent's own tool calls.
  b.tool_requests = api::NewToolRequestRegistry();
  b.tool_results = api::newMCPToolResultBridge(logger);

  // The turn pipeline's in-memory turns; every running turn is cancelled
  // before anything it may still use stops.
  // Every live turn event also reaches the workspace stream, then the bridge.
  b.turns = newTurnManager(hub, b.tool_results, b.streaming_buffers,
                           b.streaming_sizes.turn_subscriber, b.permission_event_store);
  b.steps.active_turns = stepOf([turns = b.turns] { turns->Close(); });
  return base::Ok();
}

// The start-up settings of the server's one permission pipeline: auto-approve
// first, then the rules file of the workspace the caller configured: never
// the directory the server merely started in (the working directory stands
// in for `workspace` when none is given), since its rules could allow
// anything. A broken file leaves no rules, so whatever nothing else decides
// is asked.
void configurePermissionPipeline(RootBuild& b) {
  acp::PermissionRequestHandler& pipeline = *b.permissions.pipeline;
  const log::Logger logger = b.logger.With({log::String("component", "acp_permissions")});
  acp::EnableYoloMode(pipeline, b.config.yolo_mode, logger);
  const std::string& rules_workspace = b.config.fallback_workspace_path;
  if (auto rules = acp::NewPermissionConfigLoader().Load(rules_workspace); !rules) {
    b.logger.Warn("failed to load permission config", {log::Err(rules.error())});
  } else {
    acp::ApplyPermissionConfig(pipeline, *rules, rules_workspace, logger);
  }
}

// The agent catalog: the listing, the custom agents, the installs and the
// provider policy read it. Its registry check runs once at start on a task
// of its own, which the cleanup step cancels and waits for.
void buildACPCatalog(RootBuild& b) {
  const std::shared_ptr<api::Store>& store = b.config.store;
  auto agent_catalog = std::make_shared<acp::Catalog>(
      acp::CatalogOptions{.logger = b.logger,
                          // Read afresh on every call, so a settings change counts at once.
                          .runtime_preferences = [store] {
                            return store->GetAppConfig(base::Context::Background())
                                .acp_runtime_preferences.value_or(api::TextMap{});
                          }});
  if (auto s = api::syncCustomACPAgents(base::Context::Background(), *store, agent_catalog.get(),
                                        b.logger);
      !s) {
    b.logger.Warn("failed to load custom ACP agents", {log::Err(s.error())});
  }
  struct StartupCheck {
    base::TaskGroup tasks;
    base::Context::CancelFunc cancel;
  };
  auto check = std::make_shared<StartupCheck>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  check->cancel = cancel;
  if (std::shared_ptr<acp::RegistryRefreshCoordinator> refresh = agent_catalog->Refresh()) {
    check->tasks.Go("acp-reg-check", [refresh, ctx, logger = b.logger](std::stop_token) {
      acp::LogStartupRegistryCheck(refresh->CheckIfStale(ctx), logger);
    });
  }
  b.steps.acp_catalog = stepOf([check] {
    check->cancel();
    check->tasks.Join();
  });
  {
    std::lock_guard lock(b.providers.acp_names->mu);
    b.providers.acp_names->catalog = agent_catalog;
  }
  b.providers.catalog->InvalidateProviderIDs();
  b.providers.acp_catalog = std::move(agent_catalog);
}

// The runner gateway, the local runner child and the execution providers,
// with the permission pipeline that answers runners' requests.
base::Status BuildRunnerServices(RootBuild& b) {
  const std::shared_ptr<api::Store>& store = b.config.store;
  const std::shared_ptr<api::WorkspaceEventHub>& hub = b.events.workspace;
  auto connect_secret = store->GetOrCreateRunnerConnectSecret(base::Context::Background());
  if (!connect_secret) {
    return base::Fail(base::Wrap(connect_secret.error(),
                                 "RegisterRoutes: failed to resolve runner connect secret"));
  }
  // Permissions: the agent permission pipeline answers runners' requests.
  // An answer is a durable turn event, so a replay shows each request with
  // its resolution; the event store joins once the turn routes exist.
  b.permissions = BuildPermissionServices(
      store, b.config.store_ports, b.authorizer, hub, *b.config.system_config, b.logger,
      permissionTurnEvents(b.turns, b.permission_event_store, hub));
  configurePermissionPipeline(b);
  buildACPCatalog(b);

  // A runner's "tool/execute" runs the product tools in a registry built
  // for that call alone.
  auto tool_execute = newRunnerToolExecute(store, b.tool_requests, hub, b.audit);
  const api::RunnerSessionCallbackOptions session = runnerSessionCallbackOptions(b.logger);
  b.acp_session_state = std::make_shared<api::ACPSessionStatePublisher>(
      store, hub, b.config.store_ports.chat_acp_picks);
  // Fed over each connection's one bounded notification queue, so debug
  // capture costs no thread per agent line.
  b.acp_debug_relay = api::NewACPRunnerDebugRelay(
      store, static_cast<int>(b.config.system_config->acp.debug_buffer_size), b.logger);
  auto wired = buildRunnerWiring(
      {.config = &b.config,
       .system_config = &*b.config.system_config,
       .store = store,
       .execution_plane = b.config.store_ports.execution_plane,
       .runner_chats = b.config.store_ports.runner_chats,
       .runtime_turns = b.config.store_ports.runtime_turns,
       // --- workspace ports
       .project_source_materialization = b.config.store_ports.project_source_materialization,
       // runtime turn ports
       .runner_checkpoints = b.config.store_ports.runner_checkpoints,
       .runner_provider_events = b.config.store_ports.runner_provider_events,
       .streaming_buffers = b.streaming_buffers,
       .hub = hub,
       .turns = b.turns,
       .audit = b.audit,
       .target_resolver = b.target_resolver,
       .connect_secret = *connect_secret,
       .callbacks =
           {.permission = api::NewRunnerPermissionCallbackService(
                {.gate = b.permissions.gate, .pipeline = b.permissions.pipeline, .store = store}),
            .tool_execute = tool_execute,
            .provider_event = api::NewRunnerProviderEventCallbackService(session),
            .checkpoint = api::NewRunnerSessionCheckpointCallbackService(session),
            .history = api::NewRunnerSessionHistoryCallbackService(session)},
       .logger = b.logger,
       .session_state_sink = RunnerSessionStateSinkOver(b.acp_session_state),
       .debug_sink = RunnerDebugSinkOver(b.acp_debug_relay)});
  if (!wired) return base::Fail(wired.error());
  b.runners = std::move(*wired);
  // The child stops (and ends its agents) while its connection still
  // exists; the registry then closes every runner connection, so a runner
  // cannot keep the server from exiting.
  b.steps.runner_supervisor =
      stepOf([supervisor = b.runners.supervisor] { supervisor->Shutdown(); });
  b.steps.runner_registry = stepOf([registry = b.runners.registry] { registry->Close(); });
  return base::Ok();
}

// The graph the areas are built from: every shared service of the root.
// Chat attachments: uploads, host-path copies (behind their switch) and
// previews; the reply start resolves uploaded artifacts through it, and so
// do a direct-model turn's history and its read_attachment tool. The upload
// body limit itself is the HTTP server's option (RouteBodyLimit), set where
// the listener is made.
Graph graphOf(RootBuild& b, const api::RouteServices& routes) {
  const std::shared_ptr<api::Store>& store = b.config.store;
  Graph g{.state = {.store = store, .ports = b.config.store_ports},
          .runtime = {.turns = b.turns},
          .events = b.events,
          .execution = b.runners.execution,
          .audit = {.logger = b.audit},
          .background = b.background,
          .lifecycle = b.lifecycle,
          .runner_terminal_sink = b.runners.terminal_sink,
          .runner_terminal_lifecycle = b.runners.terminal_lifecycle};
  g.features = FeatureServices{
      .config = &b.config,
      .logger = b.logger,
      .machine_settings = MachineSettingsPolicy::ForConfig(b.config),
      .authorizer = b.authorizer,
      .mcp_token_secret = routes.wiring.mcp_token_secret,
      .providers = b.providers,
      .permissions = b.permissions,
      .worktree_watch = b.worktree_watch,
      .tool_requests = b.tool_requests,
      .tool_results = b.tool_results,
      .attachments = api::NewAttachmentArtifactHandler(store, b.attachments_dir, nullptr, b.logger,
                                                       b.config.allow_local_attachment_path_copy),
      .usage_tracker = usageTrackerOver(store, b.config.store_ports.usage),
      .workflow_store = routes.conditions.workflow_store,
      .workflow_ports =
          routes.conditions.workflow_store
              ? api::WorkflowStorePortsFor(b.config.store_ports.workflows, b.config.workflow_store)
              : workflows::WorkflowStorePorts{},
      .acp_session_state = b.acp_session_state,
      .acp_debug_relay = b.acp_debug_relay};
  return g;
}

// The handlers of every route, under the route table's names: the root's
// own, the permissions', each area's and the front end; then the middleware
// chain. Fills `g` with the graph the areas were built from.
base::Status BuildRouteServices(RootBuild& b, std::chrono::system_clock::time_point start,
                                api::RouteServices& routes, Graph& g) {
  const Config& config = b.config;
  const std::shared_ptr<api::Store>& store = config.store;
  routes.logger = b.logger;
  routes.conditions = api::RouteConditionsFor(b.desktop_surface, config.serve_frontend, store.get(),
                                              config.store_ports, config.workflow_store.artifacts);
  routes.wiring.resolver = config.request_identity_resolver;
  routes.wiring.authorizer = b.authorizer;
  routes.wiring.logger = b.logger;
  routes.wiring.mcp_token_secret = b.mcp_token_secret;

  // Status, sign-in (sessions, bootstrap, local-data claim), runner gateway.
  const std::vector<std::string> origins =
      config.http_allowed_origins.value_or(std::vector<std::string>{});
  b.sessions = addRootRoutes(routes, start, config, origins, b.runners.registry, b.logger);

  // Permissions: the routes exist only over a store that keeps stored grants.
  if (b.permissions.handler) {
    for (auto& [name, h] : b.permissions.handler->Handlers()) {
      routes.handlers["PermissionHandler." + name] = std::move(h);
    }
  }

  // The areas, turns first: the chats and tools use its turn services.
  g = graphOf(b, routes);
  g.features.machine_settings.LogStartup(b.logger);
  using AreaStep = base::Result<AreaServices> (*)(Graph&);
  for (AreaStep build :
       {BuildTurnsServices, BuildProvidersServices, BuildWorkspacesServices, BuildFilesServices,
        BuildGitServices, BuildSkillsServices, BuildToolsServices, BuildChatsServices,
        BuildActivityServices, BuildTerminalServices, BuildWorkflowsServices, BuildAgentsServices,
        BuildSettingsServices}) {
    auto area = build(g);
    if (!area) return base::Fail(base::Wrap(area.error(), "RegisterRoutes"));
    for (auto& [name, h] : area->handlers) routes.handlers[name] = std::move(h);
    for (AreaCleanupStep& step : area->cleanup) b.steps.Adopt(*b.lifecycle, std::move(step));
  }
  // Runner bridges hold only the store; the route table leaves them out on
  // the desktop surface.
  for (auto& [name, h] : api::NewRunnerBridgeHandler(store)->Handlers()) {
    routes.handlers["RunnerBridgeHandler." + name] = std::move(h);
  }
  // Source connections talk to GitHub only where its address is configured;
  // without one their GitHub routes answer 503.
  for (auto& [name, h] :
       api::NewSourceConnectionHandler(store, github::NewClientFromEnvironment())->Handlers()) {
    routes.handlers["SourceConnectionHandler." + name] = std::move(h);
  }
  // Where a chat runs: local always; the cloud only with an environment
  // service (without one its requests answer 503). The route table leaves
  // these out on the desktop surface. Choosing local execution clears the
  // chat's binding and records its intent, so the handler keeps the
  // store's records in every mode, not only where turns resolve by them.
  {
    SandboxRunnerStartCommand start = sandboxRunnerStartCommand();
    std::vector<std::string> runner_command{start.program};
    runner_command.insert(runner_command.end(), start.args.begin(), start.args.end());
    std::shared_ptr<api::ExecutionTargetResolver> environment_targets = b.target_resolver;
    if (!environment_targets && !b.desktop_surface) {
      environment_targets = config.store_ports.execution_plane;
    }
    // The choices are recorded in the store's execution-plane records.
    api::ExecutionEnvironmentStores environment_stores;
    if (environment_targets && config.store_ports.execution_plane) {
      environment_stores = api::ExecutionEnvironmentStoresOf(config.store_ports.execution_plane);
    }
    auto environments = api::NewExecutionEnvironmentHandler(
        {.store = store,
         // --- workspace ports
         .project_source_materialization = config.store_ports.project_source_materialization,
         .project_stored = config.store_ports.project_stored,
         .target_resolver = environment_targets,
         .stores = std::move(environment_stores),
         .service = api::executionEnvironmentCreatorOver(b.runners.execution.environment_service),
         .template_id = config.e2b_template_id,
         .engine_public_url = config.engine_public_url,
         .runner_command = std::move(runner_command)});
    for (auto& [name, h] : environments->Handlers()) {
      routes.handlers["ExecutionEnvironmentHandler." + name] = std::move(h);
    }
  }
  // The relays to outside services stand apart from the other areas.
  VM_ASSIGN_OR_RETURN(AreaServices relays, BuildRelaysServices(g));
  for (auto& [name, h] : relays.handlers) routes.handlers[name] = std::move(h);
  // Agent discovery asks a runner; the target resolver is absent on the
  // desktop surface, which never selects an execution environment.
  // --- workspace ports: the stored rows it checks a scope against.
  const api::StoredProjectionPorts stored{.workspaces = config.store_ports.workspace_stored,
                                          .projects = config.store_ports.project_stored};
  routes.handlers["AgentsHandlerWithTargetResolver"] = api::AgentsHandlerWithTargetResolver(
      b.runners.execution.environment_provider, store, stored, b.authorizer, b.target_resolver);
  // A permission answer is a durable turn event of the turn routes' store.
  *b.permission_event_store = g.features.turn_routes.event_store;

  // The diagnostics snapshot over everything composed above.
  b.diagnostics =
      NewDiagnosticsHandler({.config = &config,
                             .start = start,
                             .store = store,
                             .database = config.store_ports.database,
                             .execution_plane = config.store_ports.execution_plane,
                             .pending_permissions = config.store_ports.runtime_pending_permissions,
                             .turns = b.turns,
                             .hub = b.events.workspace,
                             .queue = g.features.queue,
                             .worktree_watch = b.worktree_watch,
                             .streaming_buffers = b.streaming_buffers,
                             .local_environment = b.runners.execution.environment_ports.local,
                             .acp_debug_relay = b.acp_debug_relay,
                             .authorizer = b.authorizer,
                             .scope_to_caller = g.features.machine_settings.ScopesDiagnostics(),
                             .runner_registry = b.runners.registry});
  routes.handlers["DiagnosticsHandler.Get"] = b.diagnostics->GetHandler();
  routes.handlers["DiagnosticsHandler.Public"] = b.diagnostics->PublicHandler();
  b.lifecycle->RegisterCleanup(kPhaseBackground, "diagnostics",
                               stepOf([diag = b.diagnostics] { diag->Close(); }));

  // The web front end on the catch-all route, for the `web` command only.
  if (config.serve_frontend) {
    auto frontend = frontend::Handler();
    if (!frontend) return base::Fail(frontend.error());
    routes.handlers["frontend.Handler"] = std::move(*frontend);
  }

  // The middleware chain, outermost first: logging, compression,
  // recovery, CORS, with the host check.
  routes.chain.cors.allowed_origins = origins;
  routes.chain.cors.allow_loopback_origins = config.http_allow_loopback_origins;
  routes.chain.cors.trust_forwarded_headers = config.trust_forwarded_headers;
  routes.chain.host_check = api::HostCheckForBindAddress(config.bind_address, origins);
  return base::Ok();
}

}  // namespace

base::Result<ComposedServer> ComposeServer(http::Router& router,
                                           std::chrono::system_clock::time_point start,
                                           const Config& given) {
  RootBuild b{.config = given};
  b.logger = b.config.logger ? *b.config.logger : log::Default();
  b.desktop_surface = b.config.deployment_surface == "desktop_internal_server";

  // The lifecycle exists from the start, so what is built before a later
  // step fails is released by the same cleanup.
  b.lifecycle = b.config.lifecycle;
  if (!b.lifecycle) {
    b.lifecycle = std::make_shared<Lifecycle>(
        LifecycleOptions{.logger = b.logger, .deadline = b.config.cleanup_deadline});
  }
  if (b.lifecycle->Cleaned()) {
    return base::Fail(
        base::Error::New("servergraph: cannot build with an already-cleaned lifecycle"));
  }
  completeConfig(b);
  if (auto s = BuildSharedServices(b, given); !s) return base::Fail(b.Unwind(s.error()));
  if (auto s = BuildRunnerServices(b); !s) return base::Fail(b.Unwind(s.error()));
  api::RouteServices routes;
  Graph g;
  if (auto s = BuildRouteServices(b, start, routes, g); !s) return base::Fail(b.Unwind(s.error()));

  // The route table over the handlers above.
  size_t registered = 0;
  routes.registered = &registered;
  // The enabled rows still answering 501, so a check can name them.
  std::vector<std::string> unbuilt;
  for (const api::RouteRow& row : api::RouteTable()) {
    if (!api::RouteEnabled(row, routes.conditions)) continue;
    auto found = routes.handlers.find(row.handler);
    if (found == routes.handlers.end() || !found->second) unbuilt.emplace_back(row.handler);
  }
  auto handler = api::RegisterHandlers(router, std::move(routes));
  if (!handler) return base::Fail(b.Unwind(handler.error()));

  // The scheduler (only over the SQLite store's tables), then the graph on
  // the lifecycle everything above registered on; Build adds the scheduler
  // and reconciler steps before the root's own background steps.
  auto scheduler_runner =
      buildSchedulerRunner(b.config.store, b.config.store_ports.scheduler_tables,
                           b.config.store_ports.workspace_accounts, b.events.workspace);
  if (!scheduler_runner) return base::Fail(b.Unwind(scheduler_runner.error()));
  g.control.scheduler = *scheduler_runner;
  auto graph = Build(std::move(g));
  if (!graph) return base::Fail(b.Unwind(graph.error()));
  // The configuration was the build's; it does not outlive this call.
  graph->features.config = nullptr;

  // Every late-bound slot was filled during composition.
  for (const base::Status& s :
       {b.surface_observer->slot().RequireFilled(), b.runners.terminal_sink->RequireFilled(),
        b.runners.terminal_lifecycle->RequireFilled()}) {
    if (!s) return base::Fail(b.Unwind(base::Wrap(s.error(), "RegisterRoutes")));
  }

  // The root's own cleanup steps; start-up has then finished registering.
  b.steps.RegisterOn(*b.lifecycle);
  graph->lifecycle->EnableRuntime();

  ComposedServer out;
  out.handler = std::move(*handler);
  out.graph = *graph;
  out.execution_provider = b.runners.execution.execution_provider;
  out.environment_provider = b.runners.execution.environment_provider;
  out.runner_registry = b.runners.registry;
  out.streaming_buffers = b.runners.streaming_buffers;
  out.streams = b.events.streams;
  out.turns = b.turns;
  out.attachment_artifacts_path = std::move(b.attachments_dir);
  out.routes_registered = registered;
  out.unbuilt_handlers = std::move(unbuilt);
  out.usage_tracker = graph->features.usage_tracker;
  out.permissions = std::move(b.permissions);
  // The handlers hold what they need, but for the sessions handler, which
  // the composed server owns. The maintenance pass stops first, then the
  // watches, then the steps.
  out.sessions = std::move(b.sessions);
  out.diagnostics = b.diagnostics;
  out.worktree_watch = b.worktree_watch;
  out.cleanup = [background = b.background, lifecycle = b.lifecycle, logger = b.logger,
                 worktree_watch = b.worktree_watch] {
    background->Join();
    worktree_watch->Close();
    if (auto s = lifecycle->Cleanup(); !s) {
      logger.Warn("server graph cleanup failed", {log::Err(s.error())});
    }
  };
  return out;
}

}  // namespace velmora::servergraph
