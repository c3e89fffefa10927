// The tools of a direct-model turn: a fresh tool registry with the
// workspace's file and command tools bound to the chat's session worktree,
// the product's own tools and read_attachment, the kind and policy of each
// tool, and the prompt lines the system prompt shows for them.
//
//   VM_ASSIGN_OR_RETURN(DirectLLMToolSet env,
//                       buildLLMToolEnvironmentForWorktree(worktree, "Acme", "api"));
//   auto lines = env.promptToolsFor(env.tools);   // "Available tools" and guidelines
//
// An environment with every member empty is valid: a turn without tools and
// without a resolved workspace.
//
// Thread-safety: an environment belongs to one turn; its executor may be
// called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/toolpolicy/toolpolicy.h"
#include "mcp/registry.h"
#include "providers/llm/types.h"
#include "runtime/contextplanner/system_prompt.h"

namespace velmora::api {

struct LLMToolPromptMetadata {
  std::string name;
  std::string snippet;
  std::vector<std::string> guidelines;
  std::string execution_mode;  // kept, never shown
};

// The nine tools the system prompt may describe.
std::map<std::string, LLMToolPromptMetadata> directLLMToolPromptMetadataByName();

struct DirectLLMToolSet {
  std::shared_ptr<mcp::ToolRegistry> registry;
  std::shared_ptr<mcp::Executor> executor;
  std::vector<llm::Tool> tools;
  std::map<std::string, mcp::ToolKind> kinds;
  std::map<std::string, toolpolicy::Decision> policies;
  std::map<std::string, LLMToolPromptMetadata> prompts;
  std::string workspace_name;
  std::string workspace_project_name;
  std::string workspace_path;

  // The prompt entries of the given tools that have metadata, in the fixed
  // rank order (thread title, question, attachment, read, list, search,
  // edit, write, command; others after, by name).
  std::vector<contextplanner::DirectLLMToolPrompt> promptToolsFor(
      const std::vector<llm::Tool>& tools) const;
};

// The policy of each named tool as a built-in tool of its registered kind.
base::Result<std::map<std::string, toolpolicy::Decision>> resolveDirectLLMToolPolicies(
    const std::vector<llm::Tool>& tools, const std::map<std::string, mcp::ToolKind>& kinds);

// A copy of each definition, in order.
std::vector<llm::Tool> convertProviderToolsForInternalLLM(const std::vector<llm::Tool>& tools);

// Registers tools of its own into a turn's registry.
using LLMToolRegister = std::function<base::Status(mcp::ToolRegistry& registry)>;

// The tools a turn's registry takes beside the file and command tools; an
// empty member adds nothing.
struct LLMExtraTools {
  LLMToolRegister velmora_tools;    // set_thread_title, velmora_AskUserQuestion, thread tools
  LLMToolRegister read_attachment;  // bound to the turn's chat
};

// The environment over `worktree` (trimmed; blank gives the empty
// environment): the five file tools and execute_command confined to it,
// then the extra tools. Failures: "register LLM file tools: %w", "register
// LLM command tool: %w", "register LLM Velmora tools: %w", "register LLM read
// attachment tool: %w", "resolve LLM tool policy for <name>: %w".
base::Result<DirectLLMToolSet> buildLLMToolEnvironmentForWorktree(
    const std::string& worktree, const std::string& workspace_name,
    const std::string& workspace_project_name, const LLMExtraTools& extra = {});

}  // namespace velmora::api
