// The records of a turn on the runner protocol: the server dispatches a turn
// (`DispatchTurn`, with the conversation, attachments and how to run the
// agent or model), the runner streams `TurnEvent`s and closes the turn with
// one `TurnLifecycle`, and the server may ask it to stop (`CancelTurn`). Also
// the records the operations share with turns: the project an operation or
// turn addresses, how an agent is launched, and the session shaping of a
// workflow agent.
//
//   DispatchTurn turn{.turn_id = "turn_1", .chat_id = "c1", .root_chat_id = "c1",
//                     .provider = "openai", .model = "gpt-4o",
//                     .messages = std::vector<LLMMessage>{{.role = "user", .content = "hi"}},
//                     .provider_family = "llm"};
//   Json params = ToJSON(turn);   // "scope":{} and "project":{} are always written
//
//   ProjectRef project{.workspace_project_id = "wp_1", .workdir_hint = "/src/app",
//                      .path_mode = "project_root"};
//   // {"workspace_project_id":"wp_1","workdir_hint":"/src/app","path_mode":"project_root"}
//
// Every record follows the JSON conventions of wire.h; records are plain
// values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// The project a runner operation or a turn addresses. The runner works in
// `workdir_hint`; the ids are carried for scoping and audit. Every member is
// left out when empty, so an empty project is written as {}.
struct ProjectRef {
  std::string workspace_project_id;
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  std::string workdir_hint;
  std::string path_mode;  // "project_root" or "session_workdir"
  bool operator==(const ProjectRef&) const = default;
};
void WriteMembers(Encoder& e, const ProjectRef& v);
void ReadMembers(Decoder& d, ProjectRef& v);

// How to launch an agent, as the server's agent catalogue knows it.
struct ACPProviderSpec {
  std::string name;
  std::string display_name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;  // "NAME=value"
  std::string channel;                // "npx", "uvx", "binary" or "auto"
  std::string source;                 // "registry", "custom", ...
  bool operator==(const ACPProviderSpec&) const = default;
};
void WriteMembers(Encoder& e, const ACPProviderSpec& v);
void ReadMembers(Decoder& d, ACPProviderSpec& v);

// The prompt and tool policy of a workflow agent session; empty members leave
// the agent's defaults.
struct ACPPolicyWire {
  std::string system_prompt_mode;  // "append" or "replace"
  std::string builtin_tools_mode;  // "none", "whitelist" or "provider_default"
  std::vector<std::string> builtin_tools_allow;
  std::string custom_tools_workflow;  // "mcp"
  bool operator==(const ACPPolicyWire&) const = default;
};
void WriteMembers(Encoder& e, const ACPPolicyWire& v);
void ReadMembers(Decoder& d, ACPPolicyWire& v);

// What a chat picked for its agent (mode, model, option values by id), with
// the provider it was picked for. The server keeps it with the chat and
// hands it over with each message and connect, so a runner that holds no
// picks for the chat starts from these; the runner reports the picks it
// holds in its session-state snapshots. Empty members were not picked.
struct ACPChatPicks {
  std::string provider;
  std::string mode_id;
  std::string model_id;
  StringMap config_options;
  bool operator==(const ACPChatPicks&) const = default;
};
void WriteMembers(Encoder& e, const ACPChatPicks& v);
void ReadMembers(Decoder& d, ACPChatPicks& v);
// The picks as stored text, and back: an empty, unreadable or provider-less
// text reads as none, as a chat that never picked.
std::string ACPChatPicksText(const ACPChatPicks& v);
std::optional<ACPChatPicks> ParseACPChatPicks(std::string_view text);

// The model adapter a direct-LLM turn uses, when the server's adapter
// registry knows the provider.
struct LLMAdapterSpec {
  std::string provider;
  std::string protocol;  // the model API's wire protocol: "openai", ...
  std::string base_url;  // a custom or local provider's endpoint
  // The server's own judgement that this provider may run without a key (a
  // keyless local server); omitted when false, so a runner never guesses it
  // from the protocol.
  bool allow_missing_api_key = false;
  bool operator==(const LLMAdapterSpec&) const = default;
};
void WriteMembers(Encoder& e, const LLMAdapterSpec& v);
void ReadMembers(Decoder& d, LLMAdapterSpec& v);

// ---- The conversation of a turn -----------------------------------------------
//
// The chat-model message of the runner's model adapters, as a turn carries
// it. Named with "LLM" here because `Message` of this package is the closed
// set of notification records.

// A file attached to a message; every member is always written.
struct LLMAttachment {
  std::string name;
  std::string mime_type;
  std::string data;  // bytes, base64 on the wire
  bool operator==(const LLMAttachment&) const = default;
};
void WriteMembers(Encoder& e, const LLMAttachment& v);
void ReadMembers(Decoder& d, LLMAttachment& v);

