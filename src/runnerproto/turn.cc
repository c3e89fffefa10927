/*
 * Maps the turn records to and from JSON, with a write function and a read function for each
 * record that chain calls on an encoder or decoder owned by the caller. The encoder call chosen
 * for a member decides whether an empty value still appears on the wire, while the reading side
 * mostly names just the key and the target. Keys are plain string literals repeated in both
 * functions, so a new or renamed member has to change in both, and the compiler notices no
 * mismatch. Two helpers also keep a chat's picks as stored text in the same format, and one
 * predicate tells which statuses close a turn. Nothing here holds state between calls.
 */
#include "runnerproto/turn.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::runnerproto {

// All six calls must stay of the omitting kind: a single plain Str would add a key to an empty
// project, which DispatchTurn writes with every turn.
void WriteMembers(Encoder& e, const ProjectRef& v) {
  e.OmitEmptyStr("workspace_project_id", v.workspace_project_id)
      .OmitEmptyStr("environment_id", v.environment_id)
      .OmitEmptyStr("session_id", v.session_id)
      .OmitEmptyStr("chat_id", v.chat_id)
      .OmitEmptyStr("workdir_hint", v.workdir_hint)
      .OmitEmptyStr("path_mode", v.path_mode);
}
// The members are plain strings, so once read, a missing key and an empty value look the same.
void ReadMembers(Decoder& d, ProjectRef& v) {
  d.Str("workspace_project_id", v.workspace_project_id)
      .Str("environment_id", v.environment_id)
      .Str("session_id", v.session_id)
      .Str("chat_id", v.chat_id)
      .Str("workdir_hint", v.workdir_hint)
      .Str("path_mode", v.path_mode);
}

// The name and the command appear even when empty; the other members appear only when they hold
// something.
void WriteMembers(Encoder& e, const ACPProviderSpec& v) {
  e.Str("name", v.name)
      .OmitEmptyStr("display_name", v.display_name)
      .Str("command", v.command)
      .OmitEmptyList("args", v.args)
      .OmitEmptyList("env_vars", v.env_vars)
      .OmitEmptyStr("channel", v.channel)
      .OmitEmptyStr("source", v.source);
}
void ReadMembers(Decoder& d, ACPProviderSpec& v) {
  d.Str("name", v.name)
      .Str("display_name", v.display_name)
      .Str("command", v.command)
      .List("args", v.args)
      .List("env_vars", v.env_vars)
      .Str("channel", v.channel)
      .Str("source", v.source);
}

// No member is unconditional, so a default policy comes out as {}. Whether a policy was given at
// all is told by the optional in DispatchTurn, not by the contents here.
void WriteMembers(Encoder& e, const ACPPolicyWire& v) {
  e.OmitEmptyStr("system_prompt_mode", v.system_prompt_mode)
      .OmitEmptyStr("builtin_tools_mode", v.builtin_tools_mode)
      .OmitEmptyList("builtin_tools_allow", v.builtin_tools_allow)
      .OmitEmptyStr("custom_tools_workflow", v.custom_tools_workflow);
}
void ReadMembers(Decoder& d, ACPPolicyWire& v) {
  d.Str("system_prompt_mode", v.system_prompt_mode)
      .Str("builtin_tools_mode", v.builtin_tools_mode)
      .List("builtin_tools_allow", v.builtin_tools_allow)
      .Str("custom_tools_workflow", v.custom_tools_workflow);
}

// These keys are also the format of the stored picks, since ACPChatPicksText goes through this
// function. Renaming one affects text saved earlier: with a different key for the provider,
// ParseACPChatPicks would read old text as none.
void WriteMembers(Encoder& e, const ACPChatPicks& v) {
  e.Str("provider", v.provider)
      .OmitEmptyStr("mode_id", v.mode_id)
      .OmitEmptyStr("model_id", v.model_id)
      .OmitEmptyMap("config_options", v.config_options);
}
void ReadMembers(Decoder& d, ACPChatPicks& v) {
  d.Str("provider", v.provider)
      .Str("mode_id", v.mode_id)
      .Str("model_id", v.model_id)
      .Map("config_options", v.config_options);
}

