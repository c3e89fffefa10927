// The records of the runner's callbacks: requests a runner sends the server
// while a turn runs, because the answer is the server's to give. A permission
// request waits for the developer's consent (and carries a capability lease
// back for the runner's own guarded operations), a tool execution runs one of
// the product's tools on the server's records, and the session callbacks
// record agent provider events, remember the agent's session id for a later
// resume and hand over the chat's earlier conversation.
//
//   PermissionRequestResult reply{
//       .permission_response_payload = {.outcome = "selected", .option_id = "allow_once"},
//       .lease = lease};
//   // {"outcome":"selected","option_id":"allow_once","lease":{...}}
//
// A callback the server refuses is a JSON-RPC error -32603 whose message
// begins "runner callback: ". Every record follows the JSON conventions of
// wire.h; records are plain values, safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// ---- permission/request -------------------------------------------------------

// The file change a permission request proposes.
struct PermissionDiffContext {
  std::string file_path;
  std::string old_content;
  std::string new_content;
  bool is_new_file = false;
  bool is_delete = false;
  bool operator==(const PermissionDiffContext&) const = default;
};
void WriteMembers(Encoder& e, const PermissionDiffContext& v);
void ReadMembers(Decoder& d, PermissionDiffContext& v);

// The option kinds an agent offers.
inline constexpr std::string_view kPermissionKindAllowOnce = "allow_once";
inline constexpr std::string_view kPermissionKindAllowAlways = "allow_always";
inline constexpr std::string_view kPermissionKindRejectOnce = "reject_once";
inline constexpr std::string_view kPermissionKindRejectAlways = "reject_always";

// One choice offered to the developer.
struct PermissionRequestOption {
  std::string id;
  std::string name;
  std::string kind;  // "allow_once", "allow_always", "reject_once" or "reject_always"
  bool operator==(const PermissionRequestOption&) const = default;
};
void WriteMembers(Encoder& e, const PermissionRequestOption& v);
void ReadMembers(Decoder& d, PermissionRequestOption& v);

// The runner's own capability-guarded operation a permission request asks
// for; every member is left out when empty.
struct PermissionOperation {
  std::string capability;  // a catalogue name
  std::string command;
  std::string cwd;
  bool operator==(const PermissionOperation&) const = default;
};
void WriteMembers(Encoder& e, const PermissionOperation& v);
void ReadMembers(Decoder& d, PermissionOperation& v);

// Params of "permission/request". `tool_locations` is left out when absent
// and written (also []) when the agent gave a list; `tool_locations_null`
// says the agent sent the locations explicitly as null.
struct PermissionRequestPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string tool_name;  // the agent's tool kind; for an operation, the capability
  std::string tool_title;
  std::string description;
  std::string mcp_server_name;
  std::string mcp_tool_name;
  std::string tool_call_id;
  RawJSON raw_input;
  std::vector<ToolContentBlock> tool_content;
  std::optional<std::vector<ToolLocationBlock>> tool_locations;
  bool tool_locations_null = false;
  std::optional<PermissionDiffContext> diff;
  std::vector<PermissionRequestOption> options;
  std::optional<PermissionOperation> operation;
  bool operator==(const PermissionRequestPayload&) const = default;
};
void WriteMembers(Encoder& e, const PermissionRequestPayload& v);
void ReadMembers(Decoder& d, PermissionRequestPayload& v);

inline constexpr std::string_view kPermissionOutcomeSelected = "selected";
inline constexpr std::string_view kPermissionOutcomeCancelled = "cancelled";

// The developer's answer.
struct PermissionResponsePayload {
  std::string outcome;  // "selected" or "cancelled"
  std::string option_id;
  bool operator==(const PermissionResponsePayload&) const = default;
};
void WriteMembers(Encoder& e, const PermissionResponsePayload& v);
void ReadMembers(Decoder& d, PermissionResponsePayload& v);

// Result of "permission/request": the answer's members at the top level, then
// the lease that an allowed operation carries.
struct PermissionRequestResult {
  PermissionResponsePayload permission_response_payload;  // embedded
  std::optional<CapabilityLease> lease;
  bool operator==(const PermissionRequestResult&) const = default;
};
void WriteMembers(Encoder& e, const PermissionRequestResult& v);
void ReadMembers(Decoder& d, PermissionRequestResult& v);

// ---- tool/execute -------------------------------------------------------------

// Params of "tool/execute": one of the product's tools, run on the server as
// the turn's account and workspace.
struct ToolExecuteRequest {
  ExecutionScope scope;
  std::string chat_id;
  std::string tool_name;
  RawJSON tool_input;  // the arguments as the model produced them
  bool operator==(const ToolExecuteRequest&) const = default;
};
void WriteMembers(Encoder& e, const ToolExecuteRequest& v);
void ReadMembers(Decoder& d, ToolExecuteRequest& v);

// Result of "tool/execute". A failed tool is a normal reply with `error` set.
struct ToolExecuteResult {
  std::string result;
  std::string error;
  bool operator==(const ToolExecuteResult&) const = default;
};
void WriteMembers(Encoder& e, const ToolExecuteResult& v);
void ReadMembers(Decoder& d, ToolExecuteResult& v);

// ---- Session callbacks --------------------------------------------------------

// Params of "session/provider-event" (result: the empty object): a lifecycle
// event of the chat's agent provider, for the chat's provider event log.
struct ProviderEventPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string message_id;
  std::string event_type;
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string process_id;
  std::string acp_session_id;
  StringMap metadata;
  bool operator==(const ProviderEventPayload&) const = default;
};
void WriteMembers(Encoder& e, const ProviderEventPayload& v);
void ReadMembers(Decoder& d, ProviderEventPayload& v);

// Params of "session/checkpoint" (result: the empty object): the agent
// session id a later turn of the chat resumes.
struct SessionCheckpointPayload {
  ExecutionScope scope;
  std::string chat_id;
  std::string acp_session_id;
  bool operator==(const SessionCheckpointPayload&) const = default;
};
void WriteMembers(Encoder& e, const SessionCheckpointPayload& v);
void ReadMembers(Decoder& d, SessionCheckpointPayload& v);

// Params of "session/history/get".
struct SessionHistoryRequestPayload {
  ExecutionScope scope;
  std::string chat_id;
  bool operator==(const SessionHistoryRequestPayload&) const = default;
};
void WriteMembers(Encoder& e, const SessionHistoryRequestPayload& v);
void ReadMembers(Decoder& d, SessionHistoryRequestPayload& v);

// One message of the handed-over history, as text.
struct SessionHistoryMessage {
  std::string role;
  std::string content;
  bool operator==(const SessionHistoryMessage&) const = default;
};
void WriteMembers(Encoder& e, const SessionHistoryMessage& v);
void ReadMembers(Decoder& d, SessionHistoryMessage& v);

// Result of "session/history/get"; an empty history is the empty object.
struct SessionHistoryResponsePayload {
  std::vector<SessionHistoryMessage> history;
  bool operator==(const SessionHistoryResponsePayload&) const = default;
};
void WriteMembers(Encoder& e, const SessionHistoryResponsePayload& v);
void ReadMembers(Decoder& d, SessionHistoryResponsePayload& v);

// The result of "session/checkpoint" and "session/provider-event".
struct EmptyResult {
  bool operator==(const EmptyResult&) const = default;
};
inline void WriteMembers(Encoder&, const EmptyResult&) {}
inline void ReadMembers(Decoder&, EmptyResult&) {}

}  // namespace velmora::runnerproto
