// The activity area: the workspace activity endpoint over the process-wide
// tracker, with the turn manager, the workspace queue and the store's
// pending approvals behind the endpoint's ports.
#include "api/activity/workspace_activity_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

namespace {

// Takes a new snapshot on each call, so the endpoint sees the turns running at that moment and not
// those at server start. The closure shares ownership of the manager.
api::WorkspaceActivityTurnsPort runningTurnsOf(std::shared_ptr<api::ChatTurnManager> turns) {
  // A missing manager gives an empty port, not one that reports zero turns; the handler can tell
  // the two apart.
  if (!turns) return {};
  return [turns] {
    std::vector<api::WorkspaceActivityRunningTurn> out;
    for (const auto& e : turns->DiagnosticsSnapshot().entries) {
      out.push_back({.turn_id = e.turn_id,
                     .chat_id = e.chat_id,
                     .workspace_id = e.workspace_id,
                     .provider_type = e.provider_type,
                     .provider_name = e.provider_name,
                     .started_at = e.started_at});
    }
    return out;
  };
}

api::WorkspaceActivityQueuePort queueItemsOf(std::shared_ptr<api::WorkspaceQueueManager> queue) {
  if (!queue) return {};
  // The queue is listed per workspace, unlike the turns port, which returns the turns of all
  // workspaces with their workspace_id.
  return [queue](const std::string& workspace_id) {
    std::vector<api::WorkspaceActivityQueueEntry> out;
    for (const auto& q : queue->List(workspace_id)) {
      out.push_back({.id = q.id,
                     .workspace_id = q.workspace_id,
                     .chat_id = q.chat_id,
                     .prompt = q.prompt,
                     .status = q.status,
                     .provider = q.provider,
                     .created_at = q.created_at,
                     .started_at = q.started_at});
    }
    return out;
  };
}

// Only a store that keeps runtime approvals offers them; the store outlives
// the handler, which holds it.
api::WorkspaceActivityApprovalsPort pendingApprovalsOf(
    const std::shared_ptr<api::Store>& store,
    persistence::RuntimePendingPermissionRepository* state) {
  if (!store || !state) return {};
  // The body never uses the captured store. It is held because state is a bare pointer that does
  // not keep its repository alive by itself.
  return [store, state](const base::Context& ctx, const std::string& account_id,
                        const std::string& workspace_id)
             -> base::Result<std::vector<api::WorkspaceActivityPendingApproval>> {
    auto rows = state->ListPendingByWorkspace(
        ctx, {.account_id = account_id, .workspace_id = workspace_id});
    // A failed read is passed on, so it cannot be mistaken for a workspace with no pending
    // approvals.
    if (!rows) return base::Fail(rows.error());
    std::vector<api::WorkspaceActivityPendingApproval> out;
    out.reserve(rows->size());
    for (const auto& p : *rows) {
      out.push_back({.id = p.id,
                     .workspace_id = p.workspace_id,
                     .chat_id = p.chat_id,
                     .turn_id = p.turn_id,
                     .status = p.status,
                     .created_at = p.created_at,
                     .updated_at = p.updated_at});
    }
    return out;
  };
}

}  // namespace

// Turns, queue and approvals are optional and become empty ports when absent, so the check covers
// just the members named here. The graph's pointers are copied during this call: a queue placed in
// g.features afterwards would not be seen, which is why the turns area has to be built first.
base::Result<AreaServices> BuildActivityServices(Graph& g) {
  VM_RETURN_IF_ERROR(RequireMembers("WorkspaceActivityHandler",
                                    {{"store", g.state.store != nullptr},
                                     {"activity", g.events.activity != nullptr},
                                     {"authorizer", g.features.authorizer != nullptr}}));
  AreaServices out;
  auto handler = api::NewWorkspaceActivityHandler(
      {.store = g.state.store,
       .tracker = g.events.activity,
       .running_turns = runningTurnsOf(g.runtime.turns),
       .queue_items = queueItemsOf(g.features.queue),
       .pending_approvals =
           pendingApprovalsOf(g.state.store, g.state.ports.runtime_pending_permissions),
       .authorizer = g.features.authorizer});
  // Each function is moved out of the map, while the name is a constant key and is copied into the
  // prefixed route name. The local handler pointer ends with this call, so the copy in each entry
  // is what keeps the handler usable.
  for (auto& [name, h] : handler->Handlers()) {
    // The handler map's functions hold the handler, which they call.
    out.handlers["WorkspaceActivityHandler." + name] =
        [handler, h = std::move(h)](http::ResponseWriter& w, http::Request& r) { h(w, r); };
  }
  // The cleanup list stays empty: this area has nothing to stop at shutdown.
  return out;
}

}  // namespace velmora::servergraph