// Does not check the provider, so the round trip is not total: picks with a blank provider still
// give text here, but ParseACPChatPicks turns that text into none.
std::string ACPChatPicksText(const ACPChatPicks& v) { return ToJSONText(v); }

// Every failure ends in nullopt, so a caller cannot tell a chat that never picked from damaged
// text. For example, {"provider":" ","mode_id":"plan"} is a valid object and still gives none,
// while {"provider":"x"} gives picks whose mode, model and options are empty.
std::optional<ACPChatPicks> ParseACPChatPicks(std::string_view text) {
  // Text of nothing but whitespace counts as empty. The trimmed form serves this test alone; the
  // parser gets the text as it came.
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto parsed = base::ParseOrderedJSON(text);
  // Valid JSON need not be an object: [] or 42 parses, but has no members to read, so it is turned
  // away before the conversion.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto picks = FromJSON<ACPChatPicks>(*parsed);
  // The order matters, as `picks` may be dereferenced only once it is known to hold a record.
  // Trimming is again just for the test: a provider " x " passes and is returned with its spaces.
  if (!picks || base::TrimSpace(picks->provider).empty()) return std::nullopt;
  // Moves the strings and the map out of the local holder, which is not used again.
  return std::move(*picks);
}

// The protocol is sent even when empty, next to the provider, while an empty endpoint leaves no
// key at all.
void WriteMembers(Encoder& e, const LLMAdapterSpec& v) {
  e.Str("provider", v.provider)
      .Str("protocol", v.protocol)
      .OmitEmptyStr("base_url", v.base_url)
      .OmitEmptyBool("allow_missing_api_key", v.allow_missing_api_key);
}
// A false flag is never sent, so a missing key has to mean false, which is also the member's
// default in a fresh record.
void ReadMembers(Decoder& d, LLMAdapterSpec& v) {
  d.Str("provider", v.provider)
      .Str("protocol", v.protocol)
      .Str("base_url", v.base_url)
      .Bool("allow_missing_api_key", v.allow_missing_api_key);
}

// ---- The conversation of a turn -----------------------------------------------

void WriteMembers(Encoder& e, const LLMAttachment& v) {
  // The content needs Bytes rather than Str because a JSON string cannot hold arbitrary bytes;
  // "hi" travels as "aGk=".
  e.Str("name", v.name).Str("mime_type", v.mime_type).Bytes("data", v.data);
}
void ReadMembers(Decoder& d, LLMAttachment& v) {
  d.Str("name", v.name).Str("mime_type", v.mime_type).Bytes("data", v.data);
}

void WriteMembers(Encoder& e, const LLMToolCall& v) {
  // Raw carries the arguments as JSON of whatever shape the tool takes, with no typed record for
  // them here.
  e.Str("id", v.id).Str("name", v.name).Raw("arguments", v.arguments);
}
void ReadMembers(Decoder& d, LLMToolCall& v) {
  d.Str("id", v.id).Str("name", v.name).Raw("arguments", v.arguments);
}

// The result is written even when empty, the error only when there is one, so a successful call
// has no "error" key: {"tool_call_id":"c1","result":"ok"}.
void WriteMembers(Encoder& e, const LLMToolResultData& v) {
  e.Str("tool_call_id", v.tool_call_id).Str("result", v.result).OmitEmptyStr("error", v.error);
}
void ReadMembers(Decoder& d, LLMToolResultData& v) {
  d.Str("tool_call_id", v.tool_call_id).Str("result", v.result).Str("error", v.error);
}

// Content is unconditional, so an assistant message that holds nothing but tool calls still sends
// "content":"".
void WriteMembers(Encoder& e, const LLMMessage& v) {
  e.Str("role", v.role)
      .Str("content", v.content)
      .OmitEmptyList("attachments", v.attachments)
      .OmitEmptyStr("tool_call_id", v.tool_call_id)
      .OmitEmptyStr("name", v.name)
      .OmitEmptyList("tool_calls", v.tool_calls)
      .OptRecord("tool_result", v.tool_result);
}
void ReadMembers(Decoder& d, LLMMessage& v) {
  d.Str("role", v.role)
      .Str("content", v.content)
      .List("attachments", v.attachments)
      .Str("tool_call_id", v.tool_call_id)
      .Str("name", v.name)
      .List("tool_calls", v.tool_calls)
      .OptRecord("tool_result", v.tool_result);
}

