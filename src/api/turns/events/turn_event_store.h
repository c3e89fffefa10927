// TurnEventStore: the durable side of a turn's events, as the turn event
// writer needs it: the stored runtime turn, and one append that commits the
// event together with the state it implies (a pending permission row, the
// runtime turn's move) in a single transaction.
//
//   SQLiteTurnEventStore store(db, rdb);
//   VM_ASSIGN_OR_RETURN(storage::RuntimeTurn t, store.GetRuntimeTurn(ctx, "turn_1"));
//   DurableTurnAppend a{.event = {...}, .status_after = "cancelled"};
//   VM_ASSIGN_OR_RETURN(runtimeevents::DurableEvent ev, store.AppendTurnEvent(ctx, a));
//
// One transaction is what keeps an event from being stored unpublished when
// its transition fails, and a turn from waiting with no visible request when
// the request's append fails.
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"
#include "storage/pool.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"

namespace velmora::api {

// One durable write of a turn event and what it implies.
struct DurableTurnAppend {
  runtimeevents::AppendDurableEvent event;
  // Upserted before the append when set.
  std::optional<storage::RuntimePendingPermission> pending;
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
  virtual base::Result<storage::RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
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

// The store over the SQLite pools (write pool and read pool).
class SQLiteTurnEventStore final : public TurnEventStore {
 public:
  SQLiteTurnEventStore(std::shared_ptr<storage::ConnectionPool> db,
                       std::shared_ptr<storage::ConnectionPool> rdb);
  base::Result<storage::RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
                                                    const std::string& turn_id) override;
  base::Result<runtimeevents::DurableEvent> AppendTurnEvent(
      const base::Context& ctx, const DurableTurnAppend& append) override;
  base::Status RaiseLiveSequenceCeiling(const base::Context& ctx, const std::string& turn_id,
                                        int64_t ceiling) override;

 private:
  std::shared_ptr<storage::ConnectionPool> db_;
  std::shared_ptr<storage::ConnectionPool> rdb_;
  storage::RuntimeEventRepository events_;
  runtimestate::RuntimeEventStorageAdapter adapter_;
};

}  // namespace velmora::api
