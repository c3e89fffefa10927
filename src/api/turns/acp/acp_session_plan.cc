/*
 * Works out how a chat's agent session is to be started. resolveACPChatSessionPlan returns a
 * default plan for a chat without a workflow binding; otherwise it loads the instance, the session
 * and the workflow definition, checks access, and derives prompt, tools and policy from the named
 * agent. A binding that no longer holds is wrapped as a refusal, so callers can tell it from a
 * failing store. The transport is written only after those checks, so a refused chat keeps its row
 * and metadata unchanged. ArtifactStoreWorkflows adapts the shared artifact store to the two
 * workflow reads this needs.
 */
#include "api/turns/acp/acp_session_plan.h"

#include <set>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "workflows/activation.h"

namespace velmora::api {

// Adjacent literals join into one string, so each rule is a single line of the prompt. A literal
// that breaks off inside a sentence needs its trailing space, or two words run together.
const char* const kExecutionAgentGuard =
    "## Execution Agent Guard\n"
    "\n"
    "- Only execute scope that already exists as approved workflow artifacts in the active "
    "workflow instance.\n"
    "- Before writing code or running implementation commands, inspect the approved scope with "
    "the generic workflow tools available to you.\n"
    "- Execute only from the current session's targeted workspace project when the active "
    "artifact scope requires one; do not invent cross-project or session fallback behavior.\n"
    "- If the user's latest request introduces new scope or changes the plan, refuse and "
    "redirect them to an appropriate planning agent.\n"
    "- Treat chat messages as clarification for approved work only; they never authorize new "
    "scope on their own.";

std::string appendExecutionAgentGuard(const std::string& prompt) {
  // Trimming first leaves exactly one blank line before the guard, however the prompt ended. There
  // is no check for a guard already present, so a second call would append it again.
  std::string p = base::Trimmed(prompt);
  if (p.empty()) return kExecutionAgentGuard;
  return p + "\n\n" + kExecutionAgentGuard;
}

std::vector<std::string> normalizedWorkflowToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name = base::Trimmed(raw);
    // The name is trimmed before the lookup, so " read", "", "read", "plan" become "read", "plan".
    // The set only detects repeats; the vector keeps the order.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> pinnedWorkflowTransport(const ChatMeta* meta) {
  if (meta == nullptr || !meta->workflow_transport) return std::nullopt;
  std::string t = base::Trimmed(*meta->workflow_transport);
  // Any other stored value counts as not pinned, which lets resolvePinnedWorkflowTransport replace
  // it.
  if (t != kWorkflowTransportMCP) return std::nullopt;
  return t;
}

base::Result<std::string> resolvePinnedWorkflowTransport(const base::Context& ctx, ChatMeta* meta,
                                                         Store* store,
                                                         const std::string& /*derived*/) {
  // A pinned chat returns here without a store write, so repeated resolutions write at most until
  // the value has been stored.
  if (auto pinned = pinnedWorkflowTransport(meta)) return *pinned;
  // Without metadata, a store or a chat id there is nowhere to save the choice, but the caller
  // still gets "mcp".
  if (meta != nullptr && store != nullptr && !base::Trimmed(meta->id).empty()) {
    auto st = store->UpdateChatWorkflowTransport(ctx, meta->id, kWorkflowTransportMCP);
    // A chat with no row to update is tolerated, and the metadata is still set. Any other error
    // returns before the assignment below, so the metadata never claims a transport whose write
    // failed.
    if (!st && !base::Is(st.error(), ErrNotFound)) return base::Fail(st.error());
    meta->workflow_transport = kWorkflowTransportMCP;
  }
  return std::string(kWorkflowTransportMCP);
}

namespace {

class ArtifactStoreWorkflows final : public ACPSessionWorkflowStore {
 public:
  explicit ArtifactStoreWorkflows(std::shared_ptr<workflows::ArtifactStore> store)
      : store_(std::move(store)) {}

  base::Result<ACPPlanWorkflowInstance> GetInstance(const base::Context& ctx,
                                                    const std::string& instance_id) override {
    VM_ASSIGN_OR_RETURN(workflows::WorkflowInstance inst, store_->GetInstance(ctx, instance_id));
    // The store hides deactivated instances already; a stale row must not slip through.
    if (inst.deactivated_at) return base::Fail(workflows::ErrNotFound);
    return inst;
  }

  base::Result<ACPPlanWorkflow> GetWorkflow(const base::Context& ctx,
                                            const std::string& workflow_id) override {
    VM_ASSIGN_OR_RETURN(workflows::WorkflowDefinition def, store_->GetWorkflow(ctx, workflow_id));
    // Only the id and the agents are moved out; the rest of the definition is dropped here.
    return ACPPlanWorkflow{.id = std::move(def.id), .agents = std::move(def.agents)};
  }

 private:
  std::shared_ptr<workflows::ArtifactStore> store_;
};

}  // namespace

std::shared_ptr<ACPSessionWorkflowStore> NewACPSessionWorkflowStore(
    std::shared_ptr<workflows::ArtifactStore> store) {
  // A null adapter, passed on in the deps, makes workflow chats fail with
  // ErrWorkflowAgentChatsUnavailable, while regular chats still resolve.
  if (!store) return nullptr;
  return std::make_shared<ArtifactStoreWorkflows>(std::move(store));
}

