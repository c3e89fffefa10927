// MessageAccumulator: builds one assistant message while its turn streams.
//
// It keeps the ordered parts of the message (text and thinking runs, tool
// calls merged by id, tool results, one plan, info and steering notes) and
// its plain text content. Tokens go into one open run; a part is made only
// when the run type changes or a structured event arrives.
//
//   MessageAccumulator acc;
//   acc.AddContent("Hel");
//   acc.AddContent("lo");
//   acc.AddOrUpdateToolCall({.id = "tc_1", .name = "Read", .status = "pending"});
//   acc.AddToolResult("tc_1", "file text", false);
//   std::optional<std::string> parts = acc.MarshalParts();  // stored with the message
//   std::string text = acc.Content();                         // "Hello"
//
// Thread-safety: one thread at a time (the turn's task, or one rebuild).
// BuildParts shares the tool call records with the accumulator: encode the
// result before the accumulator changes again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/turns/events/turn_event_payloads.h"
#include "base/error.h"
#include "base/sequence_checker.h"
#include "chatpayload/block.h"

namespace velmora::api {

struct PlanEntryData {
  std::string content;
  std::string priority;
  std::string status;
  bool operator==(const PlanEntryData&) const = default;
};
using MessagePartPlanEntry = PlanEntryData;

// JSON keys snake_case.
struct MessagePartToolCall {
  std::string parent_tool_call_id;  // omitted when empty
  std::string id;
  std::string name;
  std::string title;
  std::string kind;
  std::string arguments;  // raw JSON; omitted when empty
  std::string status;
  std::optional<ToolCallTarget> target;          // omitted when absent
  int64_t started_at = 0;                        // omitted when 0
  std::vector<chatpayload::Block> content;       // omitted when empty
  std::vector<ToolCallLocationBlock> locations;  // omitted when empty
};

struct MessagePartToolResult {
  std::string tool_call_id;  // "toolCallId"
  std::string content;
  bool is_error = false;    // "isError"
  int64_t duration_ms = 0;  // "durationMs", omitted when 0
};

// JSON keys camelCase.
struct MessagePart {
  std::string phase;  // omitted when empty
  std::string type;   // "text", "thinking", "tool_call", "tool_result", "plan", "info", "steering"
  std::string id;     // omitted when empty
  std::string content;                               // omitted when empty
  int64_t created_at = 0;                            // "createdAt", omitted when 0
  std::shared_ptr<MessagePartToolCall> tool_call;    // "toolCall", omitted when absent
  std::optional<MessagePartToolResult> tool_result;  // "toolResult", omitted when absent
  std::vector<MessagePartPlanEntry> entries;         // omitted when empty
};

struct SteeringEventData {
  std::string type;
  std::string id;
  std::string content;
  int64_t created_at = 0;  // "createdAt"
  std::string phase;
};

// The JSON array of `parts`; fails when a tool call's arguments or a block's
// raw content is not valid JSON.
base::Result<std::string> MarshalMessageParts(const std::vector<MessagePart>& parts);
// The JSON array of `parts` as the store takes it, whatever they hold: a tool
// call that does not encode or whose content or input does not compact is
// written reduced, its input left out and its content cut to one
// "text_preview" block ("truncated", with "totalBytes" and "omittedBytes" the
// bytes it held); its id goes to `reduced`. Parts that are fine are written
// as MarshalMessageParts writes them.
std::string MarshalStorableMessageParts(const std::vector<MessagePart>& parts,
                                        std::vector<std::string>& reduced);
// Parts read back from their JSON array (stored text: only its nesting is
// bounded); fails on text that is not an array of part objects.
base::Result<std::vector<MessagePart>> ParseMessageParts(std::string_view json);

// True for a block that shows a file change.
bool IsDiffBlock(const chatpayload::Block& block);

class MessageAccumulator {
 public:
  void AddContent(std::string_view text);
  void AddThinking(std::string_view text);
  // A call with an empty id is ignored. A known id is merged in place.
  void AddOrUpdateToolCall(const MessagePartToolCall& call);
  // Creates a placeholder call ("tool", kind "other") for an unknown id, then
  // updates it. `locations` absent: unchanged.
  void UpsertToolCallFromUpdate(const std::string& id, const std::string& status,
                                const std::string& title, bool input_present,
                                const std::optional<std::vector<ToolCallLocationBlock>>& locations,
                                const std::string& input,
                                const std::vector<chatpayload::Block>& content,
                                const std::optional<ToolCallTarget>& target,
                                const std::string& parent_tool_call_id);
  // Updates a known call; unknown ids change nothing.
  void UpdateToolCallWithContentLocationsAndTarget(
      const std::string& id, const std::string& status, const std::string& title,
      const std::optional<std::vector<ToolCallLocationBlock>>& locations,
      const std::optional<ToolCallTarget>& target, const std::vector<chatpayload::Block>& content);
  void AttachToolCallDiff(const std::string& id, const std::string& path,
                          const std::string& old_text, const std::string& new_text);
  void AddToolResult(const std::string& id, const std::string& content, bool is_error);
  // The tool call part of `id`, shared with the built parts; null when none.
  std::shared_ptr<MessagePartToolCall> FindToolCall(const std::string& id) const;
  void SetPlan(const std::vector<PlanEntryData>& entries);
  void AddInfoMessage(const std::string& id, const std::string& content, int64_t created_at);
  void UpsertSteering(const SteeringEventData& event);

