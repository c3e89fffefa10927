// Conversion of runner-protocol turn messages into stream events.
#include "api/turns/events/stream_event.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "chatpayload/compaction.h"
#include "chatpayload/tool_content.h"

namespace velmora::api {
namespace {

// The cast truncates, so anything finer than a millisecond is cut off rather than rounded.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Gives one block per location in the runner's order. Callers decide beforehand what an absent or
// null list means, since an empty result here looks the same for both.
std::vector<ToolCallLocationBlock> ConvertLocations(
    const std::vector<runnerproto::ToolLocationBlock>& in) {
  std::vector<ToolCallLocationBlock> out;
  out.reserve(in.size());
  for (const auto& l : in) {
    ToolCallLocationBlock b;
    b.uri = l.path;
    // A location that names only a path skips this step, so no made-up start and end positions are
    // written for it.
    if (l.range) {
      b.range = RangeBlock{{l.range->start.line, l.range->start.character},
                           {l.range->end.line, l.range->end.character}};
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Each item through the one item conversion, then compaction.
std::vector<chatpayload::Block> ConvertToolContent(
    const std::vector<runnerproto::ToolContentBlock>& items) {
  if (items.empty()) return {};
  std::vector<chatpayload::Block> out;
  for (const auto& b : items) {
    auto one = runnerSingleToolContent(b.type, b.content.text, b.path, b.old_text, b.new_text,
                                       b.terminal_id);
    // An item that yields no block is dropped, so the result can be shorter than the input.
    if (one) out.push_back(std::move(*one));
  }
  // Reached with input such as a single "content" item without content: the list was not empty,
  // yet nothing is left to compact.
  if (out.empty()) return {};
  return chatpayload::CompactBlocks(out);
}

// The name shown for a tool call: its own, else its kind's label, else its title.
std::string ToolCallDisplayName(const std::string& name, const std::string& kind,
                                const std::string& title) {
  // With no name, kind "execute" gives "Terminal"; kind "weird" has no label, so a title "Run ls"
  // is shown instead. If all three are missing the result is empty.
  if (!name.empty()) return name;
  std::string_view label = ToolKindLabel(kind);
  if (!label.empty()) return std::string(label);
  return title;
}

// `keep` carries the verdict: when it comes back false the returned event has no type and must be
// discarded. Only the failed and completed statuses set it.
StreamEvent FromLifecycle(const runnerproto::TurnLifecycle& lc, bool* keep) {
  *keep = false;
  if (lc.status == runnerproto::kTurnStatusFailed) {
    *keep = true;
    return streamErrorFromWire(lc.error, lc.wire_error);
  }
  StreamEvent se;
  if (lc.status == runnerproto::kTurnStatusCompleted) {
    *keep = true;
    se.type = "complete";
    // The message id, content and stop reason stay empty, because nothing is copied into them from
    // the lifecycle.
    StreamComplete c;
    c.input_tokens = lc.input_tokens;
    c.output_tokens = lc.output_tokens;
    // The names differ on the two sides: the runner's cache-read count becomes the stream's cached
    // count.
    c.cached_tokens = lc.cache_read_tokens;
    c.cache_write_tokens = lc.cache_write_tokens;
    c.reasoning_tokens = lc.reasoning_tokens;
    c.process_id = lc.process_id;
    c.acp_session_id = lc.acp_session_id;
    se.complete = std::move(c);
  }
  return se;
}

// Picks the conversion by exact type string and fills only the matching member. The timestamp is
// left unset for FromRunnerEvent to stamp; `now` is used here only as a start time for plain tool
// calls.
std::optional<StreamEvent> FromTurnEvent(const runnerproto::TurnEvent& ev,
                                         std::chrono::system_clock::time_point now) {
  StreamEvent se;
  const std::string& t = ev.type;
  if (t == "token") {
    se.type = "token";
    se.token = ev.token;
  } else if (t == "thinking") {
    // Trimming serves only this blank test. The untrimmed text is forwarded, so "  why \n" keeps
    // its spaces and line break.
    if (base::Trimmed(ev.thinking).empty()) return std::nullopt;
    se.type = "thinking";
    se.thinking = ev.thinking;
  } else if (t == "error") {
    // Replaces the whole event, type included, so this branch has no type assignment of its own.
    se = streamErrorFromWire(ev.error, ev.wire_error);
  } else if (t == "tool_call") {
    se.type = "tool_call";
    StreamToolCall c;
    c.id = ev.tool_call_id;
    c.parent_tool_call_id = ev.parent_tool_call_id;
    c.input = ev.tool_input.text;
    // The presence of the location list, not its length, selects the full form. An empty list
    // still means that title, kind, status and start time come from the runner.
    if (ev.tool_locations.has_value()) {
      c.name = ToolCallDisplayName(ev.tool_name, ev.tool_kind, ev.tool_title);
      c.title = ev.tool_title;
      c.kind = ev.tool_kind;
      c.status = ev.tool_status;
      c.input_set = ev.tool_input_set;
      c.started_at = ev.tool_started_at_ms;
      c.content = runnerToolContent(ev.tool_content);
      c.locations = ConvertLocations(*ev.tool_locations);
    } else {
      // The plain form takes only the name and input from the runner: the name doubles as title,
      // and fixed values stand in for kind and status even if the event carries its own.
      c.name = ev.tool_name;
      c.title = ev.tool_name;
      c.kind = "other";
      c.status = "in_progress";
      // The event's own flag is not read in this form, so input counts as given exactly when it
      // has bytes.
      c.input_set = !c.input.empty();
      c.started_at = UnixMillis(now);
    }
    se.tool_call = std::move(c);
  } else if (t == "tool_update") {
    se.type = "tool_update";
    StreamToolUpdate u;
    u.id = ev.tool_call_id;
    u.parent_tool_call_id = ev.parent_tool_call_id;
    u.title = ev.tool_title;
    u.status = ev.tool_status;
    u.input = ev.tool_input.text;
    u.input_set = ev.tool_input_set;
    u.content = runnerToolContent(ev.tool_content);
    // Without a list the member stays unset, which tells the receiver to keep its locations. The
    // null flag alone changes nothing.
    if (ev.tool_locations.has_value()) {
      u.locations = optionalRunnerToolLocations(*ev.tool_locations, ev.tool_locations_null);
    }
    se.tool_update = std::move(u);
  } else if (t == "tool_result") {
    se.type = "tool_result";
    // Filled by position from strings: reordering the members of StreamToolResult would still
    // compile but swap id, result and error.
    se.tool_result = StreamToolResult{ev.tool_call_id, ev.tool_result, ev.tool_error};
  } else if (t == "plan") {
    se.type = "plan";
    StreamPlan p;
    for (const auto& e : ev.plan) p.entries.push_back({e.content, e.priority, e.status});
    se.plan = std::move(p);
  } else if (t == "mode_change") {
    se.type = "mode_change";
    se.mode_change = StreamModeChange{ev.mode_id};
  } else if (t == "title_update") {
    se.type = "title_update";
    se.title_update = StreamTitleUpdate{ev.title};
  } else if (t == "usage_update") {
    se.type = "usage_update";
    se.usage_update =
        StreamUsageUpdate{ev.context_used, ev.context_size, ev.total_cost, ev.has_total_cost};
  } else {
    // Also the way out for "session_info" and "turn_usage", which have no branch above.
    return std::nullopt;
  }
  return se;
}

}  // namespace

// The match is exact and case-sensitive. The returned view points at string literals, so it stays
// valid for the life of the program.
std::string_view ToolKindLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"read", "Read"},        {"edit", "Edit"},        {"delete", "Delete"}, {"move", "Move"},
      {"search", "Search"},    {"execute", "Terminal"}, {"think", "Think"},   {"fetch", "Fetch"},
      {"switch_mode", "Plan"}, {"other", "Tool"},
  };
  for (const auto& [k, l] : kLabels) {
    if (k == kind) return l;
  }
  return {};
}

std::optional<StreamEvent> FromRunnerEvent(const RunnerMessage& message,
                                           std::chrono::system_clock::time_point now) {
  std::optional<StreamEvent> out;
  if (const auto* lc = std::get_if<runnerproto::TurnLifecycle>(&message)) {
    bool keep = false;
    StreamEvent se = FromLifecycle(*lc, &keep);
    if (keep) out = std::move(se);
  } else {
    // std::get cannot throw here while the variant has just two alternatives; a third one would
    // need its own branch.
    out = FromTurnEvent(std::get<runnerproto::TurnEvent>(message), now);
  }
  // Stamped in one place, so lifecycle and turn events share the same clock value.
  if (out) out->timestamp = now;
  return out;
}

StreamEvent streamErrorFromWire(std::string_view message,
                                const std::optional<runnerproto::WireError>& wire_error) {
  StreamEvent se;
  se.type = "error";
  se.error = std::string(message);
  // With no structured error the message stands as given, even when it is empty.
  if (!wire_error) return se;
  // The caller's own message wins; the structured one only fills a gap.
  if (se.error.empty()) se.error = wire_error->message;
  se.provider_name = wire_error->provider_name;
  if (wire_error->normalized) se.acp_error = *wire_error->normalized;
  if (wire_error->recovery) se.recovery = *wire_error->recovery;
  se.auth_methods = wire_error->auth_methods;
  return se;
}

std::vector<chatpayload::Block> runnerToolContent(
    const std::vector<runnerproto::ToolContentBlock>& blocks) {
  return ConvertToolContent(blocks);
}

// ConvertToolContent calls this for each item, so a change here also changes whole lists. Five of
// the arguments after the type are plain strings, and a swapped pair would compile unnoticed.
std::optional<chatpayload::Block> runnerSingleToolContent(
    std::string_view type, std::string_view content, std::string_view path,
    std::string_view old_text, std::string_view new_text, std::string_view terminal_id) {
  return chatpayload::BlockFromToolContent(type, content, path, old_text, new_text, terminal_id);
}

std::vector<ToolCallLocationBlock> optionalRunnerToolLocations(
    const std::vector<runnerproto::ToolLocationBlock>& locations, bool is_null) {
  // The null flag outranks the list, so entries that arrive with it are ignored.
  if (is_null) return {};
  return ConvertLocations(locations);
}

std::optional<std::vector<ToolCallLocationBlock>> convertOptionalToolLocations(
    bool set, bool is_null, const std::optional<std::vector<ToolCallLocationBlock>>& locations) {
  // Tested first because "not set" must stay distinct from "empty": with set false and is_null
  // true the answer is still none.
  if (!set) return std::nullopt;
  if (is_null || !locations) return std::vector<ToolCallLocationBlock>{};
  return *locations;
}

std::string PermissionIDText(std::string_view id_json) {
  auto v = base::ParseJSON(id_json);
  if (!v) return "";
  // True for signed and unsigned integers alike, hence the second test. Reading
  // 18446744073709551615 as int64_t would not keep its value.
  if (v->is_number_integer()) {
    return v->is_number_unsigned() ? fmt::format("{}", v->get<uint64_t>())
                                   : fmt::format("{}", v->get<int64_t>());
  }
  // Rounds instead of truncating: 2.6 becomes "3" and 7.0 becomes "7".
  if (v->is_number_float()) return fmt::format("{:.0f}", v->get<double>());
  if (v->is_string()) return v->get<std::string>();
  return "";
}

PermissionRequestEventData permissionRequestEventDataFromStream(
    const std::optional<StreamPermissionRequest>& request) {
  PermissionRequestEventData d;
  // No request yields a default payload, not an error.
  if (!request) return d;
  d.permission_id = request->permission_id;
  d.session_id = request->session_id;
  d.tool_call_id = request->tool_call_id;
  d.tool_title = request->tool_title;
  d.tool_kind = request->tool_kind;
  d.tool_input = request->tool_input;
  d.tool_input_set = request->tool_input_set;
  // Copies the optional as it is, so an unset list and an empty list remain different in the
  // payload.
  d.tool_locations = request->tool_locations;
  std::vector<PermissionOptionData> options;
  for (const auto& o : request->options) options.push_back({o.id, o.label, o.kind});
  // Assigned even when the request has no options, so a present request always yields a set list,
  // possibly an empty one.
  d.options = std::move(options);
  if (request->diff) {
    d.diff = DiffContextData{request->diff->file_path, request->diff->old_content,
                             request->diff->new_content, request->diff->is_new_file,
                             request->diff->is_delete};
  }
  return d;
}

}  // namespace velmora::api
