// Agent session policy: the two kinds of agent session and ACPPolicy, the
// session shaping a workflow agent asks for (how its system prompt is
// applied, which of the agent's own built-in tools it keeps, how workflow
// tools are offered). The runner validates a policy before it shapes the
// agent process.
//
//   agentpolicy::ACPPolicy p = j.get<agentpolicy::ACPPolicy>();
//   if (auto st = p.Validate(); !st) return st;
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::agentpolicy {

// "regular_chat" or "workflow_agent"; empty is valid too.
struct SessionKind {
  std::string value;
  // Fails with "session kind must be "regular_chat" or "workflow_agent", got "<kind>"".
  base::Status Validate() const;
};

inline constexpr std::string_view kSessionKindRegularChat = "regular_chat";
inline constexpr std::string_view kSessionKindWorkflowAgent = "workflow_agent";

struct ACPSystemPromptPolicy {
  std::string mode;  // "replace", "append" or empty
  bool operator==(const ACPSystemPromptPolicy&) const = default;
};

struct ACPBuiltinToolsPolicy {
  std::string mode;                // "none", "whitelist", "provider_default" or empty
  std::vector<std::string> allow;  // the built-in tools kept; "whitelist" only
  bool operator==(const ACPBuiltinToolsPolicy&) const = default;
};

struct ACPCustomToolsPolicy {
  std::string workflow;  // "mcp" or empty
  bool operator==(const ACPCustomToolsPolicy&) const = default;
};

struct ACPPolicy {
  ACPSystemPromptPolicy system_prompt;
  ACPBuiltinToolsPolicy builtin_tools;
  ACPCustomToolsPolicy custom_tools;

  // True when every mode, the allow list and the transport are empty.
  bool IsZero() const;
  // The first failure of the system prompt, built-in tools and custom tools
  // checks, in that order. Values are compared as given (not trimmed).
  base::Status Validate() const;

  bool operator==(const ACPPolicy&) const = default;
};

base::Status validateSystemPromptPolicy(const ACPSystemPromptPolicy& p);
base::Status validateBuiltinToolsPolicy(const ACPBuiltinToolsPolicy& p);
base::Status validateCustomToolsPolicy(const ACPCustomToolsPolicy& p);

// {"system_prompt":{"mode"},"builtin_tools":{"mode","allow"},
//  "custom_tools":{"workflow"}}, every key omitted when empty.
void to_json(nlohmann::json& j, const ACPPolicy& p);
// Absent keys read as empty; a value of the wrong type throws
// nlohmann::json::type_error (callers parse inside a try).
void from_json(const nlohmann::json& j, ACPPolicy& p);

}  // namespace velmora::agentpolicy
