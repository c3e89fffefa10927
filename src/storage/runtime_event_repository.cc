/*
 * Stores runtime events together with their outbox row, payload refs, blobs and index entries in
 * one transaction, and replays a turn's events in order. Append validates the input, registers the
 * write, opens the transaction and hands over to appendInTx, which checks ownership, picks the
 * sequence numbers and inserts the rows, with refs ahead of the blobs and indexes that point at
 * them. Append then commits and reports timings on the way out. Appends use the write pool and
 * replays the read pool, and both replayed and looked-up events go through scanRuntimeEventRows.
 */
#include "storage/runtime_event_repository.h"

#include <chrono>
#include <functional>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/write_pressure.h"

namespace velmora::storage {
namespace {

using Clock = std::chrono::steady_clock;

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Optional text is stored trimmed, with blank text as NULL. trimmedOrNone follows the same rule
// for the returned record, so the two must change together.
Param trimmedOrNull(std::string_view s) {
  if (isBlank(s)) return nullptr;
  return base::Trimmed(s);
}

// Used for log attributes. A blank payload counts as 2 bytes because "{}" is stored in its place.
int64_t payloadBytes(const std::string& payload) {
  return isBlank(payload) ? 2 : static_cast<int64_t>(payload.size());
}

// One filled field is enough, so a half-filled outbox reaches validation and is refused there
// instead of being dropped silently. The scope is tested for empty, not blank, so a scope of
// spaces counts as filled too.
bool runtimeAppendHasOutbox(const RuntimeEventAppend& in) {
  return !isBlank(in.outbox_id) || !isBlank(in.outbox_topic) || !isBlank(in.outbox_payload) ||
         !in.outbox_delivery_scope.empty();
}

base::Result<int64_t> singleInt(Executor& q, std::string_view sql,
                                std::initializer_list<Param> params) {
  VM_ASSIGN_OR_RETURN(Statement st, q.Query(sql, params));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // No row reads as 0, which the callers treat like a count of no matches.
  if (!row) return int64_t{0};
  return st.Int64(0);
}

// Times one step of an append; logged only when slow.
class StepTimer {
 public:
  StepTimer(const base::Context& ctx, const ConnectionPool* pool, std::string_view op,
            std::string_view table, std::vector<log::Attr> attrs)
      : ctx_(ctx),
        pool_(pool),
        op_(op),
        table_(table),
        attrs_(std::move(attrs)),
        start_(Clock::now()) {}
  // Reporting from the destructor covers early returns too, so a step that fails is timed like one
  // that succeeds.
  ~StepTimer() { observeSQLOperation(ctx_, pool_, op_, table_, start_, std::move(attrs_)); }
  void setTable(std::string_view table) { table_ = table; }

