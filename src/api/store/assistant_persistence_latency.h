// Latency spans of assistant-message saves: the identity a turn attaches to
// its saves, the attributes that describe a saved message, and the one call
// that hands a save step's span to the latency log.
//
// The turn pipeline puts the save's identity into the context it hands to the
// store; the store reads it, completes it from the message and reports each
// step:
//
//   base::Context traced = withMessagePersistenceLatencyContext(
//       ctx, {.turn_id = turn_id, .save_kind = "final_save"});
//   store.AddMessage(traced, chat_id, message);
//   ...
//   logAssistantPersistenceLatency(ctx, "server.assistant.store.add_message.total",
//                                  elapsed, attrs, err, lc);
//
// Thread-safety: stateless functions over values; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"
#include "observability/latency_span_buffer.h"

namespace velmora::api {

// The identity of one assistant-message save. Every field may be empty; a
// context without one reads as a record with every field empty.
struct MessagePersistenceLatencyContext {
  std::string correlation_id;
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
  std::string message_id;
  std::string provider_type;
  std::string provider_name;
  std::string save_kind;
};

// A context that carries `lc` for the saves made under it.
base::Context withMessagePersistenceLatencyContext(const base::Context& ctx,
                                                   MessagePersistenceLatencyContext lc);

// The save identity carried by `ctx`, or an all-empty one.
MessagePersistenceLatencyContext messagePersistenceLatencyContextFrom(const base::Context& ctx);

// The attributes that describe a saved message: "operation", "role",
// "content_bytes", "message_part_count" (elements of the parts array, 0 when
// absent or not an array), "message_parts_bytes", "attachment_count",
// "tool_call_count" (parts of type "tool_call"), "model_known",
// "interrupted", "message_created".
observability::LatencyAttrs assistantMessagePersistenceAttrs(std::string_view operation,
                                                             bool message_created,
                                                             const api::Message& m);

// Hands one save step's span to the latency log (component "server.assistant",
// threshold 150 ms, owner "velmora", impact "velmora_added_delay"). The
// non-empty identity fields of `lc` join `attrs`; `err` (null for none) makes
// the result "error". The correlation id is the trimmed one of `lc` unless
// it is blank or "unknown", else its turn id, else "unknown". Logged on the
// default logger.
void logAssistantPersistenceLatency(const base::Context& ctx, std::string_view span,
                                    std::chrono::nanoseconds duration,
                                    std::optional<observability::LatencyAttrs> attrs,
                                    const base::Error* err,
                                    const MessagePersistenceLatencyContext& lc);

// The threshold of the save spans.
inline constexpr std::chrono::nanoseconds kAssistantPersistenceLatencyThreshold =
    std::chrono::milliseconds(150);

// Test support: lowers the save spans' threshold for one scope so that fast
// saves are kept in the latency buffer. One at a time; restores on exit.
class ScopedAssistantPersistenceThresholdForTesting {
 public:
  explicit ScopedAssistantPersistenceThresholdForTesting(std::chrono::nanoseconds threshold);
  ~ScopedAssistantPersistenceThresholdForTesting();
  ScopedAssistantPersistenceThresholdForTesting(
      const ScopedAssistantPersistenceThresholdForTesting&) = delete;
  ScopedAssistantPersistenceThresholdForTesting& operator=(
      const ScopedAssistantPersistenceThresholdForTesting&) = delete;

 private:
  std::chrono::nanoseconds saved_;
};

}  // namespace velmora::api
