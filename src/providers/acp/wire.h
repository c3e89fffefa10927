// The Agent Client Protocol records as the runner speaks them with an agent
// child: the parameters and results of the methods the runner calls, the
// agent's requests it serves and the session/update variants, with their
// JSON member names, order and presence rules.
//
// The records events carry (tool call content and locations, plan entries,
// commands, config options, auth methods, usage) and the permission records
// are the ones of events.h and permission_request.h;
// this header adds the rest and the codecs. Encoders give ordered JSON in
// the wire's member order; decoders read a parsed value, ignore unknown
// members, take missing or null members as empty, and fail on a member of
// the wrong type, with a message naming it.
//
//   jsonrpc::Json p = EncodeSessionNewParams({.cwd = dir});  // "mcpServers":[] always
//   VM_ASSIGN_OR_RETURN(SessionNewResult r, DecodeSessionNewResult(result));
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/acp/events.h"
#include "providers/acp/permission_request.h"

namespace velmora::acp {

using WireJson = nlohmann::ordered_json;

// ---- initialize ----------------------------------------------------------------

struct FSCapabilities {
  bool read_text_file = false;   // "readTextFile", omitted when false
  bool write_text_file = false;  // "writeTextFile", omitted when false
};

struct ClientCapabilities {
  WireJson meta;  // "_meta", an object; omitted when empty
  std::optional<FSCapabilities> fs;
  bool terminal = false;
};

struct ClientInfo {
  std::string name;
  std::string title;  // omitted when empty
  std::string version;
};

struct InitializeParams {
  int64_t protocol_version = 1;
  std::optional<ClientCapabilities> client_capabilities;
  std::optional<ClientInfo> client_info;
};

struct AgentInfo {
  std::string name;
  std::string title;
  std::string version;
};

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
};

struct MCPCapabilities {
  bool http = false;
  bool sse = false;
};

// Present when the agent can list sessions.
struct SessionListCapabilities {};

struct SessionCapabilities {
  std::optional<SessionListCapabilities> list;
};

struct AgentCapabilities {
  bool load_session = false;
  std::optional<PromptCapabilities> prompt_capabilities;
  std::optional<MCPCapabilities> mcp_capabilities;  // "mcpCapabilities", else legacy "mcp"
  std::optional<SessionCapabilities> session_capabilities;
};

struct InitializeResult {
  int64_t protocol_version = 0;
  std::optional<AgentCapabilities> agent_capabilities;
  std::optional<AgentInfo> agent_info;
  std::vector<AuthMethod> auth_methods;
};

// ---- session/new and session/load ---------------------------------------------

struct EnvVariable {
  std::string name;
  std::string value;
  bool operator==(const EnvVariable&) const = default;
};

// Written in the remote form (type, name, url, headers) for the types
// "http" and "sse", else in the local form (name, command, args, env).
struct MCPServerConfig {
  std::string name;
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::string url;
  std::vector<EnvVariable> headers;
};

// Written as the string `text` when `text` is set or `append` is empty,
// else as {"append": append}.
struct SessionSystemPrompt {
  std::string text;
  std::string append;
};

struct ClaudeCodeMCPServerConfig {
  std::string type;
  std::string name;
};

struct ClaudeCodeOptions {
  std::optional<std::vector<std::string>> tools;                 // an empty list is written
  std::vector<std::string> allowed_tools;                        // omitted when empty
  std::vector<std::string> disallowed_tools;                     // omitted when empty
  std::map<std::string, ClaudeCodeMCPServerConfig> mcp_servers;  // omitted when empty
};

struct ClaudeCodeMeta {
  std::optional<ClaudeCodeOptions> options;
};

struct SessionNewMeta {
  std::optional<SessionSystemPrompt> system_prompt;
  bool disable_built_in_tools = false;
  std::optional<ClaudeCodeMeta> claude_code;
};

struct SessionNewParams {
  std::string cwd;
  std::vector<MCPServerConfig> mcp_servers;  // always written, [] when none
  std::optional<SessionNewMeta> meta;
};

