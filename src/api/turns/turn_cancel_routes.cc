// Turn cancellation routes of TurnRouteHandler.
#include <nlohmann/json.hpp>

#include "api/serving/idempotency_key.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/turns/turn_route_handler.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "control/turncontract/start_turn.h"

namespace velmora::api {

namespace {

namespace rc = runtimecommands;

// The two reasons tell the roads apart in stored data: the first for a turn still in memory, the
// second for one found only in the store.
constexpr const char* kReasonUserRequested = "user_requested";
constexpr const char* kReasonAfterRecovery = "user_requested_after_recovery";

void writeCancelResponse(http::ResponseWriter& w, int status, bool cancelled,
                         const std::string& command_id) {
  // ordered_json keeps insertion order, so "cancelled" comes first in the answer. An empty command
  // id leaves its field out altogether: a cancel without a command answers just
  // {"cancelled":true}.
  nlohmann::ordered_json body;
  body["cancelled"] = cancelled;
  if (!command_id.empty()) body["runtime_command_id"] = command_id;
  writeJSON(w, status, body);
}

// Gives "" for a missing handle, which writeCancelResponse takes as "leave the id out".
std::string commandIDOf(const std::optional<RuntimeCommandHandle>& h) {
  return h ? h->command_id : std::string();
}

// Whole seconds, UTC, as the runtime records keep their times.
std::string nowSeconds() {
  // floor drops the fraction instead of rounding, so 12:00:05.9 is kept as 12:00:05 and the text
  // is never ahead of the clock.
  return base::FormatTimeText(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

void writeRuntimeCommandTerminalConflict(http::ResponseWriter& w, const std::string& command_id) {
  nlohmann::ordered_json body;
  body["error"] = ErrRuntimeCommandAlreadyTerminal.message();
  body["runtime_command_id"] = command_id;
  writeJSON(w, 409, body);
}

// Decides whether a request with a known key is a replay. True means the response is already
// written and the caller must stop; false means nothing was written and the caller must carry out
// the cancel. Both cancel roads call it before their first status move, so a replay never touches
// the turn.
bool TurnRouteHandler::answerExistingCancelCommand(http::ResponseWriter& w,
                                                   const RuntimeCommandHandle& handle) {
  switch (replayOfRuntimeCommandStatus(handle.status)) {
    case RuntimeCommandReplay::kProceed:
      return false;
    case RuntimeCommandReplay::kCompleted:
      // The first outcome is read back from the stored result. A result that yields no flag counts
      // as not cancelled.
      writeCancelResponse(w, 200, runtimeCommandResultCancelled(handle.result).value_or(false),
                          handle.command_id);
      return true;
    case RuntimeCommandReplay::kPending:
      // The earlier request with this key has not finished, so 202 reports false: the outcome is
      // not known yet.
      writeCancelResponse(w, 202, false, handle.command_id);
      return true;
    case RuntimeCommandReplay::kTerminal:
      writeRuntimeCommandTerminalConflict(w, handle.command_id);
      return true;
  }
  // Reached only for a value outside the enumerators; it is treated like kProceed.
  return false;
}

// Best effort: a resolver or runner failure is logged with the caller's message and not returned,
// so it cannot change the answer about the server's own cancel.
void TurnRouteHandler::cancelOnRunner(const base::Context& ctx, const std::string& turn_id,
                                      const std::string& workspace_id, const std::string& chat_id,
                                      std::string_view log_message) {
  if (!o_.execution) return;
  execprovider::ExecutionTarget target{
      .runner_id = "local", .workspace_id = workspace_id, .chat_id = chat_id};
  // A cloud chat's turn runs on its sandbox's runner: the cancel goes where
  // the dispatch went, never to the local runner in its place.
  if (o_.runner_target) {
    auto resolved = o_.runner_target(ctx, workspace_id, chat_id);
    if (!resolved) {
      logger_.Warn(std::string(log_message),
                   {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                    log::String("workspace_id", workspace_id), log::Err(resolved.error())});
      return;
    }
    target = std::move(*resolved);
  }
  if (auto st = o_.execution->Cancel(ctx, target, turn_id); !st) {
    logger_.Warn(std::string(log_message),
                 {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                  log::String("workspace_id", workspace_id), log::Err(st.error())});
  }
}

// Cancels a turn known only to the store. An error means nothing was answered and the caller
// writes a 500; false means no such turn for this chat and the caller writes a 404; true means the
// response is already out. Responses are written only just before returning true, which keeps the
// caller from answering twice.
base::Result<bool> TurnRouteHandler::cancelRecoveredRuntimeTurn(
    const base::Context& ctx, http::ResponseWriter& w, const std::string& chat_id,
    const std::string& turn_id, const actordomain::Actor& actor, const std::string& key) {
  if (!o_.runtime_turns) return false;
  auto stored = o_.runtime_turns->GetByID(ctx, turn_id);
  if (!stored) {
    // An unknown id is an ordinary outcome here, not an error, so it ends as a 404 rather than a
    // 500.
    if (base::Is(stored.error(), api::ErrNotFound)) return false;
    return base::Fail(stored.error());
  }
  persistence::RuntimeTurn turn = std::move(*stored);
  // Another chat's turn is not found for this chat, whatever it is.
  if (turn.root_chat_id != chat_id || turn.chat_id != chat_id) return false;

  const RuntimeTurnCommandScope scope{
      .actor = actor,
      .command_type = rc::kCommandTypeTurnCancel,
      .idempotency_key = key,
      .payload = runtimeTurnCancelCommandPayload(turn_id, kReasonAfterRecovery)};
  // The handle stays empty when there is no command store or when the store makes no command. The
  // moves below then do nothing and the answer carries no command id.
  std::optional<RuntimeCommandHandle> handle;
  if (o_.commands) {
    VM_ASSIGN_OR_RETURN(handle, o_.commands->createScopedRuntimeTurnCommand(
                                    ctx, turn.workspace_id, chat_id, chat_id, scope));
  }
  if (handle && answerExistingCancelCommand(w, *handle)) return true;
  // Moves the command to its next status, or reports success when there is no command, so the
  // steps below read the same in both cases. Successive moves work on the one local handle.
  auto move = [&](const char* to, const char* note, std::optional<std::string> result) {
    if (!o_.commands || !handle) return base::Ok();
    return o_.commands->transitionRuntimeCommand(ctx, &*handle, to, note, actor, std::move(result));
  };
  // The command is claimed and running before the turn is touched. A retry with the same key that
  // arrives meanwhile gets 202 instead of starting a second cancel.
  VM_RETURN_IF_ERROR(move(rc::kCommandStatusClaimed, "http recovered cancel accepted", {}));
  VM_RETURN_IF_ERROR(move(rc::kCommandStatusRunning, "cancelling recovered thread turn", {}));

  // A turn that has already ended keeps its stored status. The answer tells how it ended: a
  // completed turn gives false, a cancelled one gives true even though this request did not cancel
  // it.
  if (persistence::isRuntimeTurnTerminalStatus(turn.status)) {
    const bool cancelled = turn.status == persistence::kRuntimeTurnCancelled;
    VM_RETURN_IF_ERROR(move(rc::kCommandStatusCompleted, "recovered thread turn already terminal",
                            runtimeTurnCancelCommandResult(cancelled, turn_id)));
    writeCancelResponse(w, 200, cancelled, commandIDOf(handle));
    return true;
  }
  // One timestamp serves both writes below, so the request and the final status carry the same
  // second.
  const std::string now = nowSeconds();
  // The request, which records the reason, is stored before the status moves to cancelled. The ids
  // come from the stored turn, not from the URL.
  auto requested = o_.runtime_turns->RequestCancellation(ctx, {.id = turn.id,
                                                               .account_id = turn.account_id,
                                                               .workspace_id = turn.workspace_id,
                                                               .root_chat_id = turn.root_chat_id,
                                                               .chat_id = turn.chat_id,
                                                               .reason = kReasonAfterRecovery,
                                                               .requested_at = now});
  // The command is marked failed so that it does not stay pending under its key. The result of
  // that move is dropped on purpose: the caller should see the first error.
  if (!requested) {
    (void)move(rc::kCommandStatusFailed, "recovered thread turn cancellation request failed", {});
    return base::Fail(requested.error());
  }
  // last_seq is handed back as it was read; this road appends no event of its own.
  auto moved = o_.runtime_turns->Transition(
      ctx, {.id = turn.id,
            .account_id = turn.account_id,
            .workspace_id = turn.workspace_id,
            .root_chat_id = turn.root_chat_id,
            .chat_id = turn.chat_id,
            .next_status = std::string(persistence::kRuntimeTurnCancelled),
            .last_seq = turn.last_seq,
            .timestamp = now});
  if (!moved) {
    (void)move(rc::kCommandStatusFailed, "recovered thread turn cancel transition failed", {});
    return base::Fail(moved.error());
  }
  // The command is completed before the answer is written, so a failure here can still become a
  // 500.
  VM_RETURN_IF_ERROR(move(rc::kCommandStatusCompleted, "recovered thread turn cancel completed",
                          runtimeTurnCancelCommandResult(true, turn_id)));
  writeCancelResponse(w, 200, true, commandIDOf(handle));
  return true;
}

// Cancels one named turn. A turn in memory for this chat goes through the turn commands; anything
// else goes to cancelRecoveredRuntimeTurn. On both roads the command, if there is one, moves from
// claimed to running and then to completed or failed.
void TurnRouteHandler::HandleCancelTurn(http::ResponseWriter& w, http::Request& r) {
  const std::string chat_id = r.PathValue("id");
  const std::string turn_id = r.PathValue("turn_id");
  if (chat_id.empty() || turn_id.empty()) {
    return writeError(w, 400, "chat_id and turn_id are required");
  }
  if (!chatAllowed(w, r, chat_id)) return;
  auto [actor, actor_ok] = ActorFromContext(r.context);
  if (!actor_ok) return writeError(w, 401, "authentication required");
  // A cancel, once accepted, runs to its end even if the client hangs up:
  // half a cancel would leave the command and the turn disagreeing.
  const base::Context ctx = r.context.WithoutCancel();
  const std::string key = runtimeCommandIdempotencyKey(r, "");

  std::shared_ptr<ChatTurn> turn = o_.turns ? o_.turns->GetTurn(turn_id) : nullptr;
  // A turn in memory that belongs to another chat also takes this branch. The recovery road
  // compares the chat ids and returns false, so the client gets the same 404 as for an unknown
  // turn.
  if (!turn || turn->chat_id != chat_id) {
    // A turn that ended here while its stored end could not be written is
    // stored as it ended, not cancelled after the fact.
    if (!turn && o_.settle_stored_end) o_.settle_stored_end(ctx, turn_id);
    auto handled = cancelRecoveredRuntimeTurn(ctx, w, chat_id, turn_id, actor, key);
    if (!handled) return writeError(w, 500, handled.error().message());
    if (!*handled) return writeError(w, 404, "turn not found for chat");
    return;
  }

  auto ws = workspaceIDForCancelTurn(ctx, chat_id, turn.get());
  if (!ws) {
    // A missing chat is recognised either by its error kind or by its message text, so rewording
    // that message elsewhere would turn this 404 into a 500.
    if (base::Is(ws.error(), api::ErrNotFound) || ws.error().message() == "chat not found") {
      return writeError(w, 404, "chat not found");
    }
    if (base::Is(ws.error(), turncontract::ErrMissingWorkspaceID)) {
      return writeError(w, 500, "turn workspace unavailable");
    }
    return writeError(w, 500, ws.error().message());
  }

  std::optional<RuntimeCommandHandle> handle;
  if (o_.commands) {
    auto created = o_.commands->createScopedRuntimeTurnCommand(
        ctx, *ws, chat_id, chat_id,
        {.actor = actor,
         .command_type = rc::kCommandTypeTurnCancel,
         .idempotency_key = key,
         .payload = runtimeTurnCancelCommandPayload(turn_id, kReasonUserRequested)});
    if (!created) return writeError(w, 500, created.error().message());
    handle = std::move(*created);
  }
  if (handle && answerExistingCancelCommand(w, *handle)) return;
  // Same role as in the recovery road, but here each failed move is answered on the spot, since
  // this method writes its own errors.
  auto move = [&](const char* to, const char* note, std::optional<std::string> result) {
    if (!o_.commands || !handle) return base::Ok();
    return o_.commands->transitionRuntimeCommand(ctx, &*handle, to, note, actor, std::move(result));
  };
  if (auto st = move(rc::kCommandStatusClaimed, "http cancel accepted", {}); !st) {
    return writeError(w, 500, st.error().message());
  }
  if (auto st = move(rc::kCommandStatusRunning, "cancelling thread turn", {}); !st) {
    return writeError(w, 500, st.error().message());
  }
  // Checked only after the command is running, so the command ends as failed instead of staying
  // pending under its key.
  if (!o_.turn_commands) {
    (void)move(rc::kCommandStatusFailed, "turn commands unavailable", {});
    return writeError(w, 500, "turn commands unavailable");
  }
  auto result = o_.turn_commands->CancelTurn(ctx, {.actor = actor,
                                                   .workspace_id = *ws,
                                                   .chat_id = chat_id,
                                                   .turn_id = turn_id,
                                                   .reason = kReasonUserRequested});
  if (!result) {
    (void)move(rc::kCommandStatusFailed, "thread turn cancel failed", {});
    const base::Error& err = result.error();
    // A wrong workspace, a wrong chat and an unknown turn share one answer, so a client cannot
    // tell whether the turn exists elsewhere.
    if (base::Is(err, turncommands::ErrTurnWorkspaceMismatch) ||
        base::Is(err, turncommands::ErrTurnChatMismatch) || base::Is(err, ErrChatTurnNotFound)) {
      return writeError(w, 404, "turn not found for chat");
    }
    if (base::Is(err, turncommands::ErrMissingTurnID)) {
      return writeError(w, 400, "chat_id and turn_id are required");
    }
    if (base::Is(err, turncommands::ErrTurnsPortUnavailable)) {
      return writeError(w, 500, "turn commands unavailable");
    }
    return writeError(w, 500, err.message());
  }
  // The command completes even when nothing was cancelled: for a turn that had already finished it
  // stores cancelled=false, and a replay returns the same.
  if (auto st = move(rc::kCommandStatusCompleted, "thread turn cancel completed",
                     runtimeTurnCancelCommandResult(result->cancelled, turn_id));
      !st) {
    return writeError(w, 500, st.error().message());
  }
  // The runner is told only by the request that did the cancelling. Of several racing requests,
  // those that got false send nothing.
  if (result->cancelled && turn->provider_type == "acp") {
    cancelOnRunner(ctx, turn_id, turn->workspace_id, turn->chat_id,
                   "HandleCancelTurn: routing ACP cancel to the runner failed");
  }
  // Runs whether or not the turn was cancelled, but not for replays or the recovery road, which
  // return earlier.
  if (o_.cleanup_tool_requests) o_.cleanup_tool_requests(chat_id);
  writeCancelResponse(w, 200, result->cancelled, commandIDOf(handle));
}

// Cancels whatever turn is active in a chat, without naming it. No command is recorded, so there
// is no replay by key and the answer has no command id. Finding nothing to cancel is still a 200.
void TurnRouteHandler::HandleCancel(http::ResponseWriter& w, http::Request& r) {
  auto body = base::ParseJSON(r.body);
  // A JSON null passes here and then fails below for want of a chat_id, while an empty or
  // malformed body is refused at once. Fields other than chat_id are ignored.
  if (!body || !(body->is_object() || body->is_null())) {
    return writeError(w, 400, "invalid request body");
  }
  std::string chat_id;
  if (body->is_object()) {
    auto it = body->find("chat_id");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return writeError(w, 400, "invalid request body");
      chat_id = it->get<std::string>();
    }
  }
  if (chat_id.empty()) return writeError(w, 400, "chat_id is required");
  if (!chatAllowed(w, r, chat_id)) return;

  bool cancelled = false;
  ChatTurnActiveInfo active = o_.turns ? o_.turns->GetActiveTurn(chat_id) : ChatTurnActiveInfo{};
  if (active.active && !active.turn_id.empty()) {
    // Fetched before the cancel, so the workspace and chat ids needed for the runner stay at hand
    // even if the manager lets go of the turn.
    std::shared_ptr<ChatTurn> turn = o_.turns->GetTurn(active.turn_id);
    if (o_.turn_runtime) {
      // The background context lets the cancel finish if the client hangs up. The cast folds an
      // error into false, so a failed cancel is answered 200 with cancelled=false.
      cancelled = static_cast<bool>(o_.turn_runtime->CancelTurn(
          base::Context::Background(), active.turn_id, kReasonUserRequested));
    }
    if (active.provider_type == "acp" && turn) {
      // Unlike HandleCancelTurn, this does not depend on the cancelled flag. The request's context
      // is passed because a resolver may need the identity it carries.
      cancelOnRunner(r.context, active.turn_id, turn->workspace_id, turn->chat_id,
                     "HandleCancel: routing ACP cancel to the runner failed");
    }
  }
  if (o_.cleanup_tool_requests) o_.cleanup_tool_requests(chat_id);
  writeCancelResponse(w, 200, cancelled, "");
}

}  // namespace velmora::api
