// Payload records of the "tool_call", "tool_update" and "permission_request"
// turn events, with the location, target, option and diff records they carry,
// and their JSON encoders.
//
//   ToolCallEventData d;
//   d.tool_call_id = "tc_1";
//   d.name = "Read";
//   d.input = R"({"path":"a.go"})";
//   d.input_set = true;
//   VM_ASSIGN_OR_RETURN(std::string json, MarshalToolCallEventData(d));
//   // {"tool_call_id":"tc_1","name":"Read","input":{"path":"a.go"}}
//
// The raw tool input is embedded as JSON and written last. Whether it is
// written at all follows its flag, not its text: flag set and input empty
// gives null (the agent sent no input), flag unset gives no member (nothing
// is known about the input), so clients can tell the two apart.
//
// Thread-safety: plain values and pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chatpayload/block.h"

namespace velmora::api {

// A position in a file; both members always written.
struct PositionBlock {
  int64_t line = 0;       // "line"
  int64_t character = 0;  // "character"

  bool operator==(const PositionBlock&) const = default;
};

struct RangeBlock {
  PositionBlock start;  // "start"
  PositionBlock end;    // "end"

  bool operator==(const RangeBlock&) const = default;
};

// A location touched by a tool call.
struct ToolCallLocationBlock {
  std::string uri;                  // "uri", a file path as the agent gave it
  std::optional<RangeBlock> range;  // "range", omitted when absent

  bool operator==(const ToolCallLocationBlock&) const = default;
};

// The target of a tool call; everything but "kind" omitted when empty.
struct ToolCallTarget {
  std::string kind;          // "kind"
  std::string raw_path;      // "rawPath"
  std::string display_path;  // "displayPath"
  std::string root;          // "root"
  std::string command;       // "command"

  bool operator==(const ToolCallTarget&) const = default;
};

// One option of a permission request.
struct PermissionOptionData {
  std::string id;     // "id"
  std::string label;  // "label"
  std::string kind;   // "kind", omitted when empty

  bool operator==(const PermissionOptionData&) const = default;
};

// The file change shown with a permission request.
struct DiffContextData {
  std::string file_path;     // "filePath"
  std::string old_content;   // "oldContent"
  std::string new_content;   // "newContent"
  bool is_new_file = false;  // "isNewFile", omitted when false
  bool is_delete = false;    // "isDelete", omitted when false

  bool operator==(const DiffContextData&) const = default;
};

// Payload of "tool_call". Members in the order parent_tool_call_id,
// tool_call_id, name, title, kind, status, target, started_at, tool_content,
// tool_locations, input.
struct ToolCallEventData {
  std::string parent_tool_call_id;  // omitted when empty
  std::string tool_call_id;
  std::string name;
  std::string title;                                  // omitted when empty
  std::string kind;                                   // omitted when empty
  std::string status;                                 // omitted when empty
  std::optional<ToolCallTarget> target;               // omitted when absent
  std::string input;                                  // raw JSON; written last, see input_set
  bool input_set = false;                             // whether "input" is written
  int64_t started_at = 0;                             // Unix milliseconds; omitted when 0
  std::vector<chatpayload::Block> tool_content;       // omitted when empty
  std::vector<ToolCallLocationBlock> tool_locations;  // omitted when empty
};

// Payload of "tool_update".
struct ToolUpdateEventData {
  std::string parent_tool_call_id;  // omitted when empty
  std::string tool_call_id;
  std::string title;  // omitted when empty
  std::string status;
  int64_t duration_ms = 0;               // omitted when 0
  std::optional<ToolCallTarget> target;  // omitted when absent
  std::string input;                     // raw JSON; written last, see input_set
  bool input_set = false;
  std::vector<chatpayload::Block> tool_content;  // omitted when empty
  // Absent: the locations are unchanged (omitted). Present and empty: there
  // are no locations any more (written as []).
  std::optional<std::vector<ToolCallLocationBlock>> tool_locations;
};

// Payload of "permission_request".
struct PermissionRequestEventData {
  std::string permission_id;
  std::string chat_id;  // omitted when empty
  std::string session_id;
  std::string tool_call_id;  // omitted when empty
  std::string tool_title;    // omitted when empty
  std::string tool_kind;     // omitted when empty
  std::string tool_input;    // raw JSON; written last as "tool_input", see tool_input_set
  bool tool_input_set = false;
  std::optional<std::vector<ToolCallLocationBlock>> tool_locations;  // omitted when absent
  std::optional<std::vector<PermissionOptionData>> options;          // always; absent is null
  std::optional<DiffContextData> diff;                               // omitted when absent
};

// Compact JSON of each payload (base::DumpJSON escaping, the raw input
// compacted). Fails with "marshal <event> input: invalid JSON" when the input
// flag is set and the input is not one valid JSON text, and with the block's
// error when a content block cannot be encoded. Never throws.
base::Result<std::string> MarshalToolCallEventData(const ToolCallEventData& d);
base::Result<std::string> MarshalToolUpdateEventData(const ToolUpdateEventData& d);
base::Result<std::string> MarshalPermissionRequestEventData(const PermissionRequestEventData& d);

// The location and target objects as these payloads and the stored tool call
// parts write them.
nlohmann::ordered_json ToolCallLocationToJSON(const ToolCallLocationBlock& l);
nlohmann::ordered_json ToolCallTargetToJSON(const ToolCallTarget& t);

}  // namespace velmora::api
