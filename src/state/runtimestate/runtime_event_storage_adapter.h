// RuntimeEventStorageAdapter: the durable event port over the runtime event
// repository.
//
// Its one rule of its own: a payload longer than the inline limit (64 KiB by
// default) leaves the event row. The full bytes go into a blob addressed by
// their SHA-256, with a reference row and a preview index entry, all in the
// event's own transaction; the event row keeps a small reference JSON instead
// (keys in alphabetical order), and that reference is what appends and
// replays return.
//
//   RuntimeEventStorageAdapter events = NewRuntimeEventStorageAdapterWithOptions(repo, 0, 0, {},
//   {}); VM_ASSIGN_OR_RETURN(auto stored, events.AppendDurableEvent(ctx, in));
//
// Thread-safety: keeps no mutable state; as thread-safe as the repository
// (which is). The id generators must be thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtimeevents/durable_event_port.h"
#include "storage/runtime_event_repository.h"

namespace velmora::runtimestate {

inline constexpr int kDefaultInlinePayloadLimitBytes = 65536;
inline constexpr int kDefaultPayloadPreviewBytes = 1024;

using IDGenerator = std::function<std::string()>;

// The reference kind of a large payload by its event type: "file_diff",
// "tool_output", "search_results", "terminal_output", "artifact_manifest",
// or "diagnostic_blob".
std::string payloadKindForEventType(std::string_view event_type);

// The stored row as the port's record: absent optional texts become "".
runtimeevents::DurableEvent RuntimeEventFromStorage(const storage::RuntimeEvent& row);

class RuntimeEventStorageAdapter final : public runtimeevents::DurableEventPort {
 public:
  RuntimeEventStorageAdapter(storage::RuntimeEventRepository& events, int inline_limit_bytes,
                             int preview_bytes, IDGenerator new_payload_id,
                             IDGenerator new_payload_index_id);

  // Fails with storage::ErrRuntimePayloadInvalid when a generator gives a
  // blank id for a referenced payload; repository errors come back unchanged.
  // The caller's event id, version, privacy class and sequence are used as
  // given.
  base::Result<runtimeevents::AppendDurableEventResult> AppendDurableEvent(
      const base::Context& ctx, const runtimeevents::AppendDurableEvent& event) override;

  base::Result<std::vector<runtimeevents::DurableEvent>> ReplayThreadEvents(
      const base::Context& ctx, const runtimeevents::ReplayThreadQuery& query) override;

  // AppendDurableEvent inside the caller's open write transaction, so state
  // changes the event implies commit with it. The caller commits; any error
  // means it must roll back.
  base::Result<runtimeevents::AppendDurableEventResult> AppendDurableEventInTx(
      const base::Context& ctx, storage::Executor& tx, const runtimeevents::AppendDurableEvent& e);

 private:
  base::Result<storage::RuntimeEventAppend> buildAppend(
      const runtimeevents::AppendDurableEvent& e) const;

  storage::RuntimeEventRepository& events_;
  int inline_limit_bytes_;
  int preview_bytes_;
  IDGenerator new_payload_id_;
  IDGenerator new_payload_index_id_;
};

// A limit below 1 becomes 65536, a preview below 1 becomes 1024; absent
// generators give "payload_ref_" + UUID and "payload_index_" + UUID.
RuntimeEventStorageAdapter NewRuntimeEventStorageAdapterWithOptions(
    storage::RuntimeEventRepository& events, int inline_limit_bytes, int preview_bytes,
    IDGenerator new_payload_id, IDGenerator new_payload_index_id);

}  // namespace velmora::runtimestate
