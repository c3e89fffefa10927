// The turn runtime registry.
#include "api/turns/chat_turn_runtime_registry.h"

#include <nlohmann/json.hpp>

#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/events/turn_event_writer.h"
#include "base/json.h"
#include "base/time_text.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

base::TimePoint Now() { return std::chrono::system_clock::now(); }

base::Error CommandError(const base::Error& e) {
  if (base::Is(e, turnruntime::ErrTurnsPortUnavailable))
    return turncommands::ErrTurnsPortUnavailable;
  if (base::Is(e, turnruntime::ErrTurnNotRunning)) return turncommands::ErrTurnNotRunning;
  return e;
}

std::string MemoryStatus(const std::string& s) { return s; }

// The stored status of a turn that ended in memory as `memory`.
std::string StoredEndOf(const std::string& memory) {
  if (memory == kChatTurnCompleted) return "completed";
  if (memory == kChatTurnCancelled) return "cancelled";
  return "failed";
}

}  // namespace

turnruntime::TurnSnapshot SnapshotFromStoredTurn(const persistence::RuntimeTurn& t) {
  turnruntime::TurnSnapshot s{
      .turn_id = t.id, .workspace_id = t.workspace_id, .chat_id = t.chat_id};
  if (t.status == "running" || t.status == "waiting_for_permission" || t.status == "completed" ||
      t.status == "cancelled") {
    s.status = t.status;
  } else {
    s.status = "error";
  }
  if (auto p = base::ParseTimeText(t.started_at)) s.started_at = *p;
  if (t.completed_at) {
    if (auto p = base::ParseTimeText(*t.completed_at)) s.completed_at = *p;
  }
  return s;
}

std::optional<int64_t> completedTurnDurationMs(const turnruntime::TurnSnapshot& s) {
  if (s.started_at.time_since_epoch().count() == 0 || !s.completed_at ||
      s.completed_at->time_since_epoch().count() == 0) {
    return std::nullopt;
  }
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*s.completed_at - s.started_at).count();
  return ms < 0 ? 0 : ms;
}

ChatTurnRuntimeRegistry::ChatTurnRuntimeRegistry(ChatTurnRuntimeRegistryOptions options)
    : o_(std::move(options)), logger_(o_.logger ? *o_.logger : log::Default()) {
  if (o_.state) moves_ = std::make_unique<PendingTurnMoves>(o_.state, logger_, o_.retries);
}

void ChatTurnRuntimeRegistry::Close() {
  if (moves_) moves_->Close();
}

bool ChatTurnRuntimeRegistry::SettleStoredEnd(const base::Context& ctx,
                                              const std::string& turn_id) {
  return moves_ && moves_->Settle(ctx, turn_id);
}

void ChatTurnRuntimeRegistry::keepMove(const std::string& turn_id, const base::Error& err,
                                       std::string status) {
  if (!moves_) return;
  int64_t last = 0;
  base::TimePoint at = Now();
  if (auto t = o_.turns ? o_.turns->GetTurn(turn_id) : nullptr) {
    if (status.empty()) status = StoredEndOf(t->Status());
    last = t->LastSeq();
    at = t->CompletedAt().value_or(at);
  }
  if (status.empty()) status = "failed";
  logger_.Warn("runtime turn end not stored; retrying",
               {log::String("turn_id", turn_id), log::String("status", status), log::Err(err)});
  moves_->Add({.turn_id = turn_id, .next_status = status, .last_seq = last, .at = at});
}

bool ChatTurnRuntimeRegistry::settlePrevious(const base::Context& ctx,
                                             const std::string& account_id, const ChatTurn& next) {
  if (!moves_) return false;
  auto active = o_.state->GetActiveByChat(ctx, {.account_id = account_id,
                                                .workspace_id = next.workspace_id,
                                                .root_chat_id = next.chat_id,
                                                .chat_id = next.chat_id});
  return active && active->id != next.id && moves_->Settle(ctx, active->id);
}

base::Result<std::optional<persistence::RuntimeTurn>> ChatTurnRuntimeRegistry::stored(
    const base::Context& ctx, const std::string& turn_id) {
  if (!o_.state) return std::optional<persistence::RuntimeTurn>{};
  auto t = o_.state->GetByID(ctx, turn_id);
  if (!t) {
    if (base::Is(t.error(), persistence::ErrNotFound))
      return std::optional<persistence::RuntimeTurn>{};
    return base::Fail(t.error());
  }
  return std::optional<persistence::RuntimeTurn>(std::move(*t));
}

