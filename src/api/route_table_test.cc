/*
 * Pins the route table first as data, then as live routes. The early tests walk the rows and
 * compare their counts, methods and access classes with figures and lists kept here, so adding or
 * dropping a route means changing these expectations too. Another checks that a handler name
 * unknown to the table stops registration. The last one sends requests through a router that a
 * fixture builds over a SQLite store with the data of two users and a login for the first alone.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/signin/configured_identity.h"
#include "api/store/ids.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/log/testing.h"
#include "storage/auth_repository.h"

namespace si = velmora::api;

namespace velmora::api {
namespace {

// Gives conditions that enable all 219 rows. desktop_surface stays at its default of false because
// a kNotDesktop row needs it false: setting it too would drop 20 rows. A new flag that rows depend
// on has to be set here as well, or those rows vanish from the tests.
RouteConditions Everything() {
  return {.workflow_store = true,
          .usage_tracker = true,
          .permission_store = true,
          .audit_store = true,
          .scheduler_diagnostics_store = true,
          .scheduler_inbox_store = true,
          .serve_frontend = true};
}

// Counts each configuration twice, by asking RouteEnabled row by row and by real registration, so
// the two cannot drift apart unnoticed. The method tally at the end takes all rows, whatever their
// condition.
TEST(RouteTableTest, CountsPerConfigurationAndEveryOneRegisters) {
  RouteConditions api = Everything();
  api.serve_frontend = false;
  // Flags not named stay false, which leaves out the 42 rows that need a workflow store, a usage
  // tracker or an optional store feature: 219 - 42 = 177. The kNotDesktop rows remain.
  RouteConditions memory_web{.serve_frontend = true};
  RouteConditions desktop = Everything();
  // Turning this flag on removes rows rather than adding them: 219 - 20 = 199.
  desktop.desktop_surface = true;
  struct Case {
    const char* name;
    RouteConditions conditions;
    // A row has one condition, so the groups left out add up without overlap. The smallest set
    // needs desktop_surface to be true: 219 - 1 front end - 20 not desktop - 42 store rows = 156.
    // With all flags false the 20 would come back and give 176. A new kAlways row raises all five
    // numbers by one.
    size_t want;
  } cases[] = {
      {"sqlite web", Everything(), 219},
      {"sqlite api", api, 218},
      {"memory web", memory_web, 177},
      {"desktop web", desktop, 199},
      {"nothing", RouteConditions{.desktop_surface = true}, 156},
  };
  for (const auto& c : cases) {
    size_t enabled = 0;
    for (const RouteRow& row : RouteTable()) enabled += RouteEnabled(row, c.conditions) ? 1 : 0;
    EXPECT_EQ(enabled, c.want) << c.name;
    // The router refuses duplicates and malformed patterns, so this is the
    // start-up check of the table.
    http::Router router;
    // The router is new for each case, as patterns left from the case before would count as
    // duplicates. Empty handlers and wiring are enough: there is no name that could fail to match,
    // and no request is served that would need the resolver or authorizer.
    auto registered = RegisterRouteTable(router, c.conditions, {}, {});
    ASSERT_TRUE(registered.has_value()) << c.name << ": " << registered.error().message();
    EXPECT_EQ(*registered, c.want) << c.name;
  }

  std::map<std::string, int> by_method;
  for (const RouteRow& row : RouteTable()) {
    ++by_method[row.method.empty() ? "any" : std::string(row.method)];
  }
  // The figures add up to the full table: 107 + 81 + 14 + 11 + 4 + 2 = 219. Changing a GET row
  // into a POST keeps the totals above but fails here.
  EXPECT_EQ(
      by_method,
      (std::map<std::string, int>{
          {"GET", 107}, {"POST", 81}, {"DELETE", 14}, {"PUT", 11}, {"PATCH", 4}, {"any", 2}}));
}

// Compares the table with a separate list grouped by access class. A route moved from workspace to
// identity, for example, keeps every count and so passes the counting test; here it fails with its
// pattern in the message.
TEST(RouteTableTest, AccessClassOfEveryRoute) {
  // Keys are RouteAccessName texts and entries are RoutePattern texts, so an any-method row
  // appears as a bare path, and wildcard names must match to the letter: {id} is not
  // {workspaceId}. A few long patterns are split into adjacent literals that the compiler joins; a
  // comma lost between two entries would join those too, and the merged text would be reported as
  // missing.
  const std::map<std::string, std::vector<std::string>> want = {
      {"public",
       {
           "/*",
           "GET /api/status",
           "GET /api/auth/start",
           "POST /api/auth/session/exchange",
           "POST /api/auth/session/restore",
           "POST /api/auth/session/refresh",
           "POST /api/auth/logout",
           "GET /api/auth/bootstrap",
           "GET /api/auth/logout",
           "GET /internal/runner/connect",
           "/api/terminal/ws",
           "POST /api/runner-bridges/enrollments/claim",
           "POST /api/runner-bridges/{bridgeID}/heartbeat",
           "POST /api/runner-bridges/{bridgeID}/disconnect",
           "POST /api/runner-bridges/{bridgeID}/approved-roots",
           "GET /api/auth/diagnostics",
           "POST /api/telemetry/sentry-envelope",
           "POST /api/telemetry/track",
           "GET /api/public/acp/icons/{id}",
           "POST /api/feedback",
           "GET /api/releases/changelog",
           "GET /api/releases/changelog/latest",
           "GET /api/releases/changelog/{version}",
       }},
      {"identity",
       {
           "POST /api/auth/local-claim",
           "GET /api/workspaces",
           "POST /api/workspaces/discover",
           "POST /api/workspaces/bootstrap",
           "POST /api/sessions",
           "GET /api/sessions",
           "GET /api/startup-state",
           "GET /api/runtime/payloads/{id}",
           "POST /api/reply",
           "POST /api/reply/cancel",
           "POST /api/chats",
           "GET /api/chats",
           "POST /api/tools/response",
           "POST /api/permissions/check",
           "POST /api/permissions/{id}/respond",
           "GET /api/system/agents",
           "GET /api/providers",
           "POST /api/llm/registry/check-updates",
           "GET /api/llm/local-providers",
           "POST /api/llm/local-providers",
           "PUT /api/llm/local-providers/{id}",
           "DELETE /api/llm/local-providers/{id}",
           "GET /api/acp/custom-agents",
           "POST /api/acp/custom-agents",
           "PUT /api/acp/custom-agents/{name}",
           "DELETE /api/acp/custom-agents/{name}",
           "POST /api/acp/registry/check-updates",
           "POST /api/acp/providers/{id}/install",
           "POST /api/acp/providers/{id}/update",
           "GET /api/acp/providers/{id}/update-check",
           "GET /api/acp/providers/{id}/auth-methods",
           "GET /api/v1/files/tree",
           "GET /api/v1/files/capabilities",
           "GET /api/v1/files/list",
           "GET /api/v1/files/content",
           "GET /api/v1/files/raw",
           "PUT /api/v1/files/content",
           "GET /api/v1/files/search",
           "GET /api/v1/workspace-projects/{id}/tasks-file",
           "PUT /api/v1/workspace-projects/{id}/tasks-file",
           "POST /api/chats/git/summaries",
           "POST /api/terminal/ws-ticket",
           "POST /api/terminal/kill",
           "GET /api/workspaces/{workspaceId}/workflow-designer/workflows",
           "POST /api/workspaces/{workspaceId}/workflow-designer/workflows",
           "GET "
           "/api/workspaces/{workspaceId}/workflow-designer/workflows/{sourceType}/{workflowId}",
           "GET "
           "/api/workspaces/{workspaceId}/workflow-designer/workflows/{sourceType}/{workflowId}/"
           "files/content",
           "PUT /api/workspaces/{workspaceId}/workflow-designer/drafts/{workflowId}/files/content",
           "POST /api/workspaces/{workspaceId}/workflow-designer/drafts/{workflowId}/files",
           "GET /api/workflows",
           "GET /api/workflows/{id}",
           "POST /api/workspaces/{workspaceId}/workflows",
           "GET /api/workspaces/{workspaceId}/workflows",
           "DELETE /api/workspaces/{workspaceId}/workflows/{instanceId}",
           "POST /api/workflow-instances/{instanceId}/artifacts",
           "GET /api/workflow-instances/{instanceId}/artifacts",
           "GET /api/workflow-instances/{instanceId}/artifacts/{id}",
           "PATCH /api/workflow-instances/{instanceId}/artifacts/{id}",
           "DELETE /api/workflow-instances/{instanceId}/artifacts/{id}",
           "GET /api/workflow-instances/{instanceId}/ready",
           "POST /api/artifacts/{id}/claim",
           "POST /api/artifacts/{id}/complete",
           "POST /api/artifacts/{id}/relations",
           "GET /api/artifacts/{id}/relations",
           "GET /api/artifacts/{id}/events",
           "GET /api/source-connections",
           "GET /api/source-connections/{sourceConnectionID}/repositories",
           "POST /api/source-connections/github/pat",
           "POST /api/runner-bridges/enrollments",
           "GET /api/runner-bridges",
           "DELETE /api/runner-bridges/{bridgeID}",
           "GET /api/diagnostics",
           "GET /api/telemetry/legacy-activity",
           "GET /api/config",
           "PUT /api/config",
           "POST /api/credentials/{provider}",
           "DELETE /api/credentials/{provider}",
           "GET /api/icons/acp/custom/{id}",
           "GET /api/audit/{id}",
       }},
      {"workspace",
       {
           "POST /api/workspaces/{id}/surfaces/declarations",
           "POST /api/workspaces/{id}/attach-projects",
           "GET /api/workspaces/{id}",
           "PUT /api/workspaces/{id}/worktree-policy",
           "GET /api/workspaces/{id}/last-session",
           "POST /api/workspaces/{id}/touch",
           "DELETE /api/workspaces/{id}",
           "POST /api/workspaces/{id}/presets",
           "GET /api/workspaces/{id}/presets",
           "GET /api/workspaces/{id}/events",
           "GET /api/workspaces/{id}/tags",
           "GET /api/workspaces/{id}/archived-chats",
           "GET /api/workspaces/{id}/root-threads",
           "POST /api/workspaces/{id}/queue/items",
           "GET /api/workspaces/{id}/queue/items",
           "POST /api/workspaces/{id}/queue/items/{itemId}/send-now",
           "POST /api/workspaces/{id}/queue/items/{itemId}/retry",
           "DELETE /api/workspaces/{id}/queue/items/{itemId}",
           "GET /api/workspaces/{workspaceId}/review-comments",
           "POST /api/workspaces/{workspaceId}/review-comments",
           "PATCH /api/workspaces/{workspaceId}/review-comments/{commentId}",
           "POST /api/workspaces/{workspaceId}/review-comments/{commentId}/dismiss",
           "POST /api/workspaces/{workspaceId}/review-comments/{commentId}/send",
           "POST /api/workspaces/{workspaceId}/review-comments/send",
           "POST /api/workspaces/{id}/queue/clear-completed",
           "POST /api/workspaces/{id}/queue/clear-all",
           "GET /api/workspaces/{id}/permissions",
           "POST /api/workspaces/{id}/permissions",
           "GET /api/workspaces/{id}/permissions/pending",
           "GET /api/workspaces/{id}/acp/processes",
           "GET /api/workspaces/{id}/acp/debug",
           "GET /api/workspaces/{id}/acp/debug/stream",
           "GET /api/workspaces/{id}/activity",
           "GET /api/workspaces/{id}/skills/search",
           "GET /api/workspaces/{id}/skills/installed",
           "POST /api/workspaces/{id}/skills/install",
           "GET /api/workspaces/{id}/git/status",
           "GET /api/workspaces/{id}/git/history",
           "GET /api/workspaces/{id}/git/history/{oid}/files",
           "GET /api/workspaces/{id}/git/history/{oid}/diff",
           "POST /api/workspaces/{id}/git/stage",
           "GET /api/workspaces/{id}/git/diff",
           "GET /api/workspaces/{id}/project-sources",
           "POST /api/workspaces/{id}/project-sources",
           "GET /api/workspaces/{id}/projects/{workspaceProjectId}/source-binding",
           "PUT /api/workspaces/{id}/projects/{workspaceProjectId}/source-binding",
           "DELETE /api/workspaces/{id}/projects/{workspaceProjectId}/source-binding",
           "GET /api/workspaces/{workspaceId}/sandbox-modes",
           "GET /api/workspaces/{workspaceId}/environment-settings",
           "PUT /api/workspaces/{workspaceId}/environment-settings",
           "GET "
           "/api/workspaces/{workspaceId}/projects/{workspaceProjectId}/materialization-operations",
           "POST /api/workspaces/{workspaceId}/projects/{workspaceProjectId}/execution-environment",
           "GET /api/v1/usage/workspace/{id}",
           "GET /api/workspaces/{id}/audit",
           "GET /api/workspaces/{id}/audit/stats",
           "POST /api/workspaces/{workspaceId}/diagnostics/commands",
           "GET /api/workspaces/{id}/scheduler/diagnostics",
           "GET /api/workspaces/{id}/scheduler/inbox",
       }},
      {"mcp_chat",
       {
           "POST /api/internal/mcp/velmora-tools/{chatId}",
           "GET /api/internal/mcp/velmora-tools/{chatId}/sse",
           "POST /api/internal/mcp/velmora-tools/{chatId}/messages/{sessionId}",
           "POST /api/internal/mcp/spec-tools/{chatId}",
           "GET /api/internal/mcp/spec-tools/{chatId}/sse",
           "POST /api/internal/mcp/spec-tools/{chatId}/messages/{sessionId}",
       }},
      {"preset",
       {
           "GET /api/presets/{id}",
           "PUT /api/presets/{id}",
           "DELETE /api/presets/{id}",
       }},
      {"session",
       {
           "GET /api/sessions/{id}",
           "POST /api/sessions/{id}/cleanup",
           "DELETE /api/sessions/{id}",
           "GET /api/v1/sessions/{id}/tasks-file",
           "GET /api/v1/usage/session/{id}",
       }},
      {"chat",
       {
           "POST /api/chats/{id}/turns",
           "GET /api/chats/{id}/turns/active",
           "GET /api/chats/{id}/turns/{turn_id}/stream",
           "POST /api/chats/{id}/turns/{turn_id}/cancel",
           "GET /api/chats/{id}",
           "GET /api/chats/{id}/messages/{message_id}/tools/{tool_call_id}",
           "GET /api/chats/{id}/subthreads",
           "POST /api/chats/{id}/subthreads",
           "GET /api/chats/{id}/thread-tree",
           "GET /api/chats/{id}/scratch-pad",
           "PUT /api/chats/{id}/scratch-pad",
           "POST /api/chats/{id}/tags",
           "DELETE /api/chats/{id}/tags/{tagId}",
           "PATCH /api/chats/{id}/title",
           "PATCH /api/chats/{id}/provider",
           "DELETE /api/chats/{id}",
           "POST /api/chats/{id}/attachments",
           "POST /api/chats/{id}/attachments/from-local-path",
           "GET /api/chats/{id}/attachments/{artifactId}/preview",
           "POST /api/chats/{id}/fork",
           "GET /api/chats/{id}/forks",
           "GET /api/chats/{id}/lineage",
           "POST /api/chats/{id}/turns/{turn_id}/steer",
           "GET /api/chats/{id}/permissions",
           "POST /api/chats/{id}/acp/connect",
           "POST /api/chats/{id}/acp/ensure",
           "POST /api/chats/{id}/acp/stop",
           "GET /api/chats/{id}/acp/status",
           "GET /api/chats/{id}/acp/session-state",
           "GET /api/chats/{id}/acp/debug",
           "GET /api/chats/{id}/acp/stream",
           "POST /api/chats/{id}/acp/mode",
           "POST /api/chats/{id}/acp/model",
           "POST /api/chats/{id}/acp/config-option",
           "POST /api/chats/{chatId}/artifacts",
           "GET /api/chats/{chatId}/artifacts",
           "POST /api/chats/{chatId}/workflow-agent-runs",
           "GET /api/chats/{chatId}/workflow-agent-runs",
           "GET /api/v1/usage/chat/{id}",
           "GET /api/v1/usage/chat/{id}/context",
           "GET /api/v1/usage/chat/{id}/events",
           "GET /api/v1/usage/chat/{id}/context-sessions",
       }},
      {"archived_chat", {"POST /api/chats/{id}/restore"}},
      {"permission",
       {
           "GET /api/permissions/{id}",
           "DELETE /api/permissions/{id}",
       }},
  };
  std::map<std::string, std::string> got;
  for (const RouteRow& row : RouteTable()) {
    // emplace keeps an existing key and gives false, so a repeated pattern is reported instead of
    // replacing the first row's class. The method is part of the key: GET and POST
    // /api/auth/logout are two entries.
    EXPECT_TRUE(got.emplace(RoutePattern(row), RouteAccessName(row.access)).second)
        << "listed twice: " << RoutePattern(row);
  }
  size_t total = 0;
  for (const auto& [access, patterns] : want) {
    total += patterns.size();
    for (const auto& pattern : patterns) {
      auto it = got.find(pattern);
      if (it == got.end()) {
        ADD_FAILURE() << "missing route " << pattern;
        continue;
      }
      EXPECT_EQ(it->second, access) << pattern;
    }
  }
  // Guards the list itself: a route removed from both the table and the list would pass the other
  // checks of this test.
  EXPECT_EQ(total, 219u);
  // The loop above looks up wanted patterns only, so a table row that is not listed shows as a
  // size difference: one extra row gives 220 against 219.
  EXPECT_EQ(got.size(), total);
}

// Without this error a misspelled name would leave its route answering 501 with no sign of why.
// The same conditions register without error in the counting test, where there are no handlers, so
// the extra "t" is what fails here.
TEST(RouteTableTest, UnknownHandlerNameFailsRegistration) {
  http::Router router;
  RouteHandlers handlers{{"ChatHandler.GetChatt", notImplementedHandler()}};
  auto r = RegisterRouteTable(router, Everything(), handlers, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "handler \"ChatHandler.GetChatt\" matches no route");
}

// The table on a real router with the real login-session resolver and the
// authorizer over a real SQLite store: ws_a/c_a/s_a belong to user_a, ws_b/c_b
// to user_b. Handlers that exist answer 200 with their name.
class RoutedTableTest : public ::testing::Test {
 protected:
  // Stores the data first, then the login, then builds the router on both. A failed ASSERT in
  // SetUp makes GoogleTest skip the test body, so no request runs on a half-filled router.
  void SetUp() override {
    f.AddAccount("a");
    f.AddAccount("b");
    // Both users get data of the same shape, so a refusal for a "_b" id points to ownership and
    // not to a missing row. For "a" this gives ws_a in acct_a with member user_a, and session s_a
    // in ws_a.
    for (std::string t : {"a", "b"}) {
      f.AddWorkspace("ws_" + t, t, "2025-03-01T09:00:00Z", "acct_" + t);
      f.AddMember("ws_" + t, "acct_" + t, "user_" + t);
      f.AddSession("s_" + t, "ws_" + t, "", "main", "2025-03-01T09:00:00Z");
      // The row names its session and no workspace, so a chat leads to its workspace by way of the
      // session: c_b to s_b to ws_b.
      f.Exec(
          "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
          "VALUES (?, ?, 'c', 'x', 'x')",
          {"c_" + t, "s_" + t});
    }
    auto& db = f.store->Database();
    storage::AuthRepository auth(db.db(), db.rdb());
    // The ids must be those of the member of ws_a added above, or the signed-in cases on "_a"
    // objects would be refused. User b gets no login, so every signed-in request is made as
    // user_a.
    auto session = auth.CreateAuthSession(f.ctx, "user_a", "acct_a", "github", "sub_a", "web", "",
                                          si::NowUTCString());
    ASSERT_TRUE(session.has_value()) << session.error().message();
    token = session->refresh_token;

    // This shared_ptr owns nothing: the empty deleter leaves the store to f.store, where a default
    // one would delete it a second time. It is valid only as long as f lives.
    store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
    RouteWiring wiring{.resolver = NewConfiguredRequestIdentityResolver(
                           api::SQLiteStorePorts(*f.store).auth_repositories, "local", "test"),
                       .authorizer = NewWorkspaceAuthorizer(store),
                       .mcp_token_secret = "secret"};
    RouteHandlers handlers;
    // Each name must be one the table uses, or registration fails and SetUp with it. Routes not
    // named here keep the 501 handler, which lets the cases tell a passed check (501) from a
    // refusal (401, 403 or 404).
    for (const char* name :
         {"AuthSessionsHandler.Logout", "AuthLogoutHandler", "ChangelogHandler.GetLatest",
          "ChangelogHandler.GetVersion", "ReviewCommentsHandler.List",
          "WorkspaceHandler.GetWorkspace", "WorkflowHandler.GetChatArtifacts",
          "ReplyHandler.HandleCreateTurn", "SessionHandler.GetSession", "ChatHandler.ListChats",
          "TerminalHandler.HandleTerminalWS", "VelmoraToolsMCPHTTPHandler.ServeSpecTools"}) {
      // Each handler writes its own table key, so the body shows which row the router picked, not
      // just that one answered.
      handlers[name] = [name = std::string(name)](http::ResponseWriter& w, http::Request&) {
        (void)w.Write(name);
      };
    }
    auto r = RegisterRouteTable(router, Everything(), handlers, wiring);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  http::RecordingResponseWriter Serve(const std::string& method, const std::string& path,
                                      bool signed_in) {
    http::Request r;
    r.method = method;
    // The three forms can be equal because the test paths have no query string and no percent
    // escapes; a case with either would need them set apart.
    r.path = r.raw_path = r.target = path;
    r.context = f.ctx;
    if (signed_in) r.headers.Set("Authorization", "Bearer " + token);
    http::RecordingResponseWriter w;
    router.ServeHTTP(w, r);
    return w;
  }

  // Declared first and so destroyed last: store points to an object that f owns, and router holds
  // handlers wired to the authorizer over store. Moving f below them would let them outlive the
  // database.
  testing::StoreFixture f;
  std::shared_ptr<api::Store> store;
  std::string token;
  http::Router router;
};

// The cases give each outcome its own answer. For a workspace: ws_a without a login gives 401,
// ws_b 403, ws_gone 404, and ws_a with a login 200 and the handler's name. A route whose checks
// pass but which has no handler gives 501.
TEST_F(RoutedTableTest, WrappersByAccessClass) {
  log::testing::ScopedCapture capture;  // denials log on the default logger
  const std::string kNotFound = "{\"error\":\"not found\"}\n";
  const std::string kNotImplemented = "{\"error\":\"not implemented\"}\n";
  const std::string kNoAuth = "{\"error\":\"authentication required\"}\n";
  struct Case {
    std::string method, path;
    // True sends user_a's login token. On the MCP rows that is still a login and not an MCP token,
    // so the 200 there shows that the wrapper accepts an ordinary identity as well.
    bool signed_in;
    int want_status;
    // Tells apart routes that share a status: GET and POST /api/auth/logout both give 200, with
    // different names. PATCH on /api/terminal/ws gets a name too, because that row takes any
    // method.
    std::string want_body;
  } cases[] = {
      // Public rows need nobody; the static segment beats {version}.
      {"GET", "/api/releases/changelog/latest", false, 200, "ChangelogHandler.GetLatest"},
      {"GET", "/api/releases/changelog/1.2.0", false, 200, "ChangelogHandler.GetVersion"},
      {"POST", "/api/auth/logout", false, 200, "AuthSessionsHandler.Logout"},
      {"GET", "/api/auth/logout", false, 200, "AuthLogoutHandler"},
      {"PATCH", "/api/terminal/ws", false, 200, "TerminalHandler.HandleTerminalWS"},
      {"GET", "/api/auth/start", false, 501, kNotImplemented},
      // Identity rows.
      {"GET", "/api/chats", false, 401, kNoAuth},
      {"GET", "/api/chats", true, 200, "ChatHandler.ListChats"},
      {"GET", "/api/startup-state", true, 501, kNotImplemented},
      // Workspace rows by "workspaceId" and by "id".
      {"GET", "/api/workspaces/ws_a/review-comments", true, 200, "ReviewCommentsHandler.List"},
      {"GET", "/api/workspaces/ws_b/review-comments", true, 403, "forbidden\n"},
      {"GET", "/api/workspaces/ws_a", true, 200, "WorkspaceHandler.GetWorkspace"},
      {"GET", "/api/workspaces/ws_b", true, 403, "forbidden\n"},
      {"GET", "/api/workspaces/ws_gone", true, 404, kNotFound},
      {"GET", "/api/workspaces/ws_a", false, 401, kNoAuth},
      // Chat rows by "chatId" and by "id"; a check that passes still meets 501.
      {"GET", "/api/chats/c_a/artifacts", true, 200, "WorkflowHandler.GetChatArtifacts"},
      {"GET", "/api/chats/c_b/artifacts", true, 403, "forbidden\n"},
      {"POST", "/api/chats/c_a/turns", true, 200, "ReplyHandler.HandleCreateTurn"},
      {"POST", "/api/chats/c_b/turns", true, 403, "forbidden\n"},
      {"GET", "/api/chats/c_a", true, 501, kNotImplemented},
      {"GET", "/api/chats/c_gone", true, 404, kNotFound},
      // Session rows.
      {"GET", "/api/sessions/s_a", true, 200, "SessionHandler.GetSession"},
      {"GET", "/api/sessions/s_b", true, 403, "forbidden\n"},
      // MCP rows: without a token or identity the identity guard answers.
      {"POST", "/api/internal/mcp/velmora-tools/c_a", false, 401, kNoAuth},
      {"POST", "/api/internal/mcp/velmora-tools/c_a", true, 200,
       "VelmoraToolsMCPHTTPHandler.ServeSpecTools"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path, c.signed_in);
    // The stub handlers write a body without setting a status, which the recorder shows as 0. An
    // HTTP server sends 200 in that case, so 0 is read as 200.
    EXPECT_EQ(w.status() == 0 ? 200 : w.status(), c.want_status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.want_body) << c.method << " " << c.path;
    if (c.want_status == 403) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Each denial was logged with the reason of its kind.
  std::multiset<std::string> reasons;
  for (const auto& rec : capture.handler->Records()) {
    if (rec.message != "authorization denied") continue;
    if (const auto* v = log::testing::Attr(rec, "reason")) reasons.insert(v->string());
  }
  // The counts follow the 403 cases above: ws_b twice, c_b twice, s_b once. A new 403 case has to
  // raise its number here. The multiset matters, since a set would fold the repeats into one.
  EXPECT_EQ(reasons.count("workspace authorization denied"), 2u);
  EXPECT_EQ(reasons.count("chat authorization denied"), 2u);
  EXPECT_EQ(reasons.count("session authorization denied"), 1u);
}

}  // namespace
}  // namespace velmora::api