// The size is sent as the caller set it and is not derived from the data. A size of 0 is left out,
// so the receiver cannot tell an empty file from a size that was not filled in.
void WriteMembers(Encoder& e, const AttachmentPayload& v) {
  e.OmitEmptyStr("artifact_id", v.artifact_id)
      .OmitEmptyStr("name", v.name)
      .OmitEmptyStr("mime_type", v.mime_type)
      .OmitEmptyBytes("data", v.data)
      .OmitEmptyInt("size_bytes", v.size_bytes)
      .OmitEmptyStr("sha256", v.sha256);
}
void ReadMembers(Decoder& d, AttachmentPayload& v) {
  d.Str("artifact_id", v.artifact_id)
      .Str("name", v.name)
      .Str("mime_type", v.mime_type)
      .Bytes("data", v.data)
      .Int("size_bytes", v.size_bytes)
      .Str("sha256", v.sha256);
}

// ---- Dispatch -----------------------------------------------------------------

void WriteMembers(Encoder& e, const DispatchTurn& v) {
  // `messages` uses List, not OmitEmptyList as `attachments` does, because its absence has a
  // meaning of its own: an absent conversation is null, a present but empty one is [].
  e.Str("turn_id", v.turn_id)
      .Str("chat_id", v.chat_id)
      .Str("root_chat_id", v.root_chat_id)
      .Str("workspace_id", v.workspace_id)
      .Str("account_id", v.account_id)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .Str("provider", v.provider)
      .Str("model", v.model)
      .List("messages", v.messages)
      .OmitEmptyList("attachments", v.attachments)
      .OmitEmptyStr("byok_key", v.byok_key)
      .OmitEmptyStr("mcp_token", v.mcp_token)
      .OmitEmptyStr("working_dir", v.working_dir)
      .OmitEmptyBool("enable_acp_debug", v.enable_acp_debug)
      .OmitEmptyStr("resume_acp_session_id", v.resume_acp_session_id)
      .OmitEmptyStr("provider_family", v.provider_family)
      .OptRecord("acp_provider", v.acp_provider)
      .OmitEmptyStr("session_kind", v.session_kind)
      .OmitEmptyStr("workflow_instance_id", v.workflow_instance_id)
      .OmitEmptyStr("workflow_id", v.workflow_id)
      .OmitEmptyStr("agent_name", v.agent_name)
      .OmitEmptyStr("system_prompt", v.system_prompt)
      .OmitEmptyList("tool_names", v.tool_names)
      .OptRecord("acp_policy", v.acp_policy)
      .OptRecord("llm_adapter", v.llm_adapter)
      .OptRecord("chat_picks", v.chat_picks);
}
// List takes both the optional `messages` and the plain vectors. Members held in an optional can
// stay absent after reading; for the strings, lists and flags, absent and empty become one.
void ReadMembers(Decoder& d, DispatchTurn& v) {
  d.Str("turn_id", v.turn_id)
      .Str("chat_id", v.chat_id)
      .Str("root_chat_id", v.root_chat_id)
      .Str("workspace_id", v.workspace_id)
      .Str("account_id", v.account_id)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .Str("provider", v.provider)
      .Str("model", v.model)
      .List("messages", v.messages)
      .List("attachments", v.attachments)
      .Str("byok_key", v.byok_key)
      .Str("mcp_token", v.mcp_token)
      .Str("working_dir", v.working_dir)
      .Bool("enable_acp_debug", v.enable_acp_debug)
      .Str("resume_acp_session_id", v.resume_acp_session_id)
      .Str("provider_family", v.provider_family)
      .OptRecord("acp_provider", v.acp_provider)
      .Str("session_kind", v.session_kind)
      .Str("workflow_instance_id", v.workflow_instance_id)
      .Str("workflow_id", v.workflow_id)
      .Str("agent_name", v.agent_name)
      .Str("system_prompt", v.system_prompt)
      .List("tool_names", v.tool_names)
      .OptRecord("acp_policy", v.acp_policy)
      .OptRecord("llm_adapter", v.llm_adapter)
      .OptRecord("chat_picks", v.chat_picks);
}

