/*
 * Checks which HTTP answer a permitted, denied or missing resource gets, first at the helpers that
 * write the answers and then through whole routes. The plain tests hand ready-made statuses and
 * path values to the helpers, with no store. The fixture tests wrap one trivial handler with
 * RouteAuthz over a seeded two-account store, and Get sends a request through the router as user_a
 * or with no caller. Captured log records count as part of the result.
 */
#include "api/serving/route_authz.h"

#include <gtest/gtest.h>

#include <map>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/router.h"
#include "base/http/testing.h"
#include "base/log/testing.h"

namespace velmora::api {
namespace {

// A wanted status of 0 means the helper returned true and wrote nothing. The two helpers agree on
// success and denial. They differ on a missing row, where the in-handler one takes its own text,
// and on an unavailable authorizer, which is 403 before the handler and 500 inside it.
TEST(RouteAuthzAnswersTest, SharedAnswers) {
  log::testing::ScopedCapture capture;
  const base::Status kOk = base::Ok();
  // The wrap shows that a not-found error is still recognised under added context.
  const base::Status kMissing = base::Fail(base::Wrap(ErrNotFound, "load"));
  const base::Status kDenied = base::Fail(ErrWorkspaceAccessDenied);
  const base::Status kUnavailable = base::Fail(ErrWorkspaceAuthorizationUnavailable);
  struct Case {
    bool in_handler;
    const base::Status* result;
    int want_status;  // 0: passes
    std::string want_body;
  } cases[] = {
      {false, &kOk, 0, ""},
      {false, &kMissing, 404, "{\"error\":\"not found\"}\n"},
      {false, &kDenied, 403, "forbidden\n"},
      {false, &kUnavailable, 403, "forbidden\n"},
      {true, &kOk, 0, ""},
      {true, &kMissing, 404, "{\"error\":\"chat not found\"}\n"},
      {true, &kDenied, 403, "forbidden\n"},
      {true, &kUnavailable, 500, "{\"error\":\"workspace authorization unavailable\"}\n"},
  };
  http::Request r;
  r.method = "DELETE";
  r.path = "/api/chats/c 1";
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    bool passed = c.in_handler ? authorizeInHandler(w, r, *c.result, "chat authorization denied",
                                                    "chat not found")
                               : authorized(w, r, "chat authorization denied", *c.result);
    EXPECT_EQ(passed, c.want_status == 0);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    if (c.want_status == 403) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Rows three, four and seven deny; the 500 row and both 404 rows must log nothing, or the count
  // changes.
  auto records = capture.handler->Records();
  ASSERT_EQ(records.size(), 3u);  // one per 403
  EXPECT_EQ(records[0].message, "authorization denied");
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(log::testing::Keys(records[0]), "reason,method,path");
  EXPECT_EQ(log::testing::Attr(records[0], "reason")->string(), "chat authorization denied");
  EXPECT_EQ(log::testing::Attr(records[0], "path")->string(), "/api/chats/c 1");
}

// An empty value counts as absent: id is set to "" here, so the first lookup moves on to ws_1.
// List order decides between two filled values, and a list with nothing filled yields an empty
// string, not an error.
TEST(RouteAuthzAnswersTest, IdFromTakesFirstNonEmpty) {
  http::Request r;
  r.SetPathValue("id", "");
  r.SetPathValue("workspaceId", "ws_1");
  r.SetPathValue("chatId", "c_1");
  EXPECT_EQ(idFrom(r, {"id", "workspaceId"}), "ws_1");
  EXPECT_EQ(idFrom(r, {"chatId", "workspaceId"}), "c_1");
  EXPECT_EQ(idFrom(r, {"sessionId", "id"}), "");
}

// Each kind on a small router over a real store: ws_a (acct_a) holds s_a,
// c_a, preset p_a and permission perm_a; ws_b belongs to acct_b. The caller
// is user_a of acct_a.
class RouteAuthzTest : public ::testing::Test {
 protected:
  // Both accounts get the same rows with only the suffix changed, so a 403 on a _b row comes from
  // ownership and not from a missing record. The chat insert names just a session, so its
  // workspace has to be found through s_a or s_b.
  void SetUp() override {
    f.AddAccount("a");
    f.AddAccount("b");
    for (std::string t : {"a", "b"}) {
      f.AddWorkspace("ws_" + t, t, "2025-03-01T09:00:00Z", "acct_" + t);
      f.AddMember("ws_" + t, "acct_" + t, "user_" + t);
      f.AddSession("s_" + t, "ws_" + t, "", "main", "2025-03-01T09:00:00Z");
      f.Exec(
          "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
          "VALUES (?, ?, 'c', 'x', 'x')",
          {"c_" + t, "s_" + t});
      f.Exec(
          "INSERT INTO presets (id, workspace_id, name, provider, created_at, updated_at) "
          "VALUES (?, ?, 'p', 'llm', 'x', 'x')",
          {"p_" + t, "ws_" + t});
      f.Exec(
          "INSERT INTO permissions (id, scope_level, workspace_id, tool_kind, scope_type, "
          "decision, created_at) VALUES (?, 'workspace', ?, 'shell', 'global', 'allow', 'x')",
          {"perm_" + t, "ws_" + t});
    }
    // The fixture keeps ownership of the store, so the deleter does nothing; a normal one would
    // free it twice.
    auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
    RouteAuthz authz{NewWorkspaceAuthorizer(store, SQLiteStorePorts(*f.store).permission_state)};
    auto ok = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };
    struct Route {
      const char* pattern;
      http::Handler h;
    } routes[] = {
        {"GET /w/{id}", authz.workspace(ok)},
        {"GET /w2/{workspaceId}", authz.workspace(ok)},
        {"GET /w3", authz.workspace(ok)},
        {"GET /c/{chatId}/x/{id}", authz.chat(ok)},
        {"GET /c2/{id}", authz.chat(ok)},
        {"GET /ca/{id}", authz.archivedChat(ok)},
        {"GET /s/{sessionId}/x/{id}", authz.session(ok)},
        {"GET /s2", authz.session(ok)},
        {"GET /p/{presetId}/x/{id}", authz.preset(ok)},
        {"GET /perm/{id}", authz.permission(ok)},
        {"GET /perm2/{permissionId}/x/{id}", authz.permission(ok)},
        {"GET /none/{id}", RouteAuthz{nullptr}.workspace(ok)},
    };
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs against
    // a half-built router.
    for (auto& route : routes) ASSERT_TRUE(router.Handle(route.pattern, route.h).has_value());
  }

