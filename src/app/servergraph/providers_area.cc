// The providers area: the model catalog check, the local model providers
// and the custom ACP agents. A local provider change reserves or frees its
// id in the catalog; changes of either are refused where the server's
// machine-settings policy says so.
#include "api/providers/custom_acp_agents_handler.h"
#include "api/providers/llm_registry_handler.h"
#include "api/providers/local_llm_providers_handler.h"
#include "api/providers/providers_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

namespace {

api::ACPCatalogFunc localACPCatalogFunc(const std::shared_ptr<acp::Catalog>& manager) {
  auto port = api::NewACPCatalogPolicyPort(manager);
  if (!port) return nullptr;
  return [port] { return port; };
}

}  // namespace

base::Result<AreaServices> BuildProvidersServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(
      RequireMembers("LocalLLMProvidersHandler", {{"store", g.state.store != nullptr},
                                                  {"catalog", f.providers.catalog != nullptr},
                                                  {"registry", f.providers.registry != nullptr}}));
  AreaServices out;
  out.handlers["LLMRegistryHandler.CheckRegistryUpdates"] =
      api::LLMRegistryCheckHandler(f.providers.catalog);
  auto local = std::make_shared<api::LocalLLMProvidersHandler>(api::LocalLLMProvidersHandlerOptions{
      .store = g.state.store,
      .registry = f.providers.registry,
      .acp_catalog = localACPCatalogFunc(f.providers.acp_catalog),
      .reserved_acp_names = acp::Catalog::AllProviderNames(),
      .logger = f.logger,
      .on_change = [catalog = f.providers.catalog] { catalog->InvalidateProviderIDs(); }});
  // Every change but the listing goes through the server's policy: these
  // providers are every user's.
  const MachineSettingsPolicy& policy = f.machine_settings;
  for (auto& [name, h] : api::LocalLLMProvidersHandlers(local)) {
    out.handlers["LocalLLMProvidersHandler." + name] =
        name == "List" ? std::move(h) : policy.GuardChange(std::move(h));
  }
  out.handlers["ProvidersHandler"] = api::ProvidersHandler(
      f.providers.acp_catalog, g.state.store, f.providers.catalog, policy.MasksSharedSecrets());
  auto custom = std::make_shared<api::CustomACPAgentHandler>(api::CustomACPAgentHandlerOptions{
      .store = g.state.store,
      .agent_catalog = f.providers.acp_catalog,
      .logger = f.logger,
      .on_change = [catalog = f.providers.catalog] { catalog->InvalidateProviderIDs(); },
      .shared_server = policy.MasksSharedSecrets()});
  for (auto& [name, h] : api::CustomACPAgentHandlers(custom)) {
    out.handlers["CustomACPAgentHandler." + name] =
        name == "List" ? std::move(h) : policy.GuardChange(std::move(h));
  }
  return out;
}

}  // namespace velmora::servergraph
