/*
 * Covers the store's construction, its configuration reads and provider flags, and the table of
 * ports it serves. The configuration is shared state: readers build their answer under a shared
 * lock on config_mu_, and writers take it exclusively.
 */
#include "api/store/memory/memory_store.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/store/errors.h"

namespace velmora::api {

base::Status MemoryStore::Close() { return base::Ok(); }

// The ports are plain pointers into the store, so it must outlive them.
StorePorts MemoryStorePorts(MemoryStore& store) {
  return {.runner_chats = &store,
          // runtime turn ports
          .runner_checkpoints = &store,
          .runner_provider_events = &store.RunnerProviderEventWriter(),
          // --- chat ports
          .chat_tool_details = &store,
          // --- workspace ports: what this driver serves without a database
          .workspace_stored = &store,
          .project_stored = &store,
          .workspace_attach_plan = &store,
          .workspace_bootstrap_plan = &store,
          .workspace_bootstrap = &store,
          .project_source_materialization = &store,
          .workspace_accounts = &store};
}

AppConfigResponse MemoryStore::GetAppConfig(const base::Context&) {
  std::shared_lock lock(config_mu_);
  // Built while the lock is held, so no provider change can land halfway through the answer.
  return api::BuildAppConfigResponse(config_);
}

MemoryStore::MemoryStore(MemoryStoreOptions options) {
  if (options.acp_idle_timeout_default) {
    // No lock is needed, as no other thread can reach the store during construction.
    api::ApplyACPIdleTimeoutDefault(config_, *options.acp_idle_timeout_default);
  }
}

void MemoryStore::SetProviderConfigured(const base::Context&, const std::string& provider_id,
                                        bool configured) {
  std::unique_lock lock(config_mu_);
  // Inserts or overwrites, so passing false keeps an entry marked false.
  config_.configured_providers[provider_id] = configured;
}

}  // namespace velmora::api
