/*
 * Keeps prompts in memory, listed per workspace, and feeds them to the turn runtime with one claim
 * at a time per chat. Calls that change the list do so under mu_, publish an event after releasing
 * it, and may ask for a pump pass. A pass claims ready items at the head of idle chats, marks them
 * running and starts one task per claim, which starts a turn, follows its events and settles the
 * items. Settling frees the chat's lane and leads to the next pass, directly or through a retry
 * timer. Methods ending in Locked need mu_ held by the caller.
 */
#include "api/queue/workspace_queue.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/request_identity.h"
#include "api/turns/events/attachment_processor.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "observability/latency_span_buffer.h"

namespace velmora::api {

using ojson = nlohmann::ordered_json;

namespace {

std::string timeText(base::TimePoint t) { return base::FormatTimeTextNano(t); }

// Truncates toward zero: 1,999,999 ns gives 1.
int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One of the queue's latency spans; all belong to "server.queue".
void logQueueSpan(const log::Logger& logger, std::string correlation_id, std::string span,
                  std::chrono::nanoseconds duration, std::chrono::milliseconds threshold,
                  std::string result, std::string owner, std::string impact, std::string log_mode,
                  observability::LatencyAttrs attrs) {
  // Logs under a background context, so a span does not depend on the request or turn it measures
  // still being alive.
  observability::LogLatencySpan(base::Context::Background(), logger,
                                {.correlation_id = std::move(correlation_id),
                                 .component = "server.queue",
                                 .span = std::move(span),
                                 .duration = duration,
                                 .threshold = threshold,
                                 .result = std::move(result),
                                 .owner = std::move(owner),
                                 .impact = std::move(impact),
                                 .log_mode = std::move(log_mode),
                                 .attrs = std::move(attrs)});
}

// Two items may share a turn only if their keys are equal. Requests without an identity share one
// key of their own, which no authenticated key can equal.
std::string identityKey(const RequestIdentityPtr& id) {
  if (!id) return "identity:none";
  std::string k = "identity:authenticated";
  for (const std::string* part :
       {&id->account_id, &id->user_id, &id->server_installation_id, &id->auth_mode}) {
    // The NUL between parts keeps neighbouring fields apart: without it, account "ab" with user
    // "c" would give the same key as account "a" with user "bc".
    k.push_back('\0');
    k += *part;
  }
  return k;
}

// "boom" with "attach_error" gives "boom (attach_error)". If one side is blank, the other stands
// alone without parentheses.
std::string messageWithReason(const std::string& message, const std::string& reason) {
  std::string m = base::Trimmed(message), r = base::Trimmed(reason);
  if (!m.empty() && !r.empty()) return m + " (" + r + ")";
  return m.empty() ? r : m;
}

// The terminal outcome of a turn event: status and message; nullopt when
// the event does not end the turn.
std::optional<std::pair<std::string, std::string>> terminalFromTurnEvent(const ChatTurnEvent& ev) {
  // Reads one string member of the event's JSON. Data that does not parse, is not an object or
  // holds another type gives an empty string, so a malformed event still ends the turn.
  auto member = [&](const char* key) -> std::string {
    auto parsed = base::ParseJSON(ev.data);
    if (!parsed || !parsed->is_object()) return "";
    const nlohmann::json& j = *parsed;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? base::Trimmed(it->get<std::string>()) : "";
  };
  if (ev.type == "message_complete") return std::pair<std::string, std::string>{"completed", ""};
  if (ev.type == "error") return std::pair<std::string, std::string>{"failed", member("message")};
  // A cancelled turn counts as failed for the queue; the event's reason, or a default text,
  // becomes the item's error.
  if (ev.type == "cancelled") {
    std::string reason = member("reason");
    return std::pair<std::string, std::string>{"failed",
                                               reason.empty() ? "turn cancelled" : reason};
  }
  return std::nullopt;
}

// Inline bytes are not kept while an item waits, so a long queue does not hold attachment contents
// in memory. The turn is later started from these stripped inputs.
AttachmentInput withoutData(const AttachmentInput& in) {
  AttachmentInput out = in;
  out.data.reset();
  return out;
}

}  // namespace

// Builds the item shape used in the published events. Empty strings, unset times, an empty
// attachment list and a progress of 0 are left out, so a reader must take a missing member as its
// empty value.
void to_json(ojson& j, const WorkspaceQueueItem& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  j["chat_id"] = v.chat_id;
  j["prompt"] = v.prompt;
  j["kind"] = v.kind;
  j["status"] = v.status;
  if (!v.provider.empty()) j["provider"] = v.provider;
  if (!v.model.empty()) j["model"] = v.model;
  if (!v.agent_run_id.empty()) j["agent_run_id"] = v.agent_run_id;
  if (!v.attachments.empty()) j["attachments"] = v.attachments;
  j["created_at"] = timeText(v.created_at);
  if (v.started_at) j["started_at"] = timeText(*v.started_at);
  if (v.completed_at) j["completed_at"] = timeText(*v.completed_at);
  if (!v.error.empty()) j["error"] = v.error;
  if (v.progress != 0) j["progress"] = v.progress;
}

// A missing member and an explicit null both read as empty, which leaves required fields to
// Enqueue's own checks. A member of the wrong type makes get throw, as does a body that is not an
// object.
void from_json(const nlohmann::json& j, WorkspaceQueueCreateItemRequest& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &j);
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  v.chat_id = text("chat_id");
  v.prompt = text("prompt");
  v.kind = text("kind");
  v.provider = text("provider");
  v.model = text("model");
  v.agent_run_id = text("agent_run_id");
  v.idempotency_key = text("idempotency_key");
  if (auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
    v.attachments = it->get<std::vector<AttachmentInput>>();
  }
}

