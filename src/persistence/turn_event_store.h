// TurnEventStore: the durable side of a turn's events, as the turn event
// writer needs it: the stored runtime turn, and one append that commits the
// event together with the state it implies (a pending permission row, the
// runtime turn's move) in a single transaction.
//
//   VM_ASSIGN_OR_RETURN(persistence::RuntimeTurn t, store.GetRuntimeTurn(ctx, "turn_1"));
//   DurableTurnAppend a{.event = {...}, .status_after = "cancelled"};
//   VM_ASSIGN_OR_RETURN(runtimeevents::DurableEvent ev, store.AppendTurnEvent(ctx, a));
//
// One transaction is what keeps an event from being stored unpublished when
// its transition fails, and a turn from waiting with no visible request when
// the request's append fails. The SQLite implementation is
// storage::SQLiteTurnEventStore (storage/turns/turn_event_store.h).
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_pending_permission_repository.h"
#include "persistence/runtime_turn_repository.h"
#include "runtime/runtimeevents/durable_event_port.h"

namespace velmora::persistence {

// One durable write of a turn event and what it implies.
struct DurableTurnAppend {
  runtimeevents::AppendDurableEvent event;
  // Upserted before the append when set.
  std::optional<RuntimePendingPermission> pending;
  // Moved to before the append (last_seq = before_last_seq); skipped when the
  // turn already has that status, so a second request while waiting is fine.
  std::string status_before;
  int64_t before_last_seq = 0;
  // Moved to after the append, last_seq = the stored event's turn sequence.
  std::string status_after;
  std::string timestamp;  // of the transitions
};

class TurnEventStore {
 public:
  virtual ~TurnEventStore() = default;
  // The stored runtime turn; the store's not-found error when none.
  virtual base::Result<RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
                                                   const std::string& turn_id) = 0;
  // All of `append` or nothing; returns the stored event with both sequence
  // numbers as storage assigned them.
  virtual base::Result<runtimeevents::DurableEvent> AppendTurnEvent(
      const base::Context& ctx, const DurableTurnAppend& append) = 0;
  // Records that the turn's live events may be numbered up to `ceiling`
  // (never lowering what is recorded); nothing for a turn not stored.
  virtual base::Status RaiseLiveSequenceCeiling(const base::Context& ctx,
                                                const std::string& turn_id, int64_t ceiling) = 0;
};

}  // namespace velmora::persistence
