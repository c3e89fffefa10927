// The durable event port: how the turn pipeline appends turn events to the
// durable log and replays them, without knowing the storage behind it.
//
//   AppendDurableEvent in{.event_id = id, ..., .turn_seq = next, .event_type = "error",
//                         .event_version = 1, .payload = json, .privacy_class = "local_only",
//                         .created_at = now};
//   VM_ASSIGN_OR_RETURN(AppendDurableEventResult r, port.AppendDurableEvent(ctx, in));
//   // r.event.workspace_seq / r.event.turn_seq are the stored numbers
//
// Byte fields are raw bytes held in std::string; times are text timestamps
// the caller produced.
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::runtimeevents {

struct AppendDurableEvent {
  std::string event_id;
  std::string outbox_id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string run_id;
  int64_t turn_seq = 0;  // the sequence the caller asks for
  std::string event_type;
  int event_version = 0;
  std::string payload;        // the event's JSON payload
  std::string privacy_class;  // "local_only", "trace_safe", ...
  std::string correlation_id;
  std::string causation_id;
  std::string source_command_id;
  std::string outbox_topic;
  std::string outbox_delivery_scope;  // "server_internal" or "external"
  std::string outbox_payload;
  std::string created_at;
};

// A stored event; absent optional values are empty strings.
struct DurableEvent {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string run_id;
  int64_t workspace_seq = 0;
  int64_t turn_seq = 0;
  std::string event_type;
  int event_version = 0;
  std::string payload;
  std::string privacy_class;
  std::string correlation_id;
  std::string causation_id;
  std::string source_command_id;
  std::string created_at;
};

struct OutboxRecord {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string event_id;
  std::string aggregate_type;
  std::string aggregate_id;
  std::string topic;
  std::string delivery_scope;
  std::string payload;
  std::string status;
  int attempts = 0;
  std::string next_attempt_at;
  std::string last_error;
  std::string created_at;
  std::string delivered_at;
};

struct AppendDurableEventResult {
  DurableEvent event;
  std::optional<OutboxRecord> outbox;
};

struct ReplayThreadQuery {
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  int64_t after_workspace_seq = 0;
  int64_t after_turn_seq = 0;
  int limit = 0;
};

class DurableEventPort {
 public:
  virtual ~DurableEventPort() = default;
  // Appends one event with its optional outbox row, all or nothing.
  virtual base::Result<AppendDurableEventResult> AppendDurableEvent(
      const base::Context& ctx, const AppendDurableEvent& event) = 0;
  // The stored events of one turn after a position, in stored order.
  virtual base::Result<std::vector<DurableEvent>> ReplayThreadEvents(
      const base::Context& ctx, const ReplayThreadQuery& query) = 0;
};

}  // namespace velmora::runtimeevents
