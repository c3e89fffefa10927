// The provider policy's ports over the API layer's parts: the model catalog,
// the store's local providers, custom agents and credentials, and the ACP
// agent catalog; and the two routing helpers the handlers share.
//
//   providerpolicy::Service policy = NewAPIProviderPolicy({.store = store,
//       .catalog = [registry] { return registry->Catalog(); },
//       .allow_static_acp_list = true});
//   auto d = routeAnyProviderWithPolicy(ctx, &policy, "lab-gpu", "qwen");
//
// Thread-safety: the adapters are immutable; the store, the catalog and the
// agent catalog do their own locking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "control/providerpolicy/service.h"
#include "domain/providerroute/decision.h"
#include "providers/llm/catalog.h"

namespace velmora::api {

// The ids of the built-in LLM providers, in table order.
const std::vector<std::string>& builtInLLMProviderIDs();

// What the policy asks of the agent catalog.
class APIProviderPolicyACPCatalog {
 public:
  virtual ~APIProviderPolicyACPCatalog() = default;
  virtual bool HasProvider(const std::string& name) const = 0;
  // "strict_provider", "generic_mcp_candidate" or "unsupported".
  virtual std::string WorkflowAgentSupport(const std::string& name) const = 0;
};

using ModelCatalogFunc = std::function<std::shared_ptr<llm::ModelCatalog>()>;
using ACPCatalogFunc = std::function<std::shared_ptr<const APIProviderPolicyACPCatalog>()>;

class APIProviderPolicyLLMPort : public providerpolicy::LLMProviderPort {
 public:
  explicit APIProviderPolicyLLMPort(ModelCatalogFunc catalog) : catalog_(std::move(catalog)) {}
  bool HasBuiltInProvider(const std::string& id) const override;
  // Asks the current catalog on every call, so a replaced one counts at once.
  bool HasCatalogProvider(const std::string& id) const override;

 private:
  ModelCatalogFunc catalog_;
};

class APIProviderPolicyLocalPort : public providerpolicy::LocalProviderPort {
 public:
  explicit APIProviderPolicyLocalPort(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  base::Result<bool> HasLocalProviderID(const base::Context& ctx,
                                        const std::string& id) const override;

 private:
  std::shared_ptr<Store> store_;
};

class APIProviderPolicyACPPort : public providerpolicy::ACPProviderPort {
 public:
  APIProviderPolicyACPPort(std::shared_ptr<Store> store, ACPCatalogFunc agent_catalog,
                           bool allow_static_acp_list, std::vector<std::string> static_acp_names)
      : store_(std::move(store)),
        agent_catalog_(std::move(agent_catalog)),
        allow_static_acp_list_(allow_static_acp_list),
        static_acp_names_(std::move(static_acp_names)) {}
  base::Result<bool> HasACPProvider(const base::Context& ctx, const std::string& id) const override;
  base::Result<bool> SupportsWorkflowAgents(const base::Context& ctx,
                                            const std::string& id) const override;

 private:
  std::shared_ptr<Store> store_;
  ACPCatalogFunc agent_catalog_;
  bool allow_static_acp_list_;
  std::vector<std::string> static_acp_names_;
};

class APIProviderPolicyCredentialPort : public providerpolicy::CredentialPort {
 public:
  explicit APIProviderPolicyCredentialPort(std::shared_ptr<Store> store)
      : store_(std::move(store)) {}
  // Empty (and no error) when the provider has no credential.
  base::Result<std::string> GetCredential(const base::Context& ctx,
                                          const std::string& provider_id) const override;

 private:
  std::shared_ptr<Store> store_;
};

struct APIProviderPolicyOptions {
  std::shared_ptr<Store> store;
  ModelCatalogFunc catalog;  // null: catalog providers never match
  ACPCatalogFunc acp_catalog;
  // Without an agent catalog: whether the reserved agent names below and
  // the stored custom agents count as agents.
  bool allow_static_acp_list = false;
  // The compiled-in snapshot's agent names (acp::Catalog::AllProviderNames).
  std::vector<std::string> static_acp_names;
};

// A policy whose four ports are the adapters above.
providerpolicy::Service NewAPIProviderPolicy(APIProviderPolicyOptions options);

// Whether a stored local provider's id equals `id` exactly.
base::Result<bool> localLLMProviderExistsWithError(const base::Context& ctx, Store* store,
                                                   const std::string& id);

// RouteAny of the id and model (no type, not a workflow agent); no router
// gives ErrUnknownProvider.
base::Result<providerroute::Decision> routeAnyProviderWithPolicy(
    const base::Context& ctx, const providerpolicy::Service* router, const std::string& id,
    const std::string& model);
// Whether Route with type "acp" accepts the id.
bool isValidACPProviderWithPolicy(const base::Context& ctx, const providerpolicy::Service* router,
                                  const std::string& id);

}  // namespace velmora::api
