// The turns area: the turn routes, the reply handler with its reply start,
// and the workspace message queue.
#include "api/queue/workspace_queue_handler.h"
#include "api/serving/session_path_resolver.h"
#include "api/turns/reply_handler.h"
#include "api/turns/reply_queue_runtime.h"
#include "api/turns/review_comments_handler.h"
#include "api/turns/skills/skill_reply_resolver.h"
#include "api/turns/steer_routes.h"
#include "api/turns/steering_transcript.h"
#include "app/servergraph/agent_turns_wiring.h"
#include "app/servergraph/areas.h"
#include "storage/database_service.h"
#include "storage/turns/turn_event_store.h"

namespace velmora::servergraph {

namespace {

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

// Where a chat's session works. The system prompt names the workspace, read
// from its stored row (nothing on disk is refreshed for it); one that cannot
// be read leaves the name empty and the turn goes on.
api::ChatSessionPathResolver chatSessionPaths(std::shared_ptr<api::Store> store,
                                              api::StoredProjectionPorts stored) {
  return [store, stored](const base::Context& ctx,
                         const std::string& chat_id) -> base::Result<api::ChatSessionPath> {
    VM_ASSIGN_OR_RETURN(
        api::SessionPathResolution p,
        api::resolveSessionPathStoredProjection(ctx, *store, stored.projects, "", "", chat_id));
    std::string workspace_name;
    auto ws = api::getWorkspaceStoredProjection(ctx, *store, stored.workspaces, p.workspace_id);
    if (ws) workspace_name = ws->name;
    return api::ChatSessionPath{.workspace_id = p.workspace_id,
                                .session_id = p.session_id,
                                .workspace_project_id = p.workspace_project_id,
                                .worktree_path = p.worktree_path,
                                .project_path = p.workspace_project.path,
                                .workspace_name = std::move(workspace_name),
                                .workspace_project_name = p.workspace_project.name};
  };
}

// The workspace queue's turns start as a user's own message does, through
// the reply start; the consumption mode is read at every claim.
std::shared_ptr<api::WorkspaceQueueManager> newQueue(const Graph& g) {
  const auto& store = g.state.store;
  return api::NewWorkspaceQueueManager(
      {.resolve_chat_workspace = api::ResolveQueueChatWorkspace(store),
       // --- chat ports: a queued turn's agent run is checked over the agent runs.
       .validate_agent_run = api::ValidateQueueAgentRun(g.state.ports.agent_runs),
       .runtime =
           std::make_shared<api::ReplyQueueRuntime>(g.features.reply_routes, g.runtime.turns),
       .publish_event = [hub = g.events.workspace](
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
       .max_items_per_workspace = g.features.config->queue_max_items,
       .logger = g.features.logger});
}

}  // namespace

// Tool calls of running turns reach the workspace activity tracker; the
// stream processor knows the call, the turn and chat its scope.
ToolActivityObserver toolActivityObserver(std::shared_ptr<api::WorkspaceActivityTracker> tracker) {
  if (!tracker) return {};
  return [tracker](const api::ToolActivity& a, const api::ChatTurn& turn, const api::Chat& chat) {
    std::optional<api::WorkspaceActivityToolTarget> target;
    if (a.target) target = api::WorkspaceActivityToolTarget{a.target->kind, a.target->command};
    tracker->ObserveToolActivity({.workspace_id = turn.workspace_id,
                                  .chat_id = turn.chat_id,
                                  .session_id = chat.session_id,
                                  .turn_id = turn.id,
                                  .tool_call_id = a.tool_call_id,
                                  .provider_type = turn.provider_type,
                                  .provider_name = turn.provider_name,
                                  .name = a.name,
                                  .title = a.title,
                                  .kind = a.kind,
                                  .status = a.status,
                                  .target = std::move(target),
                                  .started_at = a.started_at});
  };
}

namespace {

// Turn routes that need no reply handler: the turn and workspace event
// streams, the active turn, cancellation and the runtime payloads. A cancel
// reaches the runner the chat's turns run on, which the reply handler
// resolves once `reply_slot` holds it; it is set before any request is
// served.
void buildTurnRoutes(Graph& g, std::shared_ptr<std::weak_ptr<api::ReplyHandler>> reply_slot) {
  FeatureServices& f = g.features;
  const auto& store = g.state.store;
  // runtime turn ports: the turn event store and the durable event port of
  // a driver with a durable event log.
  f.turn_routes = api::BuildTurnRouteServices(
      {.store = store,
       .runtime_turns = g.state.ports.runtime_turns,
       .event_store = g.state.ports.turn_events,
       .durable_events = g.state.ports.durable_events,
       // --- command, payload and permission ports
       .runtime_commands = g.state.ports.runtime_commands,
       .runtime_payloads = g.state.ports.runtime_payloads,
       // --- workspace ports
       .workspace_stored = g.state.ports.workspace_stored,
       .hub = g.events.workspace,
       .authorizer = f.authorizer,
       .turns = g.runtime.turns,
       .execution = g.execution.execution_provider,
       .runner_target =
           [reply_slot](const base::Context& ctx, const std::string& workspace_id,
                        const std::string& chat_id) -> base::Result<execprovider::ExecutionTarget> {
         auto reply = reply_slot->lock();
         if (!reply) {
           return execprovider::ExecutionTarget{
               .runner_id = "local", .workspace_id = workspace_id, .chat_id = chat_id};
         }
         return reply->chatRunnerTarget(ctx, workspace_id, chat_id);
       },
       .pending_permission_snapshot =
           [source = f.permissions.snapshot](const base::Context& ctx, api::SSEWriter& sse,
                                             const std::string& workspace_id,
                                             const std::string& stream_epoch) {
             api::writeWorkspacePendingPermissionSnapshot(ctx, sse, workspace_id, stream_epoch,
                                                          source);
             return base::Ok();
           },
       .cleanup_tool_requests =
           [requests = f.tool_requests](const std::string& chat_id) { requests->Cleanup(chat_id); },
       .logger = f.logger});
}

// The reply handler runs the turns those routes stream and cancel: it
// shares their turn manager, runtime registry and durable event side.
std::shared_ptr<api::ReplyHandler> newReplyHandler(const Graph& g) {
  const FeatureServices& f = g.features;
  const auto& store = g.state.store;
  const Config& config = *f.config;
  return std::make_shared<api::ReplyHandler>(api::ReplyHandlerOptions{
      .store = store,
      .workspace_events = g.events.workspace,
      .adapter_registry = f.providers.registry,
      .usage_tracker = f.usage_tracker,
      .turn_events = f.turn_routes.event_store.get(),
      .durable_events = f.turn_routes.durable_events.get(),
      .runtime_turns = g.state.ports.runtime_turns,
      .runtime_pending_permissions = g.state.ports.runtime_pending_permissions,
      .runtime_events = g.state.ports.runtime_events,
      // runtime turn ports
      .runner_checkpoints = g.state.ports.runner_checkpoints,
      .runner_provider_events = g.state.ports.runner_provider_events,
      .chat_acp_picks = g.state.ports.chat_acp_picks,
      .work_dir = config.fallback_workspace_path,
      .turns = g.runtime.turns,
      .runtime_registry = f.turn_routes.registry,
      .logger = f.logger,
      .authorizer = f.authorizer,
      .exec_provider = g.execution.execution_ports.provider,
      .turn_delivery = g.execution.execution_ports.delivery,
      .environment_provider = g.execution.environment_provider,
      .target_resolver = g.execution.target_resolver,
      .target_lookups = g.execution.target_lookups,
      .environment_resumer = g.execution.environment_service,
      .operation_leases = g.execution.operation_leases,
      .mcp_token_secret = f.mcp_token_secret,
      .session_watch = std::make_shared<WatchRuntimeInterest>(f.worktree_watch),
      // --- workspace ports
      .session_paths = chatSessionPaths(store, {.workspaces = g.state.ports.workspace_stored,
                                                .projects = g.state.ports.project_stored}),
      .velmora_tools =
          [store, requests = f.tool_requests, hub = g.events.workspace,
           audit = g.audit.logger](mcp::ToolRegistry& registry) {
            return api::registerVelmoraTools(registry,
                                             {.store = store,
                                              .tool_requests = requests,
                                              .workspace_events = hub,
                                              .audit_logger = audit},
                                             productToolRegistrations());
          },
      .attachments = f.attachments,
      .allow_host_path_attachments = config.allow_local_attachment_path_copy,
      // A "$name" prompt loads the skill from the session's runner.
      .skills =
          [deps =
               api::SkillReplyResolverDeps{.store = store,
                                           // --- workspace ports
                                           .project_stored = g.state.ports.project_stored,
                                           .environment_provider = g.execution.environment_provider,
                                           .library = newServerSkillsLibrary(config, f.logger)}](
              const base::Context& ctx, const std::string& chat_id,
              const std::string& name) -> base::Result<api::ResolvedSkill> {
        VM_ASSIGN_OR_RETURN(skills::ResolvedSkill s,
                            api::resolveSkillForReply(ctx, deps, chat_id, name));
        return api::ResolvedSkill{.name = s.name, .path = s.path, .content = std::move(s.content)};
      },
      .pending_permissions = [registry =
                                  f.permissions.registry](const std::string& chat_id) -> int64_t {
        return registry ? static_cast<int64_t>(registry->DeleteByChat(chat_id)) : 0;
      },
      .activity = toolActivityObserver(g.events.activity),
      .cancel_drain_grace = config.turn_cancel_grace,
      .steering_owners = api::steeringOwnerFactory(g.state.ports.steering_transcript, f.logger),
      .acp_providers = acpProviderSpecs(f.providers.acp_catalog, store, f.logger),
      .acp_session_plan =
          acpSessionPlans(store, f.workflow_store ? f.workflow_ports.artifacts : nullptr,
                          f.providers.acp_catalog, f.logger),
      .forget_mcp_turn =
          [bridge = f.tool_results](const std::string& turn_id) {
            if (bridge) bridge->ForgetTurn(turn_id);
          },
      // --- chat ports: the usage ledger of a turn's agent run.
      .agent_runs = g.state.ports.agent_runs});
}

// Starting a turn (create-turn and the streaming reply) goes through the
// reply routes over the reply handler.
void buildReplyRoutes(Graph& g, const std::shared_ptr<api::ReplyHandler>& reply) {
  FeatureServices& f = g.features;
  const auto& store = g.state.store;
  const Config& config = *f.config;
  f.reply_routes = std::make_shared<api::ReplyRoutes>(api::ReplyRoutesOptions{
      .handler = reply,
      .store = store,
      .authorizer = f.authorizer,
      .turns = g.runtime.turns,
      .turn_commands = f.turn_routes.turn_commands,
      .commands = f.turn_routes.commands,
      .provider_policy = newProviderPolicy(store, f.providers.catalog, f.providers.acp_catalog),
      .execution = g.execution.execution_provider,
      .audit = g.audit.logger,
      .logger = f.logger,
      .attachments = f.attachments,
      .allow_host_path_attachments = config.allow_local_attachment_path_copy,
      .publish_session_state =
          [pub = f.acp_session_state](const base::Context& ctx,
                                      const runnerproto::ACPSessionStateSnapshot& s) {
            if (!pub) return;
            if (auto st = pub->PublishRunnerSnapshot(ctx, s); !st) {
              log::Default().Warn("provider switch: publish inactive session state failed",
                                  {log::String("chat_id", s.chat_id), log::Err(st.error())});
            }
          },
      // --- chat ports: a turn's agent run is checked over the agent runs.
      .agent_runs = g.state.ports.agent_runs});
}

// Steering a running agent turn, and review comments sent to an idle chat
// as a new turn or steered into a running one.
void addSteeringRoutes(const Graph& g, const std::shared_ptr<api::ReplyHandler>& reply,
                       AreaServices& out) {
  const FeatureServices& f = g.features;
  const auto& store = g.state.store;
  auto steer = std::make_shared<api::SteerTurnHandler>(api::SteerTurnHandlerOptions{
      .store = store,
      .authorizer = f.authorizer,
      .turns = g.runtime.turns,
      .exec_provider = g.execution.execution_ports.provider,
      .steering = g.execution.execution_ports.steering,
      .steering_transcript = g.state.ports.steering_transcript,
      .review_comments = g.state.ports.review_comment_steering,
      .runtime_turns = g.state.ports.runtime_turns,
      .commands = f.turn_routes.commands,
      .resolve_target =
          [reply](const base::Context& ctx, const std::string& account, const std::string& ws,
                  const std::string& chat, const api::TurnSessionScope* session) {
            return reply->resolveRunnerTarget(ctx, account, ws, chat, session);
          },
      .logger = f.logger});
  out.handlers["ReplyHandler.HandleSteerTurn"] = steer->Handler();
  auto comments = std::make_shared<api::ReviewCommentsHandler>(
      store,
      std::make_shared<api::ReplyRoutesReviewCommentTurnStarter>(f.reply_routes, g.runtime.turns));
  using RC = api::ReviewCommentsHandler;
  for (auto [name, method] :
       {std::pair{"List", &RC::List}, std::pair{"Create", &RC::Create},
        std::pair{"Update", &RC::Update}, std::pair{"Dismiss", &RC::Dismiss},
        std::pair{"SendOne", &RC::SendOne}, std::pair{"SendMany", &RC::SendMany}}) {
    out.handlers[std::string("ReviewCommentsHandler.") + name] = comments->Handler(method);
  }
}

}  // namespace

base::Result<AreaServices> BuildTurnsServices(Graph& g) {
  FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(
      RequireMembers("ReplyHandler", {{"store", g.state.store != nullptr},
                                      {"workspace_events", g.events.workspace != nullptr},
                                      {"turns", g.runtime.turns != nullptr},
                                      {"authorizer", f.authorizer != nullptr},
                                      {"exec_provider", g.execution.execution_provider != nullptr},
                                      {"session_watch", f.worktree_watch != nullptr},
                                      {"attachments", f.attachments != nullptr},
                                      {"config", f.config != nullptr}}));
  AreaServices out;
  auto reply_slot = std::make_shared<std::weak_ptr<api::ReplyHandler>>();
  buildTurnRoutes(g, reply_slot);
  out.handlers = f.turn_routes.handlers;
  auto reply = newReplyHandler(g);
  buildReplyRoutes(g, reply);
  f.reply_handler = reply;
  *reply_slot = reply;
  out.handlers["ReplyHandler.HandleCreateTurn"] =
      f.reply_routes->Handler(&api::ReplyRoutes::HandleCreateTurn);
  out.handlers["ReplyHandler.HandleReply"] =
      f.reply_routes->Handler(&api::ReplyRoutes::HandleReply);
  addSteeringRoutes(g, reply, out);

  auto queue = newQueue(g);
  f.queue = queue;
  for (auto& [name, h] : api::NewWorkspaceQueueHandler(g.state.store, queue)->Handlers()) {
    out.handlers["WorkspaceQueueHandler." + name] = std::move(h);
  }

  // The turns are cancelled first, then their tasks are waited for; every
  // running turn ends before anything it may still use stops. The retries of
  // stored ends the store refused stop last (a restart's recovery ends what is left).
  out.cleanup.push_back({kPhaseActiveTurns, "active turns",
                         [turns = g.runtime.turns, replies = f.reply_routes,
                          registry = f.turn_routes.registry](const base::Context&) {
                           turns->Close();
                           replies->Close();
                           if (registry) registry->Close();
                           return base::Ok();
                         }});
  out.cleanup.push_back({kPhaseBackground, "workspace queue", [queue](const base::Context&) {
                           queue->Close();
                           return base::Ok();
                         }});
  return out;
}

}  // namespace velmora::servergraph