// The public item plus what dispatch needs but events must not carry: the sender's identity, the
// correlation id and the retry time.
struct WorkspaceQueueManager::ItemState {
  WorkspaceQueueItem item;
  std::vector<AttachmentInput> attachment_inputs;  // without inline data
  RequestIdentityPtr identity;
  std::string correlation_id;
  // Set when a busy turn start puts the item back. Until that time passes, the item also holds
  // back later items of its chat.
  std::optional<base::TimePoint> next_attempt_at;
};

// items and order describe the same set of ids: whatever adds or removes an entry in one must do
// so in the other under the same lock. order decides both listing and dispatch.
struct WorkspaceQueueManager::WorkspaceState {
  std::map<std::string, ItemState> items;
  std::vector<std::string> order;
  // An empty occupant means the lane is free. A claim fills it and settleRunningItems empties it,
  // so entries stay in the map after use.
  std::map<std::string, std::string> lanes;  // chat id → occupant (first item id)
  struct Idempotency {
    std::string item_id;
    base::TimePoint created_at;
  };
  // Keys carry the operation as a prefix, "enqueue::" or "send_now::", so one client key used for
  // both calls does not collide.
  std::map<std::string, Idempotency> idempotency;

  // Run whenever an item is deleted, so that its key can create a new item instead of pointing at
  // one that is gone.
  void dropRecordsOf(const std::string& item_id) {
    std::erase_if(idempotency, [&](const auto& kv) { return kv.second.item_id == item_id; });
  }
  void moveToFront(const std::string& item_id) {
    auto it = std::find(order.begin(), order.end(), item_id);
    // Covers an id already in front as well as one not found; erasing end() would be undefined
    // behaviour.
    if (it == order.begin() || it == order.end()) return;
    order.erase(it);
    order.insert(order.begin(), item_id);
  }
};

// A snapshot of one batch, taken under mu_ and then used by its dispatch task without the lock.
// Settling finds the live items again through item_ids, since they are not referenced directly.
struct WorkspaceQueueManager::Claim {
  std::string workspace_id;
  std::string chat_id;
  std::vector<std::string> item_ids;
  std::string prompt;
  std::vector<AttachmentInput> attachments;
  std::string agent_run_id;
  RequestIdentityPtr identity;
  std::string correlation_id;
  std::chrono::nanoseconds queued_for{0};
  base::TimePoint claimed_at;
};

WorkspaceQueueManager::WorkspaceQueueManager(WorkspaceQueueManagerOptions options)
    : opts_(std::move(options)) {
  // ctx_ is the parent of the dispatch contexts, so cancelling it in Close reaches turn starts and
  // event waits alike.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (!opts_.new_item_id) opts_.new_item_id = [] { return "queue_" + base::NewULID(); };
  // Zero or negative durations mean "use the default": 500 ms between busy retries, and below 15
  // minutes for idempotency records.
  if (opts_.retry_delay < std::chrono::nanoseconds(1))
    opts_.retry_delay = std::chrono::milliseconds(500);
  if (opts_.idempotency_ttl < std::chrono::nanoseconds(1)) {
    opts_.idempotency_ttl = std::chrono::minutes(15);
  }
  if (!opts_.consumption_mode) opts_.consumption_mode = [] { return std::string("all"); };
  if (opts_.max_items_per_workspace == 0) {
    opts_.max_items_per_workspace = kDefaultMaxQueueItemsPerWorkspace;
  }
}

// Tasks capture this, so they must be finished before the members go away. After an explicit Close
// this runs Close a second time.
WorkspaceQueueManager::~WorkspaceQueueManager() { Close(); }

std::shared_ptr<WorkspaceQueueManager> NewWorkspaceQueueManager(
    WorkspaceQueueManagerOptions options) {
  return std::make_shared<WorkspaceQueueManager>(std::move(options));
}

// The order matters. Setting closed_ first stops further pump passes, cancelling then wakes tasks
// waiting on ctx_, and joining comes last. mu_ is released before the join because the running
// tasks need it to settle their claims.
void WorkspaceQueueManager::Close() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  cancel_();
  tasks_.Join();
}

// The single clock for timestamps, expiry and retry times, so a supplied clock moves them
// together.
base::TimePoint WorkspaceQueueManager::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// Called with mu_ released throughout, so a subscriber may call back into the queue without
// deadlocking. The callback's result is ignored: a failed publish does not undo the change already
// made.
void WorkspaceQueueManager::publish(const std::string& workspace_id, const std::string& type,
                                    const ojson& data) {
  if (opts_.publish_event) (void)opts_.publish_event(workspace_id, type, data);
}

// Goes from chat to session to workspace, and a failure of either lookup is returned as the error.
// The returned function shares ownership of the store, so it can outlive the caller's pointer.
QueueResolveWorkspaceFunc ResolveQueueChatWorkspace(std::shared_ptr<api::Store> store) {
  return
      [store](const base::Context& ctx, const std::string& chat_id) -> base::Result<std::string> {
        VM_ASSIGN_OR_RETURN(ChatMeta chat, store->GetChatMeta(ctx, chat_id));
        VM_ASSIGN_OR_RETURN(Session session, store->GetSession(ctx, chat.session_id));
        return session.workspace_id;
      };
}

