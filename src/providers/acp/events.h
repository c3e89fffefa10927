// ACPEvent: the one record through which an agent process tells the rest of
// the runner what its agent session does, with the agent's wire records it
// carries and the constructors of the events built outside update parsing
// (turn usage, completion, errors, permission requests, process state, mode,
// model and config option changes).
//
//   ACPEvent ev = NewTurnUsageEvent({.input_tokens = 10, .cached_read_tokens = 4});
//   // ev.type == "turn_usage", ev.turn_usage->cache_read_tokens == 4
//   std::string text = MarshalACPEvent(ev);
//   // {"type":"turn_usage","timestamp":"...","turn_usage":{"input_tokens":10,...}}
//
// The JSON form writes the members in declaration order; every key but
// "type" and "timestamp" is left out when its value is empty or absent, and
// the in-memory members (origin turn, native sub-agent flag, session id,
// tool meta, location state) are never written.
//
// Thread-safety: plain values. An event is built by one task and then only
// read by everyone it is handed to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/acp/permission_request.h"

namespace velmora::acp {

using ACPEventType = std::string;
using ToolKind = std::string;
using ToolStatus = std::string;
using StopReason = std::string;
using ProcessState = std::string;

inline constexpr std::string_view kEventToken = "token";
inline constexpr std::string_view kEventThought = "thought";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolUpdate = "tool_update";
inline constexpr std::string_view kEventPlan = "plan";
inline constexpr std::string_view kEventModeChange = "mode_change";
inline constexpr std::string_view kEventModelChange = "model_change";
inline constexpr std::string_view kEventCommandsUpdate = "commands_update";
inline constexpr std::string_view kEventConfigOptionUpdate = "config_option_update";
inline constexpr std::string_view kEventSessionInfo = "session_info";
inline constexpr std::string_view kEventUsageUpdate = "usage_update";
inline constexpr std::string_view kEventTurnUsage = "turn_usage";
inline constexpr std::string_view kEventComplete = "complete";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventPermissionRequest = "permission_request";
inline constexpr std::string_view kEventProcessState = "process_state";
inline constexpr std::string_view kEventNativeSubagentOutput = "native_subagent_output";
inline constexpr std::string_view kEventDebug = "debug";

// ---- Wire records the events carry -------------------------------------------

// One content item of a tool call: a content block under `content`, a diff
// (path, old and new text) or a terminal.
struct ToolCallContent {
  std::string type;         // "type"
  std::string content;      // "content", raw JSON; omitted when empty
  std::string path;         // "path", omitted when empty
  std::string old_text;     // "oldText", omitted when empty
  std::string new_text;     // "newText", omitted when empty
  std::string terminal_id;  // "terminalId", omitted when empty
  bool operator==(const ToolCallContent&) const = default;
};

struct Position {
  int64_t line = 0;       // "line"
  int64_t character = 0;  // "character"
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start;  // "start"
  Position end;    // "end"
  bool operator==(const Range&) const = default;
};

// A file a tool call touches.
struct ToolCallLocation {
  std::string path;            // "path"
  std::optional<Range> range;  // "range", omitted when absent
  bool operator==(const ToolCallLocation&) const = default;
};

// The three states of a "locations" member: not sent, sent as null (the
// locations were cleared), or sent as a list (the full current list).
struct OptionalToolCallLocations {
  bool set = false;
  bool null = false;
  std::vector<ToolCallLocation> value;
  bool operator==(const OptionalToolCallLocations&) const = default;
};

struct PlanEntry {
  std::string content;   // "content"
  std::string priority;  // "priority", omitted when empty
  std::string status;    // "status", omitted when empty
  bool operator==(const PlanEntry&) const = default;
};

struct AuthMethod {
  std::string id;                          // "id", omitted when empty: what names the method
  std::string type;                        // "type"
  std::vector<std::string> args;           // "args", omitted when empty
  std::map<std::string, std::string> env;  // "env", omitted when empty
  std::string name;                        // "name", omitted when empty
  std::string url;                         // "url", omitted when empty
  std::string description;                 // "description", omitted when empty
  bool operator==(const AuthMethod&) const = default;
};

// Costs are always written, also when zero.
struct UsageCost {
  double input_cost = 0;        // "inputCost"
  double output_cost = 0;       // "outputCost"
  double cache_read_cost = 0;   // "cacheReadCost"
  double cache_write_cost = 0;  // "cacheWriteCost"
  double reasoning_cost = 0;    // "reasoningCost"
  double total_cost = 0;        // "totalCost"
  double amount = 0;            // "amount"
  std::string currency;         // "currency"
  bool operator==(const UsageCost&) const = default;
};

// DiffContext, the file change a permission request is about, lives in
// pending_permissions.h: a pending request keeps it.

// The token counts of one prompt. The agent may name the cache counts
// either way; the Effective* accessors pick the one it used.
struct PromptUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_read_tokens = 0;
  int64_t cached_write_tokens = 0;
  int64_t EffectiveCacheRead() const {
    return cache_read_tokens > 0 ? cache_read_tokens : cached_read_tokens;
  }
  int64_t EffectiveCacheWrite() const {
    return cache_write_tokens > 0 ? cache_write_tokens : cached_write_tokens;
  }
};

