/*
 * Carries changes in the in-memory registry of permission requests over to durable rows, runtime
 * turn statuses and workspace hub events. For an added request the notifier resolves the
 * workspace, writes the row, moves the turn to waiting and then publishes; for a removed one it
 * settles the row, lets the turn run again if nothing else holds it, and publishes two events. The
 * order matters: a row exists before its turn waits, and is settled before that turn is checked
 * for release. The snapshot function reads the same rows together with the registry and merges
 * them by request id, so a newly attached client sees the questions that are still open.
 */
#include "api/tools/pending_permission_durable.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "api/serving/request_identity.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "persistence/errors.h"

namespace velmora::api {

using nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;

namespace {

// An unset clock is an empty std::function, and calling one throws std::bad_function_call, so the
// fallback has to be chosen before the call.
SystemClock::time_point nowOf(const PermissionClock& clock) {
  return clock ? clock() : SystemClock::now();
}

// These texts serve as the hub's event types, and this one also selects the payload shape in
// BuildPermissionPendingChangeEvent, so the comparison there and the published type have to stay
// the same string.
const char* kPendingAdded = "permission_pending_added";
const char* kPendingResolved = "permission_pending_resolved";
const char* kResolved = "permission_resolved";

}  // namespace

// The returned function owns a share of the store, so it can outlive the caller's pointer. A null
// store is accepted here and turns into an error on each call. Every call reads the chat and then
// its session again, with nothing cached; a failure of either read is returned unchanged.
acp::ChatWorkspaceResolver ChatWorkspaceResolverForStore(std::shared_ptr<api::Store> store) {
  return [store = std::move(store)](const base::Context& ctx,
                                    const std::string& chat_id) -> base::Result<std::string> {
    if (!store) return base::Fail(base::Error::New("store unavailable"));
    VM_ASSIGN_OR_RETURN(api::ChatMeta chat, store->GetChatMeta(ctx, chat_id));
    VM_ASSIGN_OR_RETURN(api::Session session, store->GetSession(ctx, chat.session_id));
    return session.workspace_id;
  };
}

// The expiry instant itself already counts as expired. With an expiry of 09:05:00, a `now` of
// 09:04:59 gives false, while 09:05:00 gives true.
bool pendingPermissionExpired(std::string_view expires_at, SystemClock::time_point now) {
  auto t = base::ParseTimeText(base::TrimSpace(expires_at));
  if (!t) return false;
  return !(*t > now);
}

ordered_json BuildPermissionPendingChangeEvent(const std::string& type,
                                               const std::string& permission_id,
                                               const std::string& chat_id,
                                               const std::string& tool_kind,
                                               const std::string& tool_title) {
  ordered_json j = ordered_json::object();
  j["permission_id"] = permission_id;
  j["chat_id"] = chat_id;
  // Tool details go out with the added event alone. For another type they are dropped even when
  // the caller passes them, and an empty one is left out rather than sent as "".
  if (type == kPendingAdded) {
    if (!tool_kind.empty()) j["tool_kind"] = tool_kind;
    if (!tool_title.empty()) j["tool_title"] = tool_title;
  }
  return j;
}

ordered_json BuildPermissionResolvedEvent(const std::string& permission_id) {
  return ordered_json{{"permission_id", permission_id}};
}

// The option's `name` is stored under the key "label". An option {"o1", "Allow once",
// "allow_once"} becomes {"id":"o1","label":"Allow once","kind":"allow_once"}, the order of the
// options is kept, and an empty list gives "[]".
std::string marshalPendingPermissionOptions(const std::vector<acp::PermissionOption>& options) {
  ordered_json list = ordered_json::array();
  for (const auto& o : options) {
    ordered_json j = ordered_json::object();
    j["id"] = o.id;
    j["label"] = o.name;
    if (!o.kind.empty()) j["kind"] = o.kind;
    list.push_back(std::move(j));
  }
  return base::DumpJSON(list);
}

// Call this after the row itself has been settled: a row still listed as pending would match its
// own turn in the loop below and keep that turn waiting.
base::Status markRuntimeTurnRunningIfUnblocked(
    const base::Context& ctx, persistence::RuntimeTurnRepository* turns,
    persistence::RuntimePendingPermissionRepository* pending,
    const persistence::RuntimePendingPermission* row, const PermissionClock& clock) {
  if (turns == nullptr || pending == nullptr || row == nullptr) return base::Ok();
  // The listing covers the whole workspace, so rows of other turns come back too and the loop
  // picks out this turn by id.
  VM_ASSIGN_OR_RETURN(auto open,
                      pending->ListPendingByWorkspace(
                          ctx, {.account_id = row->account_id, .workspace_id = row->workspace_id}));
  for (const auto& p : open) {
    if (p.turn_id == row->turn_id) return base::Ok();  // the turn still waits
  }
  VM_ASSIGN_OR_RETURN(persistence::RuntimeTurn turn, turns->GetByID(ctx, row->turn_id));
  // Release applies to a waiting turn alone. One that is already running, or has ended meanwhile,
  // keeps its status, and that counts as success.
  if (turn.status != persistence::kRuntimeTurnWaitingForPermission) return base::Ok();
  auto moved = turns->Transition(ctx, {.id = turn.id,
                                       .account_id = turn.account_id,
                                       .workspace_id = turn.workspace_id,
                                       .root_chat_id = turn.root_chat_id,
                                       .chat_id = turn.chat_id,
                                       .next_status = std::string(persistence::kRuntimeTurnRunning),
                                       .last_seq = turn.last_seq,
                                       .timestamp = base::FormatTimeText(nowOf(clock))});
  if (!moved) {
    // The answer to another request of the turn moved it at the same moment
    // (or its end did): what this answer wanted is done.
    if (base::Is(moved.error(), persistence::ErrRuntimeTurnInvalidTransition)) {
      // The rejected transition doesn't tell whether someone else released the turn, so its status
      // is read again. If it has left the waiting status, the goal is reached; if it still waits
      // or can't be read, the error of the transition is returned, not that of this second read.
      auto now = turns->GetByID(ctx, row->turn_id);
      if (now && now->status != persistence::kRuntimeTurnWaitingForPermission) return base::Ok();
    }
    return base::Fail(moved.error());
  }
  return base::Ok();
}

namespace {

// The notifier's state: what it was installed with.
class DurableNotifier {
 public:
  explicit DurableNotifier(RunnerPermissionDurableDeps deps)
      : d_(std::move(deps)), logger_(d_.logger.value_or(log::Default())) {}