// True when the chat already has a turn, which means waiting and trying again is worthwhile. The
// condition is known either by its error value or by the text of the store's uniqueness failure.
bool isRetryableTurnStartBusyError(const base::Error& err) {
  if (base::Is(err, ErrChatAlreadyHasActiveTurn)) return true;
  const std::string& t = err.message();
  for (const char* part :
       {"runtime_turns.UpsertStarted", "UNIQUE constraint failed", "runtime_turns.workspace_id",
        "runtime_turns.root_chat_id", "runtime_turns.chat_id"}) {
    // Every fragment must be present. "UNIQUE constraint failed: runtime_turns.chat_id" alone
    // returns false, because the other names are missing, and the claim then fails instead of
    // being retried.
    if (t.find(part) == std::string::npos) return false;
  }
  return true;
}

// Age counts from the first use of the key, since a repeat does not renew the record. With a 15
// minute lifetime, a record made at minute 0 still matches at exactly minute 15 and is dropped
// after it.
void WorkspaceQueueManager::pruneIdempotencyLocked(WorkspaceState& ws, base::TimePoint at) {
  const base::TimePoint cutoff = at - opts_.idempotency_ttl;
  std::erase_if(ws.idempotency, [&](const auto& kv) { return kv.second.created_at < cutoff; });
}

// Checks the request and calls the resolver and validator before taking mu_, so slow lookups do
// not block the queue. The insertion itself is one locked step: prune, look up the key, check
// capacity, add.
base::Result<WorkspaceQueueItem> WorkspaceQueueManager::Enqueue(
    const base::Context& ctx, const std::string& workspace_id_in,
    const std::string& idempotency_key, const WorkspaceQueueCreateItemRequest& req) {
  const std::string workspace_id = base::Trimmed(workspace_id_in);
  const std::string chat_id = base::Trimmed(req.chat_id);
  const std::string prompt = base::Trimmed(req.prompt);
  if (workspace_id.empty()) return base::Fail(ErrQueueWorkspaceIDRequired);
  if (chat_id.empty()) return base::Fail(ErrQueueChatIDRequired);
  if (prompt.empty()) return base::Fail(ErrQueuePromptRequired);
  // The limit applies to the prompt as sent, so surrounding blanks count although the stored
  // prompt is trimmed.
  if (req.prompt.size() > kMaxQueuePromptBytes) return base::Fail(ErrQueuePromptTooLarge);
  std::string kind = base::Trimmed(req.kind);
  if (kind.empty()) kind = "message";
  if (kind != "message" && kind != "context") return base::Fail(ErrQueueItemKindInvalid);
  if (!opts_.resolve_chat_workspace) return base::Fail(ErrQueueRuntimeNotConfigured);
  auto resolved = opts_.resolve_chat_workspace(ctx, chat_id);
  if (!resolved) {
    // Both stay matchable: the handler answers a missing chat apart from a
    // store failure.
    return base::Fail(base::Error::WithCause(
        std::string(ErrQueueResolverFailed.message()) + ": " + resolved.error().message(),
        base::Error::Join({ErrQueueResolverFailed, resolved.error()})));
  }
  // Stops a caller from queueing into a chat that belongs to another workspace.
  if (*resolved != workspace_id) return base::Fail(ErrQueueChatWorkspaceMismatch);
  // An id with blanks around it is refused rather than trimmed: " run1" fails here instead of
  // being silently changed to "run1".
  if (req.agent_run_id != base::Trimmed(req.agent_run_id)) {
    return base::Fail(ErrQueueAgentRunInvalid);
  }
  if (!req.agent_run_id.empty() && opts_.validate_agent_run) {
    VM_RETURN_IF_ERROR(opts_.validate_agent_run(ctx, workspace_id, chat_id, req.agent_run_id));
  }
  const std::string key = base::Trimmed(idempotency_key);
  // The client's key doubles as the id that ties the latency spans together. An empty key or the
  // literal "unknown" would mix unrelated requests, so those get a fresh id.
  const std::string correlation =
      key.empty() || key == "unknown" ? "latency_" + base::NewULID() : key;

  const base::TimePoint at = now();
  WorkspaceQueueItem copy;
  {
    std::unique_lock lock(mu_);
    auto& slot = by_workspace_[workspace_id];
    if (!slot) slot = std::make_unique<WorkspaceState>();
    WorkspaceState& ws = *slot;
    pruneIdempotencyLocked(ws, at);
    const std::string record_key = "enqueue::" + key;
    if (!key.empty()) {
      if (auto it = ws.idempotency.find(record_key); it != ws.idempotency.end()) {
        // A repeated request gets the item as it is now, perhaps already running or completed,
        // with no second event and no new pump.
        if (auto item = ws.items.find(it->second.item_id); item != ws.items.end()) {
          return item->second.item;
        }
        // The record outlived its item, so it is dropped and the request goes on to create a new
        // one.
        ws.idempotency.erase(it);
      }
    }
    // Checked after the key lookup, so a repeat still succeeds on a full queue. Completed and
    // failed items count too: with a limit of 3, one running and two completed items refuse a
    // fourth until something is removed or cleared.
    if (ws.items.size() >= opts_.max_items_per_workspace) return base::Fail(ErrQueueFull);
    ItemState st;
    // new_item_id runs with mu_ held, so a supplied generator must not call into this queue.
    st.item = WorkspaceQueueItem{.id = opts_.new_item_id(),
                                 .workspace_id = workspace_id,
                                 .chat_id = chat_id,
                                 .prompt = prompt,
                                 .kind = kind,
                                 .status = "pending",
                                 .provider = base::Trimmed(req.provider),
                                 .model = base::Trimmed(req.model),
                                 .agent_run_id = req.agent_run_id,
                                 .created_at = at};
    for (const AttachmentInput& in : req.attachments) {
      // The stripped input is kept for dispatch, while the public metadata is derived from the
      // input as received, with its data still present.
      st.attachment_inputs.push_back(withoutData(in));
      st.item.attachments.push_back(metadataFromAttachmentInput(in));
    }
    if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) {
      // Takes a copy of its own, because the item may be dispatched long after the request and its
      // context have ended.
      st.identity = std::make_shared<const RequestIdentity>(*id);
    }
    st.correlation_id = correlation;
    // Must come before st is moved into the map. The lines after it use copy.id for the same
    // reason.
    copy = st.item;
    ws.order.push_back(copy.id);
    ws.items.emplace(copy.id, std::move(st));
    if (!key.empty()) ws.idempotency[record_key] = {copy.id, at};
  }
  publish(workspace_id, "queue_item_added", ojson{{"item", copy}});
  schedulePump();
  logQueueSpan(opts_.logger, correlation, "server.queue.create_item", now() - at,
               std::chrono::milliseconds(150), "ok", "velmora", "velmora_added_delay", "",
               {{"workspace_id", workspace_id},
                {"chat_id", chat_id},
                {"queue_item_id", copy.id},
                {"prompt_bytes", static_cast<int64_t>(copy.prompt.size())},
                {"attachment_count", static_cast<int64_t>(copy.attachments.size())},
                {"provider_name", copy.provider},
                {"model_known", !copy.model.empty()}});
  return copy;
}

