/*
 * Works out which conditional routes the server has from the stores at hand, then registers the
 * table on the router and wraps that router in the handler chain.
 */
#include "api/routes.h"

#include <string_view>
#include <utility>

#include "api/serving/workflow_store.h"

namespace velmora::api {

RouteConditions RouteConditionsFor(
    bool desktop_surface, bool serve_frontend, api::Store* store, const StorePorts& ports,
    const std::shared_ptr<workflows::ArtifactStore>& workflow_store) {
  RouteConditions c;
  c.desktop_surface = desktop_surface;
  c.serve_frontend = serve_frontend;
  c.workflow_store = workflow_store != nullptr;
  // Of the store flags, only workflow_store can be true without a store, when the caller passes a
  // workflow store itself.
  if (!store) return c;
  c.permission_store = ports.permission_state != nullptr;
  c.audit_store = ports.audit != nullptr;
  c.usage_tracker = ports.usage != nullptr;
  c.scheduler_diagnostics_store = ports.scheduler_diagnostics != nullptr;
  c.scheduler_inbox_store = ports.scheduler_inbox != nullptr;
  // Without a workflow store of its own the server uses the store's.
  c.workflow_store = WorkflowStoreFor(ports.workflows, workflow_store) != nullptr;
  return c;
}

base::Result<http::Handler> RegisterHandlers(http::Router& router, RouteServices services) {
  auto registered =
      RegisterRouteTable(router, services.conditions, services.handlers, services.wiring);
  if (!registered) return base::Fail(base::Wrap(registered.error(), "RegisterRoutes"));
  // Written only after a successful registration, and only if the caller gave a place for the
  // count.
  if (services.registered) *services.registered = *registered;
  return BuildHandlerChain(router.AsHandler(), services.logger, std::move(services.chain));
}

}  // namespace velmora::api
