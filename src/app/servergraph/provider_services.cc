/*
 * Assembles the model catalog and the adapter registry from the store and the environment. The
 * catalog is built first, because loadCredentials asks it for the configuration of each stored
 * key; the loaded configurations then seed the registry, which also holds the catalog. The catalog
 * receives two callbacks that read the reserved ids from the store and from the slot shared
 * through acp_names, so agents added after construction are seen when it asks again. A failed read
 * of the store costs only the entries it would have given, and building goes on.
 */
#include "app/servergraph/provider_services.h"

#include <map>
#include <set>

#include "api/providers/local_llm_providers_handler.h"
#include "api/providers/provider_policy_ports.h"
#include "base/env.h"
#include "base/http/client/client.h"
#include "providers/llm/lexmar_refresh.h"

namespace velmora::servergraph {

std::vector<llm::AdapterConfig> loadCredentials(api::Store& store, const log::Logger& logger,
                                                const llm::ModelCatalog& catalog) {
  const base::Context ctx = base::Context::Background();
  // Keyed by id so that a later write replaces an earlier one; as an ordered map it also returns
  // the configurations sorted by id.
  std::map<std::string, llm::AdapterConfig> by_id;
  if (auto locals = store.ListLocalLLMProviders(ctx); !locals) {
    logger.Warn("failed to load local LLM providers", {log::Err(locals.error())});
  } else {
    for (const api::LocalLLMProvider& p : *locals) {
      by_id[p.id] = api::LocalLLMProviderAdapterConfig(p);
    }
  }
  auto providers = store.ListCredentialProviders(ctx);
  if (!providers) {
    logger.Warn("failed to list persisted credential providers", {log::Err(providers.error())});
  } else {
    for (const std::string& id : *providers) {
      auto key = store.GetCredential(ctx, id);
      if (!key) {
        logger.Warn("failed to load persisted credential",
                    {log::String("provider", id), log::Err(key.error())});
        // One unreadable key drops that provider only; a local provider already stored under the
        // same id then stays in place.
        continue;
      }
      std::optional<llm::AdapterConfig> cfg = catalog.AdapterConfig(id, *key);
      // The entry is replaced whole, not merged: a local provider's base URL does not survive a
      // credential with the same id.
      by_id[id] = cfg ? std::move(*cfg) : llm::AdapterConfig{.provider = id, .api_key = *key};
    }
  }
  std::vector<llm::AdapterConfig> out;
  for (auto& [id, cfg] : by_id) out.push_back(std::move(cfg));
  return out;
}

ProviderServices BuildLLMProviderServices(const std::shared_ptr<api::Store>& store,
                                          const log::Logger& logger,
                                          std::chrono::nanoseconds refresh_interval) {
  // Ids a catalog provider must not take: agents of the agent catalog and
  // the stored local providers. Both are asked only when the catalog
  // projects again, not on every lookup.
  ProviderServices out;
  // Captures the shared slot rather than the agent catalog, which may not exist yet: whoever fills
  // the slot later is seen by the next call. The captured pointers also keep the store and the
  // slot alive as long as the callback.
  auto acp_ids = [store, source = out.acp_names] {
    const std::vector<std::string>& reserved = acp::Catalog::AllProviderNames();
    std::set<std::string> ids(reserved.begin(), reserved.end());
    std::shared_ptr<acp::Catalog> agent_catalog;
    {
      // Held only to copy the pointer, so reading the registry below does not block a thread that
      // is setting the catalog.
      std::lock_guard lock(source->mu);
      agent_catalog = source->catalog;
    }
    if (agent_catalog) {
      for (const auto& [name, p] : agent_catalog->Registry()->providers) ids.insert(name);
    }
    if (auto agents = store->ListCustomACPAgents(base::Context::Background())) {
      for (const api::CustomACPAgent& a : *agents) ids.insert(a.name);
    }
    return ids;
  };
  auto local_ids = [store, logger] {
    std::set<std::string> ids;
    auto locals = store->ListLocalLLMProviders(base::Context::Background());
    if (!locals) {
      logger.Warn("failed to list local LLM providers for lexmar collision checks",
                  {log::Err(locals.error())});
      // A failed listing reserves no local ids for this call.
      return ids;
    }
    for (const api::LocalLLMProvider& p : *locals) ids.insert(p.id);
    return ids;
  };

  std::string url = base::EnvTrimmed(kLexmarURLEnv);
  if (!url.empty()) {
    if (auto s = http::CheckRequestURL(url); !s) {
      logger.Warn("model catalog address is not an http(s) URL, catalog refresh disabled",
                  {log::Err(s.error())});
      // An empty address is the single sign for "disabled": it reaches the catalog below and also
      // keeps the periodic task from starting.
      url.clear();
    }
  }
  out.catalog = llm::NewDefaultLexmarCatalog(
      {.logger = logger, .url = url, .acp_provider_ids = acp_ids, .local_provider_ids = local_ids});
  // A callable default lets the owner run the stop without checking whether a refresh was started.
  out.stop_refresh = [] {};
  if (!url.empty()) {
    // The stop keeps the catalog alive until the refresh has ended.
    out.stop_refresh =
        [stop = out.catalog->StartPeriodicChecks(base::Context::Background(), refresh_interval),
         catalog = out.catalog] { stop(); };
  }

  std::vector<llm::AdapterConfig> configs = loadCredentials(*store, logger, *out.catalog);
  // Taken before the vector is moved into the registry. Locals "a" and "b" with keys for "b" and
  // "c" count as 3.
  const size_t count = configs.size();
  out.registry = std::make_shared<llm::AdapterRegistry>(
      std::move(configs),
      [store](const base::Context& ctx, const std::string& id, bool on) {
        store->SetProviderConfigured(ctx, id, on);
      },
      out.catalog);
  if (out.registry->HasConfiguredProviders()) {
    logger.Info("LLM providers configured for runner dispatch",
                {log::Int("count", static_cast<int64_t>(count))});
  } else {
    logger.Info(
        "no LLM provider configured yet; add one with POST /api/llm/local-providers (or a "
        "provider key) to chat with a model");
  }
  return out;
}

}  // namespace velmora::servergraph
