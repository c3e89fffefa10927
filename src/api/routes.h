// The registration of handlers: fills the router from the route table over
// the handlers the composition root built, and wraps it in the middleware
// chain. Nothing here builds a service or starts a task.
//
//   RouteServices services{.logger = logger,
//                          .conditions = RouteConditionsFor(desktop, web, store.get())};
//   services.handlers["StatusHandlerWithVersion"] = StatusHandlerWithVersion(start, version);
//   VM_ASSIGN_OR_RETURN(http::Handler handler, RegisterHandlers(router, std::move(services)));
//
// Every route of the route table is registered; rows whose handler is not
// built yet answer 501.
//
// Thread-safety: RegisterHandlers runs once, on the starting thread; the
// handler it gives is thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "api/route_table.h"
#include "api/serving/middleware.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "base/log/log.h"

namespace velmora::workflows {
class ArtifactStore;
}  // namespace velmora::workflows

namespace velmora::api {

// The conditional rows enabled by the desktop surface, the front end,
// `store` (may be null) with its permission capability, the ports of its
// driver (audit, usage, scheduler read models), and a workflow store:
// `workflow_store` when given, else one made by the workflows port.
RouteConditions RouteConditionsFor(
    bool desktop_surface, bool serve_frontend, api::Store* store, const StorePorts& ports = {},
    const std::shared_ptr<workflows::ArtifactStore>& workflow_store = nullptr);

// What the routes are registered over.
struct RouteServices {
  log::Logger logger;
  RouteConditions conditions;
  RouteHandlers handlers;
  RouteWiring wiring;
  HandlerChainOptions chain;
  // When given, set to the number of routes registered.
  size_t* registered = nullptr;
};

// Registers the route table on `router` (which must outlive the handler) and
// gives the middleware chain around it. Fails with "RegisterRoutes: <cause>"
// when the table does not register.
base::Result<http::Handler> RegisterHandlers(http::Router& router, RouteServices services);

}  // namespace velmora::api
