// The workspace activity endpoint: tracker items, running turns, queue items,
// approvals and chat titles merged into one snapshot.
#include "api/activity/workspace_activity_handler.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Builds one JSON snapshot of a workspace's activity per request. Get collects items from the
// tracker, the running-turn port and the queue port, collapses them to one running agent entry per
// chat, lets pending approvals mark or add entries, then fills in chat titles. The order matters:
// approvals search the collapsed list, and titles come last so that entries added for approvals
// get one too. Trimmed ids are what ties the sources together, because padding around an id must
// not split a chat in two.
constexpr std::string_view kAgentRun = "agent_run";

// RFC 3339 text with optional fractional seconds; blank or unreadable text
// is no time.
std::optional<base::TimePoint> parseWorkspaceActivityTime(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  auto parsed = base::ParseTimeText(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Only running agent entries collapse; others have no key.
std::string workspaceActivityAgentRunDedupeKey(const WorkspaceActivityItem& item) {
  // The prefixes keep the key spaces apart, so a chat and a turn with the same id text never
  // collapse into each other. Chat and turn ids are trimmed: " c " and "c" both give "chat:c".
  if (item.origin != kAgentRun || item.status != "running") return "";
  if (auto chat = base::TrimSpace(item.chat_id); !chat.empty()) return "chat:" + std::string(chat);
  if (auto turn = base::TrimSpace(item.turn_id); !turn.empty()) return "turn:" + std::string(turn);
  return "item:" + item.id;
}

// The turn id is checked before the start, so a candidate with a turn id wins even when it has no
// start and the kept entry has one. When neither check holds, the earlier entry stays.
bool preferWorkspaceActivityAgentRun(const WorkspaceActivityItem& kept,
                                     const WorkspaceActivityItem& candidate) {
  if (base::TrimSpace(kept.turn_id).empty() && !base::TrimSpace(candidate.turn_id).empty()) {
    return true;
  }
  return !kept.started_at && candidate.started_at;
}

}  // namespace

std::vector<WorkspaceActivityItem> dedupePublicWorkspaceActivityItems(
    std::vector<WorkspaceActivityItem> items) {
  if (items.size() < 2) return items;
  std::vector<WorkspaceActivityItem> out;
  out.reserve(items.size());
  // Maps a key to the entry's index in out. Nothing is ever erased from out, so the indexes stay
  // valid while it grows.
  std::unordered_map<std::string, size_t> seen;
  for (auto& item : items) {
    std::string key = workspaceActivityAgentRunDedupeKey(item);
    if (key.empty()) {
      out.push_back(std::move(item));
      continue;
    }
    auto [it, inserted] = seen.try_emplace(key, out.size());
    if (inserted) {
      out.push_back(std::move(item));
    } else if (preferWorkspaceActivityAgentRun(out[it->second], item)) {
      // Overwriting in place keeps the position of the chat's first entry: for q (chat c), x (chat
      // z), t (chat c, with a turn id) the result is t, x.
      out[it->second] = std::move(item);
    }
  }
  return out;
}

// Also runs on an entry that an earlier approval has already marked. The start, turn and workspace
// already there are kept, while the last activity is overwritten. The new status takes the item
// out of deduplication, which gives keys to running entries only.
void markWorkspaceActivityItemNeedsApproval(WorkspaceActivityItem& item,
                                            const WorkspaceActivityPendingApproval& request) {
  std::string chat = base::Trimmed(request.chat_id);
  item.status = "waiting_permission";
  item.label = "Needs approval";
  item.command.clear();
  item.tool_call_id.clear();
  if (item.turn_id.empty()) item.turn_id = base::Trimmed(request.turn_id);
  if (item.workspace_id.empty()) item.workspace_id = request.workspace_id;
  // Replaces the whole navigation, so a link to a tool call or a turn does not survive next to the
  // cleared tool call id.
  item.navigation = {.kind = "thread", .chat_id = chat};
  auto created = parseWorkspaceActivityTime(request.created_at);
  auto updated = parseWorkspaceActivityTime(request.updated_at);
  if (!item.started_at && created) item.started_at = created;
  // A readable update time wins over the creation time without comparing the two; if neither can
  // be read, the last activity keeps its old value.
  if (updated) {
    item.last_activity_at = *updated;
  } else if (created) {
    item.last_activity_at = *created;
  }
}

WorkspaceActivityHandler::WorkspaceActivityHandler(WorkspaceActivityHandlerDeps deps)
    : deps_(std::move(deps)) {
  // Get uses the tracker without a null check and relies on this line.
  if (!deps_.tracker) deps_.tracker = NewWorkspaceActivityTracker();
}

std::shared_ptr<WorkspaceActivityHandler> NewWorkspaceActivityHandler(
    WorkspaceActivityHandlerDeps deps) {
  return std::make_shared<WorkspaceActivityHandler>(std::move(deps));
}

std::map<std::string, http::Handler> WorkspaceActivityHandler::Handlers() const {
  // The callable captures the raw this pointer, so the handler must outlive the returned map and
  // its copies.
  return {{"Get", [this](http::ResponseWriter& w, const http::Request& r) { Get(w, r); }}};
}

std::vector<WorkspaceActivityItem> WorkspaceActivityHandler::activeTurnActivityItems(
    const std::string& ws) const {
  std::vector<WorkspaceActivityItem> out;
  if (!deps_.running_turns) return out;
  for (const auto& t : deps_.running_turns()) {
    // The port lists turns of all workspaces. Only the turn's side is trimmed here, so ws must
    // arrive trimmed, as Get passes it.
    if (base::TrimSpace(t.workspace_id) != ws) continue;
    out.push_back({.id = "agent_run:" + t.turn_id,
                   .workspace_id = t.workspace_id,
                   .chat_id = t.chat_id,
                   .turn_id = t.turn_id,
                   .origin = std::string(kAgentRun),
                   .status = "running",
                   .provider_type = t.provider_type,
                   .provider_name = t.provider_name,
                   .label = "Agent is working",
                   .started_at = t.started_at,
                   .last_activity_at = t.started_at,
                   .navigation = {.kind = "thread", .chat_id = t.chat_id}});
  }
  return out;
}

std::vector<WorkspaceActivityItem> WorkspaceActivityHandler::queueActivityItems(
    const std::string& ws) const {
  std::vector<WorkspaceActivityItem> out;
  if (!deps_.queue_items) return out;
  for (const auto& q : deps_.queue_items(ws)) {
    if (q.status != "running") continue;
    std::string label = base::Trimmed(q.prompt);
    // An item without a start of its own uses its creation time, so a queue entry always carries a
    // start. No turn id is set, which lets a running turn of the same chat win the collapse.
    base::TimePoint at = q.started_at ? *q.started_at : q.created_at;
    out.push_back({.id = "queued_turn:" + q.id,
                   .workspace_id = q.workspace_id,
                   .chat_id = q.chat_id,
                   .origin = std::string(kAgentRun),
                   .status = "running",
                   .provider_name = q.provider,
                   .label = label.empty() ? "Queued turn" : label,
                   .started_at = at,
                   .last_activity_at = at,
                   .navigation = {.kind = "thread", .chat_id = q.chat_id}});
  }
  return out;
}

// Changes items in place. A failed read returns before the list is touched; a missing port or
// identity leaves it as it is and counts as success.
base::Status WorkspaceActivityHandler::applyPendingPermissionAttention(
    const base::Context& ctx, const std::string& ws,
    std::vector<WorkspaceActivityItem>& items) const {
  if (!deps_.pending_approvals) return base::Ok();
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) return base::Ok();
  auto pending = deps_.pending_approvals(ctx, identity->account_id, ws);
  if (!pending) return base::Fail(pending.error());
  for (const auto& request : *pending) {
    std::string chat = base::Trimmed(request.chat_id);
    if (request.status != "pending" || chat.empty()) continue;
    WorkspaceActivityItem* target = nullptr;
    for (auto& item : items) {
      // The status is not checked, so a second approval of a chat finds the entry the first one
      // marked or added, and the chat stays at one entry. The origin check leaves a terminal
      // command of the same chat running.
      if (item.origin == kAgentRun && base::TrimSpace(item.chat_id) == chat) {
        target = &item;
        break;
      }
    }
    if (target) {
      markWorkspaceActivityItemNeedsApproval(*target, request);
      continue;
    }
    // Status, label, times and the navigation's chat are left to the marking call below, so added
    // and marked entries look alike.
    WorkspaceActivityItem added{.id = "agent_run:permission:" + request.id,
                                .workspace_id = request.workspace_id,
                                .chat_id = chat,
                                .turn_id = request.turn_id,
                                .origin = std::string(kAgentRun),
                                .navigation = {.kind = "thread"}};
    markWorkspaceActivityItemNeedsApproval(added, request);
    items.push_back(std::move(added));
  }
  items = dedupePublicWorkspaceActivityItems(std::move(items));
  return base::Ok();
}

