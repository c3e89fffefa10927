// The request identity resolver a serving command configures over its store.
//
//   config.request_identity_resolver = NewConfiguredRequestIdentityResolver(
//       ports.auth_repositories, "local", "Local Velmora API server");
//
// Thread-safety: the function is; the resolver it gives is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "api/serving/request_identity.h"
#include "api/store/capabilities.h"

namespace velmora::api {

// The resolver over a repository from `auth_repositories` (the SQLite
// driver's port): the login-session resolver, combined with the sign-in
// provider resolver when one is configured; none without the port (the
// in-memory driver) or when it gives no repository (a closed store). `kind`
// is the server kind ("local").
std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    AuthRepositoryProvider* auth_repositories, const std::string& kind,
    const std::string& display_name);

}  // namespace velmora::api
