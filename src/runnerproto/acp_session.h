// The records with which the server controls a chat's agent session on a
// runner: connect, read the state, switch mode, model or a configuration
// option, change runner-wide agent settings, discover how an agent
// authenticates, and stop the chat's agent process. `ACPSessionStateSnapshot`
// is both the reply of the session requests and the payload of the runner's
// session-state notification.
//
//   ACPSessionStateRequest req{.chat_id = "chat_1"};
//   Json params = ToJSON(req);                     // {"chat_id":"chat_1"}
//   auto snapshot = FromJSON<ACPSessionStateSnapshot>(reply);
//
// These replies carry no `OperationResult`: a runner that cannot serve one
// answers with a JSON-RPC error. Records are plain values, safe to copy
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "session/connect": start or reuse the chat's agent process.
struct ConnectACPSessionRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string account_id;
  std::string provider;
  std::string mcp_token;
  std::string working_dir;
  bool enable_acp_debug = false;  // applied on every connect: false switches debugging off
  std::string resume_acp_session_id;
  std::optional<ACPProviderSpec> acp_provider;
  std::string session_kind;  // "regular_chat" or "workflow_agent"
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string agent_name;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<ACPPolicyWire> acp_policy;
  std::optional<ACPChatPicks> chat_picks;  // absent: the chat picked nothing
  bool operator==(const ConnectACPSessionRequest&) const = default;
};
void WriteMembers(Encoder& e, const ConnectACPSessionRequest& v);
void ReadMembers(Decoder& d, ConnectACPSessionRequest& v);

