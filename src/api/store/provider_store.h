// ProviderStore: local LLM providers and custom ACP agents of the store.
//
//   VM_ASSIGN_OR_RETURN(LocalLLMProvider saved, store.UpsertLocalLLMProvider(ctx, p));
//   VM_ASSIGN_OR_RETURN(CustomACPAgent a, store.GetCustomACPAgent(ctx, "my-agent"));
//
// Saving a local provider activates it in the application configuration;
// deleting one, or pruning a deleted ACP provider, removes its traces there.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "api/store/provider_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class ProviderStore {
 public:
  virtual ~ProviderStore() = default;

  // Saves (creating or replacing by id) and activates the provider; returns
  // the saved copy. "provider is required" for a null provider.
  virtual base::Result<LocalLLMProvider> UpsertLocalLLMProvider(
      const base::Context& ctx, const LocalLLMProvider* provider) = 0;
  // Saves and activates a provider whose id is not stored yet: the check and
  // the insert are one step, so of two creates of one id exactly one wins.
  // The loser gets ErrConstraintViolation and changes nothing. "provider is
  // required" for a null provider.
  virtual base::Result<LocalLLMProvider> CreateLocalLLMProvider(
      const base::Context& ctx, const LocalLLMProvider* provider) = 0;
  // Every local provider in id order, with plain API keys.
  virtual base::Result<std::vector<LocalLLMProvider>> ListLocalLLMProviders(
      const base::Context& ctx) = 0;
  // ErrNotFound for an unknown id.
  virtual base::Status DeleteLocalLLMProvider(const base::Context& ctx,
                                              const std::string& provider_id) = 0;

  // ErrConstraintViolation when the name exists.
  virtual base::Result<CustomACPAgent> CreateCustomACPAgent(const base::Context& ctx,
                                                            const CustomACPAgent& agent) = 0;
  // ErrNotFound for an unknown name (also for Update and Delete).
  virtual base::Result<CustomACPAgent> GetCustomACPAgent(const base::Context& ctx,
                                                         const std::string& name) = 0;
  virtual base::Result<std::vector<CustomACPAgent>> ListCustomACPAgents(
      const base::Context& ctx) = 0;
  virtual base::Result<CustomACPAgent> UpdateCustomACPAgent(
      const base::Context& ctx, const std::string& name,
      const UpdateCustomACPAgentRequest& req) = 0;
  virtual base::Status DeleteCustomACPAgent(const base::Context& ctx, const std::string& name) = 0;
  // Removes a deleted ACP provider from the default provider, the enabled
  // list, the runtime preferences and the environment overrides.
  virtual base::Status PruneACPProviderReferences(const base::Context& ctx,
                                                  const std::string& name) = 0;
};

}  // namespace velmora::api
