// The application settings: GET and PUT /api/config. The store keeps and
// checks the record; this handler adds what only the API layer can judge
// (which providers, models and agents the server knows), refuses agent
// environment names that change how programs load or start, and pushes the
// two settings a live local runner honours (ACP debug, idle time-out).
//
//   auto h = std::make_shared<AppConfigHandler>(AppConfigHandlerOptions{.store = store});
//   h->SetExecutionProvider(exec);  // before serving
//   handlers["AppConfigHandler.GetConfig"] = AppConfigHandlers(h)["GetConfig"];
//
// Thread-safety: the collaborators are set before serving begins; the
// handler keeps no state of its own between requests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "control/providerpolicy/service.h"
#include "execprovider/interfaces.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/llm/catalog.h"

namespace velmora::api {

struct AppConfigHandlerOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<acp::Catalog> acp_catalog;  // may be null
  // The agent names a provider id may also be (acp::Catalog::AllProviderNames).
  std::vector<std::string> reserved_acp_names;
  std::shared_ptr<execprovider::ExecutionProvider> execution_provider;  // may be null
  std::shared_ptr<llm::ModelCatalog> catalog;                           // may be null
  std::optional<log::Logger> logger;
  // Set where more than one person reads the settings: secret values of
  // the agents' environment overrides are answered masked, and a change
  // that sends the mask back keeps the stored value only while the rest of
  // that agent's overrides stays as stored (secret_mask.h). Unset, a mask
  // sent back keeps the stored value whatever else changes.
  bool mask_env_secrets = false;
};

// Ok unless an agent's environment override names, in any case, a variable
// that changes how programs load or start (the dynamic loader's, shells'
// and language runtimes' start-up hooks, the runtimes' module search paths,
// git's ssh command): `acp_env_overrides: "LD_PRELOAD" is not allowed`.
base::Status ValidateACPEnvOverrides(const std::optional<EnvOverrides>& overrides);

class AppConfigHandler {
 public:
  explicit AppConfigHandler(AppConfigHandlerOptions options);
  // The policy's ports read this handler's members: it stays in place.
  AppConfigHandler(const AppConfigHandler&) = delete;
  AppConfigHandler& operator=(const AppConfigHandler&) = delete;

  void GetConfig(http::ResponseWriter& w, http::Request& r);
  void UpdateConfig(http::ResponseWriter& w, http::Request& r);

 private:
  base::Result<std::map<std::string, std::set<std::string>>> loadLocalModels(
      const base::Context& ctx);
  std::optional<std::vector<std::string>> availableLLMModelIDs(
      const std::string& provider, const std::map<std::string, std::set<std::string>>& local) const;
  base::Result<ModelLists> normalizeEnabledLLMModels(const base::Context& ctx,
                                                     const ModelLists& in);
  base::Result<TextMap> normalizeProviderStates(const base::Context& ctx,
                                                const std::optional<TextMap>& in);
  void writeConfig(http::ResponseWriter& w, AppConfigResponse cfg);

  AppConfigHandlerOptions options_;
  providerpolicy::Service policy_;
};

// The handlers by operation name ("GetConfig", "UpdateConfig").
std::map<std::string, http::Handler> AppConfigHandlers(std::shared_ptr<AppConfigHandler> handler);

}  // namespace velmora::api