struct LoadSessionParams {
  std::string session_id;
  std::string cwd;
  std::vector<MCPServerConfig> mcp_servers;
};

struct SessionMode {
  std::string id;
  std::string name;
  std::string description;
};

struct SessionModes {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
};

struct ModelInfo {
  std::string model_id;
  std::string name;
  std::string description;
};

struct SessionModels {
  std::string current_model_id;
  std::vector<ModelInfo> available_models;
};

struct SessionNewResult {
  std::string session_id;
  std::optional<SessionModes> modes;
  std::optional<SessionModels> models;
  std::vector<ConfigOption> config_options;
  // Present (even empty) only when the reply had the member.
  std::optional<std::vector<AvailableCommand>> available_commands;
};

struct LoadSessionResult {
  std::optional<SessionModes> modes;
  std::optional<SessionModels> models;
  std::vector<ConfigOption> config_options;
  std::optional<std::vector<AvailableCommand>> available_commands;
};

// What a codex-acp agent says of its host support ("_meta" -> "velmora" ->
// "host" of the initialize result).
struct NativeSubagentHost {
  int64_t version = 0;
  std::vector<std::string> capabilities;
};

// ---- session/prompt, cancel, steering ------------------------------------------

struct SessionPromptParams {
  std::string session_id;
  std::vector<std::string> prompt;  // content blocks as raw JSON, sent unchanged
};

struct SessionPromptResult {
  StopReason stop_reason;
  std::optional<PromptUsage> usage;
};

struct SteeringResult {
  std::string outcome;
  std::string reason;
};

// ---- agent requests -----------------------------------------------------------

struct ReadTextFileParams {
  std::string session_id;
  std::string path;
  std::optional<int64_t> line;
  std::optional<int64_t> limit;
};

struct WriteTextFileParams {
  std::string session_id;
  std::string path;
  std::string content;
};

struct CreateTerminalParams {
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<EnvVariable> env;
  std::optional<int64_t> output_byte_limit;
};

// The params of terminal/output, wait_for_exit, kill and release.
struct TerminalParams {
  std::string session_id;
  std::string terminal_id;
};
using TerminalOutputParams = TerminalParams;
using TerminalWaitParams = TerminalParams;
using TerminalKillParams = TerminalParams;
using TerminalReleaseParams = TerminalParams;

// A command ended by a signal has no exit code (written as null) and names
// the signal ("SIGKILL").
struct ExitStatus {
  std::optional<int64_t> exit_code = 0;
  std::optional<std::string> signal;
};

struct TerminalOutputResult {
  std::string output;
  bool truncated = false;  // always written
  std::optional<ExitStatus> exit_status;
};

struct TerminalWaitResult {
  std::optional<int64_t> exit_code = 0;  // null when ended by a signal
  std::optional<std::string> signal;
};

// ---- session/update ------------------------------------------------------------

// The tool_call and tool_call_update variants (an update has no kind).
struct ToolCallRecord {
  std::string name;
  std::string tool_call_id;
  std::string title;
  ToolKind kind;
  ToolStatus status;
  std::vector<ToolCallContent> content;
  std::string raw_output;      // raw JSON, empty when absent
  std::string raw_input;       // raw JSON, empty when absent
  bool raw_input_set = false;  // the member was there (also as null)
  std::vector<ToolCallLocation> locations;
  OptionalToolCallLocations location_state;  // filled for updates
  std::optional<ToolMeta> meta;
};

struct UsageUpdateRecord {
  int64_t context_used = 0;
  int64_t context_size = 0;
  int64_t used = 0;
  int64_t size = 0;
  std::optional<UsageCost> cost;
  int64_t EffectiveUsed() const { return context_used > 0 ? context_used : used; }
  int64_t EffectiveSize() const { return context_size > 0 ? context_size : size; }
};

// ---- codecs --------------------------------------------------------------------

