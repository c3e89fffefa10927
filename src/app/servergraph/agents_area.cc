// The agents area: the agent-session routes of chats and workspaces, over
// the local runner, the agent catalogue and the session-state publisher.
#include <memory>

#include "api/agents/acp_handler.h"
#include "app/servergraph/agent_turns_wiring.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildAgentsServices(Graph& g) {
  const FeatureServices& f = g.features;
  // Without an authorizer every access check of these routes would pass.
  VM_RETURN_IF_ERROR(RequireMembers("ACPHandler", {{"store", g.state.store != nullptr},
                                                   {"authorizer", f.authorizer != nullptr}}));
  std::shared_ptr<api::ReplyHandler> reply = f.reply_handler;
  api::ACPResumeSessionIDFunc resume;
  if (reply) {
    resume = [reply](const base::Context& ctx, const std::string& provider,
                     const std::string& chat_id) {
      return reply->resumeACPSessionIDForProvider(ctx, provider, chat_id);
    };
  }
  auto handler = std::make_shared<const api::ACPHandler>(api::ACPHandlerDeps{
      .agent_catalog = f.providers.acp_catalog,
      .store = g.state.store,
      // --- workspace ports
      .project_stored = g.state.ports.project_stored,
      // runtime turn ports
      .provider_events = g.state.ports.runner_provider_events,
      .session_plan =
          acpSessionPlans(g.state.store, f.workflow_store ? f.workflow_ports.artifacts : nullptr,
                          f.providers.acp_catalog, f.logger),
      .provider_specs = acpProviderSpecs(f.providers.acp_catalog, g.state.store, f.logger),
      .resume_session_id = std::move(resume),
      .chat_acp_picks = g.state.ports.chat_acp_picks,
      .session_state_publisher = f.acp_session_state,
      .runner_debug_relay = f.acp_debug_relay,
      .workspace_events = g.events.workspace,
      .authorizer = f.authorizer,
      .exec_provider = g.execution.execution_provider,
      .mcp_token_secret = f.mcp_token_secret,
      .logger = f.logger});
  AreaServices out;
  for (auto& [name, h] : api::ACPHandler::Handlers(handler)) {
    out.handlers["ACPHandler." + name] = std::move(h);
  }
  return out;
}

}  // namespace velmora::servergraph