base::Status ChatTurnRuntimeRegistry::transition(const base::Context& ctx,
                                                 const persistence::RuntimeTurn& t,
                                                 const std::string& status, int64_t last_seq,
                                                 base::TimePoint at) {
  auto r = o_.state->Transition(ctx, {.id = t.id,
                                      .account_id = t.account_id,
                                      .workspace_id = t.workspace_id,
                                      .root_chat_id = t.root_chat_id,
                                      .chat_id = t.chat_id,
                                      .next_status = status,
                                      .last_seq = last_seq,
                                      .timestamp = base::FormatTimeTextNano(at)});
  if (!r) return base::Fail(r.error());
  return {};
}

bool ChatTurnRuntimeRegistry::previousTurnSettling(const base::Context& ctx,
                                                   const std::string& account_id,
                                                   const ChatTurn& next) {
  auto active = o_.state->GetActiveByChat(ctx, {.account_id = account_id,
                                                .workspace_id = next.workspace_id,
                                                .root_chat_id = next.chat_id,
                                                .chat_id = next.chat_id});
  if (!active) return base::Is(active.error(), persistence::ErrNotFound);  // moved meanwhile
  if (active->id == next.id) return false;
  auto held = o_.turns->GetTurn(active->id);
  return held && held->Status() != kChatTurnRunning;
}

base::Result<turnruntime::TurnRef> ChatTurnRuntimeRegistry::StartTurn(
    const base::Context& ctx, const turnruntime::StartTurn& req) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  VM_ASSIGN_OR_RETURN(std::shared_ptr<ChatTurn> turn,
                      o_.turns->StartTurn(req.chat_id, req.workspace_id, req.route.family,
                                          req.route.provider_id, ctx));
  if (o_.state) {
    const std::string started = base::FormatTimeText(turn->started_at);
    const persistence::RuntimeTurn row{.id = turn->id,
                                       .account_id = req.account_id,
                                       .workspace_id = turn->workspace_id,
                                       .root_chat_id = turn->chat_id,
                                       .chat_id = turn->chat_id,
                                       .status = "running",
                                       .provider_type = turn->provider_type,
                                       .provider_name = turn->provider_name,
                                       .last_seq = turn->LastSeq(),
                                       .started_at = started,
                                       .updated_at = started};
    auto r = o_.state->UpsertStarted(ctx, row);
    // The chat's previous turn ended while the store refused its move: that
    // move goes first, now that the store may take it.
    if (!r && base::Is(r.error(), persistence::ErrDuplicateKey) &&
        settlePrevious(ctx, req.account_id, *turn)) {
      r = o_.state->UpsertStarted(ctx, row);
    }
    // The chat's previous turn has ended in memory but its stored row may
    // still be active for a moment, until its ending moves it: wait for that
    // move rather than fail a start the chat is free for.
    const auto deadline = std::chrono::steady_clock::now() + kPreviousTurnSettleWait;
    while (!r && base::Is(r.error(), persistence::ErrDuplicateKey) &&
           previousTurnSettling(ctx, req.account_id, *turn) &&
           std::chrono::steady_clock::now() < deadline) {
      if (ctx.WaitFor(kPreviousTurnSettlePoll)) break;
      r = o_.state->UpsertStarted(ctx, row);
    }
    if (!r) {
      // No running turn is left in memory that the store does not know.
      (void)o_.turns->FailTurn(turn->id, kRuntimeStatePersistenceFailed);
      turn->MarkDone();
      // Another stored turn of the chat is active: the chat is busy, which
      // the caller answers as such, never with the database's own text.
      if (base::Is(r.error(), persistence::ErrDuplicateKey)) {
        return base::Fail(ErrChatAlreadyHasActiveTurn);
      }
      return base::Fail(r.error());
    }
  }
  return turnruntime::TurnRef{turn->id, turn->workspace_id, turn->chat_id, turn->provider_type,
                              turn->provider_name};
}

base::Result<turnruntime::TurnSnapshot> ChatTurnRuntimeRegistry::LookupTurn(
    const base::Context& ctx, const std::string& turn_id) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  VM_ASSIGN_OR_RETURN(auto st, stored(ctx, turn_id));
  if (st) return SnapshotFromStoredTurn(*st);
  auto t = o_.turns->GetTurn(turn_id);
  if (!t) return base::Fail(ErrChatTurnNotFound);
  return turnruntime::TurnSnapshot{t->id, t->workspace_id, t->chat_id, MemoryStatus(t->Status())};
}