// ---- Turn events --------------------------------------------------------------

void WriteMembers(Encoder& e, const PlanEntry& v) {
  e.Str("content", v.content).OmitEmptyStr("priority", v.priority).OmitEmptyStr("status", v.status);
}
void ReadMembers(Decoder& d, PlanEntry& v) {
  d.Str("content", v.content).Str("priority", v.priority).Str("status", v.status);
}

// The type does not steer what is written: whichever members are filled go out. A diff with no old
// text therefore lacks that key, as in {"type":"diff","path":"a.txt","new_text":"x"}, and its
// reader ends up with an empty string.
void WriteMembers(Encoder& e, const ToolContentBlock& v) {
  e.Str("type", v.type)
      .OmitEmptyRaw("content", v.content)
      .OmitEmptyStr("path", v.path)
      .OmitEmptyStr("old_text", v.old_text)
      .OmitEmptyStr("new_text", v.new_text)
      .OmitEmptyStr("terminal_id", v.terminal_id);
}
void ReadMembers(Decoder& d, ToolContentBlock& v) {
  d.Str("type", v.type)
      .Raw("content", v.content)
      .Str("path", v.path)
      .Str("old_text", v.old_text)
      .Str("new_text", v.new_text)
      .Str("terminal_id", v.terminal_id);
}

// Uses Int and not OmitEmptyInt, so a zero is spelled out: {"line":0,"character":0}.
void WriteMembers(Encoder& e, const ToolTextPosition& v) {
  e.Int("line", v.line).Int("character", v.character);
}
void ReadMembers(Decoder& d, ToolTextPosition& v) {
  d.Int("line", v.line).Int("character", v.character);
}

void WriteMembers(Encoder& e, const ToolTextRange& v) {
  e.Record("start", v.start).Record("end", v.end);
}
void ReadMembers(Decoder& d, ToolTextRange& v) { d.Record("start", v.start).Record("end", v.end); }

// The optional keeps "no range" apart from a range whose positions are all 0.
void WriteMembers(Encoder& e, const ToolLocationBlock& v) {
  e.Str("path", v.path).OptRecord("range", v.range);
}
void ReadMembers(Decoder& d, ToolLocationBlock& v) {
  d.Str("path", v.path).OptRecord("range", v.range);
}

// The turn id, `seq` and the type go out whatever they hold. The other numbers are dropped when 0,
// which is why some members have a companion flag: a known cost of 0 leaves only
// "has_total_cost":true, and an input that was set but is empty leaves only "tool_input_set":true.
// The context counts have no such flag, so their 0 reads like not reported. `tool_locations` needs
// OptList, since OmitEmptyList would drop the [] that means "now none".
void WriteMembers(Encoder& e, const TurnEvent& v) {
  e.OmitEmptyStr("parent_tool_call_id", v.parent_tool_call_id)
      .Str("turn_id", v.turn_id)
      .Int("seq", v.seq)
      .Str("type", v.type)
      .OmitEmptyStr("token", v.token)
      .OmitEmptyStr("thinking", v.thinking)
      .OmitEmptyStr("error", v.error)
      .OptRecord("wire_error", v.wire_error)
      .OmitEmptyStr("tool_call_id", v.tool_call_id)
      .OmitEmptyStr("tool_name", v.tool_name)
      .OmitEmptyRaw("tool_input", v.tool_input)
      .OmitEmptyStr("tool_result", v.tool_result)
      .OmitEmptyStr("tool_error", v.tool_error)
      .OmitEmptyStr("tool_title", v.tool_title)
      .OmitEmptyStr("tool_kind", v.tool_kind)
      .OmitEmptyStr("tool_status", v.tool_status)
      .OmitEmptyBool("tool_input_set", v.tool_input_set)
      .OmitEmptyInt("tool_started_at_ms", v.tool_started_at_ms)
      .OmitEmptyList("tool_content", v.tool_content)
      .OptList("tool_locations", v.tool_locations)
      .OmitEmptyBool("tool_locations_null", v.tool_locations_null)
      .OmitEmptyStr("mode_id", v.mode_id)
      .OmitEmptyStr("title", v.title)
      .OmitEmptyList("plan", v.plan)
      .OmitEmptyInt("context_used", v.context_used)
      .OmitEmptyInt("context_size", v.context_size)
      .OmitEmptyDouble("total_cost", v.total_cost)
      .OmitEmptyBool("has_total_cost", v.has_total_cost);
}
// Copies the flags next to their values without combining or checking them, so code that uses the
// event must test `has_total_cost` before taking a `total_cost` of 0 as real. Any type string is
// accepted here too.
void ReadMembers(Decoder& d, TurnEvent& v) {
  d.Str("parent_tool_call_id", v.parent_tool_call_id)
      .Str("turn_id", v.turn_id)
      .Int("seq", v.seq)
      .Str("type", v.type)
      .Str("token", v.token)
      .Str("thinking", v.thinking)
      .Str("error", v.error)
      .OptRecord("wire_error", v.wire_error)
      .Str("tool_call_id", v.tool_call_id)
      .Str("tool_name", v.tool_name)
      .Raw("tool_input", v.tool_input)
      .Str("tool_result", v.tool_result)
      .Str("tool_error", v.tool_error)
      .Str("tool_title", v.tool_title)
      .Str("tool_kind", v.tool_kind)
      .Str("tool_status", v.tool_status)
      .Bool("tool_input_set", v.tool_input_set)
      .Int("tool_started_at_ms", v.tool_started_at_ms)
      .List("tool_content", v.tool_content)
      .List("tool_locations", v.tool_locations)
      .Bool("tool_locations_null", v.tool_locations_null)
      .Str("mode_id", v.mode_id)
      .Str("title", v.title)
      .List("plan", v.plan)
      .Int("context_used", v.context_used)
      .Int("context_size", v.context_size)
      .Double("total_cost", v.total_cost)
      .Bool("has_total_cost", v.has_total_cost);
}

