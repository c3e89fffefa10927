// The durable runtime event log, as the code above the database sees it:
// the event and outbox records, the replay query and the repository port.
// Events are append-only, numbered per workspace and per turn, and
// replayed by turn.
//
//   VM_ASSIGN_OR_RETURN(auto replay, events->ReplayThread(ctx, {.workspace_id = ...,
//                                                                .after_turn_seq = 5}));
//
// Thread-safety: the records are plain values; implementations of the
// port are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrRuntimeEventInvalid = base::Error::New("runtime event invalid");
inline const base::Error ErrRuntimeEventRootChatMismatch =
    base::Error::New("runtime event root_chat_id must equal chat_id before topology");
inline const base::Error ErrRuntimeEventExternalPrivacy =
    base::Error::New("runtime event payload must be trace_safe to be delivered externally");
inline const base::Error ErrRuntimeEventOwnershipMismatch =
    base::Error::New("runtime event ownership mismatch");

// "trace_safe", "log_only", "local_only", "never_remote".
using RuntimeEventPrivacyClass = std::string;
// "server_internal", "external".
using RuntimeOutboxDeliveryScope = std::string;
// "pending", "delivered", "failed".
using RuntimeOutboxStatus = std::string;

// One row of runtime_events.
struct RuntimeEvent {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::optional<std::string> run_id;
  int64_t workspace_seq = 0;
  int64_t turn_seq = 0;
  std::string event_type;
  int event_version = 0;
  std::string payload;
  RuntimeEventPrivacyClass privacy_class;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  std::optional<std::string> source_command_id;
  std::string created_at;
};

// One row of event_outbox.
struct RuntimeOutboxRecord {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string event_id;
  std::string aggregate_type;
  std::string aggregate_id;
  std::string topic;
  RuntimeOutboxDeliveryScope delivery_scope;
  std::string payload;
  RuntimeOutboxStatus status;
  int attempts = 0;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::optional<std::string> delivered_at;
};

// Which events of one chat's turn to replay: after `after_turn_seq` when it is
// above 0, else after `after_workspace_seq`; `limit` 0 or below means 100.
struct RuntimeEventReplayQuery {
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  int64_t after_workspace_seq = 0;
  int64_t after_turn_seq = 0;
  int limit = 0;
};

// The durable runtime event log. The SQLite implementation is
// storage::RuntimeEventRepository, which also appends.
class RuntimeEventRepository {
 public:
  virtual ~RuntimeEventRepository() = default;

  // The committed events of one turn of a chat after a position, in turn
  // sequence order; ErrRuntimeEventInvalid for a malformed query.
  virtual base::Result<std::vector<RuntimeEvent>> ReplayThread(
      const base::Context& ctx, const RuntimeEventReplayQuery& q) = 0;
};

}  // namespace velmora::persistence