  // An accumulator whose parts are `parts` as they stand (no open run): the
  // tool calls are indexed by id and a "plan" part is the plan.
  static MessageAccumulator FromParts(std::vector<MessagePart> parts);

  // The text parts and the open text run, joined without separators.
  std::string Content() const;
  // Whether Content() would be empty, without joining it.
  bool ContentEmpty() const;
  // Content() moved out rather than copied, where it is the open text run
  // alone (an answer streamed as one text), for a store that needs it for a
  // moment; none otherwise. Nothing else may use the accumulator until
  // ReturnContent gives the text back.
  std::optional<std::string> LendContent();
  void ReturnContent(std::string text);
  // The "tool_call" parts, counted without building the parts.
  int64_t ToolCallParts() const;
  // Anything worth storing (white-space text counts, white-space thinking not).
  bool HasContent() const;
  // Anything a reader sees as a response (thinking alone is not).
  bool HasVisibleResponseContent() const;
  // Changes with every operation that may change the parts or the content,
  // so a periodic save can tell that nothing came since the last one. A
  // change made to a record from FindToolCall counts with the next
  // operation.
  uint64_t Revision() const { return revision_; }
  // The parts as they stand: the closed ones, then the open run as a part of
  // its own. The run stays open, so a save in the middle of a streamed
  // answer never splits it: the parts of a finished message are the same
  // however many saves took them on the way.
  std::vector<MessagePart> BuildParts() const;
  // BuildParts as a JSON array; none without parts or when encoding fails.
  std::optional<std::string> MarshalParts() const;
  // BuildParts through MarshalStorableMessageParts; none without parts.
  std::optional<std::string> MarshalStorableParts(std::vector<std::string>& reduced) const;

 private:
  // Whether closing the open run would make it a part, and that part.
  bool openRunIsPart() const;
  std::optional<MessagePart> openRunPart() const;
  void flush();
  void appendRun(const char* type, std::string_view text);

  std::vector<MessagePart> flushed_parts_;
  std::string current_type_;
  std::string current_buf_;
  bool lent_ = false;  // current_buf_ is out (LendContent)
  std::map<std::string, std::shared_ptr<MessagePartToolCall>> tool_calls_;
  std::vector<PlanEntryData> plan_;
  bool plan_flushed_ = false;
  uint64_t revision_ = 0;
  base::SequenceChecker owner_;  // one thread at a time: the turn's task
};

}  // namespace velmora::api
