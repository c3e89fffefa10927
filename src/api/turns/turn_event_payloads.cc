/*
 * Builds each payload in two stages: the typed members go into an ordered_json, which keeps
 * insertion order, and the raw tool input is then spliced into the dumped text. The order of the
 * assignments in an encoder is therefore the order of the members in its output. A content block
 * or raw input that cannot be encoded ends the call with an error that names the event and the
 * member, and no partial text is returned.
 */
#include "api/turns/turn_event_payloads.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"

namespace velmora::api {

namespace {

using nlohmann::ordered_json;

ordered_json PositionToJSON(const PositionBlock& p) {
  // Each inner list has two elements and starts with a string, so nlohmann reads the braces as an
  // object, not as an array of arrays.
  return ordered_json{{"line", p.Line}, {"character", p.Character}};
}

// An empty list gives [], not null, so a caller that wants the member left out has to test before
// calling.
ordered_json LocationsToJSON(const std::vector<ToolCallLocationBlock>& locations) {
  ordered_json out = ordered_json::array();
  for (const auto& l : locations) {
    ordered_json j = ordered_json::object();
    j["uri"] = l.URI;
    if (l.Range) {
      j["range"] = ordered_json{{"start", PositionToJSON(l.Range->Start)},
                                {"end", PositionToJSON(l.Range->End)}};
    }
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json TargetToJSON(const ToolCallTarget& t) {
  ordered_json j = ordered_json::object();
  j["kind"] = t.Kind;
  if (!t.RawPath.empty()) j["rawPath"] = t.RawPath;
  if (!t.DisplayPath.empty()) j["displayPath"] = t.DisplayPath;
  if (!t.Root.empty()) j["root"] = t.Root;
  if (!t.Command.empty()) j["command"] = t.Command;
  return j;
}

void SetIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Assigns the member only once the blocks are encoded, so j is unchanged both for an empty list
// and on failure.
base::Status SetContent(ordered_json& j, const std::vector<chatpayload::Block>& blocks,
                        std::string_view event) {
  if (blocks.empty()) return base::Ok();
  auto content = chatpayload::BlocksToJSON(blocks);
  if (!content) return base::Fail(base::Wrap(content.error(), "marshal {} tool_content", event));
  j["tool_content"] = std::move(*content);
  return base::Ok();
}

// `fields` encoded, then the raw input appended as its last member when the
// flag is set: compacted raw JSON, or null for an empty input. `fields`
// always holds at least one member, so the splice needs a comma.
base::Result<std::string> WithRawInput(const ordered_json& fields, std::string_view key,
                                       const std::string& input, bool input_set,
                                       std::string_view event) {
  std::string out = base::DumpJSON(fields);
  // With the flag unset the input text is not looked at, so even malformed text cannot fail the
  // call.
  if (!input_set) return out;
  std::string raw = "null";
  if (!input.empty()) {
    // Works from text to text. Parsing into ordered_json and dumping again would respell numbers,
    // for example 1.50 as 1.5.
    auto compact = compactRawJSON(input);
    if (!compact) return base::Fail(base::Wrap(compact.error(), "marshal {} {}", event, key));
    raw = std::move(*compact);
  }
  // With key "input" and raw 7, {"a":1} loses its brace and becomes {"a":1,"input":7}.
  out.pop_back();  // the closing brace
  out += ",\"";
  // Appended without escaping, so the key must be a plain name with no quotes or backslashes.
  out += key;
  out += "\":";
  out += raw;
  out += '}';
  return out;
}

}  // namespace

base::Result<std::string> MarshalToolCallEventData(const ToolCallEventData& d) {
  ordered_json j = ordered_json::object();
  SetIfNotEmpty(j, "parent_tool_call_id", d.ParentToolCallID);
  // Assigned even when empty, which gives WithRawInput the member that has to stand before its
  // comma.
  j["tool_call_id"] = d.ToolCallID;
  j["name"] = d.Name;
  SetIfNotEmpty(j, "title", d.Title);
  SetIfNotEmpty(j, "kind", d.Kind);
  SetIfNotEmpty(j, "status", d.Status);
  if (d.Target) j["target"] = TargetToJSON(*d.Target);
  if (d.StartedAt != 0) j["started_at"] = d.StartedAt;
  VM_RETURN_IF_ERROR(SetContent(j, d.ToolContent, "tool_call"));
  if (!d.ToolLocations.empty()) j["tool_locations"] = LocationsToJSON(d.ToolLocations);
  return WithRawInput(j, "input", d.Input, d.InputSet, "tool_call");
}

base::Result<std::string> MarshalToolUpdateEventData(const ToolUpdateEventData& d) {
  ordered_json j = ordered_json::object();
  SetIfNotEmpty(j, "parent_tool_call_id", d.ParentToolCallID);
  j["tool_call_id"] = d.ToolCallID;
  SetIfNotEmpty(j, "title", d.Title);
  // Written even when empty, unlike the status of a tool_call.
  j["status"] = d.Status;
  if (d.DurationMs != 0) j["duration_ms"] = d.DurationMs;
  if (d.Target) j["target"] = TargetToJSON(*d.Target);
  VM_RETURN_IF_ERROR(SetContent(j, d.ToolContent, "tool_update"));
  // Tests the optional, not the vector: a present empty list reaches LocationsToJSON and is
  // written as [], whereas MarshalToolCallEventData drops an empty one.
  if (d.ToolLocations) j["tool_locations"] = LocationsToJSON(*d.ToolLocations);
  return WithRawInput(j, "input", d.Input, d.InputSet, "tool_update");
}

base::Result<std::string> MarshalPermissionRequestEventData(const PermissionRequestEventData& d) {
  ordered_json j = ordered_json::object();
  j["permission_id"] = d.PermissionID;
  SetIfNotEmpty(j, "chat_id", d.ChatID);
  j["session_id"] = d.SessionID;
  SetIfNotEmpty(j, "tool_call_id", d.ToolCallID);
  SetIfNotEmpty(j, "tool_title", d.ToolTitle);
  SetIfNotEmpty(j, "tool_kind", d.ToolKind);
  if (d.ToolLocations) j["tool_locations"] = LocationsToJSON(*d.ToolLocations);
  if (d.Options) {
    // Starting from array() keeps a present but empty list as [], distinct from the null written
    // when it is absent.
    ordered_json options = ordered_json::array();
    for (const auto& o : *d.Options) {
      ordered_json oj = ordered_json::object();
      oj["id"] = o.ID;
      oj["label"] = o.Label;
      SetIfNotEmpty(oj, "kind", o.Kind);
      options.push_back(std::move(oj));
    }
    j["options"] = std::move(options);
  } else {
    j["options"] = nullptr;
  }
  if (d.Diff) {
    ordered_json diff = ordered_json::object();
    diff["filePath"] = d.Diff->FilePath;
    // Both contents are written even when empty, so a new file still carries "oldContent":"".
    diff["oldContent"] = d.Diff->OldContent;
    diff["newContent"] = d.Diff->NewContent;
    if (d.Diff->IsNewFile) diff["isNewFile"] = true;
    if (d.Diff->IsDelete) diff["isDelete"] = true;
    j["diff"] = std::move(diff);
  }
  // The key serves both as the member name and in the error text, so a bad input here is reported
  // as "marshal permission_request tool_input".
  return WithRawInput(j, "tool_input", d.ToolInput, d.ToolInputSet, "permission_request");
}

}  // namespace velmora::api
