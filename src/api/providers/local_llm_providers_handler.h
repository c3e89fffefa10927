// The local LLM providers: OpenAI-compatible endpoints a user adds (a model
// server on this machine or any self-hosted endpoint), kept in the store and
// mirrored at once into the adapter registry.
//
//   auto h = std::make_shared<LocalLLMProvidersHandler>(LocalLLMProvidersHandlerOptions{
//       .store = store, .registry = registry, .on_change = [catalog] {
//         catalog->InvalidateProviderIDs(); }});
//   for (auto& [name, fn] : LocalLLMProvidersHandlers(h)) handlers["LocalLLMProvidersHandler." +
//   name] = fn;
//
// Routes: GET and POST /api/llm/local-providers, PUT and DELETE
// /api/llm/local-providers/{id}. No answer ever carries an API key; keys
// reach runners only inside a dispatched turn's adapter configuration. A
// POST for an id that is already stored answers 409 instead of replacing
// the provider (and silently dropping its key): changes go through PUT.
//
// Thread-safety: safe for concurrent use; the store serialises its writes
// and the registry takes its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/providers/provider_policy_ports.h"
#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "control/providerpolicy/service.h"
#include "providers/llm/adapter_registry.h"

namespace velmora::api {

// How both provider lists describe a local OpenAI-compatible provider.
inline constexpr std::string_view kLocalLLMProviderDescription =
    "Local OpenAI-compatible model provider";

// The request body of create and update.
struct UpsertLocalLLMProviderRequest {
  std::string id;
  std::string display_name;
  std::string base_url;
  std::string api_key;
  std::string api_key_action;  // "preserve", "replace", "clear" or empty
  std::vector<LocalLLMModel> models;
};

// The provider the request describes over `existing` (null for a create):
// id, display name, base URL, key and models checked and normalised, or the
// first failure with the text a client sees (answered 400).
// An id among `reserved_acp_names` is refused.
base::Result<LocalLLMProvider> normalizeLocalLLMProvider(
    const LocalLLMProvider* existing, const UpsertLocalLLMProviderRequest& req,
    const std::vector<std::string>& reserved_acp_names);

// The adapter configuration of a local provider: protocol "openai", the
// first model as default, a missing key allowed.
llm::AdapterConfig LocalLLMProviderAdapterConfig(const LocalLLMProvider& provider);

struct LocalLLMProvidersHandlerOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<llm::AdapterRegistry> registry;  // may be null
  ACPCatalogFunc acp_catalog;                      // may be null
  // The agent names an id must not take (acp::Catalog::AllProviderNames).
  std::vector<std::string> reserved_acp_names;
  std::optional<log::Logger> logger;
  // Called after every save and delete (the catalog's reserved ids changed).
  std::function<void()> on_change;
};

class LocalLLMProvidersHandler {
 public:
  explicit LocalLLMProvidersHandler(LocalLLMProvidersHandlerOptions options);

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  void upsert(http::ResponseWriter& w, http::Request& r, const LocalLLMProvider* existing,
              UpsertLocalLLMProviderRequest req);

  LocalLLMProvidersHandlerOptions options_;
  providerpolicy::Service policy_;
};

// The four handlers by name ("List", "Create", "Update", "Delete"), each
// holding `handler`.
std::map<std::string, http::Handler> LocalLLMProvidersHandlers(
    std::shared_ptr<LocalLLMProvidersHandler> handler);

}  // namespace velmora::api
