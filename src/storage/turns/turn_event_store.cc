// The SQLite turn event store.
#include "storage/turns/turn_event_store.h"

#include "base/check.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"

namespace velmora::storage {

SQLiteTurnEventStore::SQLiteTurnEventStore(std::shared_ptr<ConnectionPool> db,
                                           std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)),
      rdb_(std::move(rdb)),
      events_(db_, rdb_),
      adapter_(runtimestate::NewRuntimeEventStorageAdapterWithOptions(events_, 0, 0, {}, {})) {}

base::Result<RuntimeTurn> SQLiteTurnEventStore::GetRuntimeTurn(const base::Context& ctx,
                                                               const std::string& turn_id) {
  // The write connection: it sees every committed move at once, and a read
  // connection would remap the database after each append (a kernel round
  // of TLB flushes per event).
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "runtime_turns.GetByID({})", turn_id));
  return runtimeTurnByID(*conn, turn_id);
}

base::Result<runtimeevents::DurableEvent> SQLiteTurnEventStore::AppendTurnEvent(
    const base::Context& ctx, const persistence::DurableTurnAppend& a) {
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "runtime_events.Append begin"));
  // Dropping the transaction without Commit rolls everything back.
  if (a.pending) VM_RETURN_IF_ERROR(upsertPendingPermissionInTx(*tx, *a.pending));
  const auto& e = a.event;
  {
    VM_ASSIGN_OR_RETURN(RuntimeTurn stored, runtimeTurnByID(*tx, e.turn_id));
    // The event that ended a turn stays the last its log holds: whatever
    // comes later (a late writer, a second cancel) is refused.
    if (isRuntimeTurnTerminalStatus(stored.status)) {
      return base::Fail(base::Wrap(ErrRuntimeTurnInvalidTransition,
                                   "runtime_events.Append({}): turn has ended", e.turn_id));
    }
    if (!a.status_before.empty() && stored.status != a.status_before) {
      VM_RETURN_IF_ERROR(transitionRuntimeTurnInTx(*tx, {.id = stored.id,
                                                         .account_id = stored.account_id,
                                                         .workspace_id = stored.workspace_id,
                                                         .root_chat_id = stored.root_chat_id,
                                                         .chat_id = stored.chat_id,
                                                         .next_status = a.status_before,
                                                         .last_seq = a.before_last_seq,
                                                         .timestamp = a.timestamp}));
    }
  }
  VM_ASSIGN_OR_RETURN(runtimeevents::AppendDurableEventResult stored,
                      adapter_.AppendDurableEventInTx(ctx, *tx, e));
  if (!a.status_after.empty()) {
    VM_RETURN_IF_ERROR(transitionRuntimeTurnInTx(*tx, {.id = e.turn_id,
                                                       .account_id = e.account_id,
                                                       .workspace_id = e.workspace_id,
                                                       .root_chat_id = e.root_chat_id,
                                                       .chat_id = e.chat_id,
                                                       .next_status = a.status_after,
                                                       .last_seq = stored.event.turn_seq,
                                                       .timestamp = a.timestamp}));
  }
  // Every step above ran in this one transaction: an event is never stored
  // without the state it implies.
  VM_DCHECK(tx->InProgress());
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "runtime_events.Append commit"));
  }
  return stored.event;
}

base::Status SQLiteTurnEventStore::RaiseLiveSequenceCeiling(const base::Context& ctx,
                                                            const std::string& turn_id,
                                                            int64_t ceiling) {
  auto conn = db_->Acquire(ctx);
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), "runtime_turns.RaiseLiveSeqCeiling({})", turn_id));
  }
  return raiseRuntimeTurnLiveSeqCeiling(*conn, turn_id, ceiling);
}

}  // namespace velmora::storage
