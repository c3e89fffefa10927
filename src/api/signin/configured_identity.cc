#include "api/signin/configured_identity.h"

#include "api/signin/auth_session_service.h"
#include "storage/auth_repository.h"

namespace velmora::api {

std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    const std::shared_ptr<api::Store>& store, const std::string& kind,
    const std::string& display_name) {
  auto* provider = store ? store->AsAuthRepositoryProvider() : nullptr;
  if (provider == nullptr) return nullptr;
  std::shared_ptr<storage::AuthRepository> repository = provider->NewAuthRepository();
  if (!repository) return nullptr;
  // Bearer tokens obey the same idle and absolute lifetimes as restores.
  auto sessions = std::make_shared<AuthSessionService>(
      repository, AuthSessionLifetimesFromEnv(AuthSessionConfig{}));
  return newConfiguredResolverOverRepository(repository, kind, display_name, sessions);
}

}  // namespace velmora::api
