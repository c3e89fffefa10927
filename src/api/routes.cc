#include "api/routes.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/serving/json_writer.h"
#include "api/serving/middleware.h"
#include "api/signin/auth_bootstrap.h"
#include "api/signin/auth_sessions.h"
#include "api/signin/auth_sign_in_settings.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

constexpr auto kMaintenanceInterval = std::chrono::seconds(15);

// Runs `tick` every interval on its own thread until stopped.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds interval, std::function<void(const base::Context&)> tick) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx, interval, tick = std::move(tick)] {
      while (!ctx.WaitFor(interval)) tick(ctx);
    });
  }
  ~Ticker() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

http::Handler StatusHandlerWithVersion(std::chrono::system_clock::time_point start,
                                       std::string version) {
  std::string v = std::string(base::TrimSpace(version));
  if (v.empty()) v = "dev";
  return [start, v](http::ResponseWriter& w, http::Request&) {
    std::chrono::duration<double> up = std::chrono::system_clock::now() - start;
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["version"] = v;
    body["uptime"] = static_cast<int64_t>(up.count());
    writeJSON(w, 200, body);
  };
}

RouteConditions RouteConditionsFor(const Config& config, store_interface::Store* store) {
  RouteConditions c;
  c.desktop_surface = config.deployment_surface == "desktop_internal_server";
  c.serve_frontend = config.serve_frontend;
  if (!store) return c;
  c.permission_store = store->AsPermissionStore() != nullptr;
  c.audit_store = store->AsAuditStore() != nullptr;
  c.usage_tracker = store->AsUsageStateStore() != nullptr;
  c.scheduler_diagnostics_store = store->AsSchedulerDiagnosticsStore() != nullptr;
  c.scheduler_inbox_store = store->AsSchedulerInboxStore() != nullptr;
  // Without a workflow store of its own the server uses the SQLite store's.
  c.workflow_store = std::string_view(store->Driver()) == "sqlite";
  return c;
}

base::Result<RegisteredRoutes> RegisterRoutes(http::Router& router,
                                              std::chrono::system_clock::time_point start,
                                              const Config& config) {
  const log::Logger logger = config.logger ? *config.logger : log::Default();
  RegisteredRoutes out;

  WorkspaceEventHubOptions hub_options;
  hub_options.logger = logger;
  out.hub = NewWorkspaceEventHub(std::move(hub_options));
  // Queues are bounded by the configured size but grow only as events wait.
  int64_t subscriber_buffer = config::kDefaultStreamingBufferSize;
  if (config.system_config && config.system_config->Streaming.workspace_subscriber_buffer > 0) {
    subscriber_buffer = config.system_config->Streaming.workspace_subscriber_buffer;
  }
  out.hub->SetStreamingBuffers(nullptr, subscriber_buffer);

  store_interface::Store* store = config.store.get();
  RouteWiring wiring;
  wiring.resolver = config.request_identity_resolver;
  wiring.authorizer = NewWorkspaceAuthorizer(config.store);
  wiring.logger = logger;
  if (store) {
    auto secret = store->GetOrCreateMCPSigningSecret(base::Context::Background());
    if (!secret) {
      return base::Fail(base::Wrap(secret.error(), "RegisterRoutes: resolve MCP signing secret"));
    }
    wiring.mcp_token_secret = std::move(*secret);
  }

  RouteHandlers handlers;
  handlers["StatusHandlerWithVersion"] = StatusHandlerWithVersion(start, config.version);

  // Sign-in: sessions, bootstrap and local-data claim. The handler objects
  // live as long as the routes (the cleanup below holds them).
  const config::SystemConfig default_system_config;
  const config::SystemConfig* system_config =
      config.system_config ? &*config.system_config : &default_system_config;
  std::shared_ptr<AuthSessionsHandler> sessions = NewConfiguredAuthSessionsHandler(
      store, system_config, config.port,
      AuthOriginOptions{.bind_address = config.bind_address,
                        .allowed_origins = config.http_allowed_origins.value_or(
                            std::vector<std::string>{}),
                        .allow_loopback_origins = config.http_allow_loopback_origins});
  for (auto& [name, h] : sessions->Handlers()) handlers["AuthSessionsHandler." + name] = h;
  handlers["AuthLogoutHandler"] = AuthLogoutHandler;
  if (config.store) {
    AuthBootstrapHandler bootstrap(config.store, config.request_identity_resolver, logger);
    handlers["AuthBootstrapHandler.Get"] = bootstrap.GetHandler();
    handlers["AuthBootstrapHandler.ClaimLocalData"] = bootstrap.ClaimLocalDataHandler();
  }
  auto registered = RegisterRouteTable(router, RouteConditionsFor(config, store), handlers, wiring);
  if (!registered) return base::Fail(base::Wrap(registered.error(), "RegisterRoutes"));

  std::vector<std::string> origins =
      config.http_allowed_origins.value_or(std::vector<std::string>{});
  HandlerChainOptions chain;
  chain.cors.allowed_origins = origins;
  chain.cors.allow_loopback_origins = config.http_allow_loopback_origins;
  chain.cors.trust_forwarded_headers = config.trust_forwarded_headers;
  chain.host_check = HostCheckForBindAddress(config.bind_address, origins);
  out.handler = BuildHandlerChain(router.AsHandler(), logger, std::move(chain));

  // Surfaces whose stream ended stay in grace for a while; this sweeps the
  // expired ones.
  auto hub = out.hub;
  auto ticker = std::make_shared<Ticker>(
      kMaintenanceInterval, [hub](const base::Context& ctx) { hub->PruneExpiredSurfaces(ctx); });
  out.cleanup = [ticker, sessions] { ticker->Stop(); };
  return out;
}

}  // namespace velmora::api
