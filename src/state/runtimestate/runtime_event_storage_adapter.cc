/*
 * Turns durable event appends and replays into storage calls, and moves oversized payloads out of
 * the event row. Both append methods get their storage record from buildAppend and differ in who
 * runs it: the repository, or storage::appendInTx on the caller's executor. buildAppend writes
 * nothing itself; it attaches the blob, reference and index rows to the record, so they travel
 * with the event. Stored rows come back through RuntimeEventFromStorage on append and replay
 * alike, so callers see the payload as stored.
 */
#include "state/runtimestate/runtime_event_storage_adapter.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "storage/runtime_payload_validation.h"

namespace velmora::runtimestate {
namespace {

// The non-zero usage counters of a "message_complete" payload, in their
// fixed order; nullopt when the payload carries no usage object.
std::optional<nlohmann::ordered_json> detailedUsage(std::string_view payload) {
  // A payload that does not parse, or is not an object, gives nullopt instead of an error, so the
  // append still goes ahead, only without usage. A usage object whose counters are all zero gives
  // an empty object, which is different from nullopt and still appears in the reference.
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("detailed_usage");
  if (it == parsed->end() || !it->is_object()) return std::nullopt;
  // ordered_json keeps insertion order, so the keys come out in the order of the list below, with
  // cost last. The plain json type would sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : {"input_tokens", "output_tokens", "cache_read_tokens",
                          "cache_write_tokens", "reasoning_tokens"}) {
    auto v = it->find(key);
    if (v == it->end() || !v->is_number()) continue;
    // A counter sent as a floating-point number is cut toward zero: 12.9 becomes 12, and 0.5
    // becomes 0 and is then dropped.
    int64_t n = v->is_number_integer() ? v->get<int64_t>() : static_cast<int64_t>(v->get<double>());
    if (n != 0) out[key] = n;
  }
  // Cost is handled apart from the counters because it must stay a double; the integer conversion
  // above would turn 0.25 into 0 and lose it.
  if (auto v = it->find("cost"); v != it->end() && v->is_number()) {
    double cost = v->get<double>();
    if (cost != 0) out["cost"] = cost;
  }
  return out;
}

