// The settings area: the application settings and the provider keys (both
// read the server's model catalog; a saved key reaches the adapter
// registry, whose configured flags the settings report), and the usage
// read routes over the store's usage log when it keeps one.
#include "api/diagnostics/usage_handler.h"
#include "api/providers/credentials_handler.h"
#include "api/settings/app_config_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildSettingsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "CredentialsHandler",
      {{"store", g.state.store != nullptr}, {"registry", f.providers.registry != nullptr}}));
  AreaServices out;
  auto config = std::make_shared<api::AppConfigHandler>(
      api::AppConfigHandlerOptions{.store = g.state.store,
                                   .acp_manager = f.providers.acp_manager,
                                   .execution_provider = g.execution.execution_provider,
                                   .catalog = f.providers.catalog,
                                   .logger = f.logger});
  for (auto& [name, h] : api::AppConfigHandlers(config)) {
    out.handlers["AppConfigHandler." + name] = std::move(h);
  }
  auto credentials = std::make_shared<api::CredentialsHandler>(
      api::CredentialsHandlerOptions{.registry = f.providers.registry,
                                     .store = g.state.store,
                                     .catalog = f.providers.catalog,
                                     .logger = f.logger});
  for (auto& [name, h] : api::CredentialsHandlers(credentials)) {
    out.handlers["CredentialsHandler." + name] = std::move(h);
  }
  if (auto* usage_state = g.state.store->AsUsageStateStore();
      usage_state != nullptr && f.usage_tracker) {
    // The repository belongs to the store; sharing its ownership keeps it
    // alive as long as the handler.
    std::shared_ptr<storage::UsageLogRepository> repo(g.state.store, &usage_state->UsageState());
    auto usage = std::make_shared<api::UsageHandler>(
        api::UsageHandlerOptions{.tracker = f.usage_tracker,
                                 .usage = observability::NewRepositoryUsageStore(std::move(repo)),
                                 .store = g.state.store,
                                 .authorizer = f.authorizer});
    for (auto& [name, h] : api::UsageHandlers(usage)) {
      out.handlers["UsageHandler." + name] = std::move(h);
    }
  }
  return out;
}

}  // namespace velmora::servergraph
