// The ACP event record's JSON form and its constructors.
#include "providers/acp/events.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::acp {
namespace {

using nlohmann::ordered_json;

// Empty text leaves the key out, so a reader cannot tell an empty value from an absent one.
// Members that must appear even when empty are assigned directly by the callers instead of going
// through here.
void PutString(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A raw JSON member goes in as its value; text that does not parse (through
// the depth-capped parser) is left out.
void PutRaw(ordered_json& j, const char* key, const std::string& raw) {
  // Empty means there is no member to write. A raw text of two quote characters is not empty: it
  // parses as an empty JSON string and is written as one.
  if (raw.empty()) return;
  if (auto v = base::ParseOrderedJSON(raw)) j[key] = std::move(*v);
}

ordered_json PositionJSON(const Position& p) {
  // A braced list of pairs that each start with a string becomes a JSON object in this library,
  // not an array of arrays. Both coordinates are written even when they are 0.
  return ordered_json{{"line", p.line}, {"character", p.character}};
}

ordered_json LocationJSON(const ToolCallLocation& l) {
  ordered_json j = ordered_json::object();
  j["path"] = l.path;
  if (l.range) {
    j["range"] =
        ordered_json{{"start", PositionJSON(l.range->start)}, {"end", PositionJSON(l.range->end)}};
  }
  return j;
}

ordered_json LocationsJSON(const std::vector<ToolCallLocation>& ls) {
  ordered_json a = ordered_json::array();
  for (const auto& l : ls) a.push_back(LocationJSON(l));
  return a;
}

// Only "type" is certain to appear. A diff whose old text is empty therefore comes out with "path"
// and "newText" but no "oldText".
ordered_json ContentJSON(const ToolCallContent& c) {
  ordered_json j = ordered_json::object();
  j["type"] = c.type;
  PutRaw(j, "content", c.content);
  PutString(j, "path", c.path);
  PutString(j, "oldText", c.old_text);
  PutString(j, "newText", c.new_text);
  PutString(j, "terminalId", c.terminal_id);
  return j;
}

// Only "type" is written unconditionally; even the id goes through the omit-when-empty rule.
ordered_json AuthMethodJSON(const AuthMethod& m) {
  ordered_json j = ordered_json::object();
  PutString(j, "id", m.id);
  j["type"] = m.type;
  if (!m.args.empty()) j["args"] = m.args;
  if (!m.env.empty()) {
    ordered_json env = ordered_json::object();
    // The map iterates in name order and ordered_json keeps insertion order, so the variables come
    // out sorted by name whatever order they were added in.
    for (const auto& [k, v] : m.env) env[k] = v;
    j["env"] = std::move(env);
  }
  PutString(j, "name", m.name);
  PutString(j, "url", m.url);
  PutString(j, "description", m.description);
  return j;
}

ordered_json OptionJSON(const PermissionOption& o) {
  ordered_json j = ordered_json::object();
  j["optionId"] = o.id;
  j["name"] = o.name;
  PutString(j, "kind", o.kind);
  return j;
}

// Both contents are written even when empty, unlike the old and new text of a tool call's content
// item. The two flags appear only when true, so a missing flag reads as false. The keys are
// camelCase although the permission request that embeds this object uses snake_case.
ordered_json DiffJSON(const DiffContext& d) {
  ordered_json j = ordered_json::object();
  j["filePath"] = d.file_path;
  j["oldContent"] = d.old_content;
  j["newContent"] = d.new_content;
  if (d.is_new_file) j["isNewFile"] = true;
  if (d.is_delete) j["isDelete"] = true;
  return j;
}

ordered_json CostJSON(const UsageCost& c) {
  return ordered_json{{"inputCost", c.input_cost},
                      {"outputCost", c.output_cost},
                      {"cacheReadCost", c.cache_read_cost},
                      {"cacheWriteCost", c.cache_write_cost},
                      {"reasoningCost", c.reasoning_cost},
                      {"totalCost", c.total_cost},
                      {"amount", c.amount},
                      {"currency", c.currency}};
}

ordered_json CommandJSON(const AvailableCommand& c) {
  ordered_json j = ordered_json::object();
  j["name"] = c.name;
  j["description"] = c.description;
  // One pair in double braces still makes an object, {"hint": ...}. An input that is present with
  // an empty hint is written with that empty hint, which keeps it distinct from a command without
  // input.
  if (c.input) j["input"] = ordered_json{{"hint", c.input->hint}};
  return j;
}

ordered_json ConfigOptionJSON(const ConfigOption& o) {
  ordered_json j = ordered_json::object();
  j["id"] = o.id;
  j["name"] = o.name;
  PutString(j, "description", o.description);
  PutString(j, "category", o.category);
  j["type"] = o.type;
  j["currentValue"] = o.current_value;
  // Starting from an explicit array makes an option without values write "options" as []. A
  // default-constructed value that nothing was pushed to would be written as null.
  ordered_json values = ordered_json::array();
  for (const auto& v : o.options) {
    ordered_json vj = ordered_json::object();
    vj["value"] = v.value;
    vj["name"] = v.name;
    PutString(vj, "description", v.description);
    values.push_back(std::move(vj));
  }
  j["options"] = std::move(values);
  return j;
}

ordered_json PermissionRequestJSON(const PermissionRequestEvent& p) {
  ordered_json j = ordered_json::object();
  // An id that is not JSON text is written as null: the key is always there.
  auto id = base::ParseOrderedJSON(p.request_id);
  // Parsing keeps the id's JSON type: the text 7 becomes the number 7, while the text "7" with its
  // quotes stays a string. JSON-RPC matches a response to its request by this id, so the two must
  // not be merged.
  j["request_id"] = id ? std::move(*id) : ordered_json(nullptr);
  j["session_id"] = p.session_id;
  ordered_json options = ordered_json::array();
  for (const auto& o : p.options) options.push_back(OptionJSON(o));
  j["options"] = std::move(options);
  PutString(j, "tool_call_id", p.tool_call_id);
  PutString(j, "tool_title", p.tool_title);
  PutString(j, "tool_kind", p.tool_kind);
  PutRaw(j, "tool_input", p.tool_input);
  // The flag is written independently of the input itself. Non-empty input that does not parse
  // gives "tool_input_set": true with no "tool_input" key.
  if (p.tool_input_set) j["tool_input_set"] = true;
  // Locations sent as null and locations not sent both have an empty list here, so both leave the
  // key out; only the in-memory location state tells them apart.
  if (!p.tool_locations.empty()) j["tool_locations"] = LocationsJSON(p.tool_locations);
  if (p.diff) j["diff"] = DiffJSON(*p.diff);
  return j;
}

// The captured line goes in as a JSON string, not as a parsed value, so a line that is not valid
// JSON is kept too.
ordered_json DebugMessageJSON(const DebugMessage& m) {
  return ordered_json{{"id", m.id},
                      {"timestamp", base::FormatTimeTextNano(m.timestamp)},
                      {"direction", m.direction},
                      {"process_id", m.process_id},
                      {"data", m.data}};
}

// The constructors below all start here, directly or through NewErrorEvent, which gives them their
// type and creation time. The time is wall-clock time and can step backwards, so it does not prove
// the order of events.
ACPEvent Event(std::string_view type) {
  ACPEvent ev;
  ev.type = std::string(type);
  ev.timestamp = std::chrono::system_clock::now();
  return ev;
}

// Decoding is all or nothing: one malformed entry rejects the whole list. A list stands for the
// full current set of locations, so keeping only the good entries would look as if the others had
// been removed. Unknown members are ignored.
std::optional<std::vector<ToolCallLocation>> DecodeLocationList(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  auto position = [](const nlohmann::json& p, Position* out) {
    if (!p.is_object()) return false;
    auto line = p.find("line");
    auto character = p.find("character");
    if (line != p.end() && !line->is_number_integer()) return false;
    if (character != p.end() && !character->is_number_integer()) return false;
    if (line != p.end()) out->line = line->get<int64_t>();
    if (character != p.end()) out->character = character->get<int64_t>();
    return true;
  };
  std::vector<ToolCallLocation> out;
  for (const auto& item : v) {
    if (!item.is_object()) return std::nullopt;
    ToolCallLocation l;
    // A missing path is accepted and stays empty; only a path of another type rejects the list.
    if (auto p = item.find("path"); p != item.end()) {
      if (!p->is_string()) return std::nullopt;
      l.path = p->get<std::string>();
    }
    // A null range counts as no range, but a null "start" or "end" inside a range is refused
    // because a position must be an object.
    if (auto r = item.find("range"); r != item.end() && !r->is_null()) {
      if (!r->is_object()) return std::nullopt;
      // Either end may be missing and then stays at 0:0. For example, {"start": {"line": 3}}
      // decodes to start 3:0 and end 0:0.
      Range range;
      if (auto s = r->find("start"); s != r->end() && !position(*s, &range.start)) {
        return std::nullopt;
      }
      if (auto e = r->find("end"); e != r->end() && !position(*e, &range.end)) {
        return std::nullopt;
      }
      l.range = range;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// Name, code, message and stage are written even when empty or zero; the other members follow the
// omit-when-empty rule.
ordered_json NormalizedErrorToJSON(const NormalizedError& e) {
  ordered_json j = ordered_json::object();
  j["name"] = e.name;
  j["code"] = e.code;
  j["message"] = e.message;
  PutString(j, "data", e.data);
  j["stage"] = e.stage;
  PutString(j, "issue_kind", e.issue_kind);
  PutString(j, "display_summary", e.display_summary);
  return j;
}

ordered_json RecoveryHintToJSON(const RecoveryHint& r) {
  return ordered_json{{"kind", r.kind}, {"user_actionable", r.user_actionable}};
}

ordered_json AuthMethodsToJSON(const std::vector<AuthMethod>& methods) {
  ordered_json a = ordered_json::array();
  for (const auto& m : methods) a.push_back(AuthMethodJSON(m));
  return a;
}

// The order of the statements is the order of the keys in the output, so moving one changes the
// text. Each payload is tested on its own and the type is not consulted: an event that carries
// several payloads writes them all.
nlohmann::ordered_json ACPEventToJSON(const ACPEvent& ev) {
  ordered_json j = ordered_json::object();
  PutString(j, "parent_tool_call_id", ev.parent_tool_call_id);
  j["type"] = ev.type;
  j["timestamp"] = base::FormatTimeTextNano(ev.timestamp);
  PutString(j, "content", ev.content);
  PutString(j, "thought", ev.thought);
  PutString(j, "tool_call_id", ev.tool_call_id);
  PutString(j, "tool_name", ev.tool_name);
  PutString(j, "tool_title", ev.tool_title);
  PutString(j, "tool_kind", ev.tool_kind);
  PutString(j, "tool_status", ev.tool_status);
  if (!ev.tool_content.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& c : ev.tool_content) a.push_back(ContentJSON(c));
    j["tool_content"] = std::move(a);
  }
  PutRaw(j, "tool_input", ev.tool_input);
  if (ev.tool_input_set) j["tool_input_set"] = true;
  if (!ev.tool_locations.empty()) j["tool_locations"] = LocationsJSON(ev.tool_locations);
  PutString(j, "error", ev.error);
  if (ev.acp_error) j["acp_error"] = NormalizedErrorToJSON(*ev.acp_error);
  if (ev.recovery) j["recovery"] = RecoveryHintToJSON(*ev.recovery);
  if (!ev.auth_methods.empty()) j["auth_methods"] = AuthMethodsToJSON(ev.auth_methods);
  PutString(j, "provider_name", ev.provider_name);
  PutString(j, "stop_reason", ev.stop_reason);
  // An empty plan leaves no "plan" key, even on an event whose type is "plan".
  if (!ev.plan.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& e : ev.plan) {
      ordered_json ej = ordered_json::object();
      ej["content"] = e.content;
      PutString(ej, "priority", e.priority);
      PutString(ej, "status", e.status);
      a.push_back(std::move(ej));
    }
    j["plan"] = std::move(a);
  }
  if (ev.permission_request)
    j["permission_request"] = PermissionRequestJSON(*ev.permission_request);
  if (ev.debug_message) j["debug_message"] = DebugMessageJSON(*ev.debug_message);
  if (ev.mode_change) {
    j["mode_change"] =
        ordered_json{{"mode_id", ev.mode_change->mode_id}, {"source", ev.mode_change->source}};
  }
  if (ev.model_change) {
    j["model_change"] =
        ordered_json{{"model_id", ev.model_change->model_id}, {"source", ev.model_change->source}};
  }
  // Presence is decided by the optional, not by the list in it. An update with no commands is
  // still written as {"commands": []}, so a reader can see that the list became empty. The config
  // option update below works the same way.
  if (ev.commands_update) {
    ordered_json a = ordered_json::array();
    for (const auto& c : ev.commands_update->commands) a.push_back(CommandJSON(c));
    j["commands_update"] = ordered_json{{"commands", std::move(a)}};
  }
  if (ev.config_option_update) {
    ordered_json a = ordered_json::array();
    for (const auto& o : ev.config_option_update->config_options) a.push_back(ConfigOptionJSON(o));
    j["config_option_update"] =
        ordered_json{{"config_options", std::move(a)}, {"source", ev.config_option_update->source}};
  }
  if (ev.session_info) j["session_info"] = ordered_json{{"title", ev.session_info->title}};
  // Once the payload is present its counts are all written, zeros included.
  if (ev.turn_usage) {
    const auto& u = *ev.turn_usage;
    j["turn_usage"] = ordered_json{{"input_tokens", u.input_tokens},
                                   {"output_tokens", u.output_tokens},
                                   {"cache_read_tokens", u.cache_read_tokens},
                                   {"cache_write_tokens", u.cache_write_tokens},
                                   {"reasoning_tokens", u.reasoning_tokens}};
  }
  if (ev.usage_update) {
    ordered_json u = ordered_json::object();
    u["context_used"] = ev.usage_update->context_used;
    u["context_size"] = ev.usage_update->context_size;
    if (ev.usage_update->cost) u["cost"] = CostJSON(*ev.usage_update->cost);
    j["usage_update"] = std::move(u);
  }
  if (ev.process_state) j["process_state"] = ordered_json{{"state", ev.process_state->state}};
  return j;
}

std::string MarshalACPEvent(const ACPEvent& ev) { return base::DumpJSON(ACPEventToJSON(ev)); }

ACPEvent NewTurnUsageEvent(const PromptUsage& usage) {
  ACPEvent ev = Event(kEventTurnUsage);
  // The values are matched to the fields by position and all are int64_t, so a swapped pair would
  // still compile. The cache counts are chosen, not added: with cache_read_tokens 6 and
  // cached_read_tokens 4 the event carries 6, and with 0 and 4 it carries 4.
  ev.turn_usage =
      TurnUsageEvent{usage.input_tokens, usage.output_tokens, usage.EffectiveCacheRead(),
                     usage.EffectiveCacheWrite(), usage.reasoning_tokens};
  return ev;
}

ACPEvent NewErrorEvent(std::string_view provider_name, std::string_view message) {
  ACPEvent ev = Event(kEventError);
  // An empty message leaves the JSON without an "error" key; the type alone then marks the
  // failure.
  ev.error = std::string(message);
  ev.provider_name = std::string(provider_name);
  return ev;
}

ACPEvent NewStructuredErrorEvent(std::string_view provider_name, std::string_view message,
                                 const std::optional<ClassifiedError>& classified) {
  ACPEvent ev = NewErrorEvent(provider_name, message);
  // Without a classification the result is the plain error event. With one, the caller's message
  // still stands: the classification's user_message and cause are not copied into the event.
  if (!classified) return ev;
  ev.acp_error = classified->normalized;
  ev.recovery = classified->recovery;
  ev.auth_methods = classified->auth_methods;
  return ev;
}

ACPEvent NewPermissionRequestEvent(std::string_view request_id, std::string_view session_id,
                                   const std::vector<PermissionOption>& options,
                                   const std::optional<ToolCallInfo>& tool_call,
                                   const std::optional<DiffContext>& diff) {
  ACPEvent ev = Event(kEventPermissionRequest);
  PermissionRequestEvent p;
  p.request_id = std::string(request_id);
  p.session_id = std::string(session_id);
  p.options = options;
  p.diff = diff;
  if (tool_call) {
    p.tool_call_id = tool_call->tool_call_id;
    p.tool_title = tool_call->title;
    p.tool_kind = tool_call->kind;
    // The decoded state and the plain list are filled from the same raw text and must agree. A
    // list with one entry gives a set state and one location; null gives a state that is set and
    // null with an empty list.
    p.tool_location_state = DecodeToolCallLocations(tool_call->locations);
    p.tool_locations = p.tool_location_state.value;
    p.tool_input = tool_call->raw_input;
    p.tool_input_set = !tool_call->raw_input.empty();
  }
  // The payload is moved into the event, so every member of it has to be filled in before this
  // point.
  ev.permission_request = std::move(p);
  return ev;
}

ACPEvent NewCompleteEvent(std::string_view stop_reason) {
  ACPEvent ev = Event(kEventComplete);
  ev.stop_reason = std::string(stop_reason);
  return ev;
}

ACPEvent NewProcessStateEvent(std::string_view state) {
  ACPEvent ev = Event(kEventProcessState);
  ev.process_state = ProcessStateEvent{std::string(state)};
  return ev;
}

ACPEvent NewModeChangeEvent(std::string_view mode_id, std::string_view source) {
  ACPEvent ev = Event(kEventModeChange);
  // Both members are strings matched by position, id first and then source, so swapped arguments
  // would compile unnoticed. The model change below has the same shape.
  ev.mode_change = ModeChangeEvent{std::string(mode_id), std::string(source)};
  return ev;
}

ACPEvent NewModelChangeEvent(std::string_view model_id, std::string_view source) {
  ACPEvent ev = Event(kEventModelChange);
  ev.model_change = ModelChangeEvent{std::string(model_id), std::string(source)};
  return ev;
}

ACPEvent NewConfigOptionUpdateEvent(const std::vector<ConfigOption>& options,
                                    std::string_view source) {
  ACPEvent ev = Event(kEventConfigOptionUpdate);
  // The event holds its own copy of the options, so later changes to the caller's vector do not
  // reach it.
  ev.config_option_update = ConfigOptionUpdateEvent{options, std::string(source)};
  return ev;
}

OptionalToolCallLocations DecodeToolCallLocations(const std::optional<std::string>& raw) {
  OptionalToolCallLocations out;
  if (!raw) return out;
  // The null check has to come before the list decoding, which refuses anything but an array and
  // would make a null look like a member that was not sent. Trimming lets null with surrounding
  // whitespace match as well.
  if (base::TrimSpace(*raw) == "null") {
    out.set = true;
    out.null = true;
    return out;
  }
  auto v = base::ParseJSON(*raw);
  if (!v) return out;
  auto list = DecodeLocationList(*v);
  if (!list) return out;
  // The state is marked as set only after the whole list has decoded, so the early returns above
  // hand back the untouched "not sent" state. The text [] gets here and gives set, not null, with
  // no entries.
  out.set = true;
  out.value = std::move(*list);
  return out;
}

}  // namespace velmora::acp