 private:
  // The context is held by reference and the names as views, so they must outlive the timer. The
  // callers here pass string literals for the names.
  const base::Context& ctx_;
  const ConnectionPool* pool_;
  std::string_view op_;
  std::string_view table_;
  std::vector<log::Attr> attrs_;
  Clock::time_point start_;
};

// What the append reads before it writes: the chat's owning workspace and
// account, and the next free workspace and turn sequence numbers.
struct AppendScope {
  std::string workspace_id;
  std::string account_id;
  int64_t next_workspace_seq = 0;
  int64_t next_turn_seq = 0;
};

// One statement instead of three: the chat's scope and both MAX + 1 reads.
// The subqueries are served by the unique indexes on the two sequence
// columns. Single writer: every earlier append of the workspace has
// committed before this transaction began, so MAX + 1 is the next free
// number. ErrNotFound for an unknown chat.
base::Result<AppendScope> readAppendScope(Executor& tx, const RuntimeEventAppend& in) {
  // The numbered parameters let the chat and workspace ids be used several times. With no events
  // yet, MAX is NULL, so COALESCE plus 1 gives 1 as the first number. The maxima are read for the
  // workspace the caller named, so they mean something only once that workspace is confirmed as
  // the chat's own.
  VM_ASSIGN_OR_RETURN(
      Statement st,
      tx.Query("SELECT s.workspace_id, COALESCE(w.account_id, ''), "
               "(SELECT COALESCE(MAX(workspace_seq), 0) + 1 FROM runtime_events "
               "WHERE workspace_id = ?2), "
               "(SELECT COALESCE(MAX(turn_seq), 0) + 1 FROM runtime_events "
               "WHERE workspace_id = ?2 AND root_chat_id = ?3 AND chat_id = ?1 AND turn_id = ?4) "
               "FROM chats c JOIN sessions s ON s.id = c.session_id "
               "JOIN workspaces w ON w.id = s.workspace_id WHERE c.id = ?1",
               {in.chat_id, in.workspace_id, in.root_chat_id, in.turn_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // The joins are inner, so a chat whose session or workspace row is absent ends here as well.
  if (!row) return base::Fail(ErrNotFound);
  return AppendScope{.workspace_id = st.Text(0),
                     .account_id = st.Text(1),
                     .next_workspace_seq = st.Int64(2),
                     .next_turn_seq = st.Int64(3)};
}

// Checks that the chat belongs to the append's workspace and account, and
// that a named run and source command belong to the same chat; returns the
// next sequence numbers read with the chat's scope.
base::Result<AppendScope> validateRuntimeEventOwnership(Executor& tx,
                                                        const RuntimeEventAppend& in) {
  auto scope = readAppendScope(tx, in);
  if (!scope) {
    // An unknown chat is passed on as it is; other failures gain the chat id as context.
    if (base::Is(scope.error(), ErrNotFound)) return base::Fail(scope.error());
    return base::Fail(base::Wrap(scope.error(), "runtime_events ownership chat {}", in.chat_id));
  }
  // A workspace without an account reads as empty text and is refused by itself, so an empty
  // account id in the append could not match it.
  if (scope->workspace_id != in.workspace_id || scope->account_id.empty() ||
      scope->account_id != in.account_id) {
    return base::Fail(ErrRuntimeEventOwnershipMismatch);
  }
  if (!isBlank(in.run_id)) {
    // All scope columns are part of the condition, so a run that exists in another chat counts 0
    // and gives the same error as a run that does not exist.
    auto n = singleInt(
        tx,
        "SELECT COUNT(*) FROM agent_runs WHERE id = ? AND account_id = ? "
        "AND workspace_id = ? AND root_chat_id = ? AND chat_id = ?",
        {base::Trimmed(in.run_id), in.account_id, in.workspace_id, in.root_chat_id, in.chat_id});
    if (!n) return base::Fail(base::Wrap(n.error(), "runtime_events ownership run"));
    if (*n == 0) return base::Fail(ErrRuntimeEventOwnershipMismatch);
  }
  // Blank means the event names no source command; otherwise the command must sit in the same
  // account, workspace, root chat and chat.
  if (!isBlank(in.source_command_id)) {
    auto n = singleInt(tx,
                       "SELECT COUNT(*) FROM runtime_commands WHERE id = ? AND account_id = ? "
                       "AND workspace_id = ? AND root_chat_id = ? AND chat_id = ?",
                       {base::Trimmed(in.source_command_id), in.account_id, in.workspace_id,
                        in.root_chat_id, in.chat_id});
    if (!n) return base::Fail(base::Wrap(n.error(), "runtime_events ownership command"));
    if (*n == 0) return base::Fail(ErrRuntimeEventOwnershipMismatch);
  }
  return scope;
}

std::optional<std::string> trimmedOrNone(std::string_view s) {
  if (isBlank(s)) return std::nullopt;
  return base::Trimmed(s);
}

// The stored ref a blob or index entry points at; a missing one is an
// ownership failure, since the append may only attach rows to known refs.
base::Result<RuntimePayloadRef> storedRefFor(const base::Context& ctx, Executor& tx,
                                             std::string_view ref_id) {
  // Reads through the open transaction, so refs inserted earlier in the same append are found.
  auto ref = runtimePayloadRefByID(ctx, tx, ref_id);
  if (!ref && base::Is(ref.error(), ErrNotFound)) {
    return base::Fail(ErrRuntimeEventOwnershipMismatch);
  }
  return ref;
}

base::Result<RuntimeOutboxRecord> scanOutbox(const Statement& st) {
  // Read by position: the order has to match the column list in runtimeOutboxByID, and a change to
  // one needs the same change in the other.
  RuntimeOutboxRecord o;
  o.id = st.Text(0);
  o.account_id = st.Text(1);
  o.workspace_id = st.Text(2);
  o.event_id = st.Text(3);
  o.aggregate_type = st.Text(4);
  o.aggregate_id = st.Text(5);
  o.topic = st.Text(6);
  o.delivery_scope = st.Text(7);
  o.payload = st.Text(8);
  o.status = st.Text(9);
  o.attempts = static_cast<int>(st.Int64(10));
  o.next_attempt_at = st.OptText(11);
  o.last_error = st.OptText(12);
  o.created_at = st.Text(13);
  o.delivered_at = st.OptText(14);
  return o;
}

}  // namespace

// Besides checking, this fills in the event id of refs that have none, which is why the append is
// not const. Running it again is harmless: Append calls it first and appendInTx repeats it,
// finding the ids already filled.
base::Status validateRuntimeEventAppend(RuntimeEventAppend& in) {
  if (!runtimeRequiredStringsCanonical({in.event_id, in.account_id, in.workspace_id,
                                        in.root_chat_id, in.chat_id, in.event_type,
                                        in.created_at})) {
    return base::Fail(ErrRuntimeEventInvalid);
  }
  // An event must belong to a turn, a run or both; the turn id may stay empty when a run is named.
  if (in.turn_id.empty() && in.run_id.empty()) return base::Fail(ErrRuntimeEventInvalid);
  if (!in.turn_id.empty() && !runtimeRequiredStringsCanonical({in.turn_id})) {
    return base::Fail(ErrRuntimeEventInvalid);
  }
  // An event in a chat below the root has to name its run; for the root chat itself a turn is
  // enough.
  if (in.root_chat_id != in.chat_id && in.run_id.empty()) {
    return base::Fail(ErrRuntimeEventRootChatMismatch);
  }
  if (!in.run_id.empty() && !runtimeRequiredStringsCanonical({in.run_id})) {
    return base::Fail(ErrRuntimeEventInvalid);
  }
  // Zero is allowed and means unset: version 0 is stored as 1, and turn sequence 0 sets no floor.
  if (in.event_version < 0 || in.turn_seq < 0) return base::Fail(ErrRuntimeEventInvalid);
  if (!isRuntimePrivacyClass(in.privacy_class)) return base::Fail(ErrRuntimeEventInvalid);

  if (runtimeAppendHasOutbox(in)) {
    // Id, topic and scope are required together once one outbox field is set. The outbox payload
    // may be blank and is then stored as "{}".
    if (!runtimeRequiredStringsCanonical(
            {in.outbox_id, in.outbox_topic, in.outbox_delivery_scope}) ||
        (in.outbox_delivery_scope != "server_internal" && in.outbox_delivery_scope != "external")) {
      return base::Fail(ErrRuntimeEventInvalid);
    }
    // The table admits internal rows, but nothing delivers them: only external
    // rows are written.
    if (in.outbox_delivery_scope != "external") return base::Fail(ErrRuntimeEventInvalid);
    // An event with an external outbox row must be "trace_safe"; other privacy classes can still
    // be stored without an outbox.
    if (in.privacy_class != "trace_safe") return base::Fail(ErrRuntimeEventExternalPrivacy);
  }

  for (RuntimePayloadRef& ref : in.payload_refs) {
    // Filled before the checks below, since the ref is then validated and compared with the
    // event's own id.
    if (ref.event_id.empty()) ref.event_id = in.event_id;
    VM_RETURN_IF_ERROR(validateRuntimePayloadRef(&ref));
    if (ref.account_id != in.account_id || ref.workspace_id != in.workspace_id ||
        ref.root_chat_id != in.root_chat_id || ref.chat_id != in.chat_id ||
        ref.turn_id != in.turn_id || ref.event_id != in.event_id) {
      return base::Fail(ErrRuntimeEventOwnershipMismatch);
    }
  }
  for (const RuntimePayloadIndex& idx : in.payload_indexes) {
    VM_RETURN_IF_ERROR(validateRuntimePayloadIndex(&idx));
    // No event id is compared here. Whether the ref exists, and whether its scope agrees, is
    // checked in appendInTx, so an index entry may point at a ref stored by an earlier append.
    if (idx.account_id != in.account_id || idx.workspace_id != in.workspace_id ||
        idx.root_chat_id != in.root_chat_id || idx.chat_id != in.chat_id ||
        idx.turn_id != in.turn_id) {
      return base::Fail(ErrRuntimeEventOwnershipMismatch);
    }
  }
  for (const RuntimePayloadBlob& blob : in.payload_blobs) {
    VM_RETURN_IF_ERROR(validateRuntimePayloadBlob(&blob));
    // Unlike an index entry, a blob needs its ref in this same append, matching by id and by the
    // four scope ids.
    bool found = false;
    for (const RuntimePayloadRef& ref : in.payload_refs) {
      if (ref.id == blob.payload_ref_id && ref.account_id == blob.account_id &&
          ref.workspace_id == blob.workspace_id && ref.root_chat_id == blob.root_chat_id &&
          ref.chat_id == blob.chat_id) {
        found = true;
        break;
      }
    }
    if (!found) return base::Fail(ErrRuntimeEventOwnershipMismatch);
  }
  return base::Ok();
}

base::Result<RuntimeEvent> scanRuntimeEventRows(const Statement& st) {
  // Read by position, so the query must select kRuntimeEventColumns in that order. The replay, the
  // lookup by id and the info message query all do.
  RuntimeEvent e;
  e.id = st.Text(0);
  e.account_id = st.Text(1);
  e.workspace_id = st.Text(2);
  e.root_chat_id = st.Text(3);
  e.chat_id = st.Text(4);
  e.turn_id = st.Text(5);
  e.run_id = st.OptText(6);
  e.workspace_seq = st.Int64(7);
  e.turn_seq = st.Int64(8);
  e.event_type = st.Text(9);
  e.event_version = static_cast<int>(st.Int64(10));
  e.payload = st.Text(11);
  e.privacy_class = st.Text(12);
  e.correlation_id = st.OptText(13);
  e.causation_id = st.OptText(14);
  e.source_command_id = st.OptText(15);
  e.created_at = st.Text(16);
  return e;
}

base::Result<RuntimeEvent> runtimeEventByID(const base::Context& ctx, Executor& q,
                                            std::string_view id) {
  (void)ctx;
  auto st = q.Query(fmt::format("SELECT {} FROM runtime_events WHERE id = ?", kRuntimeEventColumns),
                    {id});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_events scan"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_events scan"));
  // No row is a plain ErrNotFound without the scan prefix, which marks failures of the query
  // itself.
  if (!*row) return base::Fail(ErrNotFound);
  return scanRuntimeEventRows(*st);
}

base::Result<RuntimeOutboxRecord> runtimeOutboxByID(const base::Context& ctx, Executor& q,
                                                    std::string_view id) {
  (void)ctx;
  auto st = q.Query(
      "SELECT id, account_id, workspace_id, event_id, aggregate_type, aggregate_id, topic, "
      "delivery_scope, payload, status, attempts, next_attempt_at, last_error, created_at, "
      "delivered_at FROM event_outbox WHERE id = ?",
      {id});
  if (!st) return base::Fail(base::Wrap(st.error(), "event_outbox scan"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "event_outbox scan"));
  if (!*row) return base::Fail(ErrNotFound);
  return scanOutbox(*st);
}

// Works inside the caller's transaction and neither commits nor rolls back. An error can come
// after some rows are already inserted, so the caller must then abandon the transaction. The pool
// is passed on to the step timers; the statements run on tx.
base::Result<RuntimeEventAppendResult> appendInTx(const base::Context& ctx, Executor& tx,
                                                  RuntimeEventAppend& in,
                                                  const ConnectionPool* pool) {
  // Repeated for callers that come here directly with their own transaction, without going through
  // Append.
  VM_RETURN_IF_ERROR(validateRuntimeEventAppend(in));
  auto typeAttr = [&] { return std::vector<log::Attr>{log::String("event_type", in.event_type)}; };
  auto typeAndBytes = [&](const std::string& payload) {
    return std::vector<log::Attr>{log::String("event_type", in.event_type),
                                  log::Int("payload_bytes", payloadBytes(payload))};
  };

  int64_t workspace_seq = 0;
  int64_t turn_seq = 0;
  {
    // The braces around each step end its timer before the next one starts, so the logged times do
    // not overlap.
    StepTimer t(ctx, pool, "storage.runtime_events.ownership_and_seq", "runtime_events",
                typeAttr());
    VM_ASSIGN_OR_RETURN(AppendScope scope, validateRuntimeEventOwnership(tx, in));
    workspace_seq = scope.next_workspace_seq;
    // A caller's floor above the current maximum is kept (leaving a gap);
    // one at or below it is ignored.
    turn_seq = std::max(scope.next_turn_seq, in.turn_seq);
  }
  const int stored_version = in.event_version == 0 ? 1 : in.event_version;
  // Kept in a variable because the same text is bound in the insert and later returned in the
  // result.
  std::string stored_payload = isBlank(in.payload) ? std::string("{}") : in.payload;
  {
    StepTimer t(ctx, pool, "storage.runtime_events.insert_event", "runtime_events",
                typeAndBytes(in.payload));
    // The two sequence numbers were read in this same transaction, so they have to be used before
    // it ends.
    auto ins = tx.Exec(
        "INSERT INTO runtime_events (id, account_id, workspace_id, root_chat_id, chat_id, "
        "turn_id, run_id, workspace_seq, turn_seq, event_type, event_version, payload, "
        "privacy_class, correlation_id, causation_id, source_command_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {in.event_id, in.account_id, in.workspace_id, in.root_chat_id, in.chat_id, in.turn_id,
         trimmedOrNull(in.run_id), workspace_seq, turn_seq, in.event_type, stored_version,
         stored_payload, in.privacy_class, trimmedOrNull(in.correlation_id),
         trimmedOrNull(in.causation_id), trimmedOrNull(in.source_command_id), in.created_at});
    if (!ins) return base::Fail(base::Wrap(ins.error(), "runtime_events.Append({})", in.event_id));
  }
  const bool has_outbox = runtimeAppendHasOutbox(in);
  std::string stored_outbox_payload;
  if (has_outbox) {
    stored_outbox_payload = isBlank(in.outbox_payload) ? std::string("{}") : in.outbox_payload;
    StepTimer t(ctx, pool, "storage.runtime_events.insert_outbox", "event_outbox",
                typeAndBytes(in.outbox_payload));
    // The event id is bound twice, as the event and as the aggregate. The literals
    // "runtime_event", "pending" and 0 are repeated in the record returned below and must stay
    // equal to it.
    auto ins = tx.Exec(
        "INSERT INTO event_outbox (id, account_id, workspace_id, event_id, aggregate_type, "
        "aggregate_id, topic, delivery_scope, payload, status, attempts, created_at) "
        "VALUES (?, ?, ?, ?, 'runtime_event', ?, ?, ?, ?, 'pending', 0, ?)",
        {in.outbox_id, in.account_id, in.workspace_id, in.event_id, in.event_id, in.outbox_topic,
         in.outbox_delivery_scope, stored_outbox_payload, in.created_at});
    if (!ins) return base::Fail(base::Wrap(ins.error(), "event_outbox.Append({})", in.outbox_id));
  }
  // Refs are inserted before blobs and index entries, because both of those look their ref up in
  // the table through storedRefFor.
  if (!in.payload_refs.empty()) {
    StepTimer t(ctx, pool, "storage.runtime_events.insert_payload_refs", "runtime_payload_refs",
                typeAttr());
    for (const RuntimePayloadRef& r : in.payload_refs) {
      auto ins = tx.Exec(
          "INSERT INTO runtime_payload_refs (id, account_id, workspace_id, root_chat_id, "
          "chat_id, turn_id, event_id, payload_kind, storage_kind, storage_key, byte_length, "
          "content_hash, privacy_class, retention_policy, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {r.id, r.account_id, r.workspace_id, r.root_chat_id, r.chat_id, r.turn_id, r.event_id,
           r.payload_kind, r.storage_kind, r.storage_key, r.byte_length, r.content_hash,
           r.privacy_class, r.retention_policy, r.created_at, r.expires_at});
      if (!ins) return base::Fail(base::Wrap(ins.error(), "runtime_payload_refs.Append({})", r.id));
    }
  }
  if (!in.payload_blobs.empty()) {
    StepTimer t(ctx, pool, "storage.runtime_events.insert_payload_blobs", "runtime_payload_blobs",
                typeAttr());
    for (const RuntimePayloadBlob& b : in.payload_blobs) {
      VM_ASSIGN_OR_RETURN(RuntimePayloadRef ref, storedRefFor(ctx, tx, b.payload_ref_id));
      // The bytes may go into the blob table only if the ref says they are kept there, hence the
      // test of the storage kind along with the scope.
      if (ref.storage_kind != "sqlite_blob" || ref.account_id != b.account_id ||
          ref.workspace_id != b.workspace_id || ref.root_chat_id != b.root_chat_id ||
          ref.chat_id != b.chat_id) {
        return base::Fail(ErrRuntimeEventOwnershipMismatch);
      }
      // Checked against the ref as stored, before the insert, so bytes that fail the check do not
      // reach the table.
      VM_RETURN_IF_ERROR(validateRuntimePayloadBlobIntegrity(*b.bytes, ref));
      auto ins = tx.Exec(
          "INSERT INTO runtime_payload_blobs (payload_ref_id, account_id, workspace_id, "
          "root_chat_id, chat_id, bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {b.payload_ref_id, b.account_id, b.workspace_id, b.root_chat_id, b.chat_id,
           Blob{*b.bytes}, b.created_at});
      if (!ins) {
        return base::Fail(
            base::Wrap(ins.error(), "runtime_payload_blobs.Append({})", b.payload_ref_id));
      }
    }
  }
  if (!in.payload_indexes.empty()) {
    StepTimer t(ctx, pool, "storage.runtime_events.insert_payload_indexes",
                "runtime_payload_indexes", typeAttr());
    for (const RuntimePayloadIndex& x : in.payload_indexes) {
      VM_ASSIGN_OR_RETURN(RuntimePayloadRef ref, storedRefFor(ctx, tx, x.payload_ref_id));
      // Validation compared the entry with the append; this compares it with the stored ref, which
      // may come from an earlier append. The turn is included, so an entry cannot attach to a ref
      // of another turn.
      if (ref.account_id != x.account_id || ref.workspace_id != x.workspace_id ||
          ref.root_chat_id != x.root_chat_id || ref.chat_id != x.chat_id ||
          ref.turn_id != x.turn_id) {
        return base::Fail(ErrRuntimeEventOwnershipMismatch);
      }
      auto ins = tx.Exec(
          "INSERT INTO runtime_payload_indexes (id, account_id, workspace_id, root_chat_id, "
          "chat_id, turn_id, payload_ref_id, index_kind, index_key, preview, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {x.id, x.account_id, x.workspace_id, x.root_chat_id, x.chat_id, x.turn_id,
           x.payload_ref_id, x.index_kind, x.index_key, x.preview, x.created_at});
      if (!ins)
        return base::Fail(base::Wrap(ins.error(), "runtime_payload_indexes.Append({})", x.id));
    }
  }

  // The result is built from what was inserted rather than read back: no
  // trigger or default touches these rows, so the stored values are exactly
  // the bound ones (blank optional text stored as NULL reads back as none).
  RuntimeEventAppendResult out;
  // The stored payload is moved out here, which is fine because the insert has already bound it.
  // The sequence numbers and the version are the stored ones, which can differ from what the
  // caller passed in.
  out.event = RuntimeEvent{.id = in.event_id,
                           .account_id = in.account_id,
                           .workspace_id = in.workspace_id,
                           .root_chat_id = in.root_chat_id,
                           .chat_id = in.chat_id,
                           .turn_id = in.turn_id,
                           .run_id = trimmedOrNone(in.run_id),
                           .workspace_seq = workspace_seq,
                           .turn_seq = turn_seq,
                           .event_type = in.event_type,
                           .event_version = stored_version,
                           .payload = std::move(stored_payload),
                           .privacy_class = in.privacy_class,
                           .correlation_id = trimmedOrNone(in.correlation_id),
                           .causation_id = trimmedOrNone(in.causation_id),
                           .source_command_id = trimmedOrNone(in.source_command_id),
                           .created_at = in.created_at};
  // Without an outbox the field stays empty. The next attempt, last error and delivery time are
  // left unset, as the insert does not name those columns.
  if (has_outbox) {
    out.outbox = RuntimeOutboxRecord{.id = in.outbox_id,
                                     .account_id = in.account_id,
                                     .workspace_id = in.workspace_id,
                                     .event_id = in.event_id,
                                     .aggregate_type = "runtime_event",
                                     .aggregate_id = in.event_id,
                                     .topic = in.outbox_topic,
                                     .delivery_scope = in.outbox_delivery_scope,
                                     .payload = std::move(stored_outbox_payload),
                                     .status = "pending",
                                     .attempts = 0,
                                     .created_at = in.created_at};
  }
  return out;
}