  http::RecordingResponseWriter Get(const std::string& path, bool with_caller = true) {
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = r.target = path;
    r.context = f.ctx;
    if (with_caller) {
      r.context = WithRequestIdentity(f.ctx, std::make_shared<RequestIdentity>(RequestIdentity{
                                                 .account_id = "acct_a",
                                                 .user_id = "user_a",
                                                 .auth_mode = "server_session",
                                                 .server_installation_id = "srv_1"}));
    }
    http::RecordingResponseWriter w;
    router.ServeHTTP(w, r);
    return w;
  }

  // Declared before router and so destroyed after it: the registered handlers work on this store.
  testing::StoreFixture f;
  http::Router router;
};

// In the two-id routes the ids belong to different accounts, so the answer tells which one was
// read: /c/c_a/x/c_b gives 200 through chatId, and reading id would give 403. The p_gone and
// perm_gone rows add that an unknown first id is final, since falling back to the second would
// give 200.
TEST_F(RouteAuthzTest, KindsAndParameterFallbacks) {
  log::testing::ScopedCapture capture;
  struct Case {
    std::string path;
    int want;  // 200: the handler ran
    bool with_caller = true;
  } cases[] = {
      {"/w/ws_a", 200},         {"/w/ws_b", 403},
      {"/w/ws_gone", 404},      {"/w2/ws_a", 200},
      {"/w2/ws_b", 403},        {"/w3", 404},  // no id: not found before the caller is asked
      {"/w3", 404, false},      {"/w/ws_a", 403, false},
      {"/c/c_a/x/c_b", 200},  // "chatId" before "id"
      {"/c/c_b/x/c_a", 403},    {"/c2/c_a", 200},
      {"/c2/c_gone", 404},      {"/s/s_a/x/s_b", 200},
      {"/s/s_b/x/s_a", 403},    {"/s2", 404},
      {"/s2", 403, false},  // the caller is asked before the id
      {"/p/p_a/x/p_b", 200},    {"/p/p_b/x/p_a", 403},
      {"/p/p_gone/x/p_a", 404}, {"/perm/perm_a", 200},
      {"/perm/perm_b", 403},    {"/perm2/perm_gone/x/perm_a", 404},
      {"/none/ws_a", 403},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path, c.with_caller);
    // The ok handler writes a body and sets no status, which the recorder shows as 0.
    int status = w.status() == 0 ? 200 : w.status();
    EXPECT_EQ(status, c.want) << c.path << " caller=" << c.with_caller << ": " << w.body();
    const std::map<int, std::string> bodies = {
        {200, "ok"}, {403, "forbidden\n"}, {404, "{\"error\":\"not found\"}\n"}};
    EXPECT_EQ(w.body(), bodies.at(c.want)) << c.path;
  }
  std::vector<std::string> reasons;
  for (const auto& rec : capture.handler->Records()) {
    reasons.push_back(log::testing::Attr(rec, "reason")->string());
  }
  // One reason per 403 row, in table order. The last comes from /none, whose RouteAuthz has no
  // authorizer, and shows that this too is logged as a denial.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "workspace authorization denied", "workspace authorization denied",
                         "workspace authorization denied", "chat authorization denied",
                         "session authorization denied", "session authorization denied",
                         "preset authorization denied", "permission authorization denied",
                         "workspace authorization denied"}));
}

TEST_F(RouteAuthzTest, ArchivedChatCheckFindsArchivedChats) {
  // There is no WHERE clause, so c_b is archived too, and its 403 on /ca shows that the archived
  // check still looks at the workspace.
  f.Exec("UPDATE chats SET archived_at = '2025-03-02T00:00:00Z'");
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/c2/c_a", 404},  // the live check no longer finds it
      {"/ca/c_a", 200}, {"/ca/c_b", 403}, {"/ca/c_gone", 404}, {"/ca/%20", 404},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path);
    EXPECT_EQ(w.status() == 0 ? 200 : w.status(), c.want) << c.path << ": " << w.body();
  }
  f.Exec("UPDATE chats SET archived_at = NULL");
  EXPECT_EQ(Get("/ca/c_a").body(), "ok") << "a live chat passes too";
}

}  // namespace
}  // namespace velmora::api