// Params of "session/state/get".
struct ACPSessionStateRequest {
  std::string chat_id;
  bool operator==(const ACPSessionStateRequest&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionStateRequest& v);
void ReadMembers(Decoder& d, ACPSessionStateRequest& v);

// The agent process behind a session.
struct ACPSessionProcessStatus {
  std::string process_id;
  std::string session_id;
  std::string provider_name;
  std::string state;  // "starting", "initializing", "ready", "prompting", ...
  bool operator==(const ACPSessionProcessStatus&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionProcessStatus& v);
void ReadMembers(Decoder& d, ACPSessionProcessStatus& v);

// The agent's self-description from its initialisation answer.
struct ACPAgentInfo {
  std::string name;
  std::string version;
  bool operator==(const ACPAgentInfo&) const = default;
};
void WriteMembers(Encoder& e, const ACPAgentInfo& v);
void ReadMembers(Decoder& d, ACPAgentInfo& v);

// Whether the chat's running agent turn can be steered now.
struct ACPSteeringCapability {
  bool available = false;
  std::string turn_id;
  std::string process_id;
  std::string reason;  // why not: "no_active_turn", "delivery_uncertain", ...
  bool operator==(const ACPSteeringCapability&) const = default;
};
void WriteMembers(Encoder& e, const ACPSteeringCapability& v);
void ReadMembers(Decoder& d, ACPSteeringCapability& v);

struct ACPSessionMode {
  std::string id;
  std::string name;
  std::string description;
  bool operator==(const ACPSessionMode&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionMode& v);
void ReadMembers(Decoder& d, ACPSessionMode& v);

// The session modes the agent offers, in the agent's order.
struct ACPSessionModes {
  std::string current_mode_id;
  std::optional<std::vector<ACPSessionMode>> available_modes;
  bool operator==(const ACPSessionModes&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionModes& v);
void ReadMembers(Decoder& d, ACPSessionModes& v);

struct ACPModelInfo {
  std::string model_id;
  std::string name;
  std::string description;
  bool operator==(const ACPModelInfo&) const = default;
};
void WriteMembers(Encoder& e, const ACPModelInfo& v);
void ReadMembers(Decoder& d, ACPModelInfo& v);

// The models the agent offers, in the agent's order.
struct ACPSessionModels {
  std::string current_model_id;
  std::optional<std::vector<ACPModelInfo>> available_models;
  bool operator==(const ACPSessionModels&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionModels& v);
void ReadMembers(Decoder& d, ACPSessionModels& v);

// The input a slash command takes.
struct ACPAvailableCommandInput {
  std::string hint;
  bool operator==(const ACPAvailableCommandInput&) const = default;
};
void WriteMembers(Encoder& e, const ACPAvailableCommandInput& v);
void ReadMembers(Decoder& d, ACPAvailableCommandInput& v);

// One slash command the agent advertises.
struct ACPAvailableCommand {
  std::string name;
  std::string description;
  std::optional<ACPAvailableCommandInput> input;
  bool operator==(const ACPAvailableCommand&) const = default;
};
void WriteMembers(Encoder& e, const ACPAvailableCommand& v);
void ReadMembers(Decoder& d, ACPAvailableCommand& v);

// One allowed value of a configuration option.
struct ACPConfigOptionValue {
  std::string value;
  std::string name;
  std::string description;
  bool operator==(const ACPConfigOptionValue&) const = default;
};
void WriteMembers(Encoder& e, const ACPConfigOptionValue& v);
void ReadMembers(Decoder& d, ACPConfigOptionValue& v);

// One session configuration option the agent advertises; `id` is the key of
// "session/config/set".
struct ACPConfigOption {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string type;
  std::string current_value;
  std::vector<ACPConfigOptionValue> options;
  bool operator==(const ACPConfigOption&) const = default;
};
void WriteMembers(Encoder& e, const ACPConfigOption& v);
void ReadMembers(Decoder& d, ACPConfigOption& v);

// A failure the chat keeps: its agent failed, and every turn fails with this
// until the agent is connected again or stopped. Phase "failed".
struct ACPSessionRuntimeFailure {
  std::string phase;
  std::string provider_name;
  std::string error;  // the failure's text for users
  std::optional<WireRecovery> recovery;
  bool operator==(const ACPSessionRuntimeFailure&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionRuntimeFailure& v);
void ReadMembers(Decoder& d, ACPSessionRuntimeFailure& v);

// The agent session state of one chat on a runner. `seq` counts the state's
// changes per chat from 1; `commands` and `config_options` are null when the
// agent advertises none.
struct ACPSessionStateSnapshot {
  std::string runner_id;  // runners leave it empty; the server stamps it
  std::string chat_id;
  std::string workspace_id;
  int64_t seq = 0;
  bool active = false;
  std::optional<ACPSessionProcessStatus> process;
  std::optional<ACPAgentInfo> agent_info;
  std::optional<ACPSteeringCapability> steering;
  std::optional<ACPSessionModes> modes;
  std::optional<ACPSessionModels> models;
  std::optional<std::vector<ACPAvailableCommand>> commands;
  std::optional<std::vector<ACPConfigOption>> config_options;
  std::optional<ACPSessionRuntimeFailure> runtime;  // only in phase "failed"
  // What the runner holds as the chat's picks, for the server to keep;
  // absent when it holds none. Never shown to users.
  std::optional<ACPChatPicks> chat_picks;
  bool operator==(const ACPSessionStateSnapshot&) const = default;
};
void WriteMembers(Encoder& e, const ACPSessionStateSnapshot& v);
void ReadMembers(Decoder& d, ACPSessionStateSnapshot& v);

// Params of "session/mode/set".
struct SetACPSessionModeRequest {
  std::string chat_id;
  std::string mode_id;
  bool operator==(const SetACPSessionModeRequest&) const = default;
};
void WriteMembers(Encoder& e, const SetACPSessionModeRequest& v);
void ReadMembers(Decoder& d, SetACPSessionModeRequest& v);

// Params of "session/model/set".
struct SetACPSessionModelRequest {
  std::string chat_id;
  std::string model_id;
  bool operator==(const SetACPSessionModelRequest&) const = default;
};
void WriteMembers(Encoder& e, const SetACPSessionModelRequest& v);
void ReadMembers(Decoder& d, SetACPSessionModelRequest& v);

// Params of "session/config/set".
struct SetACPSessionConfigOptionRequest {
  std::string chat_id;
  std::string config_id;
  std::string value;
  bool operator==(const SetACPSessionConfigOptionRequest&) const = default;
};
void WriteMembers(Encoder& e, const SetACPSessionConfigOptionRequest& v);
void ReadMembers(Decoder& d, SetACPSessionConfigOptionRequest& v);

// Params of "session/runtime-config/set": runner-wide agent settings; an
// absent member leaves its setting unchanged, so absent and false (or 0) are
// different requests.
struct SetACPRuntimeConfigRequest {
  std::optional<bool> debug_enabled;
  std::optional<int64_t> idle_timeout_seconds;  // negative counts as 0; 0 stops idle reaping
  bool operator==(const SetACPRuntimeConfigRequest&) const = default;
};
void WriteMembers(Encoder& e, const SetACPRuntimeConfigRequest& v);
void ReadMembers(Decoder& d, SetACPRuntimeConfigRequest& v);

// Params of "session/debug/set".
struct SetACPDebugEnabledRequest {
  bool enabled = false;
  bool operator==(const SetACPDebugEnabledRequest&) const = default;
};
void WriteMembers(Encoder& e, const SetACPDebugEnabledRequest& v);
void ReadMembers(Decoder& d, SetACPDebugEnabledRequest& v);

// Params of "session/auth/discover": start the agent just far enough to learn
// how it authenticates.
struct DiscoverACPAuthMethodsRequest {
  std::string provider;
  std::optional<ACPProviderSpec> acp_provider;  // when present, used instead of the name
  bool operator==(const DiscoverACPAuthMethodsRequest&) const = default;
};
void WriteMembers(Encoder& e, const DiscoverACPAuthMethodsRequest& v);
void ReadMembers(Decoder& d, DiscoverACPAuthMethodsRequest& v);

// One agent-protocol message captured while discovering authentication.
struct ACPAuthDebugMessage {
  std::string id;
  WireTime timestamp;
  std::string direction;
  std::string process_id;
  std::string data;  // the raw message text
  bool operator==(const ACPAuthDebugMessage&) const = default;
};
void WriteMembers(Encoder& e, const ACPAuthDebugMessage& v);
void ReadMembers(Decoder& d, ACPAuthDebugMessage& v);

// Reply of "session/auth/discover".
struct DiscoverACPAuthMethodsResponse {
  std::string provider;
  std::vector<WireAuthMethod> auth_methods;
  std::vector<ACPAuthDebugMessage> debug_messages;
  bool operator==(const DiscoverACPAuthMethodsResponse&) const = default;
};
void WriteMembers(Encoder& e, const DiscoverACPAuthMethodsResponse& v);
void ReadMembers(Decoder& d, DiscoverACPAuthMethodsResponse& v);

// The reason of a "session/process/stop" the server sends when a chat moves
// to another agent or to a model.
inline constexpr std::string_view kStopReasonProviderSwitch = "stopped_for_provider_switch";

// Params of "session/process/stop".
struct StopACPProcessRequest {
  std::string chat_id;
  std::string reason;
  std::string expected_provider;  // when set, stop only a process of this provider
  std::string requested_provider;
  bool operator==(const StopACPProcessRequest&) const = default;
};
void WriteMembers(Encoder& e, const StopACPProcessRequest& v);
void ReadMembers(Decoder& d, StopACPProcessRequest& v);

// Reply of "session/process/stop"; `skipped_reason` says why nothing was
// stopped ("no_process" or "provider_mismatch").
struct StopACPProcessResponse {
  bool stopped = false;
  std::string chat_id;
  std::string provider_name;
  std::string process_id;
  std::string acp_session_id;
  std::string state;
  std::string skipped_reason;
  bool operator==(const StopACPProcessResponse&) const = default;
};
void WriteMembers(Encoder& e, const StopACPProcessResponse& v);
void ReadMembers(Decoder& d, StopACPProcessResponse& v);

}  // namespace velmora::runnerproto
