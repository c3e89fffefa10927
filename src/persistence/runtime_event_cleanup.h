// What a cleanup of the runtime event log would remove, as the diagnostics
// snapshot shows it.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>

namespace velmora::persistence {

// What a cleanup of the runtime event log would remove; counts only.
struct RuntimeEventCleanupPlan {
  int64_t high_volume_runtime_events = 0;
  int64_t server_internal_outbox_rows = 0;
  int64_t orphan_payload_refs = 0;
  int64_t orphan_payload_blobs = 0;
  int64_t orphan_payload_indexes = 0;
  int64_t orphan_payload_blob_bytes = 0;
};

}  // namespace velmora::persistence
