// The stream processor.
#include "api/turns/events/stream_processor.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Hands back a reference to one of its arguments, not a copy, so both must outlive the use. The
// callers assign the result to a field at once.
template <typename T>
const T& Or(const T& preferred, const T& fallback) {
  return preferred.empty() ? fallback : preferred;
}

// Shared by the "error" branch of ProcessEvent and by ProcessFailure, so both report the same code
// and carry the same recovery and sign-in details.
ErrorEventData streamErrorData(const StreamEvent& ev) {
  return {.message = ev.error,
          .code = "STREAM_ERROR",
          .acp_error = ev.acp_error,
          .recovery = ev.recovery,
          .auth_methods = ev.auth_methods,
          .provider_name = ev.provider_name};
}

}  // namespace

std::optional<ToolCallTarget> commandTargetFromToolUpdateInput(const std::string& input,
                                                               bool input_set) {
  if (!input_set || input.empty()) return std::nullopt;
  auto v = base::ParseJSON(input);
  if (!v || !v->is_object()) return std::nullopt;
  // A blank or non-string "command" does not end the search: {"command":" ","cmd":"ls"} still
  // gives "ls".
  for (const char* key : {"command", "cmd"}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) continue;
    std::string c = base::Trimmed(it->get_ref<const std::string&>());
    if (!c.empty()) return ToolCallTarget{.kind = "command", .command = std::move(c)};
  }
  return std::nullopt;
}

// Members are initialised in declaration order, so options_ is ready before normalizer_ reads it.
// The paths must come from options_, because the parameter has been moved from by then; declaring
// normalizer_ first in the class would break this.
StreamProcessor::StreamProcessor(StreamEventWriter& writer, StreamProcessorOptions options)
    : writer_(writer),
      options_(std::move(options)),
      normalizer_(NewToolCallTargetNormalizer(options_.worktree_path, options_.project_path)) {}

// Branches that change the message do so before they write, so a failed write returns false with
// the change already in Accumulator(). An event whose payload is missing is skipped: true, and
// nothing written.
bool StreamProcessor::ProcessEvent(StreamEvent& ev) {
  const std::string& t = ev.type;
  if (t == "token") {
    acc_.AddContent(ev.token);
    return static_cast<bool>(writer_.WriteToken(ev.token));
  }
  if (t == "thinking") {
    // The trimmed text only decides whether to drop the event; what is stored and written keeps
    // its whitespace. Tokens have no such test, so a blank token still goes out.
    if (base::TrimSpace(ev.thinking).empty()) return true;
    acc_.AddThinking(ev.thinking);
    return static_cast<bool>(writer_.WriteThinking(ev.thinking));
  }
  if (t == "plan") {
    if (!ev.plan) return true;
    std::vector<PlanEntryData> entries;
    for (const auto& e : ev.plan->entries) entries.push_back({e.content, e.priority, e.status});
    acc_.SetPlan(entries);
    return static_cast<bool>(writer_.WritePlan(entries));
  }
  if (t == "error") {
    (void)writer_.WriteErrorDetailed(streamErrorData(ev));
    // The turn ends whether or not the error could be written, which is why the write's status is
    // dropped.
    return false;
  }
  if (t == "tool_call") return ev.tool_call ? toolCall(*ev.tool_call) : true;
  if (t == "tool_update") return ev.tool_update ? toolUpdate(*ev.tool_update, ev) : true;
  if (t == "tool_result") return ev.tool_result ? toolResult(*ev.tool_result) : true;
  if (t == "mode_change") {
    if (!ev.mode_change) return true;
    return static_cast<bool>(writer_.WriteModeChange(ev.mode_change->mode_id));
  }
  if (t == "title_update") {
    if (!ev.title_update) return true;
    // The title callback runs before the write and so also when the write fails. The usage
    // callback below is the other way round: it runs only once the write has succeeded.
    if (options_.on_title_update) options_.on_title_update(ev.title_update->title);
    return static_cast<bool>(writer_.WriteTitleUpdate(ev.title_update->title));
  }
  if (t == "usage_update") {
    if (!ev.usage_update) return true;
    const auto& u = *ev.usage_update;
    UsageUpdateEventData d{.context = std::make_pair(u.context_used, u.context_size),
                           .cost = u.has_total_cost ? u.total_cost : 0.0};
    if (!writer_.WriteUsageUpdate(d)) return false;
    if (options_.on_usage_update) options_.on_usage_update(u);
    return true;
  }
  if (t == "permission_request") {
    if (!ev.permission_request) return true;
    const auto& r = *ev.permission_request;
    // The diff is recorded on the tool call's part under the request's tool_call_id, so that it
    // belongs to the message as well as to the request sent to clients.
    if (r.diff) {
      acc_.AttachToolCallDiff(r.tool_call_id, r.diff->file_path, r.diff->old_content,
                              r.diff->new_content);
    }
    return static_cast<bool>(
        writer_.WritePermissionRequest(permissionRequestEventDataFromStream(r)));
  }
  // Other types, "complete" among them, write nothing and let the turn go on; acting on them is up
  // to the caller.
  return true;
}

bool StreamProcessor::ProcessFailure(const StreamEvent& ev, const std::string& turn_error) {
  (void)writer_.WriteFailure(streamErrorData(ev), turn_error);
  return false;
}