// Puts an item at the head of its workspace. A failed or completed one is reset to pending and
// will run again; a pending one only changes place. It does not interrupt anything: if the chat
// has a running turn, the item starts after that turn settles.
base::Result<WorkspaceQueueItem> WorkspaceQueueManager::SendNow(const base::Context&,
                                                                const std::string& workspace_in,
                                                                const std::string& item_in,
                                                                const std::string& key_in) {
  const std::string workspace_id = base::Trimmed(workspace_in);
  const std::string item_id = base::Trimmed(item_in);
  const std::string key = base::Trimmed(key_in);
  if (workspace_id.empty()) return base::Fail(ErrQueueWorkspaceIDRequired);
  if (item_id.empty()) return base::Fail(ErrQueueItemIDRequired);
  const base::TimePoint at = now();
  std::string reason;
  WorkspaceQueueItem copy;
  {
    std::unique_lock lock(mu_);
    auto wit = by_workspace_.find(workspace_id);
    if (wit == by_workspace_.end()) return base::Fail(ErrQueueItemNotFound);
    WorkspaceState& ws = *wit->second;
    auto it = ws.items.find(item_id);
    if (it == ws.items.end()) return base::Fail(ErrQueueItemNotFound);
    pruneIdempotencyLocked(ws, at);
    const std::string record_key = "send_now::" + key;
    if (!key.empty()) {
      if (auto rec = ws.idempotency.find(record_key); rec != ws.idempotency.end()) {
        if (auto item = ws.items.find(rec->second.item_id); item != ws.items.end()) {
          return item->second.item;
        }
        ws.idempotency.erase(rec);
      }
    }
    ItemState& st = it->second;
    // An item that is running, or pending and already first, is left as it is. reason then stays
    // empty, so nothing is published and no pump is asked for.
    const bool first = !ws.order.empty() && ws.order.front() == item_id;
    if (st.item.status == "failed" || st.item.status == "completed") {
      st.item.status = "pending";
      st.item.started_at.reset();
      st.item.completed_at.reset();
      st.item.error.clear();
      st.item.progress = 0;
      st.next_attempt_at.reset();
      ws.moveToFront(item_id);
      reason = "send_now_reset";
    } else if (st.item.status == "pending" && !first) {
      ws.moveToFront(item_id);
      reason = "send_now";
    }
    copy = st.item;
    // Recorded even if nothing changed, so a repeat of the same key cannot move the item again
    // later.
    if (!key.empty()) ws.idempotency[record_key] = {item_id, at};
  }
  if (!reason.empty()) {
    publish(workspace_id, "queue_item_updated", ojson{{"item", copy}, {"reason", reason}});
    schedulePump();
  }
  return copy;
}

// Makes an item pending without moving it, unlike SendNow. It also accepts an item that is pending
// after a busy start: clearing next_attempt_at ends its wait at once.
base::Result<WorkspaceQueueItem> WorkspaceQueueManager::Retry(const base::Context&,
                                                              const std::string& workspace_in,
                                                              const std::string& item_in) {
  const std::string workspace_id = base::Trimmed(workspace_in);
  const std::string item_id = base::Trimmed(item_in);
  if (workspace_id.empty()) return base::Fail(ErrQueueWorkspaceIDRequired);
  if (item_id.empty()) return base::Fail(ErrQueueItemIDRequired);
  WorkspaceQueueItem copy;
  {
    std::unique_lock lock(mu_);
    auto wit = by_workspace_.find(workspace_id);
    if (wit == by_workspace_.end()) return base::Fail(ErrQueueItemNotFound);
    auto it = wit->second->items.find(item_id);
    if (it == wit->second->items.end()) return base::Fail(ErrQueueItemNotFound);
    ItemState& st = it->second;
    // A running item belongs to a claim that will settle it. Resetting it here would let the same
    // prompt be sent twice.
    if (st.item.status == "running") return base::Fail(ErrQueueItemRunning);
    st.item.status = "pending";
    st.item.started_at.reset();
    st.item.completed_at.reset();
    st.item.error.clear();
    st.item.progress = 0;
    st.next_attempt_at.reset();
    copy = st.item;
  }
  publish(workspace_id, "queue_item_updated", ojson{{"item", copy}, {"reason", "retry"}});
  schedulePump();
  return copy;
}

