// GET /api/providers: everything that can answer a chat, computed afresh on
// every request: the model catalog's providers, the local providers, and
// every agent of the agent catalog with its launch and install state.
//
//   handlers["ProvidersHandler"] = api::ProvidersHandler(agent_catalog, store, catalog);
//
// Secret-looking values of an agent's environment are answered masked.
//
// Thread-safety: the handler holds only shared, thread-safe parts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/providers/provider_policy_ports.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/llm/catalog.h"

namespace velmora::api {

// A present list (even empty) is the set as it is; absent: the names of
// the agent catalog's available agents.
std::vector<std::string> resolveEnabledACPProviders(
    const std::optional<std::vector<std::string>>& configured, const acp::Catalog* agent_catalog);

// The provider policy's view of the agent catalog.
std::shared_ptr<const APIProviderPolicyACPCatalog> NewACPCatalogPolicyPort(
    std::shared_ptr<acp::Catalog> agent_catalog);

// `agent_catalog` and `catalog` may be null (without a catalog, one over the
// static provider table is used). An agent's secret environment values are
// shown masked, and on a shared server its secret arguments too
// (secret_mask.h).
http::Handler ProvidersHandler(std::shared_ptr<acp::Catalog> agent_catalog,
                               std::shared_ptr<Store> store,
                               std::shared_ptr<llm::ModelCatalog> catalog,
                               bool shared_server = false);

}  // namespace velmora::api
