// The records of an agent's permission request as the wire, the events and
// the permission pipeline share them: the options offered, the tool call and
// file change asked about, and the answer; and the MCP tool a tool call
// names.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::acp {

// One choice an agent offers ("allow_once", "allow_always", "reject_once",
// "reject_always" or another kind).
struct PermissionOption {
  std::string id;
  std::string name;
  std::string kind;
  bool operator==(const PermissionOption&) const = default;
};

// The tool call a permission request is about.
struct ToolCallInfo {
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::string status;
  // The tool call's content list as raw JSON; empty when the agent sent none.
  std::string content;
  std::string raw_input;  // raw JSON; empty when the agent sent none
  // The tool call's location list as raw JSON ("null" when sent as null);
  // absent when the agent sent none.
  std::optional<std::string> locations;
  std::string mcp_server_name;
  std::string mcp_tool_name;
};

// The file change a permission request is about.
struct DiffContext {
  std::string file_path;     // "filePath"
  std::string old_content;   // "oldContent"
  std::string new_content;   // "newContent"
  bool is_new_file = false;  // "isNewFile", omitted when false
  bool is_delete = false;    // "isDelete", omitted when false
  bool operator==(const DiffContext&) const = default;
};

// The answer to a request: "selected" with an option id, or "cancelled".
struct PermissionOutcome {
  std::string outcome;
  std::string option_id;
  bool operator==(const PermissionOutcome&) const = default;
};

// An agent's session/request_permission, as the pipeline needs it.
struct RequestPermissionParams {
  std::string session_id;
  std::optional<ToolCallInfo> tool_call;
  std::vector<PermissionOption> options;
  // The file change the request is about, when the agent sent one or the
  // request loop found one in the tool call.
  std::optional<DiffContext> diff;
};

// The MCP server and tool a tool call names, from the first source that
// gives both (trimmed, not empty): the call's own MCP names; its raw input's
// "server_name"/"server" and "tool_name"/"tool" (or the quoted name after
// "run tool " in request.message); or its title's "@server/tool".
struct MCPToolIdentity {
  std::string server;
  std::string tool;
  bool operator==(const MCPToolIdentity&) const = default;
};
std::optional<MCPToolIdentity> MCPToolIdentityOf(const ToolCallInfo& call);

}  // namespace velmora::acp