RuntimeEventRepository::RuntimeEventRepository(std::shared_ptr<ConnectionPool> db,
                                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checked after the members are set because the parameters have been moved from by then.
  requirePools(db_, rdb_, "RuntimeEventRepository");
}

base::Result<RuntimeEventAppendResult> RuntimeEventRepository::Append(const base::Context& ctx,
                                                                      RuntimeEventAppend& in) {
  // Done before the write is registered and the transaction opened, so invalid input takes no part
  // in the write pressure figures and does not wait for the writer.
  VM_RETURN_IF_ERROR(validateRuntimeEventAppend(in));

  RepositoryWriteStart start =
      beginRepositoryWrite(db_.get(), {log::String("event_type", in.event_type),
                                       log::Int("payload_bytes", payloadBytes(in.payload)),
                                       log::String("privacy_class", in.privacy_class),
                                       log::Bool("has_run_id", !isBlank(in.run_id))});
  // Taken before the transaction begins, so time spent waiting for the write connection counts as
  // a write under way.
  WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();
  // Every return from here reports the whole append, then ends the lease, so
  // the logged pending count includes this write.
  base::ScopeExit finish([&] {
    // The order matters: ending the lease first would leave this write out of the pending count
    // that is logged.
    observeRepositoryWrite(ctx, db_.get(), "storage.runtime_events.append.total", "runtime_events",
                           start);
    lease.End();
  });

  BeginTxObservation began = observeBeginTx(ctx, db_.get(), "storage.runtime_events.begin_tx",
                                            [&] { return db_->Begin(ctx); });
  if (!began.tx) return base::Fail(base::Wrap(began.tx.error(), "runtime_events.Append begin"));
  // Refers into began, which stays alive to the end of the function. As locals are destroyed in
  // reverse order, the transaction goes before the total time is reported.
  Transaction& tx = *began.tx;

  // An error returns from here without a commit, so the rows inserted so far are not made
  // permanent by this call.
  VM_ASSIGN_OR_RETURN(RuntimeEventAppendResult out, appendInTx(ctx, tx, in, db_.get()));

  // Timed by hand instead of with a StepTimer, so that the measurement ends right after the commit
  // and leaves out the rollback.
  Clock::time_point commit_start = Clock::now();
  base::Status committed = tx.Commit();
  observeSQLOperation(ctx, db_.get(), "storage.runtime_events.commit", "runtime_events",
                      commit_start, {log::String("event_type", in.event_type)});
  if (!committed) {
    (void)tx.Rollback();
    return base::Fail(
        base::Wrap(committed.error(), "runtime_events.Append({}) commit", in.event_id));
  }
  return out;
}

