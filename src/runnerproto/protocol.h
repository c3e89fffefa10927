// The records and names of the runner protocol that every method shares: the
// protocol version and the hello handshake, the capability catalogue and how
// a runner's report maps onto it, the method names, the JSON-RPC error codes
// and texts of both ends, the execution scope stamped on every operation, the
// result head of every operation reply, capability leases and their host-file
// grants, and the structured turn error.
//
//   OperationResult head{.ok = false, .error = "lease expired",
//                        .error_code = "capability_expired"};
//   std::string text = ToJSONText(head);
//   // {"ok":false,"error":"lease expired","error_code":"capability_expired"}
//
//   RunnerHelloResponse reply = HelloResponseFor(hello.capabilities);
//   // {"protocol":{"major":1,"minor":0},"heartbeat_interval_seconds":30,
//   //  "accepted_capabilities":["fs.read","git.read"]}
//
// Every record follows the JSON conventions of wire.h; records are plain
// values, safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// The protocol's version; this protocol is 1.0.
struct ProtocolVersion {
  int64_t major = 0;
  int64_t minor = 0;
  bool operator==(const ProtocolVersion&) const = default;
};
void WriteMembers(Encoder& e, const ProtocolVersion& v);
void ReadMembers(Decoder& d, ProtocolVersion& v);

// The version both ends speak; a hello or hello reply with another is refused.
inline constexpr ProtocolVersion kProtocolVersion{.major = 1, .minor = 0};

// The largest message a runner sends the server. Its largest real message
// is a raw file read of up to 16 MiB (the raw preview cap), which travels
// as base64 (21.4 MiB); a read_file result (10 MiB of text) or an edit's
// old and new text in an agent's tool call stay below it too. The rest
// leaves room for the record and for escapes in text.
inline constexpr size_t kMaxRunnerMessageBytes = size_t{32} << 20;
// The largest message the server sends a runner: a direct-model turn
// carries its whole conversation and its attachments inline (each up to
// 20 MiB, base64), so this direction stays generous.
inline constexpr size_t kMaxServerMessageBytes = size_t{256} << 20;
// The values and object members one message may hold in each direction. A
// runner's longest listings (a working-tree status of tens of thousands of
// changed files, a directory tree) stay below the first; a turn's whole
// conversation below the second. Each bounds the tree one message can grow
// into, whatever its bytes.
inline constexpr size_t kMaxRunnerMessageValues = size_t{1} << 19;
inline constexpr size_t kMaxServerMessageValues = size_t{1} << 22;

// The interval the hello reply announces. Announced only: no heartbeat is
// sent on it and no liveness is derived from heartbeats.
inline constexpr int64_t kHeartbeatIntervalSeconds = 30;

// ---- Capabilities -------------------------------------------------------------

// The capability names a lease can grant, in the catalogue's order. Accepted
// capabilities and lease capabilities are always listed in this order.
inline constexpr std::string_view kCapabilityProjectProbe = "project.probe";
inline constexpr std::string_view kCapabilityProjectDiscover = "project.discover";
inline constexpr std::string_view kCapabilityProjectMaterialize = "project.materialize";
inline constexpr std::string_view kCapabilityFSRead = "fs.read";
inline constexpr std::string_view kCapabilityFSSearch = "fs.search";
inline constexpr std::string_view kCapabilityFSWrite = "fs.write";
inline constexpr std::string_view kCapabilityGitRead = "git.read";
inline constexpr std::string_view kCapabilityGitWrite = "git.write";
inline constexpr std::string_view kCapabilityGitWorktree = "git.worktree";
inline constexpr std::string_view kCapabilityTerminalOpen = "terminal.open";
inline constexpr std::string_view kCapabilityTerminalInput = "terminal.input";
inline constexpr std::string_view kCapabilityCommandRun = "command.run";
inline constexpr std::string_view kCapabilityAgentDiscover = "agent.discover";
inline constexpr std::string_view kCapabilityDiagnosticsRead = "diagnostics.read";
inline constexpr std::string_view kCapabilitySkillRead = "skill.read";
inline constexpr std::string_view kCapabilitySkillWrite = "skill.write";
// Never derived from a runner's report: only a lease grants it.
inline constexpr std::string_view kCapabilityToolEngineExecute = "tool.engine_execute";