WireJson EncodeInitializeParams(const InitializeParams& p);
base::Result<InitializeResult> DecodeInitializeResult(const nlohmann::json& v);
// "_meta" -> "steering" -> "supported"; false when that does not decode.
bool DecodeSteeringSupported(const nlohmann::json& result);
base::Result<AgentCapabilities> DecodeAgentCapabilities(const nlohmann::json& v);
base::Result<SessionCapabilities> DecodeSessionCapabilities(const nlohmann::json& v);
// Blank types become "agent"; an empty list stays empty.
std::vector<AuthMethod> NormalizeAuthMethods(const std::vector<AuthMethod>& methods);
base::Result<AuthMethod> DecodeAuthMethod(const nlohmann::json& v);
WireJson AuthMethodToJSON(const AuthMethod& m);

WireJson EncodeMCPServerConfig(const MCPServerConfig& c);
WireJson EncodeSessionSystemPrompt(const SessionSystemPrompt& p);
WireJson EncodeSessionNewParams(const SessionNewParams& p);
WireJson EncodeLoadSessionParams(const LoadSessionParams& p);
base::Result<SessionNewResult> DecodeSessionNewResult(const nlohmann::json& v);
base::Result<AvailableCommand> DecodeAvailableCommand(const nlohmann::json& v);
base::Result<ConfigOption> DecodeConfigOption(const nlohmann::json& v);

base::Result<LoadSessionResult> DecodeLoadSessionResult(const nlohmann::json& v);
// None when the result has no such member or it does not decode.
std::optional<NativeSubagentHost> DecodeNativeSubagentHost(const nlohmann::json& result);

WireJson EncodeSetModeParams(std::string_view session_id, std::string_view mode_id);
WireJson EncodeSetModelParams(std::string_view session_id, std::string_view model_id);
WireJson EncodeSetConfigOptionParams(std::string_view session_id, std::string_view config_id,
                                     std::string_view value);
// The "configOptions" of a session/set_config_option result when present;
// none for a null result or one without the member.
base::Result<std::optional<std::vector<ConfigOption>>> DecodeSetConfigOptionResult(
    const nlohmann::json& v);

// Fails when a block is not raw JSON text.
base::Result<WireJson> EncodeSessionPromptParams(const SessionPromptParams& p);
base::Result<SessionPromptResult> DecodeSessionPromptResult(const nlohmann::json& v);
WireJson EncodeSessionCancelParams(std::string_view session_id);
base::Result<SteeringResult> DecodeSteeringResult(const nlohmann::json& v);

base::Result<RequestPermissionParams> DecodeRequestPermissionParams(const nlohmann::json& v);
base::Result<ToolCallInfo> DecodeToolCallInfo(const nlohmann::json& v);
// {"outcome":{"outcome":..,"optionId":..}}; no "optionId" when the outcome
// has none (a cancelled request).
WireJson EncodeRequestPermissionResult(const PermissionOutcome& o);

base::Result<ReadTextFileParams> DecodeReadTextFileParams(const nlohmann::json& v);
base::Result<WriteTextFileParams> DecodeWriteTextFileParams(const nlohmann::json& v);
base::Result<CreateTerminalParams> DecodeCreateTerminalParams(const nlohmann::json& v);
base::Result<TerminalParams> DecodeTerminalParams(const nlohmann::json& v);
WireJson EncodeTerminalOutputResult(const TerminalOutputResult& r);
WireJson EncodeTerminalWaitResult(const TerminalWaitResult& r);

base::Result<std::vector<ToolCallContent>> DecodeToolCallContentList(const nlohmann::json& v);
// `is_update`: the tool_call_update variant (no kind; location state kept).
base::Result<ToolCallRecord> DecodeToolCallRecord(const nlohmann::json& v, bool is_update);
base::Result<std::vector<PlanEntry>> DecodePlanEntries(const nlohmann::json& v);
base::Result<UsageUpdateRecord> DecodeUsageUpdate(const nlohmann::json& v);

// The compact JSON text of a value, never throwing (ill-formed text is
// replaced).
std::string RawJSON(const nlohmann::json& v);

}  // namespace velmora::acp
