// The route table: every HTTP route of the server as one list of rows
// (method, pattern, access class, handler name, condition), and its
// registration on a router.
//
// Handlers are looked up by name in a RouteHandlers map that the composition
// code fills as handlers come to exist; a row without a handler answers 501
// {"error":"not implemented"}. A row's condition decides whether it is
// registered at all. Wrappers by access class, outermost first:
//   public      none
//   identity    RequireRequestIdentity
//   workspace, chat, archived chat, session, preset, permission
//               RequireRequestIdentity, then the RouteAuthz check of the kind
//   mcp chat    RequireRequestIdentityOrMCPToken, then the chat check
//
//   RouteHandlers handlers{{"StatusHandlerWithVersion", StatusHandlerWithVersion(start, v)}};
//   RouteWiring wiring{.resolver = resolver, .authorizer = authorizer, .mcp_token_secret = s};
//   auto count = RegisterRouteTable(router, conditions, handlers, wiring);
//
// Thread-safety: the table is immutable; RegisterRouteTable runs once on the
// starting thread, the handlers it registers are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/serving/request_identity.h"
#include "api/serving/workspace_authorizer.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "base/log/log.h"

namespace velmora::api {

// Who may reach a route's handler; see the header comment for the wrappers.
enum class RouteAccess {
  kPublic,
  kIdentity,
  kWorkspace,
  kChat,
  kArchivedChat,  // the chat check, finding archived chats too
  kSession,
  kPreset,
  kPermission,
  kMCPChat,
};

// "public", "identity", "workspace", "chat", "archived_chat", "session",
// "preset", "permission" or "mcp_chat".
std::string_view RouteAccessName(RouteAccess access);

// When a row is registered.
enum class RouteCondition {
  kAlways,
  kNotDesktop,                 // not on the desktop surface
  kWorkflowStore,              // a workflow store exists
  kUsageTracker,               // a usage tracker exists
  kPermissionStore,            // the store offers stored permissions
  kAuditStore,                 // the store offers the audit log
  kSchedulerDiagnosticsStore,  // the store offers scheduler diagnostics
  kSchedulerInboxStore,        // the store offers the scheduler inbox
  kServeFrontend,              // the web front end is served
};

// One registration. An empty method means any method.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  RouteAccess access;
  std::string_view handler;  // key into RouteHandlers, e.g. "ChatHandler.GetChat"
  RouteCondition condition;
};

// Every row in registration order.
std::span<const RouteRow> RouteTable();

// The router pattern of a row: "GET /api/chats/{id}", or the bare path for
// an any-method row.
std::string RoutePattern(const RouteRow& row);

// What the server has, which decides the conditional rows. Plain value.
struct RouteConditions {
  bool desktop_surface = false;
  bool workflow_store = false;
  bool usage_tracker = false;
  bool permission_store = false;
  bool audit_store = false;
  bool scheduler_diagnostics_store = false;
  bool scheduler_inbox_store = false;
  bool serve_frontend = false;
};

// True when `row` is registered under `conditions`.
bool RouteEnabled(const RouteRow& row, const RouteConditions& conditions);

// Handlers by the names the table uses.
using RouteHandlers = std::map<std::string, http::Handler, std::less<>>;

// The collaborators of the wrappers.
struct RouteWiring {
  std::shared_ptr<RequestIdentityResolver> resolver;  // null: identity routes answer 401
  std::shared_ptr<WorkspaceAuthorizer> authorizer;    // null: checked routes answer 403
  std::string mcp_token_secret;                       // empty: no MCP token is accepted
  log::Logger logger = log::Default();
};

// The handler of a row nobody has built yet: 501 {"error":"not implemented"}.
http::Handler notImplementedHandler();

// Registers every enabled row on `router`, wrapped for its access class, and
// gives the number registered. Fails with "handler %q matches no route" for a
// name in `handlers` that no row uses, and with the router's error (naming the
// pattern) for a malformed or duplicate pattern; rows registered before a
// failure stay on the router.
base::Result<size_t> RegisterRouteTable(http::Router& router, const RouteConditions& conditions,
                                        const RouteHandlers& handlers, const RouteWiring& wiring);

}  // namespace velmora::api