  // Handles one registry change from start to end. The workspace comes first because both the
  // durable row and the hub events are filed under it; if it can't be resolved, the change is
  // logged and dropped before any write or event.
  void operator()(acp::PendingPermissionChangeKind kind, const acp::PendingPermissionRequest& req) {
    const base::Context ctx = base::Context::Background();
    auto ws = d_.workspace_resolver ? d_.workspace_resolver(ctx, req.chat_id)
                                    : base::Result<std::string>(base::Fail(
                                          base::Error::New("workspace resolver not configured")));
    if (!ws) {
      logger_.Warn("pending-permission notifier: failed to resolve workspace",
                   {log::String("chat_id", req.chat_id), log::Err(ws.error())});
      return;
    }
    if (kind == acp::kPendingPermissionAdded) {
      // This returns nothing on purpose of the flow below: whether or not a row was written, the
      // event still goes out, so connected clients can answer the live request.
      persistPendingAdded(ctx, *ws, req);
      const std::string kind_text = req.tool_call ? req.tool_call->kind : "";
      const std::string title = req.tool_call ? req.tool_call->title : "";
      publish(
          *ws, req.chat_id, kPendingAdded,
          BuildPermissionPendingChangeEvent(kPendingAdded, req.id, req.chat_id, kind_text, title),
          "pending-permission notifier: publish failed");
    } else if (kind == acp::kPendingPermissionRemoved) {
      // The row is settled before the two events, so a client that reacts to them by reading the
      // durable state finds the outcome of that attempt and not a write still to come.
      resolvePendingDurable(ctx, req);
      publish(*ws, req.chat_id, kPendingResolved,
              BuildPermissionPendingChangeEvent(kPendingResolved, req.id, req.chat_id, "", ""),
              "pending-permission notifier: publish failed");
      publish(*ws, req.chat_id, kResolved, BuildPermissionResolvedEvent(req.id),
              "pending-permission notifier: publish resolved failed");
    } else {
      logger_.Warn("pending-permission notifier: unknown change kind",
                   {log::Int("kind", kind), log::String("request_id", req.id)});
    }
  }

 private:
  void publish(const std::string& ws, const std::string& chat, const char* type,
               const ordered_json& data, const char* failure) {
    if (!d_.hub) return;
    if (auto s = d_.hub->PublishChatEvent(ws, chat, type, data); !s) {
      logger_.Warn(failure, {log::String("workspace_id", ws), log::String("chat_id", chat),
                             log::String("event_type", type), log::Err(s.error())});
    }
  }