inline constexpr std::array<std::string_view, 17> kCapabilityCatalogue = {
    kCapabilityProjectProbe,  kCapabilityProjectDiscover,   kCapabilityProjectMaterialize,
    kCapabilityFSRead,        kCapabilityFSSearch,          kCapabilityFSWrite,
    kCapabilityGitRead,       kCapabilityGitWrite,          kCapabilityGitWorktree,
    kCapabilityTerminalOpen,  kCapabilityTerminalInput,     kCapabilityCommandRun,
    kCapabilityAgentDiscover, kCapabilityDiagnosticsRead,   kCapabilitySkillRead,
    kCapabilitySkillWrite,    kCapabilityToolEngineExecute,
};

// What a runner says it can do, family by family, in its hello. Entries are
// the runner's service words ("read", "raw_read", "worktree", ...); every
// list is left out when empty.
struct RunnerCapabilityReport {
  std::vector<std::string> project;
  std::vector<std::string> fs;
  std::vector<std::string> git;
  std::vector<std::string> terminal;
  std::vector<std::string> command;
  std::vector<std::string> skill;
  std::vector<std::string> agent;
  std::vector<std::string> diagnostics;
  bool operator==(const RunnerCapabilityReport&) const = default;
};
void WriteMembers(Encoder& e, const RunnerCapabilityReport& v);
void ReadMembers(Decoder& d, RunnerCapabilityReport& v);

// The catalogue names the report earns: a name is accepted when one entry of
// its family, trimmed and lower-cased, is one of its words. The result is in
// catalogue order, each name once, whatever order the report uses; it never
// holds "tool.engine_execute". An empty report gives an empty list.
std::vector<std::string> AcceptedCapabilitiesFromReport(const RunnerCapabilityReport& report);

// ---- Hello --------------------------------------------------------------------

// Runtime settings a hello reply could carry. The server never sends it (it
// sets runtime configuration with "session/runtime-config/set" instead).
struct RunnerRuntimeConfig {
  bool debug_enabled = false;
  int64_t idle_timeout_seconds = 0;
  bool operator==(const RunnerRuntimeConfig&) const = default;
};
void WriteMembers(Encoder& e, const RunnerRuntimeConfig& v);
void ReadMembers(Decoder& d, RunnerRuntimeConfig& v);

// Params of "runner/hello", the runner's first request on a new connection.
struct RunnerHelloRequest {
  std::string runner_id;  // must equal the connection's runner_id query value
  ProtocolVersion protocol_version;
  std::string runner_version;
  std::string environment_id;
  std::string sandbox_id;
  std::string connection_kind;  // "e2b" or "local"
  RunnerCapabilityReport capabilities;
  bool operator==(const RunnerHelloRequest&) const = default;
};
void WriteMembers(Encoder& e, const RunnerHelloRequest& v);
void ReadMembers(Decoder& d, RunnerHelloRequest& v);

// Result of "runner/hello".
struct RunnerHelloResponse {
  ProtocolVersion protocol;
  int64_t heartbeat_interval_seconds = 0;
  std::optional<RunnerRuntimeConfig> runtime_config;
  std::vector<std::string> accepted_capabilities;
  // The server reads "turn/updates"; left out (false) by a server that
  // reads only one event per notification, to which a runner sends none.
  bool turn_updates = false;
  bool operator==(const RunnerHelloResponse&) const = default;
};
void WriteMembers(Encoder& e, const RunnerHelloResponse& v);
void ReadMembers(Decoder& d, RunnerHelloResponse& v);

// The reply the server gives an accepted hello: version 1.0, the heartbeat
// interval, no runtime configuration, the capabilities the report earns and
// `turn_updates`.
RunnerHelloResponse HelloResponseFor(const RunnerCapabilityReport& report);

