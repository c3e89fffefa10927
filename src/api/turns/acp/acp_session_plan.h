// The session plan of a chat's agent session: "regular_chat" for an
// ordinary chat, or "workflow_agent" for a chat bound to a workflow
// instance and one of its agents (the agent's prompt, with a guard for
// execution agents, its workflow tool names and its ACP policy).
//
//   auto workflows = NewACPSessionWorkflowStore(artifact_store);
//   ACPSessionPlanDeps deps{.store = store.get(), .workflows = workflows.get()};
//   VM_ASSIGN_OR_RETURN(ACPSessionPlan plan, resolveACPChatSessionPlan(ctx, &meta, deps));
//
// Resolution keeps no state; it may write the chat's workflow transport
// (and the `workflow_transport` of the metadata handed in, so pass a copy
// you own).
//
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "api/serving/acp_session_plan_ports.h"
#include "api/store/errors.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "workflows/agent_file.h"
#include "workflows/store.h"

namespace velmora::api {

inline constexpr const char* kSessionKindRegularChat = "regular_chat";
inline constexpr const char* kSessionKindWorkflowAgent = "workflow_agent";
inline constexpr const char* kWorkflowTransportMCP = "mcp";

inline const base::Error ErrWorkflowAgentChatsUnavailable =
    base::Error::New("workflow agent chats are unavailable");

struct ACPSessionPlan {
  std::string session_kind = kSessionKindRegularChat;
  std::string agent_name;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<agentpolicy::ACPPolicy> acp_policy;
};

// What the plan reads of a workflow instance (its workspace and stored
// project scope decide whether the chat's session may use it) and of its
// definition.
using ACPPlanWorkflowInstance = workflows::WorkflowInstance;
struct ACPPlanWorkflow {
  std::string id;
  std::map<std::string, workflows::AgentDefinition> agents;  // by agent name
};

// The workflow store's reads the plan needs.
class ACPSessionWorkflowStore {
 public:
  virtual ~ACPSessionWorkflowStore() = default;
  virtual base::Result<ACPPlanWorkflowInstance> GetInstance(const base::Context& ctx,
                                                            const std::string& instance_id) = 0;
  virtual base::Result<ACPPlanWorkflow> GetWorkflow(const base::Context& ctx,
                                                    const std::string& workflow_id) = 0;
};

// The plan's reads over the server's workflow store: a deactivated instance
// reads as not found. Null without a store.
std::shared_ptr<ACPSessionWorkflowStore> NewACPSessionWorkflowStore(
    std::shared_ptr<workflows::ArtifactStore> store);

struct ACPSessionPlanDeps {
  Store* store = nullptr;                        // sessions and the transport row
  ACPSessionWorkflowStore* workflows = nullptr;  // null: workflow chats are unavailable
  // The ACP manager's answer for a provider: "strict_provider",
  // "generic_mcp_candidate" or "unsupported"; the check is skipped when
  // empty (no manager).
  std::function<std::string(const std::string& provider)> workflow_agent_support;
  std::optional<log::Logger> logger;
};

// A refusal by the chat's own binding (instance not found or deactivated,
// the session outside its scope, an agent or definition that is gone, a
// provider that cannot run the agent) carries ErrACPSessionPlanRefused;
// store failures are returned as they are.
base::Result<ACPSessionPlan> resolveACPChatSessionPlan(const base::Context& ctx, ChatMeta* meta,
                                                       const ACPSessionPlanDeps& deps);

// Trimmed, blanks and repeats dropped, first occurrence kept in order.
std::vector<std::string> normalizedWorkflowToolNames(const std::vector<std::string>& names);

// The chat's stored transport when, trimmed, it is "mcp": always the
// trimmed value, so a stored "mcp " is sent as "mcp".
std::optional<std::string> pinnedWorkflowTransport(const ChatMeta* meta);

// "mcp", stored on the chat first unless it is pinned already.
base::Result<std::string> resolvePinnedWorkflowTransport(const base::Context& ctx, ChatMeta* meta,
                                                         Store* store, const std::string& derived);

// The prompt, a blank line and the execution-agent guard (the guard alone
// for a blank prompt).
std::string appendExecutionAgentGuard(const std::string& prompt);
extern const char* const kExecutionAgentGuard;

}  // namespace velmora::api