void WorkspaceActivityHandler::enrichChatTitles(const base::Context& ctx,
                                                std::vector<WorkspaceActivityItem>& items) const {
  if (!deps_.store) return;
  // Only successful reads are remembered: a failed one is tried again for
  // the chat's next item.
  std::unordered_map<std::string, std::string> titles;
  for (auto& item : items) {
    std::string chat = base::Trimmed(item.chat_id);
    if (chat.empty()) continue;
    auto hit = titles.find(chat);
    if (hit == titles.end()) {
      auto meta = deps_.store->GetChatMeta(ctx, chat);
      // A chat that cannot be read leaves the item without a title and does not fail the request.
      if (!meta) continue;
      hit = titles.emplace(chat, base::Trimmed(meta->title)).first;
    }
    item.chat_title = hit->second;
  }
}

void WorkspaceActivityHandler::Get(http::ResponseWriter& w, const http::Request& r) const {
  std::string ws;
  // The first name with a non-blank value wins.
  for (const char* name : {"id", "workspaceId", "workspaceID"}) {
    ws = base::Trimmed(r.PathValue(name));
    if (!ws.empty()) break;
  }
  if (ws.empty()) return writeError(w, 400, "workspace id is required");

  if (deps_.authorizer) {
    // A true result ends the request here, before any activity is read. The store branch below
    // turns its lookup into a status so that both share this helper.
    if (writeWorkspaceAuthorizationError(w, deps_.authorizer->AuthorizeWorkspace(r.context, ws),
                                         "workspace not found")) {
      return;
    }
  } else if (deps_.store) {
    auto got = deps_.store->GetWorkspace(r.context, ws);
    base::Status status = got ? base::Ok() : base::Status(base::Fail(got.error()));
    if (writeWorkspaceAuthorizationError(w, status, "workspace not found")) return;
  }

  // Of the tracker only running terminal commands show: agent tool items are
  // the turns' detail, which the running-turn entry stands for.
  std::vector<WorkspaceActivityItem> items;
  for (auto& item : deps_.tracker->Snapshot(ws).items) {
    // The test goes by origin and status alone, so a running tracker item with origin agent_run
    // passes too and takes part in the collapse below.
    if ((item.origin == kAgentRun || item.origin == "manual_terminal") &&
        item.status == "running") {
      items.push_back(std::move(item));
    }
  }
  for (auto& item : activeTurnActivityItems(ws)) items.push_back(std::move(item));
  for (auto& item : queueActivityItems(ws)) items.push_back(std::move(item));
  // Must run before the approvals. A marked entry has no key any more, so a second running entry
  // of its chat would stay beside it.
  items = dedupePublicWorkspaceActivityItems(std::move(items));

  if (auto st = applyPendingPermissionAttention(r.context, ws, items); !st) {
    return writeError(w, 500, st.error().message());
  }
  enrichChatTitles(r.context, items);

  base::TimePoint now = deps_.now ? deps_.now() : std::chrono::system_clock::now();
  nlohmann::ordered_json body = buildWorkspaceActivitySnapshot(std::move(items), now);
  writeJSON(w, 200, body);
}

}  // namespace velmora::api
