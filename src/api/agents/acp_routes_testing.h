// Test support: an ACPHandler's routes registered as the server registers
// them (the route table, its identity and access wrappers), with a resolver
// that signs a request in as the account its "X-Test-As" header names.
//
//   http::Router router;
//   ASSERT_TRUE(RouteACPHandler(router, handler, store));
//   // "X-Test-As: a" signs in as acct_a / user_a; no header: anonymous (401)
//   auto w = ServeRoute(router, "POST", "/api/acp/providers/none/install", "", "a");
#pragma once

#include <memory>
#include <string>

#include "api/agents/acp_handler.h"
#include "api/route_table.h"
#include "api/serving/request_identity.h"
#include "api/serving/workspace_authorizer.h"
#include "base/http/router.h"
#include "base/http/testing.h"

namespace velmora::api::testing {

class HeaderIdentityResolver : public RequestIdentityResolver {
 public:
  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context&,
                                                          const http::Request& r) override {
    const std::string tag(r.headers.Get("X-Test-As"));
    if (tag.empty()) return base::Fail(ErrMissingRequestIdentity);
    return std::make_shared<const RequestIdentity>(
        RequestIdentity{.account_id = "acct_" + tag,
                        .user_id = "user_" + tag,
                        .auth_mode = std::string(kAuthModeServerSession),
                        .server_installation_id = "srv_1"});
  }
};

// Every route of `handler` under its route-table name, wrapped by access
// class with the store's workspace authorizer; the table's other rows
// answer 501.
inline base::Status RouteACPHandler(http::Router& router,
                                    const std::shared_ptr<const ACPHandler>& handler,
                                    const std::shared_ptr<Store>& store) {
  RouteHandlers handlers;
  for (auto& [name, h] : ACPHandler::Handlers(handler)) handlers["ACPHandler." + name] = h;
  auto registered =
      RegisterRouteTable(router, {}, handlers,
                         {.resolver = std::make_shared<HeaderIdentityResolver>(),
                          .authorizer = store ? NewWorkspaceAuthorizer(store) : nullptr});
  if (!registered) return base::Fail(registered.error());
  return base::Ok();
}

// One request through `router` without a socket, signed in as `as` unless
// it is empty.
inline http::RecordingResponseWriter ServeRoute(http::Router& router, const std::string& method,
                                                const std::string& path,
                                                const std::string& body = "",
                                                const std::string& as = "a") {
  http::Request r;
  r.method = method;
  r.path = r.raw_path = r.target = path;
  r.body = body;
  if (!as.empty()) r.headers.Set("X-Test-As", as);
  http::RecordingResponseWriter w;
  router.ServeHTTP(w, r);
  return w;
}

}  // namespace velmora::api::testing