// Sets the target on the caller's event, merges the call into the message, then reports the merged
// part rather than the raw call, since a repeated call may carry only some of the fields.
bool StreamProcessor::toolCall(StreamToolCall& call) {
  call.target = normalizer_.NormalizeToolCall(call.name, call.title, call.kind, call.input_set,
                                              call.input, call.content, call.locations);
  std::string arguments;
  // Keeps two cases apart: input that was set but empty is stored as "null", while input that was
  // never set leaves the arguments empty.
  if (call.input_set) arguments = call.input.empty() ? "null" : call.input;
  acc_.AddOrUpdateToolCall({.parent_tool_call_id = call.parent_tool_call_id,
                            .id = call.id,
                            .name = call.name,
                            .title = call.title,
                            .kind = call.kind,
                            .arguments = arguments,
                            .status = call.status,
                            .target = call.target,
                            .started_at = call.started_at,
                            .content = call.content,
                            .locations = call.locations});

  ToolCallEventData d{.parent_tool_call_id = call.parent_tool_call_id,
                      .tool_call_id = call.id,
                      .name = call.name,
                      .title = call.title,
                      .kind = call.kind,
                      .status = call.status,
                      .target = call.target,
                      .input = call.input,
                      .input_set = call.input_set,
                      .started_at = call.started_at,
                      .tool_content = call.content,
                      .tool_locations = call.locations};
  // The lookup must follow the merge above. A second call with no title and started_at 0 is then
  // sent with the title and start time of the first.
  if (auto part = acc_.FindToolCall(call.id)) {
    d.name = Or(part->name, call.name);
    d.title = Or(part->title, call.title);
    d.kind = Or(part->kind, call.kind);
    d.status = Or(part->status, call.status);
    d.target = part->target ? part->target : call.target;
    d.started_at = part->started_at != 0 ? part->started_at : call.started_at;
    // Parent, content and locations come straight from the part with no fallback, so an empty
    // value there is sent as empty. The input stays the call's own.
    d.parent_tool_call_id = part->parent_tool_call_id;
    d.tool_content = part->content;
    d.tool_locations = part->locations;
  }
  if (options_.on_tool_activity) {
    options_.on_tool_activity({call.id, d.name, d.title, d.kind, d.status, d.target, d.started_at});
  }
  return static_cast<bool>(writer_.WriteToolCallFull(d));
}

// Picks the update's target by one of three rules, merges the update into the part, then fills the
// gaps in the event from the merged part.
bool StreamProcessor::toolUpdate(StreamToolUpdate& u, const StreamEvent& ev) {
  // Looked up before the merge, because the rules below need the title and target the call had
  // until now.
  auto before = acc_.FindToolCall(u.id);
  if (auto cmd = commandTargetFromToolUpdateInput(u.input, u.input_set)) {
    u.target = std::move(cmd);
  } else if (!u.input_set && before && before->target && before->target->kind == "command") {
    // Without new input a command stays a command. Running the path rules here would turn a title
    // such as "/w/s1/a.txt" into a file target.
    u.target.reset();
  } else {
    // An update without a title borrows the part's, so a call titled "Edit main.go" still gives
    // the file main.go.
    std::string title = u.title.empty() && before ? before->title : u.title;
    u.target = normalizer_.NormalizeToolCall(
        "", title, "", u.input_set, u.input, u.content,
        u.locations ? *u.locations : std::vector<ToolCallLocationBlock>{});
  }
  acc_.UpsertToolCallFromUpdate(u.id, u.status, u.title, u.input_set, u.locations, u.input,
                                u.content, u.target, u.parent_tool_call_id);

  int64_t duration_ms = 0;
  // A zero timestamp means none was given. Subtracting it would report the whole time since the
  // epoch as the duration, so the duration stays 0.
  if (ev.timestamp.time_since_epoch().count() != 0) {
    duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now() - ev.timestamp)
                      .count();
  }
  ToolUpdateEventData d{.parent_tool_call_id = u.parent_tool_call_id,
                        .tool_call_id = u.id,
                        .title = u.title,
                        .status = u.status,
                        .duration_ms = duration_ms,
                        .target = u.target,
                        .input = u.input,
                        .input_set = u.input_set,
                        .tool_content = u.content,
                        .tool_locations = u.locations};
  if (auto part = acc_.FindToolCall(u.id)) {
    d.title = Or(part->title, u.title);
    d.status = Or(part->status, u.status);
    d.target = part->target ? part->target : u.target;
    d.parent_tool_call_id = part->parent_tool_call_id;
    d.tool_content = part->content;
    // An unset list and an empty one differ. Unset falls back to the part's locations, if it has
    // some; set but empty goes out as it is and tells clients the locations were cleared.
    if (!u.locations) {
      d.tool_locations.reset();
      if (!part->locations.empty()) d.tool_locations = part->locations;
    }
  }
  if (options_.on_tool_activity) {
    // Name, kind and start time keep their defaults here, so an observer has to match the activity
    // to its call by id.
    options_.on_tool_activity(
        {.tool_call_id = u.id, .title = d.title, .status = d.status, .target = d.target});
  }
  return static_cast<bool>(writer_.WriteToolUpdateFull(d));
}

// The message keeps one text, the error if there is one and otherwise the result, while the writer
// is given both.
bool StreamProcessor::toolResult(const StreamToolResult& r) {
  const bool failed = !r.error.empty();
  auto part = acc_.FindToolCall(r.tool_call_id);
  // The part counts as "completed" even when the tool failed. The failure shows in the stored
  // result's error flag and in the activity status below.
  if (part) part->status = "completed";
  acc_.AddToolResult(r.tool_call_id, failed ? r.error : r.result, failed);
  // A result for an unknown call id is still stored and written, but the observer hears nothing,
  // as there is no part to describe.
  if (part && options_.on_tool_activity) {
    options_.on_tool_activity({r.tool_call_id, part->name, part->title, part->kind,
                               failed ? "failed" : "completed", part->target, part->started_at});
  }
  return static_cast<bool>(writer_.WriteToolResult(r.tool_call_id, r.result, r.error));
}

}  // namespace velmora::api
