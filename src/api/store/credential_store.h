// CredentialStore: the provider credential operations of the store.
//
//   VM_RETURN_IF_ERROR(store.SetCredential(ctx, "anthropic", api_key));
//   VM_ASSIGN_OR_RETURN(std::string key, store.GetCredential(ctx, "anthropic"));
//
// Values are secrets: implementations never log them.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual base::Status SetCredential(const base::Context& ctx, const std::string& provider_id,
                                     const std::string& value) = 0;
  // The stored value; ErrNotFound when the provider has none.
  virtual base::Result<std::string> GetCredential(const base::Context& ctx,
                                                  const std::string& provider_id) = 0;
  virtual base::Status DeleteCredential(const base::Context& ctx,
                                        const std::string& provider_id) = 0;
  // The ids of the providers with a stored credential.
  virtual base::Result<std::vector<std::string>> ListCredentialProviders(
      const base::Context& ctx) = 0;
};

}  // namespace velmora::api
