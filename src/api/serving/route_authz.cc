/*
 * Turns access-check results into HTTP answers and wraps route handlers so that they run only
 * after a check passes. Each RouteAuthz method supplies its path parameter names, a log reason and
 * a small lambda to wrapWithCheck, which finds the id, runs the check and lets authorized either
 * pass the request on or write the answer. Handlers that check a record themselves use
 * authorizeInHandler instead, which shares denyRequest but separates an unavailable authorizer
 * from a refusal.
 */
#include "api/serving/route_authz.h"

#include <utility>

#include "api/serving/json_writer.h"
#include "base/log/log.h"

namespace velmora::api {

// The reason goes to the log and not to the client. Headers are set before WriteHeader, since they
// belong to the response head that it starts.
void denyRequest(http::ResponseWriter& w, const http::Request& r, std::string_view reason) {
  log::Default().Warn("authorization denied",
                      {log::String("reason", reason), log::String("method", r.method),
                       log::String("path", r.path)});
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  (void)w.Write("forbidden\n");
}

// A false result means the response is already written, so the caller must return without writing
// again.
bool authorized(http::ResponseWriter& w, const http::Request& r, std::string_view reason,
                const base::Status& result) {
  if (result) return true;
  if (base::Is(result.error(), ErrNotFound)) {
    writeError(w, 404, "not found");
    return false;
  }
  denyRequest(w, r, reason);
  return false;
}

bool authorizeInHandler(http::ResponseWriter& w, const http::Request& r, const base::Status& result,
                        std::string_view reason, std::string_view not_found_message) {
  if (result) return true;
  const base::Error& err = result.error();
  // The order of tests sets the answer: not found gives 404, unavailable gives 500, and whatever
  // is left falls through to the 403. Through authorized, the same unavailable error ends as a
  // 403.
  if (base::Is(err, ErrNotFound)) {
    writeError(w, 404, not_found_message);
  } else if (base::Is(err, ErrWorkspaceAuthorizationUnavailable)) {
    writeError(w, 500, err.message());
  } else {
    denyRequest(w, r, reason);
  }
  return false;
}

// Order is priority: with names {"chatId", "id"} and a route that fills both, chatId wins. An
// empty value counts as absent, so the search goes on to the next name.
std::string idFrom(const http::Request& r, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string value = r.PathValue(name);
    if (!value.empty()) return value;
  }
  return "";
}

namespace {

// The wrapper shared by every kind: `check` maps (authorizer, context, id) to
// the result that `authorized` judges.
template <typename Check>
http::Handler wrapWithCheck(std::shared_ptr<const WorkspaceAuthorizer> authorizer,
                            std::string_view first_name, std::string_view second_name,
                            std::string_view reason, Check check, http::Handler next) {
  // The names and reason arrive as views but are copied into strings, because the returned handler
  // outlives this call.
  return [authorizer = std::move(authorizer), first = std::string(first_name),
          second = std::string(second_name), reason = std::string(reason), check,
          next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // If neither parameter has a value, id is "" and is still passed to the check, which has to
    // judge it.
    std::string id = idFrom(r, {first, second});
    // Without an authorizer nothing may pass; answered as a denial like the
    // authorizer's own "unavailable" error.
    base::Status result = authorizer
                              ? check(*authorizer, r.context, id)
                              : base::Status(base::Fail(ErrWorkspaceAuthorizationUnavailable));
    if (!authorized(w, r, reason, result)) return;
    next(w, r);
  };
}

}  // namespace

http::Handler RouteAuthz::workspace(http::Handler next) const {
  // Here "id" is tried first, while the other kinds try their specific name first. A route filling
  // both "id" and "workspaceId" is checked against "id".
  return wrapWithCheck(
      authorizer_, "id", "workspaceId", "workspace authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        return a.AuthorizeWorkspace(ctx, id);
      },
      std::move(next));
}

http::Handler RouteAuthz::chat(http::Handler next) const {
  return wrapWithCheck(
      authorizer_, "chatId", "id", "chat authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        return a.AuthorizeChat(ctx, id);
      },
      std::move(next));
}

http::Handler RouteAuthz::archivedChat(http::Handler next) const {
  // Parameter names and reason equal those of chat, so a denial logs the same reason for both;
  // only the authorizer call differs.
  return wrapWithCheck(
      authorizer_, "chatId", "id", "chat authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        return a.AuthorizeChatIncludingArchived(ctx, id);
      },
      std::move(next));
}

http::Handler RouteAuthz::session(http::Handler next) const {
  return wrapWithCheck(
      authorizer_, "sessionId", "id", "session authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        return a.AuthorizeSession(ctx, id);
      },
      std::move(next));
}

http::Handler RouteAuthz::preset(http::Handler next) const {
  return wrapWithCheck(
      authorizer_, "presetId", "id", "preset authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        return a.AuthorizePreset(ctx, id);
      },
      std::move(next));
}

http::Handler RouteAuthz::permission(http::Handler next) const {
  return wrapWithCheck(
      authorizer_, "permissionId", "id", "permission authorization denied",
      [](const WorkspaceAuthorizer& a, const base::Context& ctx, const std::string& id) {
        // This check returns a larger result; only its status decides access, and the rest is
        // dropped and not handed to the handler.
        return a.AuthorizePermission(ctx, id).status;
      },
      std::move(next));
}

}  // namespace velmora::api
