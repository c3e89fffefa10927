// The tool policy: for one tool (name, MCP server, source, kind) whether it
// runs without asking the developer, where it runs and which class of
// permission it touches; and the catalog of trusted first-party MCP tools.
//
//   VM_ASSIGN_OR_RETURN(toolpolicy::Decision d,
//                       toolpolicy::ResolveToolPolicy("set_thread_title",
//                                                     "velmora-tools", "mcp", "other"));
//   if (d.outcome == toolpolicy::kOutcomeAllow) approve();
//
// Thread-safety: pure functions; the default catalog is built per call.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::toolpolicy {

using ToolSource = std::string;       // "mcp", "dynamic", "built_in", "frontend", ...
using ToolKind = std::string;         // the agent protocol's kinds ("read", "edit", ...)
using PolicyOutcome = std::string;    // "allow" or "ask"
using ExecutionTarget = std::string;  // "server", "frontend" or "provider"
using PermissionClass = std::string;  // "read_only", "mutating", "external", ...

inline constexpr std::string_view kSourceMCP = "mcp";
inline constexpr std::string_view kSourceDynamic = "dynamic";
inline constexpr std::string_view kSourceBuiltIn = "built_in";
inline constexpr std::string_view kSourceFrontend = "frontend";
inline constexpr std::string_view kSourceWorkflow = "workflow";
inline constexpr std::string_view kSourceProviderHosted = "provider_hosted";

inline constexpr std::string_view kOutcomeAllow = "allow";
inline constexpr std::string_view kOutcomeAsk = "ask";

inline constexpr std::string_view kTargetServer = "server";
inline constexpr std::string_view kTargetFrontend = "frontend";
inline constexpr std::string_view kTargetProvider = "provider";

inline constexpr std::string_view kClassReadOnly = "read_only";
inline constexpr std::string_view kClassMutating = "mutating";
inline constexpr std::string_view kClassExternal = "external";
inline constexpr std::string_view kClassReasoning = "reasoning";
inline constexpr std::string_view kClassCommand = "command";

// The server of the product's own tools.
inline constexpr std::string_view kVelmoraToolsServer = "velmora-tools";

struct Decision {
  std::string name;         // trimmed
  std::string server_name;  // trimmed; empty when the tool has no server
  ToolSource source;
  ToolKind kind;
  PolicyOutcome outcome;
  ExecutionTarget execution_target;
  PermissionClass permission_class;
  bool requires_user_response = false;  // exactly when the outcome is "ask"

  bool operator==(const Decision&) const = default;
};

inline const base::Error ErrMissingToolName = base::Error::New("tool policy: missing tool name");
inline const base::Error ErrUnsupportedToolSource =
    base::Error::New("tool policy: unsupported tool source");

// Fails with ErrMissingToolName (name blank) before the source is checked,
// then with ErrUnsupportedToolSource (source not exactly one of the six).
base::Result<Decision> ResolveToolPolicy(std::string_view name, std::string_view server_name,
                                         std::string_view source, std::string_view kind);

// "edit"/"move"/"delete" mutating, "fetch" external, "think" reasoning,
// "execute" command, anything else read-only; compared exactly.
PermissionClass permissionClassForKind(std::string_view kind);

// MCP server name to the tool names trusted on it.
class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(std::map<std::string, std::set<std::string>> servers)
      : servers_(std::move(servers)) {}
  // Both names trimmed, then compared exactly (case-sensitive).
  bool IsTrustedFirstPartyMCPTool(std::string_view server_name, std::string_view tool_name) const;

 private:
  std::map<std::string, std::set<std::string>> servers_;
};

// The eight product tools, in their order.
const std::vector<std::string>& AllVelmoraToolNames();
// A fresh catalog: "velmora-tools" with the eight product tools.
Catalog DefaultCatalog();
bool isTrustedVelmoraMCPTool(std::string_view server_name, std::string_view tool_name);

}  // namespace velmora::toolpolicy