base::Status ChatTurnRuntimeRegistry::CancelTurn(const base::Context& ctx,
                                                 const std::string& turn_id,
                                                 const std::string& reason) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  if (auto t = o_.turns->GetTurn(turn_id)) {
    // A turn that has ended is left as it is, but a stored move of it the
    // store refused is tried again.
    if (t->Status() != kChatTurnRunning) {
      (void)SettleStoredEnd(ctx, turn_id);
      return base::Fail(turnruntime::ErrTurnNotRunning);
    }
    // One whose answer or failure is being written is ending: its stored
    // turn is its ender's to move, and no cancellation is asked for on it.
    if (t->EndTold()) return base::Fail(turnruntime::ErrTurnNotRunning);
  }
  VM_ASSIGN_OR_RETURN(auto st, stored(ctx, turn_id));
  if (st) {
    // A stored turn that ended is left as it is: moving it again would race
    // the write of whoever ended it.
    if (persistence::isRuntimeTurnTerminalStatus(st->status)) {
      return base::Fail(turnruntime::ErrTurnNotRunning);
    }
    auto r = o_.state->RequestCancellation(ctx, {.id = st->id,
                                                 .account_id = st->account_id,
                                                 .workspace_id = st->workspace_id,
                                                 .root_chat_id = st->root_chat_id,
                                                 .chat_id = st->chat_id,
                                                 .reason = reason,
                                                 .requested_at = base::FormatTimeText(Now())});
    if (!r) {
      if (base::Is(r.error(), persistence::ErrRuntimeTurnInvalidTransition)) {
        return base::Fail(turnruntime::ErrTurnNotRunning);
      }
      return base::Fail(r.error());
    }
  }
  const bool durable = o_.events && st;
  base::Status emitted = base::Ok();
  // The cancelled event goes out before the live readers' channels close,
  // so a follower sees why its stream ends; when the store refuses it, the
  // writer tells them the turn could not be saved instead.
  auto emit = [&] {
    if (durable) {
      TurnEventWriter w({.turns = o_.turns,
                         .turn_id = turn_id,
                         .store = o_.events,
                         .projector = std::make_shared<RuntimeEventProjector>(
                             RuntimeEventProjector{.turns = o_.turns, .workspaces = o_.hub})});
      if (auto s = w.WriteCancelled(reason); !s) {
        logger_.Error("durable cancelled event append failed",
                      {log::String("turn_id", turn_id), log::String("error", s.error().message())});
        emitted = s;
      }
      return;
    }
    // No durable log (or no stored turn to append for): subscribers still
    // learn why the turn ended.
    auto r = o_.turns->PublishEventRaw(turn_id, "cancelled",
                                       base::DumpJSON(nlohmann::ordered_json{{"reason", reason}}));
    if (!r) emitted = base::Fail(r.error());
  };
  VM_ASSIGN_OR_RETURN(bool changed, o_.turns->CancelTurn(turn_id, reason, emit));
  // The turn ended a moment earlier (another cancel, its failure) or told its
  // completion: whoever ended it moves the stored turn, so moving it here
  // would overwrite their outcome.
  if (!changed) return base::Fail(turnruntime::ErrTurnNotRunning);
  if (!durable && emitted && st) {
    int64_t last = 0;
    if (auto t = o_.turns->GetTurn(turn_id)) last = t->LastSeq();
    emitted = transition(ctx, *st, "cancelled", last, Now());
  }
  if (!emitted && st) {
    // The stored turn ended some other way first.
    if (base::Is(emitted.error(), persistence::ErrRuntimeTurnInvalidTransition)) {
      return base::Fail(turnruntime::ErrTurnNotRunning);
    }
    keepMove(turn_id, emitted.error(), "cancelled");
  }
  return emitted;
}