  // Writes the row and then moves the turn to waiting. Each missing piece (repositories, account,
  // active turn, provider session, the write itself) ends the method early, which leaves the
  // request in the registry with no durable copy from this call.
  void persistPendingAdded(const base::Context& ctx, const std::string& ws,
                           const acp::PendingPermissionRequest& req) {
    if (!d_.pending || !d_.turns) return;
    // The chat's active runtime turn, under the workspace's owning account.
    base::Result<std::string> account =
        base::Fail(base::Error::New("store does not support workspace account resolution"));
    // `account` starts out as a failure, so a missing store or account resolver takes the same
    // logged exit as a failed lookup.
    if (d_.store && d_.workspace_accounts) {
      account = d_.workspace_accounts->WorkspaceAccountID(ctx, ws);
    }
    if (!account) {
      logger_.Warn("pending-permission notifier: failed to resolve account for durable persist",
                   {log::String("chat_id", req.chat_id), log::String("workspace_id", ws),
                    log::Err(account.error())});
      return;
    }
    // The requesting chat is used as both root and chat for the lookup. The row then copies its
    // account, workspace and chat ids from the turn found here, so row and turn agree on them.
    auto turn = d_.turns->GetActiveByChat(ctx, {.account_id = *account,
                                                .workspace_id = ws,
                                                .root_chat_id = req.chat_id,
                                                .chat_id = req.chat_id});
    if (!turn) {
      if (base::Is(turn.error(), persistence::ErrNotFound)) {
        logger_.Debug(
            "pending-permission notifier: no active runtime turn for durable persist; live "
            "prompt only",
            {log::String("chat_id", req.chat_id)});
      } else {
        logger_.Warn(
            "pending-permission notifier: failed to resolve active turn for durable "
            "persist",
            {log::String("chat_id", req.chat_id), log::Err(turn.error())});
      }
      return;
    }
    // The session id named by the request wins; a blank one falls back to the session of the
    // chat's last completed turn as kept in the chat meta. When both are blank no row is written.
    std::string session = base::Trimmed(req.session_id);
    if (session.empty() && d_.store) {
      if (auto meta = d_.store->GetChatMeta(ctx, req.chat_id); meta) {
        session = base::Trimmed(meta->last_completed_acp_session_id.value_or(""));
      }
    }
    if (session.empty()) {
      logger_.Warn(
          "pending-permission notifier: no provider session id for durable persist; live "
          "prompt only (not resume-recoverable)",
          {log::String("chat_id", req.chat_id), log::String("request_id", req.id)});
      return;
    }
    // One reading of the clock gives the row's created and updated times and the timestamp of the
    // turn's transition. The expiry is the clock plus kPendingPermissionTTL: a request added at
    // 09:00:00 expires at 09:05:00.
    const std::string now = base::FormatTimeText(nowOf(d_.clock));
    persistence::RuntimePendingPermission row{
        .id = req.id,
        .account_id = turn->account_id,
        .workspace_id = turn->workspace_id,
        .root_chat_id = turn->root_chat_id,
        .chat_id = turn->chat_id,
        .turn_id = turn->id,
        .provider_session_id = session,
        .status = "pending",
        .tool_call_id = std::nullopt,
        .tool_title = req.tool_call ? req.tool_call->title : "",
        .tool_kind = req.tool_call ? req.tool_call->kind : "",
        .tool_input = req.tool_call ? req.tool_call->raw_input : "",
        .options = marshalPendingPermissionOptions(req.options),
        .created_at = now,
        .expires_at = base::FormatTimeText(nowOf(d_.clock) + kPendingPermissionTTL),
        .updated_at = now};
    // A blank tool call id is stored as absent, not as an empty string, so the column tells "no
    // id" apart from a real one.
    if (req.tool_call) {
      if (std::string id = base::Trimmed(req.tool_call->tool_call_id); !id.empty()) {
        row.tool_call_id = std::move(id);
      }
    }
    // The row goes in before the turn moves. In the reverse order a failed write would leave the
    // turn waiting with no row, and resolvePendingDurable, which returns when it finds none, would
    // not release it.
    if (auto up = d_.pending->UpsertPending(ctx, row); !up) {
      logger_.Warn("pending-permission notifier: durable persist failed; live prompt only",
                   {log::String("chat_id", req.chat_id), log::String("request_id", req.id),
                    log::Err(up.error())});
      return;
    }
    // A second request of the turn finds it waiting already.
    if (turn->status == persistence::kRuntimeTurnWaitingForPermission) return;
    auto moved = d_.turns->Transition(
        ctx, {.id = turn->id,
              .account_id = turn->account_id,
              .workspace_id = turn->workspace_id,
              .root_chat_id = turn->root_chat_id,
              .chat_id = turn->chat_id,
              .next_status = std::string(persistence::kRuntimeTurnWaitingForPermission),
              .last_seq = turn->last_seq,
              .timestamp = now});
    if (!moved) {
      logger_.Warn(
          "pending-permission notifier: failed to move turn to waiting_for_permission; durable "
          "row may be cancelled by cleanup",
          {log::String("chat_id", req.chat_id), log::String("request_id", req.id),
           log::String("turn_id", turn->id), log::Err(moved.error())});
    }
  }

