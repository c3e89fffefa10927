// StreamProcessor: where a turn's normalised events change the assistant
// message under construction and become turn events for clients. For each
// event it updates the message accumulator, attaches a target to tool calls
// and updates, tells an observer about tool activity, calls one operation of
// the turn's event writer, and says whether the turn goes on.
//
//   StreamProcessor p(writer, StreamProcessorOptions{.worktree_path = wt, .project_path = pp});
//   for (auto& msg : delivery) {
//     if (auto se = FromRunnerEvent(msg); se && !p.ProcessEvent(*se)) break;
//   }
//   save(p.Accumulator().MarshalParts());
//
// An "error" event, or any write that fails, ends the turn (false). A
// malformed tool input never fails anything: it only changes which target
// rule applies.
//
// Thread-safety: one thread at a time (the turn's task); the writer must
// outlive the processor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/turns/events/message_accumulator.h"
#include "api/turns/events/stream_event.h"
#include "api/turns/events/tool_call_target.h"
#include "api/turns/events/turn_event_writer.h"

namespace velmora::api {

// What a tool is doing, for the workspace activity view.
struct ToolActivity {
  std::string tool_call_id;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  std::optional<ToolCallTarget> target;
  int64_t started_at = 0;
};

struct StreamProcessorOptions {
  std::string worktree_path;
  std::string project_path;
  std::function<void(const ToolActivity&)> on_tool_activity;
  std::function<void(const std::string&)> on_title_update;
  std::function<void(const StreamUsageUpdate&)> on_usage_update;
};

// A command target from a tool update's input alone ("command" before
// "cmd"); none otherwise.
std::optional<ToolCallTarget> commandTargetFromToolUpdateInput(const std::string& input,
                                                               bool input_set);

class StreamProcessor {
 public:
  StreamProcessor(StreamEventWriter& writer, StreamProcessorOptions options = {});

  // Applies one event; false when the caller must stop reading the turn.
  // Sets the target of the event's tool call or tool update.
  bool ProcessEvent(StreamEvent& event);
  // An "error" event that ends the turn failed (StreamEventWriter::
  // WriteFailure): written as ProcessEvent writes an error, but the chat is
  // free by the time it goes out; with `turn_error`, the turn's own
  // TURN_ERROR with that text follows it. Always false.
  bool ProcessFailure(const StreamEvent& event, const std::string& turn_error = {});

  MessageAccumulator& Accumulator() { return acc_; }

 private:
  bool toolCall(StreamToolCall& call);
  bool toolUpdate(StreamToolUpdate& update, const StreamEvent& event);
  bool toolResult(const StreamToolResult& result);

  StreamEventWriter& writer_;
  StreamProcessorOptions options_;
  ToolCallTargetNormalizer normalizer_;
  MessageAccumulator acc_;
};

}  // namespace velmora::api
