// Route authorization: the checks that run between the identity guard and a
// handler for routes addressed by a workspace, chat, session, preset or
// stored permission, and the answers every access check shares.
//
//   RouteAuthz authz{authorizer};
//   router.Handle("GET /api/chats/{id}", RequireRequestIdentity(resolver)(authz.chat(GetChat)));
//
//   // Inside a handler that checks a record itself:
//   if (!authorizeInHandler(w, r, authorizer->AuthorizeSession(r.context, id),
//                           "session authorization denied", "session not found")) return;
//
// Answers: a missing object is 404 with a JSON error, a refused caller a
// logged plain-text 403 "forbidden" (the body says nothing about why).
//
// Thread-safety: stateless functions; a RouteAuthz and the handlers it makes
// are immutable and serve any number of requests at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "api/serving/workspace_authorizer.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace velmora::api {

// Logs the warning "authorization denied" (reason, method, path) on the
// process default logger and answers 403 "forbidden\n" as plain text with
// "X-Content-Type-Options: nosniff".
void denyRequest(http::ResponseWriter& w, const http::Request& r, std::string_view reason);

// True when `result` is ok. Otherwise answers and gives false: the shared
// not-found error (or one wrapping it) as 404 {"error":"not found"}, anything
// else through denyRequest with `reason`.
bool authorized(http::ResponseWriter& w, const http::Request& r, std::string_view reason,
                const base::Status& result);

// As authorized, for handlers that check access themselves: not found is 404
// with `not_found_message`, and ErrWorkspaceAuthorizationUnavailable is 500
// with its text rather than a denial.
bool authorizeInHandler(http::ResponseWriter& w, const http::Request& r, const base::Status& result,
                        std::string_view reason, std::string_view not_found_message);

// The value of the first of `names` that the matched route gave a non-empty
// path parameter; "" when none has one.
std::string idFrom(const http::Request& r, std::initializer_list<std::string_view> names);

// Wraps handlers in the authorization check of one object kind; the id comes
// from the route's path parameters (first name that has a value):
//   workspace  "id", "workspaceId"        AuthorizeWorkspace
//   chat       "chatId", "id"             AuthorizeChat
//   session    "sessionId", "id"          AuthorizeSession
//   preset     "presetId", "id"           AuthorizePreset
//   permission "permissionId", "id"       AuthorizePermission
// The wrapped handler runs only when `authorized` lets the result through.
// Thread-safety: immutable after construction.
class RouteAuthz {
 public:
  explicit RouteAuthz(std::shared_ptr<const WorkspaceAuthorizer> authorizer)
      : authorizer_(std::move(authorizer)) {}

  http::Handler workspace(http::Handler next) const;
  http::Handler chat(http::Handler next) const;
  // The chat check for a route that acts on archived chats too (restore).
  http::Handler archivedChat(http::Handler next) const;
  http::Handler session(http::Handler next) const;
  http::Handler preset(http::Handler next) const;
  http::Handler permission(http::Handler next) const;

 private:
  std::shared_ptr<const WorkspaceAuthorizer> authorizer_;
};

}  // namespace velmora::api
