// Payload records of the "tool_call", "tool_update" and "permission_request"
// turn events, with the location, target, option and diff records they carry,
// and their JSON encoders.
//
//   ToolCallEventData d;
//   d.ToolCallID = "tc_1";
//   d.Name = "Read";
//   d.Input = R"({"path":"a.go"})";
//   d.InputSet = true;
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
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chatpayload/block.h"

namespace velmora::api {

// A position in a file; both members always written.
struct PositionBlock {
  int64_t Line = 0;       // "line"
  int64_t Character = 0;  // "character"

  bool operator==(const PositionBlock&) const = default;
};

struct RangeBlock {
  PositionBlock Start;  // "start"
  PositionBlock End;    // "end"

  bool operator==(const RangeBlock&) const = default;
};

// A location touched by a tool call.
struct ToolCallLocationBlock {
  std::string URI;                  // "uri", a file path as the agent gave it
  std::optional<RangeBlock> Range;  // "range", omitted when absent

  bool operator==(const ToolCallLocationBlock&) const = default;
};

// The target of a tool call; everything but "kind" omitted when empty.
struct ToolCallTarget {
  std::string Kind;         // "kind"
  std::string RawPath;      // "rawPath"
  std::string DisplayPath;  // "displayPath"
  std::string Root;         // "root"
  std::string Command;      // "command"

  bool operator==(const ToolCallTarget&) const = default;
};

// One option of a permission request.
struct PermissionOptionData {
  std::string ID;     // "id"
  std::string Label;  // "label"
  std::string Kind;   // "kind", omitted when empty

  bool operator==(const PermissionOptionData&) const = default;
};

// The file change shown with a permission request.
struct DiffContextData {
  std::string FilePath;    // "filePath"
  std::string OldContent;  // "oldContent"
  std::string NewContent;  // "newContent"
  bool IsNewFile = false;  // "isNewFile", omitted when false
  bool IsDelete = false;   // "isDelete", omitted when false

  bool operator==(const DiffContextData&) const = default;
};

// Payload of "tool_call". Members in the order parent_tool_call_id,
// tool_call_id, name, title, kind, status, target, started_at, tool_content,
// tool_locations, input.
struct ToolCallEventData {
  std::string ParentToolCallID;  // omitted when empty
  std::string ToolCallID;
  std::string Name;
  std::string Title;                                 // omitted when empty
  std::string Kind;                                  // omitted when empty
  std::string Status;                                // omitted when empty
  std::optional<ToolCallTarget> Target;              // omitted when absent
  std::string Input;                                 // raw JSON; written last, see InputSet
  bool InputSet = false;                             // whether "input" is written
  int64_t StartedAt = 0;                             // Unix milliseconds; omitted when 0
  std::vector<chatpayload::Block> ToolContent;       // omitted when empty
  std::vector<ToolCallLocationBlock> ToolLocations;  // omitted when empty
};

// Payload of "tool_update".
struct ToolUpdateEventData {
  std::string ParentToolCallID;  // omitted when empty
  std::string ToolCallID;
  std::string Title;  // omitted when empty
  std::string Status;
  int64_t DurationMs = 0;                // omitted when 0
  std::optional<ToolCallTarget> Target;  // omitted when absent
  std::string Input;                     // raw JSON; written last, see InputSet
  bool InputSet = false;
  std::vector<chatpayload::Block> ToolContent;  // omitted when empty
  // Absent: the locations are unchanged (omitted). Present and empty: there
  // are no locations any more (written as []).
  std::optional<std::vector<ToolCallLocationBlock>> ToolLocations;
};

// Payload of "permission_request".
struct PermissionRequestEventData {
  std::string PermissionID;
  std::string ChatID;  // omitted when empty
  std::string SessionID;
  std::string ToolCallID;  // omitted when empty
  std::string ToolTitle;   // omitted when empty
  std::string ToolKind;    // omitted when empty
  std::string ToolInput;   // raw JSON; written last as "tool_input", see ToolInputSet
  bool ToolInputSet = false;
  std::optional<std::vector<ToolCallLocationBlock>> ToolLocations;  // omitted when absent
  std::optional<std::vector<PermissionOptionData>> Options;         // always; absent is null
  std::optional<DiffContextData> Diff;                              // omitted when absent
};

// Compact JSON of each payload (base::DumpJSON escaping, the raw input
// compacted). Fails with "marshal <event> input: invalid JSON" when the input
// flag is set and the input is not one valid JSON text, and with the block's
// error when a content block cannot be encoded. Never throws.
base::Result<std::string> MarshalToolCallEventData(const ToolCallEventData& d);
base::Result<std::string> MarshalToolUpdateEventData(const ToolUpdateEventData& d);
base::Result<std::string> MarshalPermissionRequestEventData(const PermissionRequestEventData& d);

}  // namespace velmora::api
