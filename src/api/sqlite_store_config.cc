// Application configuration and provider credentials of the SQLite store.
//
// The configuration record lives in memory under `config_mu_`; persisting
// and reading back the settings rows, and the sealed credentials, are not
// built yet (those operations answer ErrNotImplemented).
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/sqlite_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

AppConfigResponse SQLiteStore::GetAppConfig(const base::Context&) {
  std::shared_lock lock(config_mu_);
  return store_interface::BuildAppConfigResponse(config_);
}

void SQLiteStore::SetProviderConfigured(const base::Context&, const std::string& provider_id,
                                        bool configured) {
  std::unique_lock lock(config_mu_);
  config_.configured_providers[provider_id] = configured;
}

void SQLiteStore::SetACPIdleTimeoutDefault(int64_t seconds) {
  std::unique_lock lock(config_mu_);
  if (config_.has_acp_idle_timeout_override) return;
  config_.acp_idle_timeout_seconds = std::max<int64_t>(seconds, 0);
}

base::Status SQLiteStore::SetCredential(const base::Context&, const std::string&,
                                        const std::string&) {
  return base::Fail(NotImplemented("SetCredential"));
}
base::Result<std::string> SQLiteStore::GetCredential(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetCredential"));
}
base::Status SQLiteStore::DeleteCredential(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteCredential"));
}
base::Result<std::vector<std::string>> SQLiteStore::ListCredentialProviders(const base::Context&) {
  return base::Fail(NotImplemented("ListCredentialProviders"));
}

}  // namespace velmora::api