// Deletes the item, its place in the order and its idempotency records in one locked step. A
// running item must finish first.
base::Status WorkspaceQueueManager::Remove(const base::Context&, const std::string& workspace_in,
                                           const std::string& item_in) {
  const std::string workspace_id = base::Trimmed(workspace_in);
  const std::string item_id = base::Trimmed(item_in);
  if (workspace_id.empty()) return base::Fail(ErrQueueWorkspaceIDRequired);
  if (item_id.empty()) return base::Fail(ErrQueueItemIDRequired);
  std::string chat_id;
  {
    std::unique_lock lock(mu_);
    auto wit = by_workspace_.find(workspace_id);
    if (wit == by_workspace_.end()) return base::Fail(ErrQueueItemNotFound);
    WorkspaceState& ws = *wit->second;
    auto it = ws.items.find(item_id);
    if (it == ws.items.end()) return base::Fail(ErrQueueItemNotFound);
    if (it->second.item.status == "running") return base::Fail(ErrQueueItemRunning);
    // Copied before the erase, because the event published below still names the chat.
    chat_id = it->second.item.chat_id;
    ws.items.erase(it);
    std::erase(ws.order, item_id);
    ws.dropRecordsOf(item_id);
  }
  ojson data{{"item_id", item_id}};
  if (!chat_id.empty()) data["chat_id"] = chat_id;
  publish(workspace_id, "queue_item_removed", data);
  return base::Ok();
}

// Returns how many items went. With a running, b failed and c completed, "all" keeps a and returns
// 2, while "completed" keeps a and b and returns 1. An unknown scope removes nothing and sends no
// event.
int WorkspaceQueueManager::clearByScope(const std::string& workspace_in, const std::string& scope) {
  const std::string workspace_id = base::Trimmed(workspace_in);
  if (workspace_id.empty()) return 0;
  int removed = 0;
  {
    std::unique_lock lock(mu_);
    auto wit = by_workspace_.find(workspace_id);
    if (wit == by_workspace_.end()) return 0;
    WorkspaceState& ws = *wit->second;
    std::vector<std::string> kept;
    for (const std::string& id : ws.order) {
      auto it = ws.items.find(id);
      if (it == ws.items.end()) continue;
      const std::string& status = it->second.item.status;
      const bool drop = (scope == "all" && status != "running") ||
                        (scope == "completed" && status == "completed");
      if (!drop) {
        kept.push_back(id);
        continue;
      }
      // status refers into this entry, so it must not be read after the erase.
      ws.items.erase(it);
      ws.dropRecordsOf(id);
      ++removed;
    }
    ws.order = std::move(kept);
  }
  if (removed > 0) {
    publish(workspace_id, "queue_item_cleared",
            ojson{{"scope", scope}, {"removed_count", removed}});
  }
  return removed;
}

// Returns copies in queue order, so the caller can use them without the lock. The lookup uses
// find, so asking about an unknown workspace gives an empty list and does not create state for it.
std::vector<WorkspaceQueueItem> WorkspaceQueueManager::List(const std::string& workspace_in) const {
  std::vector<WorkspaceQueueItem> out;
  const std::string workspace_id = base::Trimmed(workspace_in);
  std::shared_lock lock(mu_);
  auto wit = by_workspace_.find(workspace_id);
  if (workspace_id.empty() || wit == by_workspace_.end()) return out;
  for (const std::string& id : wit->second->order) {
    if (auto it = wit->second->items.find(id); it != wit->second->items.end()) {
      out.push_back(it->second.item);
    }
  }
  return out;
}

// One shared lock covers the whole count, so the totals match the sum of the workspaces. A
// workspace whose items were all removed still appears, with zero counts.
WorkspaceQueueDiagnostics WorkspaceQueueManager::DiagnosticsSnapshot() const {
  WorkspaceQueueDiagnostics d;
  std::shared_lock lock(mu_);
  for (const auto& [id, ws] : by_workspace_) {
    WorkspaceQueueWorkspaceDiagnostics w{.workspace_id = id};
    for (const auto& [_, st] : ws->items) {
      ++w.total_count;
      if (st.item.status == "pending") ++w.pending_count;
      if (st.item.status == "running") ++w.running_count;
      if (st.item.status == "completed") ++w.completed_count;
      if (st.item.status == "failed") ++w.failed_count;
    }
    d.total_count += w.total_count;
    d.pending_count += w.pending_count;
    d.running_count += w.running_count;
    d.completed_count += w.completed_count;
    d.failed_count += w.failed_count;
    d.workspaces.push_back(std::move(w));
  }
  return d;
}

// Takes mu_ itself, so callers must have released it. At most one pass is in flight: a request
// made during a pass is dropped, and the check at the end of that pass picks up its work. Without
// auto_dispatch nothing is started from here.
void WorkspaceQueueManager::schedulePump() {
  if (!opts_.auto_dispatch) return;
  {
    std::unique_lock lock(mu_);
    if (pump_in_flight_ || closed_) return;
    pump_in_flight_ = true;
  }
  tasks_.Go("queue-pump", [this](std::stop_token) { runPump(); });
}

// Asks for a pump pass after the delay. Several timers may overlap without harm, because a pass
// checks the retry times again and claims only what is due.
void WorkspaceQueueManager::scheduleAfter(std::chrono::nanoseconds delay) {
  tasks_.Go("queue-retry-timer", [this, delay](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate is always false, so the wait ends by timeout or by a
    // stop request and returns false in both cases. The stop check that follows is what tells them
    // apart.
    if (cv.wait_for(lock, st, delay, [] { return false; })) return;
    if (st.stop_requested()) return;
    schedulePump();
  });
}

