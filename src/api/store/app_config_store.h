// AppConfigStore: the application configuration operations of the store.
//
//   AppConfigResponse cfg = store.GetAppConfig(ctx);   // never fails
//   store.SetProviderConfigured(ctx, "anthropic", true);
//
// Thread-safety: implementations are safe for concurrent use; readers never
// see half of a change.
#pragma once

#include <string>

#include "api/store/app_config.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class AppConfigStore {
 public:
  virtual ~AppConfigStore() = default;

  // A new copy of the configuration.
  virtual AppConfigResponse GetAppConfig(const base::Context& ctx) = 0;
  // Applies a partial change and returns the new configuration. A refused
  // value fails the whole call and nothing is saved or applied.
  virtual base::Result<AppConfigResponse> UpdateAppConfig(const base::Context& ctx,
                                                          const UpdateAppConfigRequest& req) = 0;
  // Marks an LLM provider as having (or not) a usable configuration; kept in
  // memory only.
  virtual void SetProviderConfigured(const base::Context& ctx, const std::string& provider_id,
                                     bool configured) = 0;
};

}  // namespace velmora::api
