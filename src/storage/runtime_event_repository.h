// The durable runtime event log: append-only turn events with a workspace
// sequence number and a turn sequence number, written together with an
// optional outbox row and the out-of-line parts of a large payload, and
// replayed by turn.
//
//   RuntimeEventRepository events(svc->db(), svc->rdb());
//   RuntimeEventAppend in{.event_id = "evt_1", ..., .turn_id = "turn_1",
//                         .event_type = "assistant_delta", .privacy_class = "local_only", ...};
//   VM_ASSIGN_OR_RETURN(RuntimeEventAppendResult r, events.Append(ctx, in));
//   VM_ASSIGN_OR_RETURN(auto replay, events.ReplayThread(ctx, {.workspace_id = ...,
//                                                               .after_turn_seq = 5}));
//
// Thread-safety: RuntimeEventRepository is thread-safe. Appends are serialised
// by the single write connection, which is what makes the MAX + 1 sequence
// numbers race-free. appendInTx uses the caller's transaction, which belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_event_repository.h"
#include "storage/pool.h"
#include "storage/runtime_payload_validation.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The records and sentinels are persistence's (the same objects).
using persistence::ErrRuntimeEventExternalPrivacy;
using persistence::ErrRuntimeEventInvalid;
using persistence::ErrRuntimeEventOwnershipMismatch;
using persistence::ErrRuntimeEventRootChatMismatch;
using persistence::RuntimeEvent;
using persistence::RuntimeEventPrivacyClass;
using persistence::RuntimeEventReplayQuery;
using persistence::RuntimeOutboxDeliveryScope;
using persistence::RuntimeOutboxRecord;
using persistence::RuntimeOutboxStatus;

// The input of an append; empty text means "not given". `turn_seq` is the
// lowest turn sequence number the caller accepts (0 for none);
// `event_version` 0 means 1. Refs without an event id get the append's.
struct RuntimeEventAppend {
  std::string event_id;
  std::string outbox_id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string run_id;
  int64_t turn_seq = 0;
  std::string event_type;
  int event_version = 0;
  std::string payload;
  RuntimeEventPrivacyClass privacy_class;
  std::string correlation_id;
  std::string causation_id;
  std::string source_command_id;
  std::string outbox_topic;
  RuntimeOutboxDeliveryScope outbox_delivery_scope;
  std::string outbox_payload;
  std::string created_at;
  std::vector<RuntimePayloadRef> payload_refs;
  std::vector<RuntimePayloadBlob> payload_blobs;
  std::vector<RuntimePayloadIndex> payload_indexes;
};

struct RuntimeEventAppendResult {
  RuntimeEvent event;
  std::optional<RuntimeOutboxRecord> outbox;
};

// Checks an append's shape and the scope of its payload rows; fills in the
// event id of refs that have none. Errors: the runtime event sentinels and
// the payload validators' own errors.
base::Status validateRuntimeEventAppend(RuntimeEventAppend& in);

// The body of an append inside the caller's open transaction: validation,
// ownership and sequence numbers (one read), the event, outbox and payload
// rows; the result is built from the inserted values.
// `pool` (may be null) only feeds the slow-step logs. The caller commits; any
// error means it must roll back.
base::Result<RuntimeEventAppendResult> appendInTx(const base::Context& ctx, Executor& tx,
                                                  RuntimeEventAppend& in,
                                                  const ConnectionPool* pool = nullptr);

// One event by id; ErrNotFound when none; "runtime_events scan: ..." otherwise.
base::Result<RuntimeEvent> runtimeEventByID(const base::Context& ctx, Executor& q,
                                            std::string_view id);

// One outbox row by id; ErrNotFound when none; "event_outbox scan: ..." otherwise.
base::Result<RuntimeOutboxRecord> runtimeOutboxByID(const base::Context& ctx, Executor& q,
                                                    std::string_view id);

// Reads the 17 columns of runtime_events, in table order, from the current
// row of `st` (selected with kRuntimeEventColumns).
base::Result<RuntimeEvent> scanRuntimeEventRows(const Statement& st);

// The 17 columns of runtime_events in table order, for SELECTs read with
// scanRuntimeEventRows.
inline constexpr std::string_view kRuntimeEventColumns =
    "id, account_id, workspace_id, root_chat_id, chat_id, turn_id, run_id, workspace_seq, "
    "turn_seq, event_type, event_version, payload, privacy_class, correlation_id, causation_id, "
    "source_command_id, created_at";

class RuntimeEventRepository final : public persistence::RuntimeEventRepository {
 public:
  // Both pools are required.
  RuntimeEventRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Appends one event with its outbox and payload rows in one write
  // transaction; all or nothing, and a failed append consumes no sequence
  // number. Errors: the validation and ownership sentinels, ErrNotFound for an
  // unknown chat, or a wrapped database failure.
  base::Result<RuntimeEventAppendResult> Append(const base::Context& ctx, RuntimeEventAppend& in);

  // The committed events of one turn of a chat after a position, in turn
  // sequence order; ErrRuntimeEventInvalid for a malformed query.
  base::Result<std::vector<RuntimeEvent>> ReplayThread(const base::Context& ctx,
                                                       const RuntimeEventReplayQuery& q) override;

  // The pools, for writers that commit an event together with the state it
  // implies (the turn event store) in one transaction of their own.
  const std::shared_ptr<ConnectionPool>& db() const { return db_; }
  const std::shared_ptr<ConnectionPool>& rdb() const { return rdb_; }

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

}  // namespace velmora::storage