// Claims under the lock, then publishes and starts tasks without it. The pass does not wait for
// turns; each claim's task runs until its own turn ends.
void WorkspaceQueueManager::runPump() {
  std::vector<WorkspaceQueueItem> started;
  std::vector<Claim> claims;
  {
    std::unique_lock lock(mu_);
    if (!closed_) claims = claimReadyItemsLocked(now(), started);
  }
  // The start events go out before the dispatch tasks exist, so subscribers see an item start
  // before they see that dispatch's outcome.
  for (const WorkspaceQueueItem& item : started) {
    publish(item.workspace_id, "queue_item_updated",
            ojson{{"item", item}, {"reason", "dispatch_started"}});
  }
  for (Claim& claim : claims) {
    tasks_.Go("queue-dispatch", [this, claim = std::move(claim)](std::stop_token) mutable {
      dispatchClaim(std::move(claim));
    });
  }
  // Epilogue: ready work schedules another pass; waiting work a timer.
  bool ready = false;
  base::TimePoint wait_until{};
  {
    std::unique_lock lock(mu_);
    // Clearing the flag and looking for ready work share one lock. An item added during the pass
    // is either seen here or its own schedulePump finds the flag cleared; in two separate steps it
    // could be missed and left waiting.
    pump_in_flight_ = false;
    std::tie(ready, wait_until) = hasReadyItemsLocked(now());
  }
  if (ready) {
    schedulePump();
  } else if (wait_until != base::TimePoint{}) {
    // The retry time may have passed since the check, so a negative difference becomes zero and
    // the pass runs at once.
    auto delay =
        std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), wait_until - now());
    scheduleAfter(delay);
  }
}

// Makes one claim at most per chat in a pass. Chats do not wait for one another, so several chats
// of a workspace may run at the same time.
std::vector<WorkspaceQueueManager::Claim> WorkspaceQueueManager::claimReadyItemsLocked(
    base::TimePoint at, std::vector<WorkspaceQueueItem>& started) {
  std::vector<Claim> claims;
  for (auto& [workspace_id, ws] : by_workspace_) {
    std::set<std::string> heads;
    const std::vector<std::string> order = ws->order;
    for (const std::string& id : order) {
      auto it = ws->items.find(id);
      if (it == ws->items.end() || it->second.item.status != "pending") continue;
      const std::string chat_id = it->second.item.chat_id;
      // Only the first pending item of a chat is considered. Later ones either joined its batch or
      // must wait behind it, which keeps the chat's order.
      if (!heads.insert(chat_id).second) continue;
      // operator[] adds an empty entry for a chat not seen before, which reads as a free lane.
      if (!ws->lanes[chat_id].empty()) continue;
      if (auto claim = claimReadyBatchLocked(*ws, workspace_id, chat_id, at, started)) {
        claims.push_back(std::move(*claim));
      }
    }
  }
  return claims;
}

// Gathers consecutive pending items of one chat into a single turn, marks them running and
// occupies the lane. It stops at the first item that does not fit, rather than skipping it, so
// prompts are not sent out of order.
std::optional<WorkspaceQueueManager::Claim> WorkspaceQueueManager::claimReadyBatchLocked(
    WorkspaceState& ws, const std::string& workspace_id, const std::string& chat_id,
    base::TimePoint at, std::vector<WorkspaceQueueItem>& started) {
  Claim claim{.workspace_id = workspace_id, .chat_id = chat_id, .claimed_at = at};
  std::string batch_identity;
  std::vector<std::string> prompts;
  base::TimePoint first_created{};
  for (const std::string& id : ws.order) {
    auto it = ws.items.find(id);
    if (it == ws.items.end()) continue;
    ItemState& st = it->second;
    if (st.item.status != "pending" || st.item.chat_id != chat_id) continue;
    // If the chat's first pending item is still waiting for its retry time, the whole chat waits.
    // If a later one is, the batch ends before it.
    if (st.next_attempt_at && *st.next_attempt_at > at) {
      if (claim.item_ids.empty()) return std::nullopt;
      break;
    }
    const std::string key = identityKey(st.identity);
    if (!claim.item_ids.empty()) {
      // A turn runs under one identity and one agent run, so an item with a different one has to
      // start its own batch.
      if (key != batch_identity || st.item.agent_run_id != claim.agent_run_id) break;
      // An item with attachments does not join a batch already begun; it waits to become the first
      // item of the next one.
      if (!st.attachment_inputs.empty()) break;
    } else {
      // The first item sets the batch's identity, correlation id, agent run and attachments.
      claim.identity = st.identity;
      batch_identity = key;
      claim.correlation_id = st.correlation_id;
      claim.agent_run_id = st.item.agent_run_id;
      claim.attachments = st.attachment_inputs;
      first_created = st.item.created_at;
    }
    st.item.status = "running";
    st.item.started_at = at;
    st.item.completed_at.reset();
    st.item.error.clear();
    st.item.progress = 0;
    st.next_attempt_at.reset();
    // From here the item is both marked and listed in the claim, so settling will find it. The
    // consumption_mode callback that follows runs with mu_ held and must not call into this queue.
    claim.item_ids.push_back(id);
    prompts.push_back(st.item.prompt);
    started.push_back(st.item);
    // The mode is read at every claim, so a change applies to the next one.
    if (claim.item_ids.size() == 1 && opts_.consumption_mode() == "one_at_a_time") break;
    // Reached with attachments only for the first item, which is therefore sent alone.
    if (!st.attachment_inputs.empty()) break;
  }
  if (claim.item_ids.empty()) return std::nullopt;
  // Occupies the lane under the same lock that marked the items, so no other pass can claim this
  // chat before the claim is settled.
  ws.lanes[chat_id] = claim.item_ids.front();
  // Prompts "a" and "b" become "a", a blank line, then "b". A batch of one is sent unchanged.
  for (size_t i = 0; i < prompts.size(); ++i) {
    if (i > 0) claim.prompt += "\n\n";
    claim.prompt += prompts[i];
  }
  // Measured from the creation of the batch's first item in queue order, which after SendNow need
  // not be the oldest.
  claim.queued_for = at - first_created;
  logQueueSpan(opts_.logger, claim.correlation_id, "server.queue.enqueue_to_claim",
               claim.queued_for, std::chrono::milliseconds(100), "ok", "expected_queue_wait",
               "expected_queue_delay", std::string(observability::kLatencyLogModeDiagnosticOnly),
               {{"workspace_id", workspace_id},
                {"chat_id", chat_id},
                {"queue_item_id", claim.item_ids.front()},
                {"queue_item_count", static_cast<int64_t>(claim.item_ids.size())},
                {"attachment_count", static_cast<int64_t>(claim.attachments.size())},
                {"queue_wait_reason", std::string("chat_lane_serialization")}});
  return claim;
}

