// The route registration of the server: what Start calls to fill the router
// and wrap it in the middleware chain.
//
//   auto routes = RegisterRoutes(router, start_time, config_with_bound_port);
//   if (!routes) return routes.error();
//   server->Serve(routes->handler);
//   ...
//   routes->cleanup();  // once, after the HTTP stop
//
// Every route of the route table is registered (rows whose handler is not
// built yet answer 501); GET "/api/status" is served, and the workspace event
// hub runs with its 15 s surface pruning. Later handlers join the handler set
// built here.
//
// Thread-safety: RegisterRoutes runs once, on the starting thread; the
// handler it gives is thread-safe; cleanup runs once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/route_table.h"
#include "api/server_config.h"
#include "base/http/handler.h"
#include "base/http/router.h"

namespace velmora::api {

// The handler of GET "/api/status": 200 {"status":"ok","version":...,
// "uptime":<whole seconds since start>}.
http::Handler StatusHandlerWithVersion(std::chrono::system_clock::time_point start,
                                       std::string version);

// The conditional rows that `config` (defaults applied) and `store` (may be
// null) enable: the desktop surface, the front end, the store's permission,
// audit, usage and scheduler capabilities, and the workflow store that the
// SQLite store carries.
RouteConditions RouteConditionsFor(const Config& config, store_interface::Store* store);

struct RegisteredRoutes {
  http::Handler handler;  // the middleware chain around the router
  std::shared_ptr<WorkspaceEventHub> hub;
  std::function<void()> cleanup;  // stops the background work; run once
};

// Registers the routes on `router` (which must outlive the handler) and
// builds the services behind them. `config` carries the bound port. Fails
// with "RegisterRoutes: resolve MCP signing secret: <cause>" when the store
// cannot give its MCP signing secret, and with "RegisterRoutes: <cause>" when
// the table does not register.
base::Result<RegisteredRoutes> RegisterRoutes(http::Router& router,
                                              std::chrono::system_clock::time_point start,
                                              const Config& config);

}  // namespace velmora::api