// An empty batch still writes "events":[]. The array follows the vector's order, which is what
// keeps each turn's events in sequence.
void WriteMembers(Encoder& e, const TurnEventBatch& v) { e.AlwaysList("events", v.events); }
void ReadMembers(Decoder& d, TurnEventBatch& v) { d.List("events", v.events); }

// ---- The end of a turn --------------------------------------------------------

bool IsFinalTurnStatus(std::string_view status) {
  // An empty or unknown status gives false. A new closing status needs a comparison here as well
  // as its constant.
  return status == kTurnStatusCompleted || status == kTurnStatusCancelled ||
         status == kTurnStatusFailed;
}

// The status is written unchecked, so the caller must have set a closing one. Token counts of 0
// are left out, which makes "none used" and "not reported" the same to the receiver.
void WriteMembers(Encoder& e, const TurnLifecycle& v) {
  e.Str("turn_id", v.turn_id)
      .Str("status", v.status)
      .OmitEmptyInt("input_tokens", v.input_tokens)
      .OmitEmptyInt("output_tokens", v.output_tokens)
      .OmitEmptyInt("cache_read_tokens", v.cache_read_tokens)
      .OmitEmptyInt("cache_write_tokens", v.cache_write_tokens)
      .OmitEmptyInt("reasoning_tokens", v.reasoning_tokens)
      .OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("acp_session_id", v.acp_session_id)
      .OmitEmptyStr("error", v.error)
      .OptRecord("wire_error", v.wire_error);
}
// Accepts any status text; whether it really ends the turn is for IsFinalTurnStatus to tell.
void ReadMembers(Decoder& d, TurnLifecycle& v) {
  d.Str("turn_id", v.turn_id)
      .Str("status", v.status)
      .Int("input_tokens", v.input_tokens)
      .Int("output_tokens", v.output_tokens)
      .Int("cache_read_tokens", v.cache_read_tokens)
      .Int("cache_write_tokens", v.cache_write_tokens)
      .Int("reasoning_tokens", v.reasoning_tokens)
      .Str("process_id", v.process_id)
      .Str("acp_session_id", v.acp_session_id)
      .Str("error", v.error)
      .OptRecord("wire_error", v.wire_error);
}

void WriteMembers(Encoder& e, const CancelTurn& v) { e.Str("turn_id", v.turn_id); }
void ReadMembers(Decoder& d, CancelTurn& v) { d.Str("turn_id", v.turn_id); }

}  // namespace velmora::runnerproto