// Applies the same head, lane and retry rules as claiming, but changes nothing. The two must stay
// in step: calling an item ready that cannot be claimed would make runPump schedule itself again
// and again.
std::pair<bool, base::TimePoint> WorkspaceQueueManager::hasReadyItemsLocked(
    base::TimePoint at) const {
  base::TimePoint earliest{};
  for (const auto& [_, ws] : by_workspace_) {
    std::set<std::string> heads;
    for (const std::string& id : ws->order) {
      auto it = ws->items.find(id);
      if (it == ws->items.end() || it->second.item.status != "pending") continue;
      const std::string& chat_id = it->second.item.chat_id;
      if (!heads.insert(chat_id).second) continue;
      // A busy chat sets neither result, because settling its claim brings the next pass. It uses
      // find since this method is const.
      if (auto lane = ws->lanes.find(chat_id); lane != ws->lanes.end() && !lane->second.empty()) {
        continue;
      }
      const auto& next = it->second.next_attempt_at;
      if (!next || *next <= at) return {true, {}};
      // A default time point means no item is waiting. With heads due in 500 ms and 300 ms, the
      // result is the 300 ms one.
      if (earliest == base::TimePoint{} || *next < earliest) earliest = *next;
    }
  }
  return {false, earliest};
}

// Runs on the claim's own task and returns when the turn is settled. Each way out must end in
// resolveClaim, failClaim or requeueClaim; otherwise the items stay running and the lane stays
// occupied.
void WorkspaceQueueManager::dispatchClaim(Claim claim) {
  if (!opts_.runtime) {
    return failClaim(claim, "queue dispatch runtime is not configured", "dispatch_error");
  }
  // The enqueuing request's context is not used, as it may be long over. Only its identity is
  // carried into the queue's own context.
  base::Context ctx = ctx_;
  if (claim.identity) ctx = WithRequestIdentity(ctx, claim.identity);
  const auto log_attrs = [&](std::vector<log::Attr> more) {
    std::vector<log::Attr> a = {log::String("workspace_id", claim.workspace_id),
                                log::String("chat_id", claim.chat_id),
                                log::Int("item_count", static_cast<int64_t>(claim.item_ids.size())),
                                log::String("first_item_id", claim.item_ids.front())};
    for (auto& m : more) a.push_back(std::move(m));
    return a;
  };
  // Checked again although Enqueue did so, because the agent run may have changed while the item
  // waited.
  if (!claim.agent_run_id.empty() && opts_.validate_agent_run) {
    if (auto valid =
            opts_.validate_agent_run(ctx, claim.workspace_id, claim.chat_id, claim.agent_run_id);
        !valid) {
      opts_.logger.Warn("workspace queue dispatch rejected agent run scope",
                        log_attrs({log::String("error", valid.error().message())}));
      return failClaim(claim, valid.error().message(), "agent_run_scope_error");
    }
  }
  // Copies from the claim rather than moving, since the logs and the settling below still read it.
  QueueReplyRequest request{.chat_id = claim.chat_id,
                            .prompt = claim.prompt,
                            .attachments = claim.attachments,
                            .agent_run_id = claim.agent_run_id,
                            .latency_correlation_id = claim.correlation_id};
  const base::TimePoint start_at = now();
  auto turn = opts_.runtime->StartTurn(ctx, request);
  const base::TimePoint started_at = now();
  logQueueSpan(opts_.logger, claim.correlation_id, "server.queue.claim_to_start_turn",
               started_at - claim.claimed_at, std::chrono::milliseconds(150), turn ? "ok" : "error",
               "velmora", "velmora_added_delay", "",
               {{"workspace_id", claim.workspace_id},
                {"chat_id", claim.chat_id},
                {"queue_item_id", claim.item_ids.front()},
                {"queue_item_count", static_cast<int64_t>(claim.item_ids.size())},
                {"start_turn_duration_ms", wholeMillis(started_at - start_at)},
                {"queued_for_ms", wholeMillis(claim.queued_for)},
                {"prompt_bytes", static_cast<int64_t>(claim.prompt.size())},
                {"attachment_count", static_cast<int64_t>(claim.attachments.size())}});
  if (!turn) {
    opts_.logger.Warn("workspace queue dispatch failed to start turn",
                      log_attrs({log::String("error", turn.error().message())}));
    // Busy is not a failure: the items return to pending with a retry time. Other start errors end
    // the batch as failed.
    if (isRetryableTurnStartBusyError(turn.error())) return requeueClaim(claim, "busy");
    return failClaim(claim, turn.error().message(), "dispatch_error");
  }
  // A successful result can still hold a null turn, which must be caught before its id is read.
  if (!*turn) return failClaim(claim, "queue dispatch did not create a turn", "dispatch_error");
  opts_.logger.Info(
      "workspace queue dispatched turn",
      log_attrs({log::String("turn_id", (*turn)->id),
                 log::String("latency_correlation_id", claim.correlation_id),
                 log::Int("prompt_bytes", static_cast<int64_t>(claim.prompt.size())),
                 log::Int("attachment_count", static_cast<int64_t>(claim.attachments.size()))}));
  auto sub = opts_.runtime->AttachTurn(claim.chat_id, (*turn)->id, 0);
  if (!sub) return failClaim(claim, sub.error().message(), "attach_error");
  watchTurn(claim, std::move(*sub));
}

