/*
 * Turns a provider choice into a routing decision by asking the ports in a fixed order. `Route`
 * picks one family from the type, while `RouteAny` tries the LLM side and then the agents; both
 * end in the private helpers, which expect an id that is already trimmed and not empty.
 * `ResolveLaunchProvider` sits on top: it chooses between the two by whether a type was given,
 * then applies the launch rules to the decision.
 */
#include "control/providerpolicy/service.h"

#include "base/strings.h"

namespace velmora::providerpolicy {

using providerroute::Decision;

base::Result<Decision> Service::routeLLM(const base::Context& ctx, const std::string& id,
                                         const std::string& model) const {
  // A hit here ends the lookup before the local store is asked, so an id known to both sides
  // becomes a remote decision.
  if (ports_.llm_providers && (ports_.llm_providers->HasBuiltInProvider(id) ||
                               ports_.llm_providers->HasCatalogProvider(id))) {
    return providerroute::LLMRemoteDecision(id, model);
  }
  // A missing port counts as "unknown", not as a failure, which lets `RouteAny` go on to the
  // agents.
  if (!ports_.local_providers) return base::Fail(ErrUnknownProvider);
  VM_ASSIGN_OR_RETURN(bool local, ports_.local_providers->HasLocalProviderID(ctx, id));
  if (!local) return base::Fail(ErrUnknownProvider);
  return providerroute::LLMLocalDecision(id, model);
}

base::Result<Decision> Service::routeACP(const base::Context& ctx, const std::string& id,
                                         const std::string& model, bool workflow_agent) const {
  if (!ports_.acp_providers) return base::Fail(ErrUnknownProvider);
  VM_ASSIGN_OR_RETURN(bool known, ports_.acp_providers->HasACPProvider(ctx, id));
  if (!known) return base::Fail(ErrUnknownProvider);
  // Asked only once the id is known, so an unknown id reports ErrUnknownProvider even when a
  // workflow agent is wanted.
  if (workflow_agent) {
    VM_ASSIGN_OR_RETURN(bool supported, ports_.acp_providers->SupportsWorkflowAgents(ctx, id));
    if (!supported) return base::Fail(ErrWorkflowAgentUnsupported);
  }
  return providerroute::ACPDecision(id, model);
}

base::Result<Decision> Service::Route(const base::Context& ctx, const RouteRequest& req) const {
  std::string id = base::Trimmed(req.provider_id);
  if (id.empty()) return base::Fail(ErrMissingProviderID);
  std::string type = base::Trimmed(req.provider_type);
  // A type of only spaces also becomes "llm". The comparisons below are exact, so "LLM" falls to
  // the last return.
  if (type.empty()) type = providerroute::kFamilyLLM;
  std::string model = base::Trimmed(req.model);
  if (type == providerroute::kFamilyACP) return routeACP(ctx, id, model, req.workflow_agent);
  if (type == providerroute::kFamilyLLM) return routeLLM(ctx, id, model);
  return base::Fail(ErrUnsupportedProviderType);
}

base::Result<Decision> Service::RouteAny(const base::Context& ctx, const RouteRequest& req) const {
  std::string id = base::Trimmed(req.provider_id);
  if (id.empty()) return base::Fail(ErrMissingProviderID);
  std::string model = base::Trimmed(req.model);
  auto llm = routeLLM(ctx, id, model);
  if (llm) return llm;
  // Only "not an LLM provider" falls through to the agents; a store failure
  // stops the routing.
  if (!base::Is(llm.error(), ErrUnknownProvider)) return llm;
  return routeACP(ctx, id, model, req.workflow_agent);
}

base::Result<LaunchProviderDecision> Service::ResolveLaunchProvider(
    const base::Context& ctx, const LaunchProviderSelection& sel) const {
  std::string id = base::Trimmed(sel.provider_id);
  if (id.empty()) return base::Fail(ErrMissingProviderID);
  std::string model = base::Trimmed(sel.requested_model);
  std::string type = base::Trimmed(sel.provider_type);
  RouteRequest req{.provider_type = type,
                   .provider_id = id,
                   .model = model,
                   .workflow_agent = sel.workflow_agent};
  // The type is already trimmed, so "  " takes the `RouteAny` path too. With no type, "gemini" can
  // thus resolve to an agent here, whereas `Route` would treat it as an LLM id.
  VM_ASSIGN_OR_RETURN(Decision route, type.empty() ? RouteAny(ctx, req) : Route(ctx, req));
  const bool llm = route.family == providerroute::kFamilyLLM;
  // Checked after routing: an unknown id without a model reports the unknown provider, not the
  // missing model.
  if (llm && model.empty()) return base::Fail(ErrMissingLaunchModel);
  bool supports = false;
  if (route.family == providerroute::kFamilyACP) {
    if (sel.workflow_agent) {
      // With the flag set, `routeACP` has already refused agents lacking support, so the port need
      // not be asked again.
      supports = true;
    } else if (ports_.acp_providers) {
      VM_ASSIGN_OR_RETURN(supports,
                          ports_.acp_providers->SupportsWorkflowAgents(ctx, route.provider_id));
    }
  }
  LaunchProviderDecision out{.provider_type = route.family,
                             .provider_id = route.provider_id,
                             .requires_launch_model = llm,
                             .supports_workflow_agents = supports,
                             .route = route};
  // Stays nullopt for a blank model, which only a non-LLM route can still have at this point.
  if (!model.empty()) out.requested_model = model;
  return out;
}

}  // namespace velmora::providerpolicy
