// Agent definition files (`.saf`): one JSON object per workflow agent naming
// it, pointing at its system prompt and listing its tools: workflow tools
// (the catalogue's tool names) and coding tools (file reading, web search,
// fetching, command execution, or the agent provider's full set). The
// agent's kind, planning or execution, follows from its coding tools, and
// deriveCodingACPPolicy turns the coding tools into the built-in tool policy
// of the agent's ACP session.
//
//   VM_ASSIGN_OR_RETURN(AgentDefinition agent, ParseAgentFile(bytes));
//   agentpolicy::ACPPolicy policy = deriveCodingACPPolicy(agent.tools.coding);
//   VM_RETURN_IF_ERROR(policy.Validate());
//
// Thread-safety: plain values and pure functions over constant tables.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "base/error.h"

namespace velmora::workflows {

inline constexpr std::string_view kAgentKindPlanning = "planning";
inline constexpr std::string_view kAgentKindExecution = "execution";

// Which coding tools an agent has: the provider's full set, or a list of
// names out of "read_file", "web_search", "fetch", "execute".
struct CodingToolAccess {
  bool full = false;
  std::vector<std::string> tools;
  bool operator==(const CodingToolAccess&) const = default;
};

struct AgentTools {
  std::vector<std::string> workflow;  // as written, not trimmed
  CodingToolAccess coding;
  bool operator==(const AgentTools&) const = default;
};

struct AgentDefinition {
  std::string id;
  std::string name;
  std::string system_prompt_file;     // relative to the workflow root
  std::string system_prompt_content;  // empty after parsing; the loader fills it
  AgentTools tools;
  std::string kind;  // "planning" or "execution", always set by the parser
  bool operator==(const AgentDefinition&) const = default;
};

// Parses and checks one agent file. Only the first JSON value of `bytes` is
// read. A key the format does not name, at any level, refuses the file (the
// object form of "coding" excepted). Failures: "parse SAF JSON: <cause>",
// "saf_version: required", "agent.id: required", "agent.name: required",
// "system_prompt: required", then those of the three checks below.
base::Result<AgentDefinition> ParseAgentFile(std::string_view bytes);

// Coding tool access from JSON text (white space around it ignored): null,
// exactly "full", a list of non-blank names, or {"full": bool, "tools": [..]}
// (other keys of the object ignored). Failures: "coding tools string must be
// "full", got %q", "tools.coding[%d]: required", "tools.coding must be either
// "full" or a string list", or the parser's "invalid JSON: ...".
base::Result<CodingToolAccess> DecodeCodingToolAccess(std::string_view text);

// The agent's form inside stored and returned workflow definitions:
// {"id","name","system_prompt_file","system_prompt_content",
//  "tools":{"workflow":[...],"coding":<short form>},"kind"}, "kind" left out
// when empty and "workflow" written as a list even when empty.
void to_json(nlohmann::ordered_json& j, const AgentTools& tools);
void to_json(nlohmann::ordered_json& j, const AgentDefinition& agent);

// "full" when full, else the tool list, else []: the short forms only, which
// DecodeCodingToolAccess reads back to the same value.
void to_json(nlohmann::ordered_json& j, const CodingToolAccess& access);

// Each entry trimmed, against allowedWorkflowToolNames (operations.h):
// "tools.workflow[%d]: required", "tools.workflow[%d]:
// duplicate %q", "tools.workflow[%d]: unknown tool %q". Empty is valid.
base::Status validateWorkflowToolNames(const std::vector<std::string>& names);

// "tools.coding: choose either "full" or an explicit tool list", then per
// trimmed entry "tools.coding[%d]: required", "tools.coding[%d]: duplicate
// %q", "tools.coding[%d]: unknown tool %q". Empty is valid.
base::Status validateCodingToolAccess(bool full, const std::vector<std::string>& tools);

// The declared kind (already trimmed) when it is empty gives `derived`; a
// declared "planning" or "execution" must equal it ("agent.kind: %q does not
// match tools.coding derived kind %q"); anything else is "agent.kind:
// invalid value %q".
base::Result<std::string> resolveAgentKind(std::string_view declared, std::string_view derived);

// The ACP session policy for the coding access: prompt mode "replace",
// workflow tools over "mcp", and the built-in tools "provider_default" for
// the full set, "whitelist" with the mapped names sorted by bytes, or
// "none" when no name maps to a built-in tool. Names are looked up as
// written; one outside the map contributes nothing.
agentpolicy::ACPPolicy deriveCodingACPPolicy(const CodingToolAccess& access);

}  // namespace velmora::workflows
