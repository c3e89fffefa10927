// Provider API keys: POST and DELETE /api/credentials/{provider}. A key is
// proved against the provider first, then saved, and made live in the
// adapter registry only once it is saved, so a key that would vanish at the
// next start is never reported as set (the previous key stays live).
//
//   auto h = std::make_shared<CredentialsHandler>(CredentialsHandlerOptions{
//       .registry = registry, .store = store, .catalog = catalog});
//   for (auto& [name, fn] : CredentialsHandlers(h)) handlers["CredentialsHandler." + name] = fn;
//
// No answer or log line ever carries a key. Thread-safety: safe for
// concurrent use; the registry and the store do their own locking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/store/store.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "providers/llm/adapter_registry.h"
#include "providers/llm/catalog.h"
#include "providers/llm/providers.h"

namespace velmora::api {

// A known provider: the definition its key is proved with and the adapter
// configuration the registry will hold (without the key).
struct ResolvedCredentialProvider {
  llm::ProviderDef def;
  llm::AdapterConfig config;
};

struct CredentialsHandlerOptions {
  std::shared_ptr<llm::AdapterRegistry> registry;
  std::shared_ptr<Store> store;
  std::shared_ptr<llm::ModelCatalog> catalog;  // may be null
  std::optional<log::Logger> logger;
  std::chrono::milliseconds validation_timeout = llm::kAPIKeyValidationTimeout;
  // Replaces the definitions the ids resolve to (tests point a built-in
  // provider's validation at a loopback server); null: the built-in table.
  std::function<const llm::ProviderDef*(std::string_view)> builtin_def;
};

class CredentialsHandler {
 public:
  explicit CredentialsHandler(CredentialsHandlerOptions options);

  void SetCredential(http::ResponseWriter& w, http::Request& r);
  void DeleteCredential(http::ResponseWriter& w, http::Request& r);

  // The id as given (exact, case-sensitive): a built-in provider, then the
  // catalog's; nullopt when neither knows it.
  std::optional<ResolvedCredentialProvider> resolveCredentialProvider(std::string_view id) const;

 private:
  CredentialsHandlerOptions options_;
};

// The handlers by operation name ("SetCredential", "DeleteCredential").
std::map<std::string, http::Handler> CredentialsHandlers(
    std::shared_ptr<CredentialsHandler> handler);

}  // namespace velmora::api