struct AvailableCommandInput {
  std::string hint;  // "hint"
  bool operator==(const AvailableCommandInput&) const = default;
};

struct AvailableCommand {
  std::string name;                            // "name"
  std::string description;                     // "description"
  std::optional<AvailableCommandInput> input;  // "input", omitted when absent
  bool operator==(const AvailableCommand&) const = default;
};

struct ConfigOptionValue {
  std::string value;        // "value"
  std::string name;         // "name"
  std::string description;  // "description", omitted when empty
  bool operator==(const ConfigOptionValue&) const = default;
};

struct ConfigOption {
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::string description;                 // "description", omitted when empty
  std::string category;                    // "category", omitted when empty
  std::string type;                        // "type"
  std::string current_value;               // "currentValue"
  std::vector<ConfigOptionValue> options;  // "options"
  bool operator==(const ConfigOption&) const = default;
};

// An agent error as clients see it ("acp_error").
struct NormalizedError {
  std::string name;             // "name"
  int64_t code = 0;             // "code"
  std::string message;          // "message"
  std::string data;             // "data", omitted when empty
  std::string stage;            // "stage"
  std::string issue_kind;       // "issue_kind", omitted when empty
  std::string display_summary;  // "display_summary", omitted when empty
  bool operator==(const NormalizedError&) const = default;
};

// What the user can do about an error ("recovery").
struct RecoveryHint {
  std::string kind;              // "kind": "none", "authenticate", "select_model", "reconnect"
  bool user_actionable = false;  // "user_actionable"
  bool operator==(const RecoveryHint&) const = default;
};

// The classified description of an agent failure that reaches users
// (ClassifyError in errors.h builds it; ClassifiedErrorToError carries it
// inside a base::Error).
struct ClassifiedError {
  std::optional<base::Error> cause;  // the error that was classified
  NormalizedError normalized;
  RecoveryHint recovery;
  std::vector<AuthMethod> auth_methods;
  std::string user_message;
};

// One line of the agent's stdin/stdout as captured for debugging.
struct DebugMessage {
  std::string id;                                   // "id"
  std::chrono::system_clock::time_point timestamp;  // "timestamp", RFC 3339 with fraction
  std::string direction;                            // "direction": "stdin" or "stdout"
  std::string process_id;                           // "process_id"
  std::string data;                                 // "data"
  bool operator==(const DebugMessage&) const = default;
};

// ---- Event payloads ------------------------------------------------------------

struct ModeChangeEvent {
  std::string mode_id;  // "mode_id"
  std::string source;   // "source": "agent" or "client"
  bool operator==(const ModeChangeEvent&) const = default;
};

struct ModelChangeEvent {
  std::string model_id;  // "model_id"
  std::string source;    // "source"
  bool operator==(const ModelChangeEvent&) const = default;
};

struct CommandsUpdateEvent {
  std::vector<AvailableCommand> commands;  // "commands"
  bool operator==(const CommandsUpdateEvent&) const = default;
};

struct ConfigOptionUpdateEvent {
  std::vector<ConfigOption> config_options;  // "config_options"
  std::string source;                        // "source"
  bool operator==(const ConfigOptionUpdateEvent&) const = default;
};

struct SessionInfoEvent {
  std::string title;  // "title"
  bool operator==(const SessionInfoEvent&) const = default;
};

struct UsageUpdateEvent {
  int64_t context_used = 0;       // "context_used"
  int64_t context_size = 0;       // "context_size"
  std::optional<UsageCost> cost;  // "cost", omitted when absent
  bool operator==(const UsageUpdateEvent&) const = default;
};

struct TurnUsageEvent {
  int64_t input_tokens = 0;        // "input_tokens"
  int64_t output_tokens = 0;       // "output_tokens"
  int64_t cache_read_tokens = 0;   // "cache_read_tokens"
  int64_t cache_write_tokens = 0;  // "cache_write_tokens"
  int64_t reasoning_tokens = 0;    // "reasoning_tokens"
  bool operator==(const TurnUsageEvent&) const = default;
};

// The agent's session/request_permission as an event. Every key after
// "options" is left out when empty.
struct PermissionRequestEvent {
  std::string request_id;  // "request_id": the JSON-RPC id as JSON text (any JSON value)
  std::string session_id;  // "session_id"
  std::vector<PermissionOption> options;          // "options"
  std::string tool_call_id;                       // "tool_call_id"
  std::string tool_title;                         // "tool_title"
  ToolKind tool_kind;                             // "tool_kind"
  std::string tool_input;                         // "tool_input", raw JSON
  bool tool_input_set = false;                    // "tool_input_set"
  std::vector<ToolCallLocation> tool_locations;   // "tool_locations"
  OptionalToolCallLocations tool_location_state;  // not serialised
  std::optional<DiffContext> diff;                // "diff"
  bool operator==(const PermissionRequestEvent&) const = default;
};