// Blocks until the turn's first terminal event and settles the claim with it. The subscription is
// detached on every return path.
void WorkspaceQueueManager::watchTurn(const Claim& claim, ChatTurnSubscription sub) {
  base::ScopeExit detach([&sub] { sub.Detach(); });
  // The turn may have ended before the subscription was made. Its terminal event is then in the
  // replay, and waiting only for live events would miss it.
  for (const ChatTurnEventPtr& ev : sub.replay) {
    if (!ev) continue;
    if (auto end = terminalFromTurnEvent(*ev)) return resolveClaim(claim, end->first, end->second);
  }
  if (!sub.events) {
    return failClaim(claim, "turn subscription was nil", "attach_error");
  }
  // Waits on ctx_, so closing the queue can end it. When Receive yields nothing more, the outcome
  // is unknown and the claim fails, so the lane is not held forever.
  while (auto ev = sub.events->Receive(ctx_)) {
    if (!*ev) continue;
    if (auto end = terminalFromTurnEvent(**ev)) return resolveClaim(claim, end->first, end->second);
  }
  failClaim(claim, "turn stream closed before terminal event", "stream_closed");
}

// A blank message with reason "attach_error" is stored as "Queue dispatch failed (attach_error)",
// so a failed item has a text to show.
void WorkspaceQueueManager::failClaim(const Claim& claim, const std::string& message,
                                      const std::string& reason) {
  std::string m = base::Trimmed(message).empty() ? "Queue dispatch failed" : message;
  resolveClaim(claim, "failed", messageWithReason(m, reason));
}

// Frees the lane and changes the claim's items in one locked step, then returns copies to publish.
// nullopt means the workspace is unknown; an empty list means none of the items was still running.
// change runs with mu_ held, so it must not take the lock, and the caller must bring about the
// next pass.
std::optional<std::vector<WorkspaceQueueItem>> WorkspaceQueueManager::settleRunningItems(
    const Claim& claim, const std::function<void(ItemState&)>& change) {
  std::vector<WorkspaceQueueItem> updated;
  std::unique_lock lock(mu_);
  auto wit = by_workspace_.find(claim.workspace_id);
  if (wit == by_workspace_.end()) return std::nullopt;
  WorkspaceState& ws = *wit->second;
  ws.lanes[claim.chat_id].clear();
  for (const std::string& id : claim.item_ids) {
    auto it = ws.items.find(id);
    if (it == ws.items.end() || it->second.item.status != "running") continue;
    change(it->second);
    updated.push_back(it->second.item);
  }
  return updated;
}

// Gives the whole batch one outcome: if three prompts were joined into a turn that fails, all
// three items fail with the same error.
void WorkspaceQueueManager::resolveClaim(const Claim& claim, const std::string& status,
                                         const std::string& message) {
  const base::TimePoint at = now();
  const auto updated = settleRunningItems(claim, [&](ItemState& st) {
    WorkspaceQueueItem& item = st.item;
    item.completed_at = at;
    item.status = status;
    if (status == "completed") {
      item.error.clear();
      item.progress = 100;
    } else {
      item.error = base::Trimmed(message);
      item.progress = 0;
    }
  });
  if (!updated) return;
  const std::string reason = status == "failed" ? "dispatch_failed" : "dispatch_completed";
  for (const WorkspaceQueueItem& item : *updated) {
    ojson data{{"item", item}, {"reason", reason}};
    // A completed turn has no message, so its events leave the member out.
    if (!base::Trimmed(message).empty()) data["message"] = base::Trimmed(message);
    publish(claim.workspace_id, "queue_item_updated", data);
  }
  // The lane is free now, so the chat's next pending items can be claimed.
  schedulePump();
}

// Undoes the start of a claim that met a busy chat. The items keep their places in the order, so
// the same prompts lead the chat again unless the queue is changed in the meantime.
void WorkspaceQueueManager::requeueClaim(const Claim& claim, const std::string& message) {
  const base::TimePoint at = now();
  const auto updated = settleRunningItems(claim, [&](ItemState& st) {
    st.item.status = "pending";
    st.item.started_at.reset();
    st.item.completed_at.reset();
    st.item.error.clear();
    st.item.progress = 0;
    st.next_attempt_at = at + opts_.retry_delay;
  });
  if (!updated) return;
  for (const WorkspaceQueueItem& item : *updated) {
    publish(claim.workspace_id, "queue_item_updated",
            ojson{{"item", item}, {"reason", "dispatch_deferred"}, {"message", message}});
  }
  // Uses a timer, because an immediate pass would find the items still waiting. The timer starts
  // after at was read, so with a 500 ms delay the items are due when it fires.
  scheduleAfter(opts_.retry_delay);
}

}  // namespace velmora::api