  // Needs the pending repository alone; without the turn repository the row is still settled and
  // the release step at the end does nothing.
  void resolvePendingDurable(const base::Context& ctx, const acp::PendingPermissionRequest& req) {
    if (!d_.pending) return;
    auto row = d_.pending->GetByID(ctx, req.id);
    if (!row) {
      // Not found is an ordinary result here, since persistPendingAdded leaves some requests
      // without a row; other errors are logged.
      if (!base::Is(row.error(), persistence::ErrNotFound)) {
        logger_.Warn("pending-permission notifier: durable resolve lookup failed",
                     {log::String("request_id", req.id), log::Err(row.error())});
      }
      return;
    }
    // A row that was settled elsewhere keeps its stored outcome, and the turn step below is
    // skipped along with the write.
    if (row->status != "pending") return;
    // An answer and a time-out resolve the row; an answer also leaves its
    // option, since this resolution comes before the answer route's own
    // write, which then finds the row settled. A request withdrawn unanswered
    // (its turn cancelled or ended, its waiter gone) is stored cancelled.
    auto resolved = d_.pending->Resolve(ctx, {.id = row->id,
                                              .account_id = row->account_id,
                                              .workspace_id = row->workspace_id,
                                              .root_chat_id = row->root_chat_id,
                                              .chat_id = row->chat_id,
                                              .selected_option_id = req.answered_option_id,
                                              .status = req.cancelled ? "cancelled" : "resolved",
                                              .resolved_at = base::FormatTimeText(nowOf(d_.clock)),
                                              .reason = "pending_permission_registry_resolved"});
    if (!resolved) {
      // The status was read before this write, so another writer can settle or delete the row in
      // between. Those two errors mean there is nothing left to resolve and are passed over
      // without a warning.
      if (!base::Is(resolved.error(), persistence::ErrRuntimePendingPermissionInvalidTransition) &&
          !base::Is(resolved.error(), persistence::ErrNotFound)) {
        logger_.Warn("pending-permission notifier: durable resolve failed",
                     {log::String("request_id", req.id), log::Err(resolved.error())});
      }
      return;
    }
    // Runs on the row as Resolve returned it, once it no longer counts as pending. If turn_1 has
    // requests p1 and p2, settling p1 finds p2 still open and leaves the turn waiting; settling p2
    // finds none and moves it to running.
    if (auto s = markRuntimeTurnRunningIfUnblocked(ctx, d_.turns.get(), d_.pending.get(),
                                                   &*resolved, d_.clock);
        !s) {
      logger_.Warn(
          "pending-permission notifier: failed to unblock runtime turn after durable resolve",
          {log::String("request_id", req.id), log::String("turn_id", resolved->turn_id),
           log::Err(s.error())});
    }
  }

  // Has to stay declared ahead of `logger_`: members are initialised in declaration order, and the
  // constructor reads `d_.logger` to build the logger.
  RunnerPermissionDurableDeps d_;
  log::Logger logger_;
};

}  // namespace

acp::PendingPermissionChangeNotifier NewRunnerPermissionDurableNotifier(
    RunnerPermissionDurableDeps deps) {
  // Held through a shared pointer so that copies of the returned std::function use one notifier
  // and one set of dependencies instead of duplicating them.
  auto notifier = std::make_shared<DurableNotifier>(std::move(deps));
  return [notifier](acp::PendingPermissionChangeKind kind, const acp::PendingPermissionRequest& r) {
    (*notifier)(kind, r);
  };
}

// Works in two passes: the caller's pending rows, then registry requests that no row speaks for.
// Problems are logged or end the snapshot quietly, as the caller gets no result to check.
void writeWorkspacePendingPermissionSnapshot(const base::Context& ctx,
                                             const WorkspaceEventSink& sink,
                                             const std::string& workspace_id,
                                             const std::string& stream_epoch,
                                             const PendingPermissionSnapshotSource& source) {
  const log::Logger logger = source.logger.value_or(log::Default());
  if (!sink || (!source.pending && !source.registry)) return;
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) {
    logger.Warn("workspace pending-permission snapshot: missing request identity",
                {log::String("workspace_id", workspace_id)});
    return;
  }
  // Read once, so that all rows of the snapshot are judged against the same instant.
  const SystemClock::time_point now = nowOf(source.clock);

