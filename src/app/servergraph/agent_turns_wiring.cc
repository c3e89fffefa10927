/*
 * Builds the two resolvers that agent turns call at dispatch: one turns an agent name into a
 * launch spec, the other turns a chat into its session plan. Both return closures that share
 * ownership of the store and catalogue, so they stay valid after the wiring step has ended.
 * Settings are read inside the calls, not at construction. A missing catalogue yields an empty
 * spec resolver, whereas the plan resolver is still built and just lacks the agent support lookup.
 */
#include "app/servergraph/agent_turns_wiring.h"

#include <utility>

#include "api/providers/app_config_handler.h"
#include "api/turns/acp/acp_session_plan.h"
#include "providers/acp/catalog/launch.h"

namespace velmora::servergraph {

namespace {

// The agent's own environment with the settings' overrides for it on top:
// read on every dispatch, so a saved change reaches the next process. A
// name the settings refuse (one stored before the rule) is left out.
std::vector<std::string> withEnvOverrides(std::vector<std::string> env, const std::string& agent,
                                          api::Store* store, const log::Logger& logger) {
  if (store == nullptr) return env;
  const api::AppConfigResponse cfg = store->GetAppConfig(base::Context::Background());
  if (!cfg.acp_env_overrides) return env;
  auto it = cfg.acp_env_overrides->find(agent);
  if (it == cfg.acp_env_overrides->end()) return env;
  for (const auto& [name, value] : it->second) {
    // Each pair is validated by itself, so one refused name drops that name and the rest still
    // apply. The warning carries the name but leaves out the value, which may be a credential.
    if (auto ok = api::ValidateACPEnvOverrides(api::EnvOverrides{{agent, {{name, value}}}}); !ok) {
      logger.Warn("skipping refused ACP environment override",
                  {log::String("provider", agent), log::String("name", name)});
      continue;
    }
    // The list is moved in and handed back, so the result has to be assigned or the environment is
    // lost.
    env = acp::setEnv(std::move(env), name, value);
  }
  return env;
}

}  // namespace

api::ACPProviderSpecResolver acpProviderSpecs(std::shared_ptr<acp::Catalog> agent_catalog,
                                              std::shared_ptr<api::Store> store,
                                              log::Logger logger) {
  if (!agent_catalog) return {};
  return [agent_catalog = std::move(agent_catalog), store = std::move(store),
          logger = std::move(logger)](
             const std::string& name) -> std::optional<runnerproto::ACPProviderSpec> {
    auto p = agent_catalog->ResolveProviderForDispatch(name);
    if (!p) return std::nullopt;
    // Overrides are looked up under the resolved p->name, not the requested name, so settings must
    // be keyed by the catalogue's own name. Moving env_vars out is fine because p is local to this
    // call and the other fields are untouched by it.
    return runnerproto::ACPProviderSpec{
        .name = p->name,
        .display_name = p->display_name,
        .command = p->command,
        .args = p->args,
        .env_vars = withEnvOverrides(std::move(p->env_vars), p->name, store.get(), logger),
        .channel = p->channel,
        .source = p->source};
  };
}

api::ACPSessionPlanResolver acpSessionPlans(
    std::shared_ptr<api::Store> store, std::shared_ptr<workflows::ArtifactStore> workflow_store,
    std::shared_ptr<acp::Catalog> agent_catalog, log::Logger logger) {
  // The workflow store adapter is made once, with the resolver, and reused by each call.
  return [store = std::move(store),
          workflows = api::NewACPSessionWorkflowStore(std::move(workflow_store)),
          agent_catalog = std::move(agent_catalog), logger = std::move(logger)](
             const base::Context& ctx,
             const api::Chat& chat) -> base::Result<api::ACPSessionPlanFields> {
    api::ChatMeta meta = chat;  // the plan may pin the transport on its own copy
    // Holds bare pointers into the closure's captures, so it must not outlive this call.
    api::ACPSessionPlanDeps deps{
        .store = store.get(), .workflows = workflows.get(), .logger = logger};
    if (agent_catalog) {
      deps.workflow_agent_support = [agent_catalog](const std::string& name) {
        return agent_catalog->WorkflowAgentSupport(name);
      };
    }
    VM_ASSIGN_OR_RETURN(api::ACPSessionPlan plan, api::resolveACPChatSessionPlan(ctx, &meta, deps));
    api::ACPSessionPlanFields out;
    // A regular chat leaves here with all fields at their defaults; a plan that could not be
    // resolved has already returned its error above.
    if (plan.session_kind != api::kSessionKindWorkflowAgent) return out;
    out.session_kind = plan.session_kind;
    out.workflow_instance_id = plan.workflow_instance_id;
    out.workflow_id = plan.workflow_id;
    out.agent_name = plan.agent_name;
    out.system_prompt = plan.system_prompt;
    out.tool_names = plan.tool_names;
    // The wire policy is set only when the plan has one, so a plan without a policy stays distinct
    // from one whose modes are empty. The nested groups are flattened into single fields.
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
