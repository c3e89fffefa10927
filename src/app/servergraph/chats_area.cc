// The chats area: chats, threads, forks, attachments and chat tags.
#include "api/chats/chat_handler.h"
#include "api/chats/chat_tag_handler.h"
#include "api/chats/fork_handler.h"
#include "api/serving/workflow_store.h"
#include "app/servergraph/areas.h"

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

// The turn commands that cancel a chat's running turn before an archive.
// The port points into the runtime service; one allocation keeps both.
std::shared_ptr<turncommands::TurnPort> chatTurnCommands(
    std::shared_ptr<const turnruntime::Service> runtime) {
  struct Commands {
    std::shared_ptr<const turnruntime::Service> runtime;
    api::ChatTurnCommandPort port;
  };
  auto commands =
      std::make_shared<Commands>(Commands{runtime, api::ChatTurnCommandPort(runtime.get())});
  return std::shared_ptr<turncommands::TurnPort>(commands, &commands->port);
}

}  // namespace

// The provider checks route through the same policy as the model routes;
// agent processes are stopped on the local runner. A provider change waits
// for the chat's running turn; an archive cancels it first.
base::Result<AreaServices> BuildChatsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "ChatHandler", {{"store", g.state.store != nullptr},
                      {"workspace_events", g.events.workspace != nullptr},
                      {"provider_policy", f.providers.catalog != nullptr},
                      {"runner_acp_stopper", g.execution.execution_provider != nullptr},
                      {"active_turns", g.runtime.turns != nullptr},
                      {"turn_commands", f.turn_routes.runtime != nullptr},
                      {"attachments", f.attachments != nullptr}}));
  const auto& store = g.state.store;
  AreaServices out;
  auto chats = api::NewChatHandler(
      {.store = store,
       .workspace_events = g.events.workspace,
       .provider_policy = newProviderPolicy(store, f.providers.catalog, f.providers.acp_catalog),
       .runner_acp_stopper =
           std::make_shared<api::ExecutionProviderACPStopper>(g.execution.execution_provider),
       .active_turns = std::make_shared<TurnManagerGuard>(g.runtime.turns),
       .turn_commands = chatTurnCommands(f.turn_routes.runtime),
       .pending_permissions = f.permissions.registry ? std::make_shared<ChatPendingPermissionsOf>(
                                                           f.permissions.registry)
                                                     : nullptr,
       // Workflow agent chats read instances and agents of the server's workflow store.
       .workflows = api::NewChatWorkflowStore(f.workflow_ports.artifacts),
       // --- chat ports: deferred tool details and sub-thread creation.
       .tool_details = g.state.ports.chat_tool_details,
       .thread_topology = g.state.ports.thread_topology,
       .logger = f.logger});
  for (auto& [name, h] : chats->Handlers()) out.handlers["ChatHandler." + name] = std::move(h);
  for (auto& [name, h] : api::NewForkHandler(store)->Handlers()) {
    out.handlers["ForkHandler." + name] = std::move(h);
  }
  for (auto& [name, h] : f.attachments->Handlers()) {
    out.handlers["AttachmentArtifactHandler." + name] = std::move(h);
  }
  // Chat tags: the workspace vocabulary and a chat's tags, announced on the hub.
  for (auto& [name, h] : api::NewChatTagHandler(store, g.events.workspace, f.logger)->Handlers()) {
    out.handlers["ChatHandler." + name] = std::move(h);
  }
  return out;
}

}  // namespace velmora::servergraph
