// The streaming model interface: `Adapter` starts one model call per
// `Stream`, and the call's events are pulled from the returned `EventStream`
// on the consumer's own thread.
//
// The stream is a pull stream: `Next` drives the HTTP transfer and the event
// parser itself until it has the next event, so no producer thread runs
// beside the consumer, nothing is handed between threads per token, and the
// upstream simply waits while the consumer runs a tool between two `Next`
// calls.
//
//   auto stream = adapter.Stream(ctx, messages, {.model = "gpt-4o", .tools = tools});
//   if (!stream) return fail(stream.error());     // the call could not start
//   while (auto ev = (*stream)->Next()) {
//     if (ctx.Done()) break;                       // cancellation wins
//     switch (ev->type) {
//       case llm::EventType::kToken: out += ev->token; break;
//       case llm::EventType::kToolCall: run(*ev->tool_call); break;
//       case llm::EventType::kComplete: usage = *ev->complete; break;
//       case llm::EventType::kError: report(ev->error->Text()); break;
//       default: break;
//     }
//   }
//
// The contract every adapter keeps:
// 1. `Stream` fails directly only when the call could not start; then there is
//    no stream. Some adapters send the request and check its status first.
// 2. `Next` returns, in stream order, any number of token, thinking and
//    tool-call events, then exactly one complete or one error event, then
//    nullopt on every later call. A tool-call event carries a whole call (id,
//    name, complete argument text); calls assembled from pieces come in the
//    order the model gave them. The complete event carries the streamed text
//    and the token counts.
// 3. Between upstream events `Next` looks at the call's context; once it has
//    ended (also while `Next` was blocked reading, which the context aborts at
//    once), no further token, thinking, tool-call or complete event is
//    returned: the next `Next` returns the error event `ContextCancelledError`
//    (provider_error.h) and then nullopt.
// 4. Upstream failures arrive as the error event, as a `ProviderError`
//    normalised by the adapter. A reply the provider cut at its output token
//    limit ends with `TokenLimitError`, not with a complete event.
// 5. Destroying the stream (at any point) ends the transfer.
//
// Thread-safety: an Adapter is immutable after construction; `Stream` may be
// called from several threads at once. An EventStream is used by one thread
// at a time; its context may be cancelled from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/llm/provider_error.h"
#include "providers/llm/types.h"

namespace velmora::llm {

// In-process record: the call's settings.
struct StreamOptions {
  std::string model;
  std::string provider;
  std::vector<Tool> tools;
  int64_t max_tokens = 0;  // 0 or less: the adapter's default
  // Absent: the adapter asks GetDefaultTemperature.
  std::optional<double> temperature;
};

// Values in this order (token 0 ... error 4).
enum class EventType : int { kToken = 0, kToolCall = 1, kThinking = 2, kComplete = 3, kError = 4 };

struct ToolCallData {
  std::string id;
  std::string name;
  std::string input;  // raw JSON text of the complete arguments (may be empty)
  bool operator==(const ToolCallData&) const = default;
};

struct CompleteData {
  std::string message_id;  // the provider's id of the response, may be empty
  std::string content;     // the whole text streamed as tokens
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<Usage> usage;
  bool operator==(const CompleteData&) const = default;
};

// One streamed event; only the member of its type is set.
struct Event {
  EventType type = EventType::kToken;
  std::string token;
  std::string thinking;
  std::optional<ToolCallData> tool_call;
  std::optional<CompleteData> complete;
  std::optional<ProviderError> error;

  static Event Token(std::string text);
  static Event Thinking(std::string text);
  static Event ToolCall(ToolCallData call);
  static Event Complete(CompleteData data);
  static Event Error(ProviderError err);
};

// The events of one model call (see the contract above).
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event, blocking while upstream is silent; nullopt once the
  // stream has ended.
  virtual std::optional<Event> Next() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual Capabilities GetCapabilities() const = 0;
  virtual ProviderMetadata GetMetadata() const = 0;
  virtual base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const = 0;
  virtual std::string Provider() const = 0;

  // Starts one model call under the contract above. The messages and options
  // are read during the call only; the stream keeps no reference to them.
  // The stream keeps a copy of `ctx`.
  virtual base::Result<std::unique_ptr<EventStream>> Stream(const base::Context& ctx,
                                                            const std::vector<Message>& messages,
                                                            const StreamOptions& options) const = 0;
};

}  // namespace velmora::llm