// A tool call an assistant message made; `arguments` is passed on unchanged.
struct LLMToolCall {
  std::string id;
  std::string name;
  RawJSON arguments;
  bool operator==(const LLMToolCall&) const = default;
};
void WriteMembers(Encoder& e, const LLMToolCall& v);
void ReadMembers(Decoder& d, LLMToolCall& v);

// The outcome of one tool call, on a "tool" message. A non-empty error means
// the call failed.
struct LLMToolResultData {
  std::string tool_call_id;
  std::string result;
  std::string error;
  bool operator==(const LLMToolResultData&) const = default;
};
void WriteMembers(Encoder& e, const LLMToolResultData& v);
void ReadMembers(Decoder& d, LLMToolResultData& v);

// One message of the conversation.
struct LLMMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<LLMAttachment> attachments;
  std::string tool_call_id;
  std::string name;  // carried through; the server never sets it
  std::vector<LLMToolCall> tool_calls;
  std::optional<LLMToolResultData> tool_result;
  bool operator==(const LLMMessage&) const = default;
};
void WriteMembers(Encoder& e, const LLMMessage& v);
void ReadMembers(Decoder& d, LLMMessage& v);

// An attachment of the turn, inline; every member is left out when empty.
struct AttachmentPayload {
  std::string artifact_id;
  std::string name;
  std::string mime_type;
  std::string data;  // bytes, base64 on the wire
  int64_t size_bytes = 0;
  std::string sha256;  // hex digest of the content
  bool operator==(const AttachmentPayload&) const = default;
};
void WriteMembers(Encoder& e, const AttachmentPayload& v);
void ReadMembers(Decoder& d, AttachmentPayload& v);

// ---- Dispatch -----------------------------------------------------------------

// Params of "turn/dispatch". A direct-LLM turn carries the whole conversation
// in `messages`; an agent turn carries one "user" message with the prompt
// (the agent keeps its own history) and the agent's launch and session
// members. `messages` is null when absent; `scope` and `project` are always
// written.
struct DispatchTurn {
  std::string turn_id;
  std::string chat_id;
  std::string root_chat_id;
  std::string workspace_id;
  std::string account_id;
  ExecutionScope scope;
  ProjectRef project;
  std::string provider;
  std::string model;
  std::optional<std::vector<LLMMessage>> messages;
  std::vector<AttachmentPayload> attachments;
  std::string byok_key;
  std::string mcp_token;
  std::string working_dir;
  bool enable_acp_debug = false;
  std::string resume_acp_session_id;
  std::string provider_family;  // "acp" or "llm"
  std::optional<ACPProviderSpec> acp_provider;
  std::string session_kind;  // "regular_chat" or "workflow_agent"
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string agent_name;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<ACPPolicyWire> acp_policy;
  std::optional<LLMAdapterSpec> llm_adapter;
  std::optional<ACPChatPicks> chat_picks;  // absent: the chat picked nothing
  bool operator==(const DispatchTurn&) const = default;
};
void WriteMembers(Encoder& e, const DispatchTurn& v);
void ReadMembers(Decoder& d, DispatchTurn& v);

// ---- Turn events --------------------------------------------------------------

// The `type` of a turn event. The server ignores any other value.
using EventType = std::string;
inline constexpr std::string_view kEventTypeToken = "token";
inline constexpr std::string_view kEventTypeThinking = "thinking";
inline constexpr std::string_view kEventTypeToolCall = "tool_call";
inline constexpr std::string_view kEventTypeToolUpdate = "tool_update";
inline constexpr std::string_view kEventTypeToolResult = "tool_result";
inline constexpr std::string_view kEventTypePlan = "plan";
inline constexpr std::string_view kEventTypeModeChange = "mode_change";
inline constexpr std::string_view kEventTypeTitleUpdate = "title_update";
inline constexpr std::string_view kEventTypeUsageUpdate = "usage_update";
inline constexpr std::string_view kEventTypeError = "error";

// One entry of the agent's plan.
struct PlanEntry {
  std::string content;
  std::string priority;
  std::string status;
  bool operator==(const PlanEntry&) const = default;
};
void WriteMembers(Encoder& e, const PlanEntry& v);
void ReadMembers(Decoder& d, PlanEntry& v);

// A content block of an agent's tool call: "content" (the agent's item in
// `content`, unchanged), "diff" (path, old and new text) or "terminal".
struct ToolContentBlock {
  std::string type;
  RawJSON content;
  std::string path;
  std::string old_text;
  std::string new_text;
  std::string terminal_id;
  bool operator==(const ToolContentBlock&) const = default;
};
void WriteMembers(Encoder& e, const ToolContentBlock& v);
void ReadMembers(Decoder& d, ToolContentBlock& v);