// Params of "runner/heartbeat". Declared for the protocol; no runner sends it
// and the server only logs it.
struct RunnerHeartbeat {
  std::string runner_id;
  std::string environment_id;
  ProtocolVersion protocol;
  int64_t sequence = 0;
  WireTime sent_at;
  std::string health;
  std::string capability_checksum;
  bool operator==(const RunnerHeartbeat&) const = default;
};
void WriteMembers(Encoder& e, const RunnerHeartbeat& v);
void ReadMembers(Decoder& d, RunnerHeartbeat& v);

// Params of "runner/shutdown": the server logs it and closes the connection.
struct RunnerShutdown {
  std::string runner_id;
  std::string environment_id;
  std::string reason;
  std::string message;
  WireTime sent_at;
  bool operator==(const RunnerShutdown&) const = default;
};
void WriteMembers(Encoder& e, const RunnerShutdown& v);
void ReadMembers(Decoder& d, RunnerShutdown& v);

// ---- Method names -------------------------------------------------------------

// Requests from the server to the runner.
inline constexpr std::string_view kMethodSessionConnect = "session/connect";
inline constexpr std::string_view kMethodSessionStateGet = "session/state/get";
inline constexpr std::string_view kMethodSessionModeSet = "session/mode/set";
inline constexpr std::string_view kMethodSessionModelSet = "session/model/set";
inline constexpr std::string_view kMethodSessionConfigSet = "session/config/set";
inline constexpr std::string_view kMethodSessionRuntimeConfigSet = "session/runtime-config/set";
inline constexpr std::string_view kMethodSessionAuthDiscover = "session/auth/discover";
inline constexpr std::string_view kMethodSessionProcessStop = "session/process/stop";
inline constexpr std::string_view kMethodProjectProbe = "project/probe";
inline constexpr std::string_view kMethodProjectDiscover = "project/discover";
inline constexpr std::string_view kMethodProjectMaterialize = "project/materialize";
inline constexpr std::string_view kMethodGitWorktreeCreate = "git/worktree/create";
inline constexpr std::string_view kMethodGitWorktreeRemove = "git/worktree/remove";
inline constexpr std::string_view kMethodFSList = "fs/list";
inline constexpr std::string_view kMethodFSRead = "fs/read";
inline constexpr std::string_view kMethodFSRawRead = "fs/raw/read";
inline constexpr std::string_view kMethodFSWrite = "fs/write";
inline constexpr std::string_view kMethodFSSearch = "fs/search";
inline constexpr std::string_view kMethodProjectTasksRead = "project/tasks/read";
inline constexpr std::string_view kMethodProjectTasksWrite = "project/tasks/write";
inline constexpr std::string_view kMethodGitStatus = "git/status";
inline constexpr std::string_view kMethodGitHistory = "git/history";
inline constexpr std::string_view kMethodGitCommitFiles = "git/commit-files";
inline constexpr std::string_view kMethodGitDiff = "git/diff";
inline constexpr std::string_view kMethodGitStage = "git/stage";
inline constexpr std::string_view kMethodGitChatSummaries = "git/chat-summaries";
inline constexpr std::string_view kMethodCommandRun = "command/run";
inline constexpr std::string_view kMethodSkillList = "skill/list";
inline constexpr std::string_view kMethodSkillResolve = "skill/resolve";
inline constexpr std::string_view kMethodSkillInstall = "skill/install";
inline constexpr std::string_view kMethodAgentDiscover = "agent/discover";
inline constexpr std::string_view kMethodDiagnosticsProcesses = "diagnostics/processes";
inline constexpr std::string_view kMethodTerminalOpen = "terminal/open";
inline constexpr std::string_view kMethodTerminalClose = "terminal/close";
inline constexpr std::string_view kMethodTurnSteer = "turn/steer";
// Served by the runner but never sent by the server.
inline constexpr std::string_view kMethodEnvironmentCapabilities = "environment/capabilities";
inline constexpr std::string_view kMethodFSStat = "fs/stat";
inline constexpr std::string_view kMethodSessionDebugSet = "session/debug/set";

