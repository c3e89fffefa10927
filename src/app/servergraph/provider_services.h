// The server's model providers: the model catalog (with its refresh task
// when the catalog address is configured) and the adapter registry filled
// from the stored credentials and local providers.
//
//   VM_ASSIGN_OR_RETURN(ProviderServices providers,
//                       BuildLLMProviderServices(store, logger, kLLMRegistryRefreshInterval));
//   handlers["LLMRegistryHandler.CheckRegistryUpdates"] =
//       api::LLMRegistryCheckHandler(providers.catalog);
//
// Thread-safety: built once on the starting thread; the services are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/store/store.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/llm/adapter_registry.h"
#include "providers/llm/catalog.h"

namespace velmora::servergraph {

// The environment variable naming the model catalog service's JSON address.
inline constexpr const char* kLexmarURLEnv = "VELMORA_LEXMAR_URL";
inline constexpr std::chrono::hours kLLMRegistryRefreshInterval{1};

// Where the model catalog reads the agent names it must not take: the agent
// catalog once it exists.
struct ACPProviderNamesSource {
  std::mutex mu;
  std::shared_ptr<acp::Catalog> catalog;
};

struct ProviderServices {
  std::shared_ptr<llm::LexmarCatalog> catalog;
  std::shared_ptr<llm::AdapterRegistry> registry;
  // Stops the catalog's periodic refresh; does nothing when none runs. The
  // composition root runs it as the cleanup step "llm registry refresh".
  std::function<void()> stop_refresh;
  // The agent catalog; set once the permission services exist.
  std::shared_ptr<acp::Catalog> acp_catalog;
  std::shared_ptr<ACPProviderNamesSource> acp_names = std::make_shared<ACPProviderNamesSource>();
};

// The adapter configurations available at start: every local provider, then
// every stored credential (through the catalog's configuration when it lists
// the provider, else just id and key), a credential replacing a local
// provider of the same id. Failures are logged and skipped.
std::vector<llm::AdapterConfig> loadCredentials(api::Store& store, const log::Logger& logger,
                                                const llm::ModelCatalog& catalog);

// Builds the catalog (no network request here) and the registry. When
// VELMORA_LEXMAR_URL names an http(s) address, the catalog checks it at once
// and then every `refresh_interval` until `stop_refresh` runs; otherwise no task runs and checks
// answer "model catalog address not configured".
ProviderServices BuildLLMProviderServices(const std::shared_ptr<api::Store>& store,
                                          const log::Logger& logger,
                                          std::chrono::nanoseconds refresh_interval);

}  // namespace velmora::servergraph