base::Result<turnruntime::TurnSnapshot> ChatTurnRuntimeRegistry::CompleteTurn(
    const base::Context& ctx, const std::string& turn_id) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  auto found = stored(ctx, turn_id);
  if (!found) {
    // The turn still ends in memory, so a store that fails under it does not
    // hold its stream and its chat; the stored row is moved once the store
    // answers again.
    (void)o_.turns->CompleteTurn(turn_id);
    keepMove(turn_id, found.error());
    return base::Fail(found.error());
  }
  auto& st = *found;
  auto t = o_.turns->GetTurn(turn_id);
  if (!t) return base::Fail(ErrChatTurnNotFound);
  const int64_t last = t->LastSeq();
  VM_RETURN_IF_ERROR(o_.turns->CompleteTurn(turn_id));
  // A turn whose "message_complete" was stored moved with that append.
  if (st && persistence::isRuntimeTurnTerminalStatus(st->status)) {
    return SnapshotFromStoredTurn(*st);
  }
  // A cancel that got there first moves the stored turn itself; moving it
  // here too would make its move fail and lose its event's delivery. A turn
  // whose "message_complete" could not be stored failed, and is stored so.
  if (st && t->Status() != kChatTurnCancelled) {
    const std::string next = StoredEndOf(t->Status());
    auto moved = o_.state->Transition(
        ctx, {.id = st->id,
              .account_id = st->account_id,
              .workspace_id = st->workspace_id,
              .root_chat_id = st->root_chat_id,
              .chat_id = st->chat_id,
              .next_status = next,
              .last_seq = last,
              .timestamp = base::FormatTimeTextNano(t->CompletedAt().value_or(Now()))});
    if (!moved) {
      if (!base::Is(moved.error(), persistence::ErrRuntimeTurnInvalidTransition)) {
        keepMove(turn_id, moved.error(), next);
      }
      return base::Fail(moved.error());
    }
    return SnapshotFromStoredTurn(*moved);
  }
  return turnruntime::TurnSnapshot{t->id,       t->workspace_id, t->chat_id,
                                   t->Status(), t->started_at,   t->CompletedAt()};
}

base::Status ChatTurnRuntimeRegistry::FailTurn(const base::Context& ctx, const std::string& turn_id,
                                               const std::string& reason) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  auto found = stored(ctx, turn_id);
  if (!found) {
    (void)o_.turns->FailTurn(turn_id, reason);  // as in CompleteTurn
    keepMove(turn_id, found.error());
    return base::Fail(found.error());
  }
  auto& st = *found;
  VM_RETURN_IF_ERROR(o_.turns->FailTurn(turn_id, reason));
  // A turn whose failing "error" was stored moved with that append.
  if (!st || persistence::isRuntimeTurnTerminalStatus(st->status)) return {};
  int64_t last = 0;
  const char* next = "failed";
  if (auto t = o_.turns->GetTurn(turn_id)) {
    if (t->Status() == kChatTurnCancelled) return {};  // the cancel moves it
    // A turn that told its completion ended completed, not failed.
    if (t->Status() == kChatTurnCompleted && t->CompletionTold()) next = "completed";
    last = t->LastSeq();
  }
  auto moved = transition(ctx, *st, next, last, Now());
  if (!moved && !base::Is(moved.error(), persistence::ErrRuntimeTurnInvalidTransition)) {
    keepMove(turn_id, moved.error(), next);
  }
  return moved;
}

base::Status ChatTurnRuntimeRegistry::AcknowledgePersistence(const base::Context&,
                                                             const std::string& turn_id) {
  if (!o_.turns) return base::Fail(turnruntime::ErrTurnsPortUnavailable);
  return o_.turns->MarkPersistenceComplete(turn_id);
}

base::Result<turncommands::TurnRef> ChatTurnCommandPort::StartTurn(
    const base::Context& ctx, const turncontract::StartTurn& request) {
  if (!runtime_) return base::Fail(turncommands::ErrTurnsPortUnavailable);
  auto r = runtime_->StartTurn(ctx, {.account_id = request.actor.account_id,
                                     .workspace_id = request.workspace_id,
                                     .chat_id = request.chat_id,
                                     .route = request.route});
  if (!r) return base::Fail(CommandError(r.error()));
  return turncommands::TurnRef{r->turn_id, r->workspace_id, r->chat_id, r->provider_type,
                               r->provider_id};
}

base::Result<turncommands::TurnSnapshot> ChatTurnCommandPort::LookupTurn(
    const base::Context& ctx, const std::string& turn_id) {
  if (!runtime_) return base::Fail(turncommands::ErrTurnsPortUnavailable);
  auto r = runtime_->LookupTurn(ctx, turn_id);
  if (!r) return base::Fail(CommandError(r.error()));
  return turncommands::TurnSnapshot{r->turn_id, r->workspace_id, r->chat_id, r->status};
}

base::Status ChatTurnCommandPort::CancelTurn(const base::Context& ctx, const std::string& turn_id,
                                             const std::string& reason) {
  if (!runtime_) return base::Fail(turncommands::ErrTurnsPortUnavailable);
  auto r = runtime_->CancelTurn(ctx, turn_id, reason);
  if (!r) return base::Fail(CommandError(r.error()));
  return {};
}

}  // namespace velmora::api