base::Result<ACPSessionPlan> resolveACPChatSessionPlan(const base::Context& ctx, ChatMeta* meta,
                                                       const ACPSessionPlanDeps& deps) {
  ACPSessionPlan plan;
  // Both the instance and the agent name are needed for a workflow session. This runs before the
  // dependency checks, so an ordinary chat needs neither store.
  if (meta == nullptr || !meta->workflow_instance_id || !meta->agent_name ||
      meta->workflow_instance_id->empty() || meta->agent_name->empty()) {
    return plan;
  }
  if (deps.workflows == nullptr) return base::Fail(ErrWorkflowAgentChatsUnavailable);
  if (deps.store == nullptr) return base::Fail(base::Error::New("store is required"));

  // What the chat's own binding no longer allows is told apart
  // (ErrACPSessionPlanRefused) from a store that failed.
  const std::string instance_id = base::Trimmed(*meta->workflow_instance_id);
  auto instance = deps.workflows->GetInstance(ctx, instance_id);
  if (!instance) {
    // Only not-found becomes a refusal; a timeout, say, says nothing about the binding and is
    // returned unwrapped.
    if (base::Is(instance.error(), workflows::ErrNotFound)) {
      return base::Fail(
          ACPSessionPlanRefusal(workflows::InstanceNotActiveError(instance_id, instance.error())));
    }
    return base::Fail(instance.error());
  }
  VM_ASSIGN_OR_RETURN(Session session, deps.store->GetSession(ctx, meta->session_id));
  // The scope comes from the stored session rather than the chat's metadata, and is checked before
  // the definition is read.
  const workflows::WorkflowSessionScope scope{session.workspace_id, session.workspace_project_id};
  if (auto st = workflows::validateWorkflowInstanceSessionAccess(&*instance, &scope); !st) {
    return base::Fail(ACPSessionPlanRefusal(st.error()));
  }
  auto workflow = deps.workflows->GetWorkflow(ctx, instance->workflow_id);
  if (!workflow) {
    if (base::Is(workflow.error(), workflows::ErrNotFound)) {
      return base::Fail(ACPSessionPlanRefusal(workflow.error()));
    }
    return base::Fail(workflow.error());
  }

  const std::string agent_name = base::Trimmed(*meta->agent_name);
  auto agent_it = workflow->agents.find(agent_name);
  if (agent_it == workflow->agents.end()) {
    return base::Fail(
        ACPSessionPlanRefusal(base::Errorf("workflow agent {} is not defined for workflow {}",
                                           base::Quote(agent_name), base::Quote(workflow->id))));
  }
  // Refers into the workflow's agent map, so the workflow result must stay alive and unmoved until
  // the plan is filled.
  const workflows::AgentDefinition& agent = agent_it->second;
  if (meta->provider_name.empty()) {
    return base::Fail(
        ACPSessionPlanRefusal(base::Error::New("workflow agent chat requires an ACP provider")));
  }
  if (deps.workflow_agent_support) {
    const std::string support = deps.workflow_agent_support(meta->provider_name);
    // An allow-list: "unsupported" and any answer not named here are refused alike.
    if (support != "strict_provider" && support != "generic_mcp_candidate") {
      return base::Fail(ACPSessionPlanRefusal(
          base::Errorf("ACP provider {} is not a workflow agent launch candidate",
                       base::Quote(meta->provider_name))));
    }
  }
  agentpolicy::ACPPolicy policy = workflows::deriveCodingACPPolicy(agent.tools.coding);
  // The first write, and the last step that can fail. The resolver ignores the policy's derived
  // transport, so its result must be copied back below for policy and chat to agree.
  VM_ASSIGN_OR_RETURN(
      std::string transport,
      resolvePinnedWorkflowTransport(ctx, meta, deps.store, policy.custom_tools.workflow));
  policy.custom_tools.workflow = transport;

  const std::string kind = base::Trimmed(agent.kind);
  std::string prompt = agent.system_prompt_content;
  // The kind is trimmed before this test, so stray blanks around it in the agent definition don't
  // cost an execution agent its guard.
  if (kind == workflows::kAgentKindExecution) prompt = appendExecutionAgentGuard(prompt);
  prompt = base::Trimmed(prompt);

  log::Logger logger = deps.logger ? *deps.logger : log::Default();
  // Logged before the policy and prompt are moved into the plan. The tool count is taken from the
  // raw list, so "a", "a" logs 2 while the plan holds one name.
  logger.Info(
      "workflow agent ACP session plan resolved",
      {log::String("chat_id", meta->id), log::String("session_id", meta->session_id),
       log::String("provider_name", meta->provider_name),
       log::String("workflow_instance_id", instance->id), log::String("workflow_id", workflow->id),
       log::String("agent_name", agent_name), log::String("agent_kind", kind),
       log::Int("tool_count", static_cast<int64_t>(agent.tools.workflow.size())),
       log::String("workflow_transport", transport)});

  // The plan is filled only once nothing can fail any more, so no caller sees a half-built
  // workflow plan.
  plan.session_kind = kSessionKindWorkflowAgent;
  plan.agent_name = agent_name;
  plan.workflow_instance_id = instance->id;
  plan.workflow_id = workflow->id;
  plan.system_prompt = std::move(prompt);
  plan.tool_names = normalizedWorkflowToolNames(agent.tools.workflow);
  plan.acp_policy = std::move(policy);
  return plan;
}

}  // namespace velmora::api
