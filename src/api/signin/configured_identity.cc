/*
 * Joins one auth repository, a session service over it and the resolver, so that bearer tokens and
 * sessions are judged against the same store.
 */
#include "api/signin/configured_identity.h"

#include "api/signin/auth_session_service.h"
#include "persistence/auth_repository.h"

namespace velmora::api {

std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    AuthRepositoryProvider* auth_repositories, const std::string& kind,
    const std::string& display_name) {
  if (auth_repositories == nullptr) return nullptr;
  std::shared_ptr<persistence::AuthRepository> repository = auth_repositories->NewAuthRepository();
  // Returning here keeps the session service and the resolver from being built over a null
  // repository.
  if (!repository) return nullptr;
  // Bearer tokens obey the same idle and absolute lifetimes as restores.
  auto sessions = std::make_shared<AuthSessionService>(
      repository, AuthSessionLifetimesFromEnv(AuthSessionConfig{}));
  return newConfiguredResolverOverRepository(repository, kind, display_name, sessions);
}

}  // namespace velmora::api
