/*
 * Wires one connected set of turn services from the options and collects their handlers by name.
 * The route handler holds the turn command and runtime services, which lead down to the registry,
 * where the live turn manager meets the durable turn state and events. Live events take a separate
 * path, from the manager's callback to the workspace hub. Construction goes bottom up because each
 * layer takes a pointer to the one before it. Without a store the durable turn pieces stay null
 * and the wiring is otherwise the same.
 */
#include "api/turns/turn_route_services.h"

#include "api/turns/runtime_payload_handler.h"

namespace velmora::api {

TurnRouteServices BuildTurnRouteServices(TurnRouteServicesOptions o) {
  TurnRouteServices s;
  const std::shared_ptr<api::Store>& store = o.store;
  s.turns = o.turns;
  // A manager passed in is used as it is, with no hub callback added. The callback made here owns
  // a share of the hub, so the hub lives at least as long as this manager.
  if (!s.turns) {
    // Every live turn event also reaches the workspace stream.
    s.turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{
        .on_event = [hub = o.hub](const std::shared_ptr<ChatTurn>& t, const ChatTurnEventPtr& ev) {
          // The hub is optional, and a turn with no workspace id has no workspace stream to go to.
          if (hub && !t->workspace_id.empty()) {
            (void)hub->PublishTurnEvent(t->workspace_id, t->chat_id, ev->turn_id, ev->seq, ev->type,
                                        ev->data);
          }
        }});
  }

  // The durable runtime turns share the store's ownership: they live as
  // long as the services holding them.
  std::shared_ptr<persistence::RuntimeTurnRepository> runtime_turns;
  std::shared_ptr<runtimeevents::DurableEventPort> durable_events;
  if (store) {
    if (o.runtime_turns) {
      // Shares the store's reference count but points at the repository, so releasing it never
      // deletes the repository by itself.
      runtime_turns = std::shared_ptr<persistence::RuntimeTurnRepository>(store, o.runtime_turns);
    }
    // Taken as a pair: if only one is given, both stay null. The registry reads the first and the
    // route handler the second, so the two agree on whether events are durable.
    if (o.event_store && o.durable_events) {
      durable_events = o.durable_events;
      s.event_store = o.event_store;
    }
  }

  s.durable_events = durable_events;
  s.registry = std::make_shared<ChatTurnRuntimeRegistry>(
      ChatTurnRuntimeRegistryOptions{.turns = s.turns,
                                     .state = runtime_turns.get(),
                                     .events = s.event_store.get(),
                                     .hub = o.hub,
                                     .logger = o.logger});
  // Each service borrows the one below it; the aliasing pointers keep the
  // whole chain alive while any of them is held.
  struct Chain {
    // Members are constructed in this order, so runtime must follow registry, port must follow
    // runtime, and turn_commands must follow port. The registry has only raw pointers to the turn
    // repository and event store, which is why shares of both are kept here.
    std::shared_ptr<ChatTurnRuntimeRegistry> registry;
    std::shared_ptr<persistence::RuntimeTurnRepository> runtime_turns;
    std::shared_ptr<persistence::TurnEventStore> event_store;
    turnruntime::Service runtime;
    ChatTurnCommandPort port;
    turncommands::Service turn_commands;
    Chain(std::shared_ptr<ChatTurnRuntimeRegistry> r,
          std::shared_ptr<persistence::RuntimeTurnRepository> t,
          std::shared_ptr<persistence::TurnEventStore> e)
        : registry(std::move(r)),
          runtime_turns(std::move(t)),
          event_store(std::move(e)),
          runtime(registry.get()),
          port(&runtime),
          turn_commands(&port) {}
  };
  // Built in place and not copied or moved afterwards: port and turn_commands hold addresses
  // inside this object, which a copy would still aim at the old one.
  auto chain = std::make_shared<Chain>(s.registry, runtime_turns, s.event_store);
  // Holding just one of these two pointers, say turn_commands, still keeps runtime and the
  // registry alive.
  s.runtime = std::shared_ptr<const turnruntime::Service>(chain, &chain->runtime);
  s.turn_commands = std::shared_ptr<const turncommands::Service>(chain, &chain->turn_commands);
  s.commands = std::make_shared<RuntimeTurnCommands>(RuntimeTurnCommandsOptions{
      .commands = NewStoreRuntimeCommandService(store, o.runtime_commands),
      .turns = s.turns,
      .logger = o.logger});

  s.handler = std::make_shared<TurnRouteHandler>(
      TurnRouteHandlerOptions{.store = store,
                              .workspace_stored = o.workspace_stored,
                              .authorizer = o.authorizer,
                              .turns = s.turns,
                              .hub = o.hub,
                              .runtime_turns = runtime_turns,
                              .durable_events = durable_events,
                              .commands = s.commands,
                              .turn_commands = s.turn_commands,
                              .turn_runtime = s.runtime,
                              .settle_stored_end =
                                  [registry = std::weak_ptr<ChatTurnRuntimeRegistry>(s.registry)](
                                      const base::Context& ctx, const std::string& turn_id) {
                                    // The callback does not prolong the registry's life by itself;
                                    // once the registry is gone, the call does nothing.
                                    if (auto r = registry.lock())
                                      (void)r->SettleStoredEnd(ctx, turn_id);
                                  },
                              .execution = o.execution,
                              .runner_target = o.runner_target,
                              .cleanup_tool_requests = o.cleanup_tool_requests,
                              .pending_permission_snapshot = o.pending_permission_snapshot,
                              .logger = o.logger});
  s.handlers["ReplyHandler.HandleTurnStream"] =
      s.handler->Handler(&TurnRouteHandler::HandleTurnStream);
  s.handlers["ReplyHandler.HandleActiveTurn"] =
      s.handler->Handler(&TurnRouteHandler::HandleActiveTurn);
  s.handlers["ReplyHandler.HandleWorkspaceEvents"] =
      s.handler->Handler(&TurnRouteHandler::HandleWorkspaceEvents);
  s.handlers["ReplyHandler.HandleCancelTurn"] =
      s.handler->Handler(&TurnRouteHandler::HandleCancelTurn);
  s.handlers["ReplyHandler.HandleCancel"] = s.handler->Handler(&TurnRouteHandler::HandleCancel);
  s.handlers["RuntimePayloadHandler.Get"] =
      RuntimePayloadHandler(store, o.runtime_payloads, o.authorizer).Handler();
  return s;
}

}  // namespace velmora::api
