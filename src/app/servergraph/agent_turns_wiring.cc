#include "app/servergraph/agent_turns_wiring.h"

#include <utility>

#include "api/turns/acp/acp_session_plan.h"

namespace velmora::servergraph {

api::ACPProviderSpecResolver acpProviderSpecs(std::shared_ptr<acp::Catalog> agent_catalog) {
  if (!agent_catalog) return {};
  return [agent_catalog = std::move(agent_catalog)](
             const std::string& name) -> std::optional<runnerproto::ACPProviderSpec> {
    auto p = agent_catalog->ResolveProviderForDispatch(name);
    if (!p) return std::nullopt;
    return runnerproto::ACPProviderSpec{.name = p->name,
                                        .display_name = p->display_name,
                                        .command = p->command,
                                        .args = p->args,
                                        .env_vars = p->env_vars,
                                        .channel = p->channel,
                                        .source = p->source};
  };
}

api::ACPSessionPlanResolver acpSessionPlans(
    std::shared_ptr<api::Store> store, std::shared_ptr<workflows::ArtifactStore> workflow_store,
    std::shared_ptr<acp::Catalog> agent_catalog, log::Logger logger) {
  return [store = std::move(store),
          workflows = api::NewACPSessionWorkflowStore(std::move(workflow_store)),
          agent_catalog = std::move(agent_catalog), logger = std::move(logger)](
             const base::Context& ctx,
             const api::Chat& chat) -> base::Result<api::ACPSessionPlanFields> {
    api::ChatMeta meta = chat;  // the plan may pin the transport on its own copy
    api::ACPSessionPlanDeps deps{
        .store = store.get(), .workflows = workflows.get(), .logger = logger};
    if (agent_catalog) {
      deps.workflow_agent_support = [agent_catalog](const std::string& name) {
        return agent_catalog->WorkflowAgentSupport(name);
      };
    }
    VM_ASSIGN_OR_RETURN(api::ACPSessionPlan plan, api::resolveACPChatSessionPlan(ctx, &meta, deps));
    api::ACPSessionPlanFields out;
    if (plan.session_kind != api::kSessionKindWorkflowAgent) return out;
    out.session_kind = plan.session_kind;
    out.workflow_instance_id = plan.workflow_instance_id;
    out.workflow_id = plan.workflow_id;
    out.agent_name = plan.agent_name;
    out.system_prompt = plan.system_prompt;
    out.tool_names = plan.tool_names;
    if (plan.acp_policy) {
      out.acp_policy = runnerproto::ACPPolicyWire{
          .system_prompt_mode = plan.acp_policy->system_prompt.mode,
          .builtin_tools_mode = plan.acp_policy->builtin_tools.mode,
          .builtin_tools_allow = plan.acp_policy->builtin_tools.allow,
          .custom_tools_workflow = plan.acp_policy->custom_tools.workflow};
    }
    return out;
  };
}

}  // namespace velmora::servergraph