struct ProcessStateEvent {
  ProcessState state;  // "state"
  bool operator==(const ProcessStateEvent&) const = default;
};

// Members of a tool call's `_meta` object: name to raw JSON value.
using ToolMeta = std::map<std::string, std::string>;

struct ACPEvent {
  std::string origin_turn_id;           // not serialised; empty: not attributed
  bool native_subagent_launch = false;  // not serialised
  std::string parent_tool_call_id;      // "parent_tool_call_id"
  std::string session_id;               // not serialised
  // Not serialised; private to the agent client (the parent claim reads it).
  std::shared_ptr<const ToolMeta> tool_meta;
  ACPEventType type;                                            // "type", always written
  std::chrono::system_clock::time_point timestamp;              // "timestamp", always written
  std::string content;                                          // "content"
  std::string thought;                                          // "thought"
  std::string tool_call_id;                                     // "tool_call_id"
  std::string tool_name;                                        // "tool_name"
  std::string tool_title;                                       // "tool_title"
  ToolKind tool_kind;                                           // "tool_kind"
  ToolStatus tool_status;                                       // "tool_status"
  std::vector<ToolCallContent> tool_content;                    // "tool_content"
  std::string tool_input;                                       // "tool_input", raw JSON as sent
  bool tool_input_set = false;                                  // "tool_input_set"
  std::vector<ToolCallLocation> tool_locations;                 // "tool_locations"
  OptionalToolCallLocations tool_location_state;                // not serialised
  std::string error;                                            // "error"
  std::optional<NormalizedError> acp_error;                     // "acp_error"
  std::optional<RecoveryHint> recovery;                         // "recovery"
  std::vector<AuthMethod> auth_methods;                         // "auth_methods"
  std::string provider_name;                                    // "provider_name"
  StopReason stop_reason;                                       // "stop_reason"
  std::vector<PlanEntry> plan;                                  // "plan"
  std::optional<PermissionRequestEvent> permission_request;     // "permission_request"
  std::optional<DebugMessage> debug_message;                    // "debug_message"
  std::optional<ModeChangeEvent> mode_change;                   // "mode_change"
  std::optional<ModelChangeEvent> model_change;                 // "model_change"
  std::optional<CommandsUpdateEvent> commands_update;           // "commands_update"
  std::optional<ConfigOptionUpdateEvent> config_option_update;  // "config_option_update"
  std::optional<SessionInfoEvent> session_info;                 // "session_info"
  std::optional<TurnUsageEvent> turn_usage;                     // "turn_usage"
  std::optional<UsageUpdateEvent> usage_update;                 // "usage_update"
  std::optional<ProcessStateEvent> process_state;               // "process_state"
};

// ---- JSON forms ----------------------------------------------------------------

// Raw JSON members (content, inputs, request ids) are embedded as values; one
// that is not valid JSON is left out rather than written as broken text.
nlohmann::ordered_json ACPEventToJSON(const ACPEvent& ev);
std::string MarshalACPEvent(const ACPEvent& ev);
// The members of a failure as the event carries them; other records that
// report a failure (the chat runtime status) use the same forms.
nlohmann::ordered_json NormalizedErrorToJSON(const NormalizedError& e);
nlohmann::ordered_json RecoveryHintToJSON(const RecoveryHint& r);
nlohmann::ordered_json AuthMethodsToJSON(const std::vector<AuthMethod>& methods);

// ---- Constructors --------------------------------------------------------------

// "turn_usage" with the effective cache counts; the total is not carried.
ACPEvent NewTurnUsageEvent(const PromptUsage& usage);
// "error" with the message and the provider.
ACPEvent NewErrorEvent(std::string_view provider_name, std::string_view message);
// An "error" that also carries the classification, when there is one.
ACPEvent NewStructuredErrorEvent(std::string_view provider_name, std::string_view message,
                                 const std::optional<ClassifiedError>& classified);
// "permission_request". `request_id` is the JSON text of the request's id.
// With a tool call, the request takes its id, title, kind, locations and a
// copy of its raw input (set only when that input is not empty); the event's
// own tool members stay empty.
ACPEvent NewPermissionRequestEvent(std::string_view request_id, std::string_view session_id,
                                   const std::vector<PermissionOption>& options,
                                   const std::optional<ToolCallInfo>& tool_call,
                                   const std::optional<DiffContext>& diff);
ACPEvent NewCompleteEvent(std::string_view stop_reason);
ACPEvent NewProcessStateEvent(std::string_view state);
ACPEvent NewModeChangeEvent(std::string_view mode_id, std::string_view source);
ACPEvent NewModelChangeEvent(std::string_view model_id, std::string_view source);
ACPEvent NewConfigOptionUpdateEvent(const std::vector<ConfigOption>& options,
                                    std::string_view source);

// The location state of a raw "locations" member: absent gives not set, the
// literal null gives set and null, a list gives set with its entries. A
// member that is not a list of locations is treated as not sent, so broken
// input never claims the locations were cleared.
OptionalToolCallLocations DecodeToolCallLocations(const std::optional<std::string>& raw);

}  // namespace velmora::acp
