// The providers area: the model catalog check and the local model
// providers. A local provider change reserves or frees its id in the
// catalog.
#include "api/providers/llm_registry_handler.h"
#include "api/providers/local_llm_providers_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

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
      .logger = f.logger,
      .on_change = [catalog = f.providers.catalog] { catalog->InvalidateProviderIDs(); }});
  for (auto& [name, h] : api::LocalLLMProvidersHandlers(local)) {
    out.handlers["LocalLLMProvidersHandler." + name] = std::move(h);
  }
  return out;
}

}  // namespace velmora::servergraph
