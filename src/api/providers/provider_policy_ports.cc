/*
 * Answers the provider policy's questions (is this id built in, in the catalog, local or an agent,
 * and what is its credential) from the store and the two catalogs. NewAPIProviderPolicy wires one
 * adapter per question into a service, and the routing helpers at the end call such a service. The
 * adapters cache no answers, so each call sees the current state. An absent source counts as "no"
 * or an empty key, while a store failure is passed on as an error.
 */
#include "api/providers/provider_policy_ports.h"

#include <algorithm>

#include "api/store/errors.h"
#include "providers/llm/providers.h"

namespace velmora::api {
// The llm:: qualifier matters: without it the function would call itself.
const std::vector<std::string>& builtInLLMProviderIDs() { return llm::builtInLLMProviderIDs(); }

bool APIProviderPolicyLLMPort::HasBuiltInProvider(const std::string& id) const {
  const auto& ids = builtInLLMProviderIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool APIProviderPolicyLLMPort::HasCatalogProvider(const std::string& id) const {
  if (!catalog_) return false;
  // The local shared_ptr keeps this catalog alive through the lookup, even if it is replaced
  // meanwhile.
  std::shared_ptr<llm::ModelCatalog> catalog = catalog_();
  return catalog && catalog->Provider(id).has_value();
}

base::Result<bool> APIProviderPolicyLocalPort::HasLocalProviderID(const base::Context& ctx,
                                                                  const std::string& id) const {
  if (!store_) return false;
  return localLLMProviderExistsWithError(ctx, store_.get(), id);
}

// A live agent catalog has the last word: its "no" is not followed by a look at the static names
// or the store. Those count only when there is no catalog and the static list is allowed.
base::Result<bool> APIProviderPolicyACPPort::HasACPProvider(const base::Context& ctx,
                                                            const std::string& id) const {
  if (agent_catalog_) {
    if (std::shared_ptr<const APIProviderPolicyACPCatalog> m = agent_catalog_()) {
      return m->HasProvider(id);
    }
  }
  if (!allow_static_acp_list_) return false;
  if (std::find(static_acp_names_.begin(), static_acp_names_.end(), id) !=
      static_acp_names_.end()) {
    return true;
  }
  if (!store_) return false;
  // Read last, so a static name matches without touching the store.
  VM_ASSIGN_OR_RETURN(std::vector<CustomACPAgent> agents, store_->ListCustomACPAgents(ctx));
  return std::any_of(agents.begin(), agents.end(),
                     [&](const CustomACPAgent& a) { return a.name == id; });
}

base::Result<bool> APIProviderPolicyACPPort::SupportsWorkflowAgents(const base::Context&,
                                                                    const std::string& id) const {
  if (!agent_catalog_) return false;
  std::shared_ptr<const APIProviderPolicyACPCatalog> m = agent_catalog_();
  if (!m) return false;
  const std::string support = m->WorkflowAgentSupport(id);
  // Any other support value, "unsupported" included, means no.
  return support == "strict_provider" || support == "generic_mcp_candidate";
}

base::Result<std::string> APIProviderPolicyCredentialPort::GetCredential(
    const base::Context& ctx, const std::string& provider_id) const {
  if (!store_) return std::string();
  auto got = store_->GetCredential(ctx, provider_id);
  if (got) return std::move(*got);
  // Having no credential is a normal state, so it becomes an empty string; other errors reach the
  // caller.
  if (base::Is(got.error(), ErrNotFound)) return std::string();
  return base::Fail(got.error());
}

providerpolicy::Service NewAPIProviderPolicy(APIProviderPolicyOptions options) {
  providerpolicy::Ports ports;
  ports.llm_providers = std::make_shared<APIProviderPolicyLLMPort>(std::move(options.catalog));
  // The store is copied, not moved, because three adapters share it.
  ports.local_providers = std::make_shared<APIProviderPolicyLocalPort>(options.store);
  ports.acp_providers = std::make_shared<APIProviderPolicyACPPort>(
      options.store, std::move(options.acp_catalog), options.allow_static_acp_list,
      std::move(options.static_acp_names));
  ports.credentials = std::make_shared<APIProviderPolicyCredentialPort>(options.store);
  return providerpolicy::Service(std::move(ports));
}

base::Result<bool> localLLMProviderExistsWithError(const base::Context& ctx, Store* store,
                                                   const std::string& id) {
  // Loads the whole list and compares ids exactly, so the caller must pass a normalised id.
  VM_ASSIGN_OR_RETURN(std::vector<LocalLLMProvider> providers, store->ListLocalLLMProviders(ctx));
  return std::any_of(providers.begin(), providers.end(),
                     [&](const LocalLLMProvider& p) { return p.id == id; });
}

base::Result<providerroute::Decision> routeAnyProviderWithPolicy(
    const base::Context& ctx, const providerpolicy::Service* router, const std::string& id,
    const std::string& model) {
  if (router == nullptr) return base::Fail(providerpolicy::ErrUnknownProvider);
  return router->RouteAny(ctx, {.provider_type = "", .provider_id = id, .model = model});
}

bool isValidACPProviderWithPolicy(const base::Context& ctx, const providerpolicy::Service* router,
                                  const std::string& id) {
  // Every routing error, a failed store read included, also comes out as false.
  if (router == nullptr) return false;
  return router->Route(ctx, {.provider_type = "acp", .provider_id = id}).has_value();
}

}  // namespace velmora::api