base::Result<std::vector<RuntimeEvent>> RuntimeEventRepository::ReplayThread(
    const base::Context& ctx, const RuntimeEventReplayQuery& q) {
  // An empty turn id passes but is no wildcard: the query compares it as it is, so it finds events
  // stored with a run and no turn.
  if (!runtimeRequiredStringsCanonical({q.workspace_id, q.root_chat_id, q.chat_id}) ||
      (!q.turn_id.empty() && !runtimeRequiredStringsCanonical({q.turn_id}))) {
    return base::Fail(ErrRuntimeEventInvalid);
  }
  // The turn sequence wins when both positions are given. With 3 as the turn position, the replay
  // starts at the next stored number above 3, whatever workspace position was passed.
  bool by_turn = q.after_turn_seq > 0;
  int64_t after = by_turn ? q.after_turn_seq : q.after_workspace_seq;
  // Zero or a negative limit means 100. There is no upper cap, so a large limit is used as given.
  int64_t limit = q.limit > 0 ? q.limit : 100;
  // After a workspace sequence the condition is only a filter ("+"): the
  // turn's unique index holds its rows in turn order, where an index range
  // over workspace sequences would read other turns' rows and sort.
  std::string sql = fmt::format(
      "SELECT {} FROM runtime_events WHERE workspace_id = ? AND root_chat_id = ? "
      "AND chat_id = ? AND turn_id = ? AND {} > ? ORDER BY turn_seq ASC LIMIT ?",
      kRuntimeEventColumns, by_turn ? "turn_seq" : "+workspace_seq");
  auto st =
      rdb_->Query(ctx, sql, {q.workspace_id, q.root_chat_id, q.chat_id, q.turn_id, after, limit});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_events.ReplayThread"));
  std::vector<RuntimeEvent> out;
  for (base::Status row : Rows(*st)) {
    // A failure midway discards the rows read so far, so a caller cannot mistake a partial replay
    // for a complete one.
    if (!row) return base::Fail(base::Wrap(row.error(), "runtime_events.ReplayThread rows"));
    VM_ASSIGN_OR_RETURN(RuntimeEvent e, scanRuntimeEventRows(*st));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmora::storage
