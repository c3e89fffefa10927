/*
 * Turns the params of a session/update notification into an event by switching on its
 * sessionUpdate string, and keeps a small record per tool call for later permission prompts.
 * ParseSessionUpdate checks the envelope first, then each branch fills only its own part of the
 * event. The tool branches go through fillToolEvent, which turns to rawOutputToContent when the
 * record has no content of its own. The parsing functions share no mutable state. ToolCallTracker
 * guards its map with a reader/writer lock and prepares each record before taking it.
 */
#include "providers/acp/session_update.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "providers/acp/wire.h"

namespace velmora::acp {
namespace {

using nlohmann::json;

// A missing member, a null and a value of another type all read as "", so callers cannot tell them
// apart. Where a wrong type must be an error, the caller checks it first.
std::string stringOf(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes the record by value because its fields are moved out one by one. Content wins over raw
// output: a call with a diff and a rawOutput keeps the diff alone.
void fillToolEvent(ACPEvent& ev, ToolCallRecord r) {
  ev.tool_call_id = std::move(r.tool_call_id);
  ev.tool_name = std::move(r.name);
  ev.tool_title = std::move(r.title);
  ev.tool_kind = std::move(r.kind);
  ev.tool_status = std::move(r.status);
  if (!r.content.empty()) {
    ev.tool_content = std::move(r.content);
  } else if (!r.raw_output.empty()) {
    ev.tool_content = rawOutputToContent(r.raw_output);
  }
  // The flag travels apart from the text because a null input still counts as given:
  // "rawInput":null sets the flag and the text "null", while an absent one leaves both unset.
  ev.tool_input_set = r.raw_input_set;
  if (r.raw_input_set) ev.tool_input = std::move(r.raw_input);
  ev.tool_locations = std::move(r.locations);
  ev.tool_location_state = std::move(r.location_state);
  if (r.meta) ev.tool_meta = std::make_shared<const ToolMeta>(std::move(*r.meta));
}

// A list of {type, text} blocks, each with non-empty text, as entries of
// `type`; nothing when the value is not such a list.
std::vector<ToolCallContent> textBlocks(const json& list, const char* entry_type) {
  std::vector<ToolCallContent> out;
  if (!list.is_array()) return out;
  for (const auto& b : list) {
    // One malformed block voids the whole list, entries already collected included, so the caller
    // can try the next form. A block with missing, null or empty text is only skipped.
    if (!b.is_object()) return {};
    auto t = b.find("text");
    if (t == b.end() || t->is_null()) continue;
    if (!t->is_string()) return {};
    auto ty = b.find("type");
    // The type may be absent, and its value is not compared with "text": {"text":"b"} counts as a
    // block.
    if (ty != b.end() && !ty->is_null() && !ty->is_string()) return {};
    const std::string& text = t->get_ref<const std::string&>();
    if (text.empty()) continue;
    for (auto& c : toolContentFromString(text)) {
      // toolContentFromString marks its entry "content"; the form being read decides the final
      // type.
      c.type = entry_type;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

// Stricter than textBlocks: the type must be present and exactly "text". An image block gives "".
std::string extractText(const nlohmann::json& block) {
  if (!block.is_object()) return "";
  auto ty = block.find("type");
  if (ty == block.end() || !ty->is_string() || ty->get_ref<const std::string&>() != "text") {
    return "";
  }
  auto t = block.find("text");
  if (t == block.end() || !t->is_string()) return "";
  return t->get<std::string>();
}

// Text that does not parse gives the same "" as a block of another type.
std::string extractText(std::string_view raw_block) {
  auto v = base::ParseJSON(raw_block);
  if (!v) return "";
  return extractText(*v);
}

// The stored content is JSON, quotes and escapes included: the text hi is kept as "hi" with its
// quotes.
std::vector<ToolCallContent> toolContentFromString(std::string_view text) {
  std::string encoded;
  base::AppendJSONString(encoded, text);
  return {ToolCallContent{.type = "content", .content = std::move(encoded)}};
}

// Looks at top-level members only, and a member whose value is null counts as present.
bool hasJSONField(std::string_view raw, std::string_view name) {
  auto v = base::ParseJSON(raw);
  return v && v->is_object() && v->contains(std::string(name));
}

// The order of the forms decides the result, since the first that yields an entry ends the search:
// {"output":"o","stdout":"x"} gives "o" and never looks at stdout. Blank or unparsable input gives
// nothing.
std::vector<ToolCallContent> rawOutputToContent(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return {};
  const json& v = *parsed;
  // 1: {"content": [{type, text}, ...]}
  if (v.is_object()) {
    // A content member that is empty or not a list of blocks does not end the search; the same
    // object may still match a later form.
    if (auto c = v.find("content"); c != v.end()) {
      auto out = textBlocks(*c, "content");
      if (!out.empty()) return out;
    }
  }
  // 2: [{type, text}, ...]
  if (auto out = textBlocks(v, "terminal"); !out.empty()) return out;
  // 3: a non-empty string
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    return toolContentFromString(v.get_ref<const std::string&>());
  }
  // The remaining forms are object members, so a number, an empty string or an unmatched array
  // ends here.
  if (!v.is_object()) return {};
  // 4: {output, stdout, stderr, formatted_output}
  const std::string output = stringOf(v, "output");
  if (!output.empty()) return toolContentFromString(output);
  const std::string out = stringOf(v, "stdout");
  const std::string err = stringOf(v, "stderr");
  if (!out.empty() || !err.empty()) {
    if (err.empty()) return toolContentFromString(out);
    if (out.empty()) return toolContentFromString(err);
    // A newline goes between the streams only when neither side brings one: "a" and "b" give
    // "a\nb", and so do "a\n" and "b".
    const bool joined = out.ends_with('\n') || err.starts_with('\n');
    return toolContentFromString(out + (joined ? "" : "\n") + err);
  }
  const std::string formatted = stringOf(v, "formatted_output");
  if (!formatted.empty()) return toolContentFromString(formatted);
  // 5: {message}
  const std::string message = base::Trimmed(stringOf(v, "message"));
  if (!message.empty()) return toolContentFromString(message);
  return {};
}

// Duplicates are kept. "  review " becomes "/review" and "/ok" stays as it is; trimming comes
// first so that a name of spaces counts as empty and not as "/".
std::vector<AvailableCommand> normalizeAvailableCommands(
    const std::vector<AvailableCommand>& cmds) {
  std::vector<AvailableCommand> out;
  out.reserve(cmds.size());
  for (const auto& c : cmds) {
    std::string name = base::Trimmed(c.name);
    if (name.empty()) continue;
    if (!name.starts_with('/')) name.insert(name.begin(), '/');
    AvailableCommand n{.name = std::move(name), .description = base::Trimmed(c.description)};
    // Copied only when present, so a command without input stays distinct from one with an empty
    // hint.
    if (c.input) n.input = AvailableCommandInput{c.input->hint};
    out.push_back(std::move(n));
  }
  return out;
}

// There are three outcomes: an error, success without an event, and success with one, so a caller
// has to check both levels. Null params pass the first check but end as a missing update.
base::Result<std::optional<ACPEvent>> ParseSessionUpdate(const nlohmann::json& params) {
  if (!params.is_object() && !params.is_null()) {
    return base::Fail(base::Error::New("json: cannot unmarshal params into SessionUpdate"));
  }
  std::string session_id;
  // Read in place: every agent line passes here, and a copy of its update
  // would cost a tree of allocations each time.
  static const json kAbsent;
  // Pointing at a null value by default lets a missing update and an explicit null fail at the
  // same check. Otherwise the pointer refers into params, which outlives this call.
  const json* found = &kAbsent;
  if (params.is_object()) {
    auto sid = params.find("sessionId");
    if (sid != params.end() && !sid->is_null()) {
      if (!sid->is_string()) {
        return base::Fail(base::Error::New(
            "json: cannot unmarshal non-string into field sessionId of type string"));
      }
      session_id = sid->get<std::string>();
    }
    if (auto u = params.find("update"); u != params.end()) found = &*u;
  }
  const json& update = *found;
  if (update.is_null()) {
    return base::Fail(base::Error::New("session update: missing update"));
  }
  if (!update.is_object()) {
    return base::Fail(base::Error::New("json: cannot unmarshal update into SessionUpdateBase"));
  }
  std::string kind;
  if (auto k = update.find("sessionUpdate"); k != update.end() && !k->is_null()) {
    if (!k->is_string()) {
      return base::Fail(base::Error::New(
          "json: cannot unmarshal non-string into field sessionUpdate of type string"));
    }
    // A missing or null kind leaves this empty, matches no branch below and is treated like an
    // unknown kind.
    kind = k->get<std::string>();
  }

  ACPEvent ev;
  ev.timestamp = std::chrono::system_clock::now();
  ev.session_id = std::move(session_id);
  // A chunk without content, or with a block that is not text, gives "" and still becomes an
  // event. This lambda has no failing path; its Result type fits the macro used at the call sites.
  auto contentText = [&]() -> base::Result<std::string> {
    auto c = update.find("content");
    if (c == update.end()) return std::string();
    return extractText(*c);
  };

  if (kind == "agent_message_chunk") {
    ev.type = std::string(kEventToken);
    VM_ASSIGN_OR_RETURN(ev.content, contentText());
  } else if (kind == "agent_thought_chunk") {
    ev.type = std::string(kEventThought);
    VM_ASSIGN_OR_RETURN(ev.thought, contentText());
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    const bool is_update = kind == "tool_call_update";
    // The decoder is told which of the two kinds it reads because updates carry different fields
    // from first calls.
    VM_ASSIGN_OR_RETURN(ToolCallRecord r, DecodeToolCallRecord(update, is_update));
    ev.type = std::string(is_update ? kEventToolUpdate : kEventToolCall);
    fillToolEvent(ev, std::move(r));
  } else if (kind == "plan") {
    ev.type = std::string(kEventPlan);
    VM_ASSIGN_OR_RETURN(ev.plan, DecodePlanEntries(update));
  } else if (kind == "current_mode_update") {
    // The published schema names the member currentModeId; some agents
    // send modeId.
    std::string id = stringOf(update, "currentModeId");
    // The fallback runs when the first id is missing, empty or not a string. With neither name
    // present the event still goes out, with an empty id.
    if (id.empty()) id = stringOf(update, "modeId");
    ev.type = std::string(kEventModeChange);
    ev.mode_change = ModeChangeEvent{std::move(id), "agent"};
  } else if (kind == "current_model_update") {
    std::string id = stringOf(update, "currentModelId");
    if (id.empty()) id = stringOf(update, "modelId");
    ev.type = std::string(kEventModelChange);
    ev.model_change = ModelChangeEvent{std::move(id), "agent"};
  } else if (kind == "available_commands_update") {
    // Both lists are decoded before one is chosen, so an entry that fails to decode in either list
    // fails the whole update.
    std::vector<AvailableCommand> commands, available;
    for (auto [key, list] :
         {std::pair{"commands", &commands}, std::pair{"availableCommands", &available}}) {
      auto it = update.find(key);
      if (it == update.end() || it->is_null()) continue;
      if (!it->is_array()) {
        return base::Fail(base::Errorf("json: cannot unmarshal into field {}", key));
      }
      for (const auto& c : *it) {
        VM_ASSIGN_OR_RETURN(AvailableCommand cmd, DecodeAvailableCommand(c));
        list->push_back(std::move(cmd));
      }
    }
    ev.type = std::string(kEventCommandsUpdate);
    // The choice is made before names are normalized: commands wins as soon as it has one entry,
    // and an empty list falls back to availableCommands.
    ev.commands_update =
        CommandsUpdateEvent{normalizeAvailableCommands(!commands.empty() ? commands : available)};
  } else if (kind == "config_option_update") {
    std::vector<ConfigOption> options;
    // A missing or null member gives an event with no options, not an error.
    if (auto it = update.find("configOptions"); it != update.end() && !it->is_null()) {
      if (!it->is_array()) {
        return base::Fail(base::Error::New("json: cannot unmarshal into field configOptions"));
      }
      for (const auto& o : *it) {
        VM_ASSIGN_OR_RETURN(ConfigOption opt, DecodeConfigOption(o));
        options.push_back(std::move(opt));
      }
    }
    ev.type = std::string(kEventConfigOptionUpdate);
    ev.config_option_update = ConfigOptionUpdateEvent{std::move(options), "agent"};
  } else if (kind == "session_info_update") {
    auto t = update.find("title");
    // Checked here because stringOf would read a title of the wrong type as "". A missing or null
    // title passes and gives "".
    if (t != update.end() && !t->is_null() && !t->is_string()) {
      return base::Fail(base::Error::New("json: cannot unmarshal into field title of type string"));
    }
    ev.type = std::string(kEventSessionInfo);
    ev.session_info = SessionInfoEvent{stringOf(update, "title")};
  } else if (kind == "usage_update") {
    VM_ASSIGN_OR_RETURN(UsageUpdateRecord u, DecodeUsageUpdate(update));
    ev.type = std::string(kEventUsageUpdate);
    ev.usage_update = UsageUpdateEvent{u.EffectiveUsed(), u.EffectiveSize(), u.cost};
  } else {
    return std::optional<ACPEvent>();
  }
  return std::optional<ACPEvent>(std::move(ev));
}

std::optional<DiffContext> ExtractDiffFromContent(const std::vector<ToolCallContent>& content) {
  for (const auto& c : content) {
    // A diff without a path is passed over and the search goes on to the next entry.
    if (c.type != "diff" || c.path.empty()) continue;
    return DiffContext{.file_path = c.path,
                       .old_content = c.old_text,
                       .new_content = c.new_text,
                       .is_new_file = c.old_text.empty(),
                       .is_delete = c.new_text.empty()};
  }
  return std::nullopt;
}

// Null stands for a call that is not tracked and gives no diff.
std::optional<DiffContext> ExtractDiffFromToolCall(const TrackedToolCall* call) {
  if (call == nullptr) return std::nullopt;
  return ExtractDiffFromContent(call->content);
}

// Each attempt fills a single field of ToolCallInfo, so an identity comes wholly from the input or
// wholly from the title. Input that is set but names no tool still falls back to the title.
std::optional<MCPToolApproval> toolCallMCPApproval(std::string_view title,
                                                   std::string_view raw_input, bool input_set) {
  if (input_set) {
    ToolCallInfo from_input{.raw_input = std::string(raw_input)};
    if (auto id = MCPToolIdentityOf(from_input)) return MCPToolApproval{id->server, id->tool};
  }
  ToolCallInfo from_title{.title = std::string(title)};
  if (auto id = MCPToolIdentityOf(from_title)) return MCPToolApproval{id->server, id->tool};
  return std::nullopt;
}

namespace {

// Output and text entries are dropped because the diff lookup reads nothing else, and the tracker
// has no method that erases a record.
std::vector<ToolCallContent> retainDiffContent(const std::vector<ToolCallContent>& content) {
  std::vector<ToolCallContent> out;
  for (const auto& c : content) {
    if (c.type == "diff") out.push_back(c);
  }
  return out;
}

}  // namespace

// Replaces the whole record of an id seen before: old title, diffs and approval are gone, not
// merged.
void ToolCallTracker::TrackToolCall(const std::string& id, const std::string& title,
                                    const ToolKind& kind, bool input_set, const std::string& input,
                                    const std::vector<ToolCallContent>& content) {
  auto approval = toolCallMCPApproval(title, input, input_set);
  TrackedToolCall rec{.tool_call_id = id, .title = title, .kind = kind};
  if (approval) {
    rec.mcp_approval = *approval;
    rec.mcp_approval_set = true;
  }
  rec.content = retainDiffContent(content);
  // Taken only now, so that reading the input and copying diffs do not hold up other threads.
  std::unique_lock l(mu_);
  calls_[id] = std::move(rec);
}

// Merges into the stored record: an empty title, no approval or no diffs leave the old value in
// place. An approval can be replaced this way but not cleared.
void ToolCallTracker::UpdateToolCall(const std::string& id, const std::string& title,
                                     const std::string& input, bool input_set,
                                     const std::vector<ToolCallContent>& content) {
  auto approval = toolCallMCPApproval(title, input, input_set);
  auto diffs = retainDiffContent(content);
  std::unique_lock l(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) {
    // An update may come for an id that was never tracked; a record is made only if there is
    // something to keep, and its kind stays empty.
    if (title.empty() && !approval && diffs.empty()) return;
    TrackedToolCall rec{.tool_call_id = id, .title = title};
    if (approval) {
      rec.mcp_approval = *approval;
      rec.mcp_approval_set = true;
    }
    rec.content = std::move(diffs);
    calls_[id] = std::move(rec);
    return;
  }
  TrackedToolCall& rec = it->second;
  if (!title.empty()) rec.title = title;
  if (approval) {
    rec.mcp_approval = *approval;
    rec.mcp_approval_set = true;
  }
  // New diffs replace the earlier list and are not appended to it.
  if (!diffs.empty()) rec.content = std::move(diffs);
}

// Returns a copy made under the shared lock, so the caller's value stays valid when a writer later
// changes the record.
std::optional<TrackedToolCall> ToolCallTracker::Get(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::acp
