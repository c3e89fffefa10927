// The server's LLM adapter registry: one adapter configuration per provider
// id that can take a direct-LLM turn, in configuration order, beside the
// model catalog; and the check that a provider accepts an API key.
//
//   auto registry = std::make_shared<llm::AdapterRegistry>(configs, configured, catalog);
//   registry->AddProvider(local.AdapterConfig());      // replaces in place
//   if (auto cfg = registry->AdapterConfigForProvider("zai")) dispatch(*cfg);
//
//   VM_RETURN_IF_ERROR(llm::ValidateAPIKeyWithDef(ctx, key, *catalog->ProviderDefFor("openai")));
//
// Every change rewrites the configured flags (`ProviderConfiguredFunc`, the
// store's in-memory flags): every known id (built-in and catalog) false,
// every configured id true.
//
// Thread-safety: safe for concurrent use. Readers take a shared lock; a
// change takes the update lock (serialising changes and the flag rewrite)
// and the write lock only to swap the list. The catalog is asked for its
// providers under the update lock only, never while readers are held off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/llm/catalog.h"
#include "providers/llm/providers.h"

namespace velmora::llm {

// Marks a provider id configured or not (the store's SetProviderConfigured).
using ProviderConfiguredFunc =
    std::function<void(const base::Context&, const std::string& provider_id, bool configured)>;

class AdapterRegistry {
 public:
  // Copies `configs`, keeps the flag sink and the catalog (each may be
  // null) and writes the configured flags.
  AdapterRegistry(std::vector<AdapterConfig> configs, ProviderConfiguredFunc configured,
                  std::shared_ptr<ModelCatalog> catalog);

  bool HasConfiguredProviders() const;
  // The key of the first configuration of `provider_id`; empty when none.
  std::string ProviderAPIKey(std::string_view provider_id) const;
  std::optional<AdapterConfig> AdapterConfigForProvider(std::string_view provider_id) const;
  std::shared_ptr<ModelCatalog> Catalog() const;
  // The catalog's source label for a provider it lists; nullopt otherwise.
  std::optional<std::string> ProviderCatalogSource(std::string_view provider_id) const;
  // Replaces the entry of the same provider in its position, else appends.
  base::Status AddProvider(AdapterConfig config);
  // Drops every entry of `provider_id` (none is fine).
  base::Status RemoveProvider(std::string_view provider_id);
  // The configurations in order (a copy).
  std::vector<AdapterConfig> Configs() const;

 private:
  // Requires update_mu_. Computes the known ids first, without mu_.
  void updateConfiguredState(const std::vector<std::string>& configured_ids);

  const ProviderConfiguredFunc configured_;
  const std::shared_ptr<ModelCatalog> catalog_;
  // Lock order: update_mu_, then mu_.
  std::mutex update_mu_;
  mutable std::shared_mutex mu_;
  std::vector<AdapterConfig> configs_;
};

inline constexpr std::chrono::seconds kAPIKeyValidationTimeout{10};

// Proves `api_key` by listing the provider's models at `def.validation_url`:
// header x-api-key, "Authorization: Bearer", or the "key" query parameter
// (URL-encoded) after `def.auth_scheme`, plus `def.extra_headers`. 200 is
// success; 401/403 "invalid <name> API key: authentication failed (HTTP n)";
// any other status "<name> API returned unexpected status: HTTP n"; no
// answer within `timeout` "<name> API validation timed out"; a transport
// failure "failed to reach <name> API: <reason>". No text holds the key or
// the address. The key is only sent over https or to a loopback host.
base::Status ValidateAPIKeyWithDef(const base::Context& ctx, std::string_view api_key,
                                   const ProviderDef& def,
                                   std::chrono::milliseconds timeout = kAPIKeyValidationTimeout);

}  // namespace velmora::llm
