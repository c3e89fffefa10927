// The provider policy: turns a provider choice (type, id, model, whether it
// launches a workflow agent) into a routing decision, over four ports that
// each answer one narrow question about the server's providers.
//
//   providerpolicy::Service policy({.llm_providers = llm, .local_providers = local,
//                                   .acp_providers = acp, .credentials = creds});
//   auto d = policy.RouteAny(ctx, {.provider_id = "lab-gpu", .model = "qwen"});
//   if (!d && base::Is(d.error(), providerpolicy::ErrUnknownProvider)) ...
//
// Errors of the ports (store failures) pass through unchanged.
//
// Thread-safety: immutable after construction; the ports do their own
// locking.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/providerroute/decision.h"

namespace velmora::providerpolicy {

inline const base::Error ErrMissingProviderID =
    base::Error::New("provider policy: missing provider id");
inline const base::Error ErrUnsupportedProviderType =
    base::Error::New("provider policy: unsupported provider type");
inline const base::Error ErrUnknownProvider = base::Error::New("provider policy: unknown provider");
inline const base::Error ErrWorkflowAgentUnsupported =
    base::Error::New("provider policy: workflow agent unsupported");
inline const base::Error ErrMissingLaunchModel =
    base::Error::New("provider policy: missing launch model");

class LLMProviderPort {
 public:
  virtual ~LLMProviderPort() = default;
  virtual bool HasBuiltInProvider(const std::string& id) const = 0;
  virtual bool HasCatalogProvider(const std::string& id) const = 0;
};

class LocalProviderPort {
 public:
  virtual ~LocalProviderPort() = default;
  virtual base::Result<bool> HasLocalProviderID(const base::Context& ctx,
                                                const std::string& id) const = 0;
};

class ACPProviderPort {
 public:
  virtual ~ACPProviderPort() = default;
  virtual base::Result<bool> HasACPProvider(const base::Context& ctx,
                                            const std::string& id) const = 0;
  virtual base::Result<bool> SupportsWorkflowAgents(const base::Context& ctx,
                                                    const std::string& id) const = 0;
};

class CredentialPort {
 public:
  virtual ~CredentialPort() = default;
  virtual base::Result<std::string> GetCredential(const base::Context& ctx,
                                                  const std::string& provider_id) const = 0;
};

// Each member may be null.
struct Ports {
  std::shared_ptr<const LLMProviderPort> llm_providers;
  std::shared_ptr<const LocalProviderPort> local_providers;
  std::shared_ptr<const ACPProviderPort> acp_providers;
  std::shared_ptr<const CredentialPort> credentials;
};

struct RouteRequest {
  std::string provider_type;  // "acp", "llm" or empty (llm)
  std::string provider_id;
  std::string model;
  bool workflow_agent = false;
};

struct LaunchProviderSelection {
  std::string provider_type;
  std::string provider_id;
  std::string requested_model;
  bool workflow_agent = false;
};

struct LaunchProviderDecision {
  std::string provider_type;
  std::string provider_id;
  std::optional<std::string> requested_model;
  bool requires_launch_model = false;
  bool supports_workflow_agents = false;
  providerroute::Decision route;
};

class Service {
 public:
  explicit Service(Ports ports) : ports_(std::move(ports)) {}

  // Routes by the named type (empty is "llm").
  base::Result<providerroute::Decision> Route(const base::Context& ctx,
                                              const RouteRequest& req) const;
  // Ignores the type: an LLM provider first, then an ACP agent.
  base::Result<providerroute::Decision> RouteAny(const base::Context& ctx,
                                                 const RouteRequest& req) const;
  base::Result<LaunchProviderDecision> ResolveLaunchProvider(
      const base::Context& ctx, const LaunchProviderSelection& sel) const;

  const Ports& ports() const { return ports_; }

 private:
  base::Result<providerroute::Decision> routeLLM(const base::Context& ctx, const std::string& id,
                                                 const std::string& model) const;
  base::Result<providerroute::Decision> routeACP(const base::Context& ctx, const std::string& id,
                                                 const std::string& model,
                                                 bool workflow_agent) const;

  const Ports ports_;
};

}  // namespace velmora::providerpolicy
