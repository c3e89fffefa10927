// Test support for handler tests: a request context carrying the signed-in
// identity of account "acct_<tag>" (user "user_<tag>") on server "srv_1", as
// the session guard would hand it to a route.
//
//   auto ctx = testing::As("a");  // acct_a / user_a
//
// Thread-safety: the returned context is immutable.
#pragma once

#include <memory>
#include <string>

#include "api/serving/request_identity.h"
#include "base/context.h"

namespace velmora::api::testing {

inline base::Context As(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

}  // namespace velmora::api::testing