// After this an absent text and a stored empty one look the same to callers.
std::string orEmpty(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace

// Matching is exact and case-sensitive. An unlisted type is not an error but falls through to
// "diagnostic_blob"; that covers "message_complete" as well as "Tool_call" and "".
std::string payloadKindForEventType(std::string_view event_type) {
  if (event_type == "file_diff") return "file_diff";
  if (event_type == "tool_call" || event_type == "tool_result" || event_type == "tool_update" ||
      event_type == "tool_request") {
    return "tool_output";
  }
  if (event_type == "search_results") return "search_results";
  if (event_type == "terminal_output") return "terminal_output";
  if (event_type == "artifact_manifest") return "artifact_manifest";
  return "diagnostic_blob";
}

// The payload is passed on as the row holds it, with no blob lookup, so a large event yields its
// reference JSON here.
runtimeevents::DurableEvent RuntimeEventFromStorage(const storage::RuntimeEvent& row) {
  return runtimeevents::DurableEvent{
      .id = row.id,
      .account_id = row.account_id,
      .workspace_id = row.workspace_id,
      .root_chat_id = row.root_chat_id,
      .chat_id = row.chat_id,
      .turn_id = row.turn_id,
      .run_id = orEmpty(row.run_id),
      .workspace_seq = row.workspace_seq,
      .turn_seq = row.turn_seq,
      .event_type = row.event_type,
      .event_version = row.event_version,
      .payload = row.payload,
      .privacy_class = row.privacy_class,
      .correlation_id = orEmpty(row.correlation_id),
      .causation_id = orEmpty(row.causation_id),
      .source_command_id = orEmpty(row.source_command_id),
      .created_at = row.created_at,
  };
}

namespace {
// A record not yet delivered shows delivered_at as "", and next_attempt_at and last_error follow
// the same rule.
runtimeevents::OutboxRecord outboxFromStorage(const storage::RuntimeOutboxRecord& row) {
  return runtimeevents::OutboxRecord{
      .id = row.id,
      .account_id = row.account_id,
      .workspace_id = row.workspace_id,
      .event_id = row.event_id,
      .aggregate_type = row.aggregate_type,
      .aggregate_id = row.aggregate_id,
      .topic = row.topic,
      .delivery_scope = row.delivery_scope,
      .payload = row.payload,
      .status = row.status,
      .attempts = row.attempts,
      .next_attempt_at = orEmpty(row.next_attempt_at),
      .last_error = orEmpty(row.last_error),
      .created_at = row.created_at,
      .delivered_at = orEmpty(row.delivered_at),
  };
}
}  // namespace

// Takes its arguments as they are, without defaults. Limits must be positive, because buildAppend
// casts them to size_t, where a negative value becomes huge. Generators must be callable, since an
// empty std::function throws when called. The repository is held by reference and must outlive the
// adapter.
RuntimeEventStorageAdapter::RuntimeEventStorageAdapter(storage::RuntimeEventRepository& events,
                                                       int inline_limit_bytes, int preview_bytes,
                                                       IDGenerator new_payload_id,
                                                       IDGenerator new_payload_index_id)
    : events_(events),
      inline_limit_bytes_(inline_limit_bytes),
      preview_bytes_(preview_bytes),
      new_payload_id_(std::move(new_payload_id)),
      new_payload_index_id_(std::move(new_payload_index_id)) {}

RuntimeEventStorageAdapter NewRuntimeEventStorageAdapterWithOptions(
    storage::RuntimeEventRepository& events, int inline_limit_bytes, int preview_bytes,
    IDGenerator new_payload_id, IDGenerator new_payload_index_id) {
  // Callers pass 0 for a limit and {} for a generator to ask for the default; the constructor
  // relies on this having been settled.
  if (inline_limit_bytes < 1) inline_limit_bytes = kDefaultInlinePayloadLimitBytes;
  if (preview_bytes < 1) preview_bytes = kDefaultPayloadPreviewBytes;
  if (!new_payload_id) new_payload_id = [] { return "payload_ref_" + base::NewUUIDv4(); };
  if (!new_payload_index_id) {
    new_payload_index_id = [] { return "payload_index_" + base::NewUUIDv4(); };
  }
  return RuntimeEventStorageAdapter(events, inline_limit_bytes, preview_bytes,
                                    std::move(new_payload_id), std::move(new_payload_index_id));
}

// Starts from a field-by-field copy with the payload inline, which is already the complete answer
// for a small event. Only a payload over the limit has its text replaced and the three extra rows
// added.
base::Result<storage::RuntimeEventAppend> RuntimeEventStorageAdapter::buildAppend(
    const runtimeevents::AppendDurableEvent& e) const {
  storage::RuntimeEventAppend in{
      .event_id = e.event_id,
      .outbox_id = e.outbox_id,
      .account_id = e.account_id,
      .workspace_id = e.workspace_id,
      .root_chat_id = e.root_chat_id,
      .chat_id = e.chat_id,
      .turn_id = e.turn_id,
      .run_id = e.run_id,
      .turn_seq = e.turn_seq,
      .event_type = e.event_type,
      .event_version = e.event_version,
      .payload = e.payload,
      .privacy_class = e.privacy_class,
      .correlation_id = e.correlation_id,
      .causation_id = e.causation_id,
      .source_command_id = e.source_command_id,
      .outbox_topic = e.outbox_topic,
      .outbox_delivery_scope = e.outbox_delivery_scope,
      .outbox_payload = e.outbox_payload,
      .created_at = e.created_at,
  };

  // The size is in bytes and the limit itself still fits: with the default, 65536 bytes stay
  // inline and 65537 move out.
  if (e.payload.size() > static_cast<size_t>(inline_limit_bytes_)) {
    // Generators run only for payloads that move out, so inline events use up no ids. The
    // reference id is drawn before the index id, and a generator pair sharing a counter may depend
    // on that order.
    std::string ref_id = base::Trimmed(new_payload_id_());
    std::string index_id = base::Trimmed(new_payload_index_id_());
    // Checked before any row is attached, and buildAppend runs before any storage call, so a blank
    // id leaves the database untouched.
    if (ref_id.empty() || index_id.empty()) return base::Fail(storage::ErrRuntimePayloadInvalid);

    // Hashes the full original bytes, not the reference JSON. The same string goes into the
    // reference and the reference row, so the two agree.
    const std::string hash = "sha256:" + base::Sha256Hex(e.payload);
    const std::string kind = payloadKindForEventType(e.event_type);
    // Completions get no preview text, but their index row is still written, with an empty
    // preview.
    const bool is_completion = e.event_type == "message_complete";
    // The preview never ends inside a character: it is indexed as text.
    std::string preview =
        is_completion
            ? std::string()
            : std::string(base::TruncateUTF8(e.payload, static_cast<size_t>(preview_bytes_)));
    // Only the exact scope "external" selects the external policy; an event without an outbox
    // scope falls under "bounded_local".
    const std::string retention =
        e.outbox_delivery_scope == "external" ? "external_outbox" : "bounded_local";

    // Keys in alphabetical order: readers compare the reference text.
    nlohmann::ordered_json ref = nlohmann::ordered_json::object();
    ref["byte_length"] = static_cast<int64_t>(e.payload.size());
    ref["content_hash"] = hash;
    // Copies the usage counters into the reference, so a reader can get them without fetching the
    // blob. The position between content_hash and payload_kind keeps the keys alphabetical.
    if (is_completion) {
      if (auto usage = detailedUsage(e.payload)) ref["detailed_usage"] = std::move(*usage);
    }
    ref["payload_kind"] = kind;
    ref["payload_ref_id"] = ref_id;
    // An empty preview is left out altogether, so readers must expect the key to be missing.
    if (!preview.empty()) ref["preview"] = preview;
    ref["storage_kind"] = "sqlite_blob";
    // From here in.payload is the short reference, while e.payload still holds the full bytes that
    // the blob below needs.
    in.payload = base::DumpJSON(ref);

    storage::RuntimePayloadRef row{
        .id = ref_id,
        .account_id = e.account_id,
        .workspace_id = e.workspace_id,
        .root_chat_id = e.root_chat_id,
        .chat_id = e.chat_id,
        .turn_id = e.turn_id,
        .event_id = e.event_id,
        .payload_kind = kind,
        .storage_kind = "sqlite_blob",
        .storage_key = "runtime/payloads/" + ref_id,
        .byte_length = static_cast<int64_t>(e.payload.size()),
        .content_hash = hash,
        .privacy_class = e.privacy_class,
        .retention_policy = retention,
        .created_at = e.created_at,
    };
    // The blob takes its own copy of the reference row, so this push must come before the row is
    // moved into payload_refs; the other way round, the copy would be made from a moved-from row.
    in.payload_blobs.push_back(storage::RuntimePayloadBlob{
        .payload_ref_id = ref_id,
        .account_id = e.account_id,
        .workspace_id = e.workspace_id,
        .root_chat_id = e.root_chat_id,
        .chat_id = e.chat_id,
        .bytes = e.payload,
        .created_at = e.created_at,
        .ref = row,
    });
    in.payload_refs.push_back(std::move(row));
    // The index key is built from the event type, for example "event:tool_result". The preview can
    // be moved here because the reference JSON already has its copy.
    in.payload_indexes.push_back(storage::RuntimePayloadIndex{
        .id = index_id,
        .account_id = e.account_id,
        .workspace_id = e.workspace_id,
        .root_chat_id = e.root_chat_id,
        .chat_id = e.chat_id,
        .turn_id = e.turn_id,
        .payload_ref_id = ref_id,
        .index_kind = "preview",
        .index_key = "event:" + base::Trimmed(e.event_type),
        .preview = std::move(preview),
        .created_at = e.created_at,
    });
  }

  return in;
}

base::Result<runtimeevents::AppendDurableEventResult>
RuntimeEventStorageAdapter::AppendDurableEvent(const base::Context& ctx,
                                               const runtimeevents::AppendDurableEvent& e) {
  // Either step returns early on failure. The result is built from the stored row and not from the
  // input, because the workspace sequence is known only after the append.
  VM_ASSIGN_OR_RETURN(storage::RuntimeEventAppend in, buildAppend(e));
  VM_ASSIGN_OR_RETURN(storage::RuntimeEventAppendResult stored, events_.Append(ctx, in));
  runtimeevents::AppendDurableEventResult out{.event = RuntimeEventFromStorage(stored.event)};
  // The outbox part stays unset when storage returned no outbox record.
  if (stored.outbox) out.outbox = outboxFromStorage(*stored.outbox);
  return out;
}

base::Result<runtimeevents::AppendDurableEventResult>
RuntimeEventStorageAdapter::AppendDurableEventInTx(const base::Context& ctx, storage::Executor& tx,
                                                   const runtimeevents::AppendDurableEvent& e) {
  VM_ASSIGN_OR_RETURN(storage::RuntimeEventAppend in, buildAppend(e));
  // Goes through the given executor and bypasses events_, so the event and any payload rows belong
  // to the caller's transaction and vanish if it rolls back.
  VM_ASSIGN_OR_RETURN(storage::RuntimeEventAppendResult stored, storage::appendInTx(ctx, tx, in));
  runtimeevents::AppendDurableEventResult out{.event = RuntimeEventFromStorage(stored.event)};
  if (stored.outbox) out.outbox = outboxFromStorage(*stored.outbox);
  return out;
}

base::Result<std::vector<runtimeevents::DurableEvent>>
RuntimeEventStorageAdapter::ReplayThreadEvents(const base::Context& ctx,
                                               const runtimeevents::ReplayThreadQuery& q) {
  // Cursors and limit are handed over unchanged; how they bound the result is up to the
  // repository.
  VM_ASSIGN_OR_RETURN(auto rows,
                      events_.ReplayThread(ctx, storage::RuntimeEventReplayQuery{
                                                    .workspace_id = q.workspace_id,
                                                    .root_chat_id = q.root_chat_id,
                                                    .chat_id = q.chat_id,
                                                    .turn_id = q.turn_id,
                                                    .after_workspace_seq = q.after_workspace_seq,
                                                    .after_turn_seq = q.after_turn_seq,
                                                    .limit = q.limit,
                                                }));
  std::vector<runtimeevents::DurableEvent> out;
  out.reserve(rows.size());
  // Keeps the order in which the repository returned the rows.
  for (const auto& row : rows) out.push_back(RuntimeEventFromStorage(row));
  return out;
}

}  // namespace velmora::runtimestate
