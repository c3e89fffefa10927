/*
 * Wires the permission services together in the order they depend on each other: stored grants,
 * the notifier for durable copies, the registry that takes the notifier, the pipeline over
 * registry and checker, and last the routes. A null store port leaves out what is built on it, and
 * out.manager, set only when the permission state port exists, then stands for "grants are
 * stored". The pipeline and the snapshot share one registry, and the routes get that same
 * pipeline, so they work on the same waiting requests.
 */
#include "app/servergraph/permission_services.h"

#include "state/permissionstate/repository.h"

namespace velmora::servergraph {

PermissionServices BuildPermissionServices(std::shared_ptr<api::Store> store,
                                           const api::StorePorts& ports,
                                           std::shared_ptr<api::WorkspaceAuthorizer> authorizer,
                                           std::shared_ptr<api::WorkspaceEventHub> hub,
                                           const config::SystemConfig& config,
                                           const log::Logger& logger,
                                           std::optional<api::PermissionTurnEvents> turn_events) {
  PermissionServices out;
  out.gate = std::make_shared<permissiongate::Gate>();
  const acp::ChatWorkspaceResolver resolver = api::ChatWorkspaceResolverForStore(store);

  // The repositories belong to the store; sharing its ownership keeps them
  // alive as long as the services.
  std::shared_ptr<permissionstate::Repository> state;
  if (ports.permission_state) {
    // Aliasing constructor: the pointer is the port's but the reference count is the store's, so
    // releasing it never deletes the port by itself.
    state = permissionstate::NewStorageAdapter(
        std::shared_ptr<persistence::PermissionRepository>(store, ports.permission_state));
    // Manager and checker are built over the same state object, so both work on the same stored
    // grants.
    out.manager = permissions::NewManagerFromState(state);
    out.checker = permissions::NewCheckerFromState(state);
  }
  std::shared_ptr<persistence::RuntimePendingPermissionRepository> pending;
  // Tested first because aliasing a null port would give a null pointer that still holds a share
  // of the store. This port and the turns port are checked apart from the permission state, so
  // either can be null even when the manager exists.
  if (ports.runtime_pending_permissions) pending = {store, ports.runtime_pending_permissions};
  std::shared_ptr<persistence::RuntimeTurnRepository> turns;
  if (ports.runtime_turns) turns = {store, ports.runtime_turns};

  // Over stored grants, every pending request also has a durable copy,
  // kept by the registry's change notifier.
  acp::PendingPermissionChangeNotifier durable;
  if (out.manager) {
    api::WorkspaceAccountIDResolver* owners = ports.workspace_accounts;  // workspace ports
    durable = api::NewRunnerPermissionDurableNotifier({.pending = pending,
                                                       .turns = turns,
                                                       .store = store,
                                                       .workspace_accounts = owners,
                                                       .workspace_resolver = resolver,
                                                       .hub = hub,
                                                       .logger = logger});
  }
  // Built after the notifier, which it takes over at construction. Without stored grants the
  // notifier is empty and requests live only in the registry.
  out.registry = std::make_shared<acp::PendingPermissionRegistry>(logger, std::move(durable));
  // A negative request_timeout is raised to 0, which means no limit: -5 becomes 0 s, while 30
  // stays 30 s. The checker is passed as null when there are no stored grants.
  out.pipeline =
      std::make_shared<acp::PermissionRequestHandler>(acp::PermissionRequestHandlerOptions{
          .registry = out.registry,
          .emitter = api::NewNoProcessPermissionEmitter(resolver, hub, logger),
          .timeout = std::chrono::seconds(std::max<int64_t>(config.perms.request_timeout, 0)),
          .logger = logger,
          .checker = out.checker ? api::NewStoredPermissionChecker(out.checker) : nullptr,
          .workspace_resolver = resolver});
  // Filled in before the early return below, so the snapshot has its registry even without stored
  // grants; its pending repository may then be null.
  out.snapshot = {.pending = pending,
                  .registry = out.registry,
                  .workspace_resolver = resolver,
                  .logger = logger};
  if (!out.manager) return out;  // no stored grants: no routes, no durable copies

  out.handler = api::NewPermissionHandler({.manager = out.manager,
                                           .checker = out.checker,
                                           .permission_state = state,
                                           .runtime_permissions = pending,
                                           .runtime_turns = turns,
                                           .store = store,
                                           .authorizer = std::move(authorizer),
                                           .acp_permissions = out.pipeline,
                                           .turns = std::move(turn_events),
                                           .workspace_resolver = resolver,
                                           .logger = logger});
  return out;
}

}  // namespace velmora::servergraph