// Notifications from the server to the runner.
inline constexpr std::string_view kMethodTurnDispatch = "turn/dispatch";
inline constexpr std::string_view kMethodTurnCancel = "turn/cancel";
inline constexpr std::string_view kMethodTerminalInput = "terminal/input";
inline constexpr std::string_view kMethodTerminalResize = "terminal/resize";

// Requests from the runner to the server: the hello and the callbacks.
inline constexpr std::string_view kMethodRunnerHello = "runner/hello";
inline constexpr std::string_view kMethodPermissionRequest = "permission/request";
inline constexpr std::string_view kMethodToolExecute = "tool/execute";
inline constexpr std::string_view kMethodSessionCheckpoint = "session/checkpoint";
inline constexpr std::string_view kMethodSessionHistoryGet = "session/history/get";
inline constexpr std::string_view kMethodSessionProviderEvent = "session/provider-event";

// Notifications from the runner to the server.
inline constexpr std::string_view kMethodTurnUpdate = "turn/update";
// Several turn events in one notification (TurnEventBatch), to a server that
// announced it reads them.
inline constexpr std::string_view kMethodTurnUpdates = "turn/updates";
inline constexpr std::string_view kMethodTurnLifecycle = "turn/lifecycle";
inline constexpr std::string_view kMethodSessionState = "session/state";
inline constexpr std::string_view kMethodSessionDebugEvent = "session/debug/event";
inline constexpr std::string_view kMethodSessionProcessState = "session/process/state";
inline constexpr std::string_view kMethodTerminalOutput = "terminal/output";
inline constexpr std::string_view kMethodTerminalExit = "terminal/exit";
inline constexpr std::string_view kMethodAuditEvent = "audit/event";
inline constexpr std::string_view kMethodRunnerHeartbeat = "runner/heartbeat";
inline constexpr std::string_view kMethodRunnerShutdown = "runner/shutdown";

// ---- JSON-RPC errors ----------------------------------------------------------

// The codes both ends use for their own refusals. Operation failures never
// travel as JSON-RPC errors: they are the reply's OperationResult.
inline constexpr int64_t kErrorCodeInvalidRequest = -32600;
inline constexpr int64_t kErrorCodeMethodNotFound = -32601;
inline constexpr int64_t kErrorCodeInvalidParams = -32602;
inline constexpr int64_t kErrorCodeInternalError = -32603;
// The first of JSON-RPC's implementation-defined server errors: the server
// is too busy to take the request now; the same request may be sent again.
inline constexpr int64_t kErrorCodeServerBusy = -32000;

// -32600: a second hello on one connection.
inline constexpr std::string_view kHelloAlreadyCompletedMessage =
    "runner endpoint: runner/hello already completed or in progress";
// -32601: a callback method while no callback handler is configured.
inline constexpr std::string_view kTypedRequestsNotSupportedMessage =
    "runner endpoint: typed requests not supported (no handler registered)";
// -32000: a callback while the connection already runs its bound of them.
inline constexpr std::string_view kCallbacksBusyMessage =
    "runner endpoint: too many callbacks in progress; try again later";
// Every failed callback's text begins with this (-32603).
inline constexpr std::string_view kRunnerCallbackErrorPrefix = "runner callback: ";

// -32600: "runner endpoint: runner/hello required before <method>", for a
// request other than the hello before the connection is ready.
std::string HelloRequiredMessage(std::string_view method);
// -32601 of the server: "runner endpoint: unknown request method <quoted>".
std::string EndpointUnknownMethodMessage(std::string_view method);
// -32601 of the runner: "runner client: unknown request method <quoted>".
std::string ClientUnknownMethodMessage(std::string_view method);
// The runner's dial failure for a hello reply of another version:
// "runner dial: runner/hello negotiated unsupported protocol 2.0".
std::string UnsupportedProtocolMessage(const ProtocolVersion& v);