struct ToolTextPosition {
  int64_t line = 0;
  int64_t character = 0;
  bool operator==(const ToolTextPosition&) const = default;
};
void WriteMembers(Encoder& e, const ToolTextPosition& v);
void ReadMembers(Decoder& d, ToolTextPosition& v);

struct ToolTextRange {
  ToolTextPosition start;
  ToolTextPosition end;
  bool operator==(const ToolTextRange&) const = default;
};
void WriteMembers(Encoder& e, const ToolTextRange& v);
void ReadMembers(Decoder& d, ToolTextRange& v);

// A file a tool call touches, with an optional range in it.
struct ToolLocationBlock {
  std::string path;
  std::optional<ToolTextRange> range;
  bool operator==(const ToolLocationBlock&) const = default;
};
void WriteMembers(Encoder& e, const ToolLocationBlock& v);
void ReadMembers(Decoder& d, ToolLocationBlock& v);

// Params of "turn/update": one event of a running turn, numbered from 1 by
// the runner (`seq`). Which members an event uses depends on its `type`.
//
// `tool_locations` tells "not reported" (absent: the known locations stay)
// from "the full current list" (present, also empty); an agent that cleared
// them explicitly sends [] with `tool_locations_null`. An agent's tool call
// always carries the list, a direct-LLM tool call never does.
struct TurnEvent {
  std::string parent_tool_call_id;
  std::string turn_id;
  int64_t seq = 0;
  EventType type;
  std::string token;
  std::string thinking;
  std::string error;
  std::optional<WireError> wire_error;
  std::string tool_call_id;
  std::string tool_name;
  RawJSON tool_input;
  std::string tool_result;
  std::string tool_error;
  std::string tool_title;
  std::string tool_kind;  // "read", "edit", "delete", "move", "search", "execute", ...
  std::string tool_status;
  bool tool_input_set = false;  // true: `tool_input` is the input, also when absent (empty)
  int64_t tool_started_at_ms = 0;
  std::vector<ToolContentBlock> tool_content;
  std::optional<std::vector<ToolLocationBlock>> tool_locations;
  bool tool_locations_null = false;
  std::string mode_id;
  std::string title;
  std::vector<PlanEntry> plan;
  int64_t context_used = 0;
  int64_t context_size = 0;
  double total_cost = 0;
  bool has_total_cost = false;
  bool operator==(const TurnEvent&) const = default;
};
void WriteMembers(Encoder& e, const TurnEvent& v);
void ReadMembers(Decoder& d, TurnEvent& v);

// Params of "turn/updates": turn events that were waiting to go out
// together, in the order they were emitted (events of several turns may
// share one list; each turn's own stay in order). A runner sends it only to
// a server whose hello reply says `turn_updates`; one event alone still
// goes as "turn/update".
struct TurnEventBatch {
  std::vector<TurnEvent> events;
  bool operator==(const TurnEventBatch&) const = default;
};
void WriteMembers(Encoder& e, const TurnEventBatch& v);
void ReadMembers(Decoder& d, TurnEventBatch& v);

// ---- The end of a turn --------------------------------------------------------

inline constexpr std::string_view kTurnStatusCompleted = "completed";
inline constexpr std::string_view kTurnStatusCancelled = "cancelled";
inline constexpr std::string_view kTurnStatusFailed = "failed";

// True for exactly the three statuses that end a turn's delivery. Compared
// byte for byte: "canceled" or "Completed" end nothing.
bool IsFinalTurnStatus(std::string_view status);

// Params of "turn/lifecycle": the one closing notification of a turn, after
// its last event.
struct TurnLifecycle {
  std::string turn_id;
  std::string status;  // "completed", "cancelled" or "failed"
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::string process_id;
  // The agent session the turn ran in (agent turns; omitted when empty):
  // the server names it in the turn's completion without waiting for the
  // session checkpoint, which the runner reports on its own.
  std::string acp_session_id;
  std::string error;
  std::optional<WireError> wire_error;
  bool operator==(const TurnLifecycle&) const = default;
};
void WriteMembers(Encoder& e, const TurnLifecycle& v);
void ReadMembers(Decoder& d, TurnLifecycle& v);

// Params of "turn/cancel". A runner ignores a turn id it does not run.
struct CancelTurn {
  std::string turn_id;
  bool operator==(const CancelTurn&) const = default;
};
void WriteMembers(Encoder& e, const CancelTurn& v);
void ReadMembers(Decoder& d, CancelTurn& v);

}  // namespace velmora::runnerproto