  // The requests still waiting for an answer in this workspace.
  std::vector<acp::PendingPermissionRequestPtr> live;
  // Ties on the creation time are broken by id, which gives requests made at the same instant a
  // stable order from one snapshot to the next.
  if (source.registry) {
    live = source.registry->GetByWorkspace(ctx, workspace_id, source.workspace_resolver);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
      return a->created_at != b->created_at ? a->created_at < b->created_at : a->id < b->id;
    });
  }
  std::unordered_set<std::string> live_ids;
  // Collected before the rows are read, because the first pass needs to know which expired rows
  // still have someone waiting.
  for (const auto& r : live) live_ids.insert(r->id);

  // Returns false once the sink has failed, and both passes then stop, since later events would go
  // to the same broken stream. The event has the same type and payload as the notifier's live one,
  // so a client can handle both alike.
  auto emit = [&](const std::string& id, const std::string& chat, const std::string& kind,
                  const std::string& title) -> bool {
    WorkspaceStreamEvent ev{.workspace_id = workspace_id,
                            .workspace_seq = 0,
                            .stream_epoch = stream_epoch,
                            .chat_id = chat,
                            .turn_id = "",
                            .seq = 0,
                            .type = kPendingAdded,
                            .data = base::DumpJSON(BuildPermissionPendingChangeEvent(
                                kPendingAdded, id, chat, kind, title))};
    return sink(ev).has_value();
  };

  // Durable rows first; a row that exists at all (any account, any status)
  // decides for its request, so a live request is never shown past its own
  // row's rules.
  std::unordered_set<std::string> covered;
  if (source.pending) {
    auto rows = source.pending->ListPendingByWorkspace(
        ctx, {.account_id = identity->account_id, .workspace_id = workspace_id});
    if (!rows) {
      // Without the list it is unknown which requests have rows, so the snapshot ends here and the
      // registry's requests are not sent either.
      logger.Warn("workspace pending-permission snapshot: durable list failed",
                  {log::String("workspace_id", workspace_id), log::Err(rows.error())});
      return;
    }
    // Take a row that expired at 09:05:00 and a snapshot at 09:10:00. If its request is still in
    // the registry, the row is sent; if not, as after a restart that emptied the registry, it is
    // skipped.
    for (const auto& row : *rows) {
      // Remembering the id keeps the second pass from sending the same question again from the
      // registry.
      covered.insert(row.id);
      // A question the turn still waits on stays visible past the row's expiry.
      if (pendingPermissionExpired(row.expires_at, now) && !live_ids.contains(row.id)) continue;
      if (!emit(row.id, row.chat_id, row.tool_kind, row.tool_title)) return;
    }
  }
  for (const auto& req : live) {
    if (covered.contains(req->id)) continue;
    if (source.pending) {
      // The list above holds the caller's pending rows alone, so this lookup by id catches the
      // rest: a row under another account or one already settled hides the request. A lookup that
      // fails for a reason other than not found hides it too, because the row's rules can't be
      // checked.
      auto row = source.pending->GetByID(ctx, req->id);
      if (row || !base::Is(row.error(), persistence::ErrNotFound)) continue;
    }
    const std::string kind = req->tool_call ? req->tool_call->kind : "";
    const std::string title = req->tool_call ? req->tool_call->title : "";
    if (!emit(req->id, req->chat_id, kind, title)) return;
  }
}

// Adapts the stream writer to the sink form. Capturing the writer by reference is enough because
// the sink is used during this call and not kept afterwards.
void writeWorkspacePendingPermissionSnapshot(const base::Context& ctx, SSEWriter& writer,
                                             const std::string& workspace_id,
                                             const std::string& stream_epoch,
                                             const PendingPermissionSnapshotSource& source) {
  writeWorkspacePendingPermissionSnapshot(
      ctx, [&writer](const WorkspaceStreamEvent& ev) { return writer.WriteWorkspaceEvent(ev); },
      workspace_id, stream_epoch, source);
}

}  // namespace velmora::api