// The identity members stamped on every runner operation, callback,
// capability lease and audit event. Every member is left out when empty, so
// an empty scope is written as {}.
struct ExecutionScope {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string session_id;
  std::string turn_id;
  std::string provider_type;
  std::string provider_name;
  std::string acp_session_id;
  bool operator==(const ExecutionScope&) const = default;
};
void WriteMembers(Encoder& e, const ExecutionScope& v);
void ReadMembers(Decoder& d, ExecutionScope& v);

// The head of every operation reply, embedded at the top level of the reply.
// A runner refuses or fails an operation here (ok false with error and
// error_code), never with a JSON-RPC error.
struct OperationResult {
  bool ok = false;
  std::string error;
  std::string error_code;
  bool unsupported = false;  // the runner lacks the service
  int64_t duration_ms = 0;
  std::string audit_id;
  bool operator==(const OperationResult&) const = default;
};
void WriteMembers(Encoder& e, const OperationResult& v);
void ReadMembers(Decoder& d, OperationResult& v);

// One exact absolute host path outside the project, and the one runner method
// ("fs/read", "fs/raw/read", "fs/list" or "fs/write") a lease allows on it.
struct FileAccessGrant {
  std::string path;
  std::string operation;
  bool operator==(const FileAccessGrant&) const = default;
};
void WriteMembers(Encoder& e, const FileAccessGrant& v);
void ReadMembers(Decoder& d, FileAccessGrant& v);

// Permission for one or more runner capabilities in one scope until an
// expiry; carried in the `lease` member of leased operation requests.
struct CapabilityLease {
  std::string lease_id;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<ExecutionScope> scope;
  WireTime issued_at;
  WireTime expires_at;
  std::string reason;
  std::string policy_version;
  std::optional<FileAccessGrant> file_access;
  bool operator==(const CapabilityLease&) const = default;
};
void WriteMembers(Encoder& e, const CapabilityLease& v);
void ReadMembers(Decoder& d, CapabilityLease& v);

// A way to authenticate that an agent offers.
struct WireAuthMethod {
  std::string id;  // the agent's name for the method, as authenticate takes it
  std::string type;
  std::vector<std::string> args;
  StringMap env;
  std::string name;
  std::string url;
  std::string description;
  bool operator==(const WireAuthMethod&) const = default;
};
void WriteMembers(Encoder& e, const WireAuthMethod& v);
void ReadMembers(Decoder& d, WireAuthMethod& v);

// ---- Structured turn errors ---------------------------------------------------

// An agent error classified for the user; every member is left out when empty.
struct WireNormalizedError {
  std::string name;  // "authentication_required", "acp_steering_delivery_uncertain", ...
  int64_t code = 0;  // the agent's JSON-RPC error code
  std::string message;
  std::string data;
  std::string stage;       // "initialize", "session_new", "session_prompt", ...
  std::string issue_kind;  // "session_limit", "rate_limit", ...
  std::string display_summary;
  bool operator==(const WireNormalizedError&) const = default;
};
void WriteMembers(Encoder& e, const WireNormalizedError& v);
void ReadMembers(Decoder& d, WireNormalizedError& v);

// What the user can do about an error.
struct WireRecovery {
  std::string kind;  // "none", "authenticate", "select_model", "reconnect" or "retry"
  bool user_actionable = false;
  bool operator==(const WireRecovery&) const = default;
};
void WriteMembers(Encoder& e, const WireRecovery& v);
void ReadMembers(Decoder& d, WireRecovery& v);

// The structured error of a failed turn, carried by turn events and the
// closing lifecycle.
struct WireError {
  std::string message;
  std::optional<WireNormalizedError> normalized;
  std::optional<WireRecovery> recovery;
  std::vector<WireAuthMethod> auth_methods;
  std::string provider_name;
  bool operator==(const WireError&) const = default;
};
void WriteMembers(Encoder& e, const WireError& v);
void ReadMembers(Decoder& d, WireError& v);

}  // namespace velmora::runnerproto
