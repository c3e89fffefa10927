/*
 * Encodes the tool call, tool update and permission request payloads as compact JSON with a fixed
 * member order. Each marshal function fills an insertion-ordered document, so the order of its
 * statements is the order clients receive. It then passes the document to one helper, which dumps
 * it and splices the raw input text in as the last member. Content blocks are encoded before that
 * step, so when both the content and the input are broken, the content error is the one returned.
 */
#include "api/turns/events/turn_event_payloads.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"

namespace velmora::api {

namespace {

using nlohmann::ordered_json;

ordered_json PositionToJSON(const PositionBlock& p) {
  // Each inner pair begins with a string, which is what makes the library build an object here and
  // not an array.
  return ordered_json{{"line", p.line}, {"character", p.character}};
}

ordered_json LocationsToJSON(const std::vector<ToolCallLocationBlock>& locations) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& l : locations) out.push_back(ToolCallLocationToJSON(l));
  return out;
}

// Meant for members whose absence says the same as an empty text. Members that must always appear,
// such as tool_call_id, are assigned directly and show up even as "".
void SetIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The event name only labels the error text. On failure j is left without the member, and the
// callers return at once.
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
  // The input is joined as text because a round trip through a document could rewrite it: 1.50
  // would come back as 1.5.
  std::string out = base::DumpJSON(fields);
  if (!input_set) return out;
  std::string raw = "null";
  if (!input.empty()) {
    auto compact = compactRawJSON(input);
    // The text is never parsed as part of the document, so an invalid input has to be stopped here
    // or it would corrupt the whole payload.
    if (!compact) return base::Fail(base::Wrap(compact.error(), "marshal {} {}", event, key));
    raw = std::move(*compact);
  }
  // With {"status":"x"}, key "input" and raw 7, the brace is dropped, the new member added and the
  // brace restored, giving {"status":"x","input":7}.
  out.pop_back();  // the closing brace
  out += ",\"";
  // The key is written without escaping, so callers must pass a plain literal that needs none.
  out += key;
  out += "\":";
  out += raw;
  out += '}';
  return out;
}

}  // namespace

base::Result<std::string> MarshalToolCallEventData(const ToolCallEventData& d) {
  ordered_json j = ordered_json::object();
  SetIfNotEmpty(j, "parent_tool_call_id", d.parent_tool_call_id);
  j["tool_call_id"] = d.tool_call_id;
  j["name"] = d.name;
  SetIfNotEmpty(j, "title", d.title);
  SetIfNotEmpty(j, "kind", d.kind);
  SetIfNotEmpty(j, "status", d.status);
  if (d.target) j["target"] = ToolCallTargetToJSON(*d.target);
  if (d.started_at != 0) j["started_at"] = d.started_at;
  VM_RETURN_IF_ERROR(SetContent(j, d.tool_content, "tool_call"));
  if (!d.tool_locations.empty()) j["tool_locations"] = LocationsToJSON(d.tool_locations);
  return WithRawInput(j, "input", d.input, d.input_set, "tool_call");
}

base::Result<std::string> MarshalToolUpdateEventData(const ToolUpdateEventData& d) {
  ordered_json j = ordered_json::object();
  SetIfNotEmpty(j, "parent_tool_call_id", d.parent_tool_call_id);
  j["tool_call_id"] = d.tool_call_id;
  SetIfNotEmpty(j, "title", d.title);
  // Written even when empty, unlike the status of a tool call.
  j["status"] = d.status;
  if (d.duration_ms != 0) j["duration_ms"] = d.duration_ms;
  if (d.target) j["target"] = ToolCallTargetToJSON(*d.target);
  VM_RETURN_IF_ERROR(SetContent(j, d.tool_content, "tool_update"));
  // Tests presence, not emptiness, so an engaged but empty list is still written as []; the tool
  // call encoder drops an empty list.
  if (d.tool_locations) j["tool_locations"] = LocationsToJSON(*d.tool_locations);
  return WithRawInput(j, "input", d.input, d.input_set, "tool_update");
}

base::Result<std::string> MarshalPermissionRequestEventData(const PermissionRequestEventData& d) {
  ordered_json j = ordered_json::object();
  j["permission_id"] = d.permission_id;
  SetIfNotEmpty(j, "chat_id", d.chat_id);
  j["session_id"] = d.session_id;
  SetIfNotEmpty(j, "tool_call_id", d.tool_call_id);
  SetIfNotEmpty(j, "tool_title", d.tool_title);
  SetIfNotEmpty(j, "tool_kind", d.tool_kind);
  if (d.tool_locations) j["tool_locations"] = LocationsToJSON(*d.tool_locations);
  if (d.options) {
    ordered_json options = ordered_json::array();
    for (const auto& o : *d.options) {
      ordered_json oj = ordered_json::object();
      oj["id"] = o.id;
      oj["label"] = o.label;
      SetIfNotEmpty(oj, "kind", o.kind);
      options.push_back(std::move(oj));
    }
    j["options"] = std::move(options);
  } else {
    // The member is present in every case: null when no options were given, [] when the list is
    // empty.
    j["options"] = nullptr;
  }
  if (d.diff) {
    ordered_json diff = ordered_json::object();
    diff["filePath"] = d.diff->file_path;
    // Both contents are written even when empty, so a new file carries "oldContent":"".
    diff["oldContent"] = d.diff->old_content;
    diff["newContent"] = d.diff->new_content;
    if (d.diff->is_new_file) diff["isNewFile"] = true;
    if (d.diff->is_delete) diff["isDelete"] = true;
    j["diff"] = std::move(diff);
  }
  return WithRawInput(j, "tool_input", d.tool_input, d.tool_input_set, "permission_request");
}

ordered_json ToolCallLocationToJSON(const ToolCallLocationBlock& l) {
  ordered_json j = ordered_json::object();
  j["uri"] = l.uri;
  if (l.range) {
    j["range"] = ordered_json{{"start", PositionToJSON(l.range->start)},
                              {"end", PositionToJSON(l.range->end)}};
  }
  return j;
}

// A command target with only its command set to ls becomes {"kind":"command","command":"ls"}.
ordered_json ToolCallTargetToJSON(const ToolCallTarget& t) {
  ordered_json j = ordered_json::object();
  j["kind"] = t.kind;
  if (!t.raw_path.empty()) j["rawPath"] = t.raw_path;
  if (!t.display_path.empty()) j["displayPath"] = t.display_path;
  if (!t.root.empty()) j["root"] = t.root;
  if (!t.command.empty()) j["command"] = t.command;
  return j;
}

}  // namespace velmora::api
