// StreamEvent: the one normalised, in-memory record of an event a turn
// produced, and the pure conversions of runner-protocol messages into it.
//
//   runnerproto::TurnEvent ev;
//   ev.type = "token";
//   ev.token = "Hel";
//   std::optional<StreamEvent> se = FromRunnerEvent(RunnerMessage{ev});
//   // se->type == "token", se->token == "Hel"
//
// A conversion never fails: what it cannot use gives none, and malformed
// inner tool content falls back to text or to a "tool_content" block that
// keeps the given type and bytes. Every result is newly built and owned by
// the caller.
//
// Thread-safety: plain values and pure functions, usable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/turns/events/turn_event_payloads.h"
#include "chatpayload/block.h"
#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"

namespace velmora::api {

using StreamEventType = std::string;

struct StreamToolCall {
  std::string parent_tool_call_id;
  std::string id;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  std::optional<ToolCallTarget> target;  // unset after conversion
  std::string input;                     // raw JSON bytes
  bool input_set = false;                // the input was given, even if empty
  int64_t started_at = 0;                // Unix milliseconds
  std::vector<chatpayload::Block> content;
  std::vector<ToolCallLocationBlock> locations;
};

struct StreamToolUpdate {
  std::string parent_tool_call_id;
  std::string id;
  std::string title;
  std::string status;
  std::optional<ToolCallTarget> target;
  std::string input;
  bool input_set = false;
  std::vector<chatpayload::Block> content;
  // Unset: the locations are unchanged. Set and empty: there are none any more.
  std::optional<std::vector<ToolCallLocationBlock>> locations;
};

struct StreamToolResult {
  std::string tool_call_id;
  std::string result;
  std::string error;  // non-empty marks a failed tool
};

struct StreamComplete {
  std::string message_id;
  std::string content;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::string process_id;
  // The agent session the runner reported with the completion; empty from
  // a runner that does not report it.
  std::string acp_session_id;
  std::string stop_reason;
};

struct StreamPermissionOption {
  std::string id;
  std::string label;
  std::string kind;
};

struct StreamDiffContext {
  std::string file_path;
  std::string old_content;
  std::string new_content;
  bool is_new_file = false;
  bool is_delete = false;
};

struct StreamPermissionRequest {
  std::string permission_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_title;
  std::string tool_kind;
  std::string tool_input;
  bool tool_input_set = false;
  std::optional<std::vector<ToolCallLocationBlock>> tool_locations;
  std::vector<StreamPermissionOption> options;
  std::optional<StreamDiffContext> diff;
};

struct StreamTitleUpdate {
  std::string title;
};
struct StreamModeChange {
  std::string mode_id;
};
struct StreamPlanEntry {
  std::string content;
  std::string priority;
  std::string status;
};
struct StreamPlan {
  std::vector<StreamPlanEntry> entries;
};
struct StreamTurnUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
};
struct StreamUsageUpdate {
  int64_t context_used = 0;
  int64_t context_size = 0;
  double total_cost = 0;
  bool has_total_cost = false;  // a zero cost with this set is a real zero
};

// Only the members that go with `type` are set.
struct StreamEvent {
  StreamEventType type;
  std::chrono::system_clock::time_point timestamp;
  std::string token;
  std::string thinking;
  std::optional<StreamToolCall> tool_call;
  std::optional<StreamToolUpdate> tool_update;
  std::optional<StreamToolResult> tool_result;
  std::optional<StreamComplete> complete;
  std::string error;
  std::optional<runnerproto::WireNormalizedError> acp_error;
  std::optional<runnerproto::WireRecovery> recovery;
  std::vector<runnerproto::WireAuthMethod> auth_methods;
  std::string provider_name;
  std::optional<StreamPermissionRequest> permission_request;
  std::optional<StreamTitleUpdate> title_update;
  std::optional<StreamPlan> plan;
  std::optional<StreamModeChange> mode_change;
  std::optional<StreamTurnUsage> turn_usage;
  std::optional<StreamUsageUpdate> usage_update;
};

// One message of a turn's delivery channel: an event or the closing lifecycle.
using RunnerMessage = std::variant<runnerproto::TurnEvent, runnerproto::TurnLifecycle>;

// The stream form of a runner message, or none when there is nothing to show
// (a "cancelled" or unknown lifecycle, blank thinking, "session_info",
// "turn_usage" and unknown event types). `now` stamps the event.
std::optional<StreamEvent> FromRunnerEvent(
    const RunnerMessage& message,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An "error" event from a plain message and an optional structured error; an
// empty message takes the structured error's message.
StreamEvent streamErrorFromWire(std::string_view message,
                                const std::optional<runnerproto::WireError>& wire_error);

// Runner tool content as compacted content blocks; empty when nothing remains.
std::vector<chatpayload::Block> runnerToolContent(
    const std::vector<runnerproto::ToolContentBlock>& blocks);

// One runner tool content item as a block; none for a "content" item with no
// content.
std::optional<chatpayload::Block> runnerSingleToolContent(
    std::string_view type, std::string_view content, std::string_view path,
    std::string_view old_text, std::string_view new_text, std::string_view terminal_id);

// The runner's optional location list: null gives an empty list.
std::vector<ToolCallLocationBlock> optionalRunnerToolLocations(
    const std::vector<runnerproto::ToolLocationBlock>& locations, bool is_null);

// The optional location state of an agent event: not set gives none, null or
// an absent list gives an empty list.
std::optional<std::vector<ToolCallLocationBlock>> convertOptionalToolLocations(
    bool set, bool is_null, const std::optional<std::vector<ToolCallLocationBlock>>& locations);

// The label shown for a tool call without a name, by its kind; empty for a
// kind outside the table.
std::string_view ToolKindLabel(std::string_view kind);

// A permission request id as text: integers in decimal, other numbers without
// decimals, strings as they are, anything else empty. `id_json` is JSON text.
std::string PermissionIDText(std::string_view id_json);

// The "permission_request" payload of a stream request; chat_id is left for
// the caller.
PermissionRequestEventData permissionRequestEventDataFromStream(
    const std::optional<StreamPermissionRequest>& request);

}  // namespace velmora::api
