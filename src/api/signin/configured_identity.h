// The request identity resolver a serving command configures over its store.
//
//   config.request_identity_resolver =
//       NewConfiguredRequestIdentityResolver(store, "local", "Local Velmora API server");
//
// Thread-safety: the function is; the resolver it gives is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "api/serving/request_identity.h"
#include "api/store/store.h"

namespace velmora::api {

// The resolver for `store`: for a store that offers the auth repository (the
// SQLite store) the login-session resolver, combined with the sign-in
// provider resolver when one is configured; none for any other store or a
// closed one. `kind` is the server kind ("local").
std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    const std::shared_ptr<api::Store>& store, const std::string& kind,
    const std::string& display_name);

}  // namespace velmora::api
