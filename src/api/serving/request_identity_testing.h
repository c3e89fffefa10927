// Test support for handler tests: a request context carrying the signed-in
// identity of account "acct_<tag>" (user "user_<tag>") on server "srv_1", as
// the session guard would hand it to a route, and one call of a named route.
//
//   auto ctx = testing::As("a");  // acct_a / user_a
//   auto w = testing::CallRoute(routes, "GetWorkspace", ctx, {.id = "ws_a"});
//
// Thread-safety: the returned context is immutable.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/request_identity.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/testing.h"

namespace velmora::api::testing {

inline base::Context As(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

// What a route call carries besides its context.
struct RouteCall {
  std::string method;  // empty: none set
  std::string id;      // the {id} path value; empty: none
  std::string body;
  std::string query;
};

// Runs route `op` of `routes` once and gives what it wrote.
inline http::RecordingResponseWriter CallRoute(const std::map<std::string, http::Handler>& routes,
                                               const std::string& op, const base::Context& ctx,
                                               const RouteCall& call) {
  http::Request r;
  r.method = call.method;
  r.body = call.body;
  r.raw_query = call.query;
  r.context = ctx;
  if (!call.id.empty()) r.SetPathValue("id", call.id);
  http::RecordingResponseWriter w;
  routes.at(op)(w, r);
  return w;
}

}  // namespace velmora::api::testing
