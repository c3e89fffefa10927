// SQLiteTurnEventStore: persistence::TurnEventStore over the SQLite pools
// (write pool and read pool), and the durable event port over the same
// pools, so a turn's plain appends and replays and its appends with state
// reach one database the same way.
//
//   auto events = std::make_shared<storage::SQLiteTurnEventStore>(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(runtimeevents::DurableEvent ev, events->AppendTurnEvent(ctx, a));
//   runtimeevents::DurableEventPort& port = events->DurableEvents();
//
// Every append with state runs in one write transaction: the pending
// permission row, the turn's move before, the event with its payload rows
// and the turn's move after commit together or not at all.
//
// Thread-safety: thread-safe (the pools serialise writes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "persistence/turn_event_store.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"
#include "storage/pool.h"
#include "storage/runtime_event_repository.h"

namespace velmora::storage {

class SQLiteTurnEventStore final : public persistence::TurnEventStore {
 public:
  SQLiteTurnEventStore(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);
  SQLiteTurnEventStore(const SQLiteTurnEventStore&) = delete;
  SQLiteTurnEventStore& operator=(const SQLiteTurnEventStore&) = delete;

  base::Result<persistence::RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
                                                        const std::string& turn_id) override;
  base::Result<runtimeevents::DurableEvent> AppendTurnEvent(
      const base::Context& ctx, const persistence::DurableTurnAppend& append) override;
  base::Status RaiseLiveSequenceCeiling(const base::Context& ctx, const std::string& turn_id,
                                        int64_t ceiling) override;

  // The durable event port over the same pools (the default inline payload
  // limit and preview size); valid while this store lives.
  runtimeevents::DurableEventPort& DurableEvents() { return adapter_; }

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
  RuntimeEventRepository events_;
  runtimestate::RuntimeEventStorageAdapter adapter_;
};

}  // namespace velmora::storage
