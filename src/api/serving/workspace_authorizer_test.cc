/*
 * Exercises the workspace authorizer against a SQLite store fixture and an in-memory reader of
 * workflow records. SetUp seeds two accounts whose record ids differ in a suffix, and Check turns
 * a record kind and that suffix into the matching authorizer call, so one table of callers can run
 * against each kind. Results are compared as the HTTP status and message a client would get, or as
 * the error sentinel where the status alone says too little. The last test needs no fixture and
 * covers the translation of errors between layers and the writer of the error response.
 */
#include "api/serving/workspace_authorizer.h"

#include <gtest/gtest.h>

#include <map>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using testing::StoreFixture;

// Workflow records in memory; "wfi_fail" and "art_fail" fail like a broken database.
class MapArtifacts : public WorkflowArtifactReader {
 public:
  // A miss is wrapped here but returned bare by GetArtifact, so the 404 rows for both kinds pass
  // only if the authorizer finds the sentinel in either form.
  base::Result<WorkflowInstance> GetInstance(const base::Context&, const std::string& id) override {
    if (id == "wfi_fail") return base::Fail(base::Error::New("disk I/O error"));
    auto it = instances.find(id);
    if (it == instances.end()) return base::Fail(base::Wrap(ErrWorkflowStoreNotFound, "get"));
    return WorkflowInstance{.id = id, .workspace_id = it->second};
  }
  base::Result<Artifact> GetArtifact(const base::Context&, const std::string& id) override {
    if (id == "art_fail") return base::Fail(base::Error::New("disk I/O error"));
    auto it = artifacts.find(id);
    if (it == artifacts.end()) return base::Fail(ErrWorkflowStoreNotFound);
    return Artifact{.id = id, .workflow_instance_id = it->second};
  }
  // Instance id to workspace id, and below it artifact id to instance id. An artifact therefore
  // reaches its workspace in two hops: art_a leads to wfi_a, which leads to ws_a. art_orphan
  // points at wfi_gone, which has no entry, so its second hop misses.
  std::map<std::string, std::string> instances{{"wfi_a", "ws_a"}, {"wfi_b", "ws_b"}};
  std::map<std::string, std::string> artifacts{
      {"art_a", "wfi_a"}, {"art_b", "wfi_b"}, {"art_orphan", "wfi_gone"}};
};

// Two accounts: ws_a (acct_a: user_a, user_m members; user_x no membership),
// ws_b (acct_b). Each has a session, chat, preset and stored permission.
class AuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.AddAccount("a");
    f.AddAccount("b");
    f.Exec(
        "INSERT INTO users (id, email, created_at, updated_at) VALUES "
        "('user_m', 'm@example.test', 'x', 'x'), ('user_x', 'x@example.test', 'x', 'x')");
    // The suffix ties each record to its owner: "a" gives acct_a, ws_a, s_a, c_a, p_a and perm_a.
    // Check builds its ids from the same prefixes, so a prefix changed here must change there too.
    for (const char* t : {"a", "b"}) {
      std::string tag = t;
      f.AddWorkspace("ws_" + tag, tag, "2025-03-01T09:00:00Z", "acct_" + tag);
      f.AddMember("ws_" + tag, "acct_" + tag, "user_" + tag);
      f.AddSession("s_" + tag, "ws_" + tag, "", "main", "2025-03-01T09:00:00Z");
      f.Exec(
          "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
          "VALUES (?, ?, 'c', 'x', 'x')",
          {"c_" + tag, "s_" + tag});
      f.Exec(
          "INSERT INTO presets (id, workspace_id, name, provider, created_at, updated_at) "
          "VALUES (?, ?, 'p', 'llm', 'x', 'x')",
          {"p_" + tag, "ws_" + tag});
      f.Exec(
          "INSERT INTO permissions (id, scope_level, workspace_id, tool_kind, scope_type, "
          "decision, created_at) VALUES (?, 'workspace', ?, 'shell', 'global', 'allow', 'x')",
          {"perm_" + tag, "ws_" + tag});
    }
    // A workspace membership needs the user's membership of the account.
    AddAccountMember("acct_a", "user_m");
    f.AddMember("ws_a", "acct_a", "user_m");
    // The fixture owns the store, so this shared_ptr gets a deleter that does nothing; a plain one
    // would delete the store a second time.
    store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
    authz = NewWorkspaceAuthorizer(store, SQLiteStorePorts(*f.store).permission_state);
  }

  void AddAccountMember(const std::string& account_id, const std::string& user_id) {
    f.Exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES (?, ?, 'member', 'x', 'x')",
        {account_id, user_id});
  }

  base::Context As(const std::string& account, const std::string& user,
                   const std::string& mode = "server_session") {
    auto id = std::make_shared<RequestIdentity>(RequestIdentity{.account_id = account,
                                                                .user_id = user,
                                                                .auth_mode = mode,
                                                                .server_installation_id = "srv_1"});
    return WithRequestIdentity(f.ctx, id);
  }

  // Every check of one record kind, as the caller of `ctx`, for record `id`.
  base::Status Check(const std::string& kind, const base::Context& ctx, const std::string& id) {
    if (kind == "workspace") return authz->AuthorizeWorkspace(ctx, "ws_" + id);
    if (kind == "session") return authz->AuthorizeSession(ctx, "s_" + id);
    if (kind == "chat") return authz->AuthorizeChat(ctx, "c_" + id);
    if (kind == "preset") return authz->AuthorizePreset(ctx, "p_" + id);
    if (kind == "permission") {
      auto r = authz->AuthorizePermission(ctx, "perm_" + id);
      if (r.status) {
        EXPECT_EQ(r.record.workspace_id, "ws_" + id);
      }
      return r.status;
    }
    if (kind == "instance")
      return authz->AuthorizeWorkflowInstance(ctx, &artifacts, "wfi_" + id).status;
    // Reached by any kind not named above, so a new entry in kKinds without its own branch would
    // be tested as an artifact.
    auto r = authz->AuthorizeArtifact(ctx, &artifacts, "art_" + id);
    if (r.status) {
      EXPECT_EQ(r.record.id, "art_" + id);
    }
    return r.status;
  }

  StoreFixture f;
  MapArtifacts artifacts;
  std::shared_ptr<api::Store> store;
  std::shared_ptr<WorkspaceAuthorizer> authz;
};

constexpr const char* kKinds[] = {"workspace",  "session",  "chat",    "preset",
                                  "permission", "instance", "artifact"};

// Runs six callers against seven kinds, 42 checks in all, each caller with the same expected
// status across the kinds. The three 403 rows must also carry the same message, so an answer does
// not tell a client whether it lacked a login, a membership or the right account.
TEST_F(AuthorizerTest, OutcomePerCheck) {
  struct Case {
    const char* name;
    base::Context ctx;
    std::string record;
    int want_status;  // 0: allowed
  } cases[] = {
      {"owner", As("acct_a", "user_a"), "a", 0},
      {"member", As("acct_a", "user_m"), "a", 0},
      {"same account, no membership", As("acct_a", "user_x"), "a", 403},
      {"other account", As("acct_b", "user_b"), "a", 403},
      {"no caller", f.ctx, "a", 403},
      {"missing record", As("acct_a", "user_a"), "none", 404},
  };
  for (const auto& c : cases) {
    for (const char* kind : kKinds) {
      auto s = workspaceAuthorizationStatus(Check(kind, c.ctx, c.record), "x not found");
      EXPECT_EQ(s.status, c.want_status) << c.name << " / " << kind << ": " << s.message;
      if (c.want_status == 403) {
        EXPECT_EQ(s.message, "workspace access denied");
      }
      if (c.want_status == 404) {
        EXPECT_EQ(s.message, "x not found");
      }
    }
  }
}

TEST_F(AuthorizerTest, StoreFailureIs500) {
  // The records stay in place and the membership table alone is gone. The owner, allowed in
  // OutcomePerCheck, must now get a 500: a 403 would pass off a broken store as a decision about
  // the caller.
  f.Exec("DROP TABLE workspace_memberships");
  for (const char* kind : kKinds) {
    auto s = workspaceAuthorizationStatus(Check(kind, As("acct_a", "user_a"), "a"), "x not found");
    EXPECT_EQ(s.status, 500) << kind << ": " << s.message;
  }
  auto ctx = As("acct_a", "user_a");
  EXPECT_EQ(
      workspaceAuthorizationStatus(authz->AuthorizeArtifact(ctx, &artifacts, "art_fail").status, "")
          .status,
      500);
  // One failed lookup fails the whole list. Dropping the workspace instead would give a shorter
  // list that looks like a valid answer.
  auto list = authz->FilterWorkspaces(ctx, {api::Workspace{.id = "ws_a"}});
  EXPECT_FALSE(list.has_value());
}

TEST_F(AuthorizerTest, OrderOfFirstChecksAndEdges) {
  // Sentinels are compared here rather than statuses, because a missing identity and a denied
  // access both come out as 403 and could not be told apart.
  auto ctx = As("acct_a", "user_a");
  // A blank workspace id is a miss before the caller is looked at; a blank
  // session id is looked at only after.
  EXPECT_TRUE(base::Is(authz->AuthorizeWorkspace(f.ctx, "  ").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(authz->AuthorizeSession(f.ctx, "  ").error(), ErrMissingRequestIdentity));
  // An actor of blanks is no caller.
  EXPECT_TRUE(base::Is(authz->AuthorizeWorkspace(As("   ", "user_a"), "ws_a").error(),
                       ErrMissingRequestIdentity));
  // A workspace without an account is nobody's (the schema cannot even hold
  // a membership of it).
  f.AddWorkspace("ws_unowned", "u", "2025-03-01T09:00:00Z");
  EXPECT_TRUE(
      base::Is(authz->AuthorizeWorkspace(ctx, "ws_unowned").error(), ErrWorkspaceAccessDenied));
  // An artifact whose instance is gone is a miss.
  EXPECT_TRUE(base::Is(authz->AuthorizeArtifact(ctx, &artifacts, "art_orphan").status.error(),
                       ErrNotFound));
  // Without a reader of workflow records the artifact counts as missing, even art_a, whose
  // workspace this caller may enter.
  EXPECT_TRUE(
      base::Is(authz->AuthorizeArtifact(ctx, nullptr, "art_a").status.error(), ErrNotFound));
  // Without a store nothing can be decided.
  WorkspaceAuthorizer none(nullptr, nullptr);
  auto s = workspaceAuthorizationStatus(none.AuthorizeChat(ctx, "c_a"), "chat not found");
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.message, "workspace authorization unavailable");
}

TEST_F(AuthorizerTest, MCPTokenCallerReachesChatsOnly) {
  // A token caller has an account but no user, so no workspace membership can be looked up for it.
  // The account alone separates c_a, which hangs under acct_a, from c_b under acct_b. The blanks
  // around c_a also show that ids are trimmed before the lookup.
  auto mcp = As("acct_a", "", "mcp_token");
  EXPECT_TRUE(authz->AuthorizeChat(mcp, " c_a ").has_value());
  EXPECT_TRUE(base::Is(authz->AuthorizeChat(mcp, "c_b").error(), ErrWorkspaceAccessDenied));
  EXPECT_EQ(workspaceAuthorizationStatus(authz->AuthorizeWorkspace(mcp, "ws_a"), "").status, 403);
  EXPECT_EQ(workspaceAuthorizationStatus(authz->AuthorizeSession(mcp, "s_a"), "").status, 403);
}

TEST_F(AuthorizerTest, FiltersKeepAllowedInOrder) {
  auto ctx = As("acct_a", "user_a");
  f.AddWorkspace("ws_a2", "a2", "2025-03-01T09:00:00Z", "acct_a");
  f.AddMember("ws_a2", "acct_a", "user_a");
  using api::Workspace;
  // Four go in and two come out: ws_b belongs to the other account and ws_deleted has no row, and
  // both are dropped without an error. ws_a2 is put before ws_a so that a result sorted by id
  // would be noticed.
  auto ws = authz->FilterWorkspaces(ctx, {Workspace{.id = "ws_a2"}, Workspace{.id = "ws_b"},
                                          Workspace{.id = "ws_deleted"}, Workspace{.id = "ws_a"}});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_EQ(ws->size(), 2u);
  EXPECT_EQ((*ws)[0].id, "ws_a2");
  EXPECT_EQ((*ws)[1].id, "ws_a");

  using api::Session;
  auto ss = authz->FilterSessions(ctx, {Session{.id = "s_b", .workspace_id = "ws_b"},
                                        Session{.id = "s_a", .workspace_id = "ws_a"}});
  ASSERT_TRUE(ss.has_value());
  ASSERT_EQ(ss->size(), 1u);
  EXPECT_EQ((*ss)[0].id, "s_a");
  // An empty list still needs a caller; returning an empty success early would skip that check.
  EXPECT_TRUE(base::Is(authz->FilterSessions(f.ctx, {}).error(), ErrMissingRequestIdentity));
}

TEST(WorkspaceAuthorizationErrorTest, MappingsAndWriter) {
  struct Case {
    base::Status in;
    const base::Error* want;  // null: unchanged
  } authority_cases[] = {
      {base::Fail(base::Wrap(authority::ErrAccessDenied, "x")), &ErrWorkspaceAccessDenied},
      {base::Fail(authority::ErrNotFound), &ErrNotFound},
      {base::Fail(authority::ErrTopologyMismatch), &ErrNotFound},
      {base::Fail(base::Wrap(actordomain::ErrMissingActorIdentity, "y")),
       &ErrMissingRequestIdentity},
      {base::Fail(authority::ErrAuthorityUnavailable), &authority::ErrAuthorityUnavailable},
  };
  // Some inputs are wrapped and some bare, and both must match. A topology mismatch is folded into
  // not found, while an unavailable authority passes through under its own error.
  for (const auto& c : authority_cases) {
    auto out = mapAuthorityError(c.in);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(base::Is(out.error(), *c.want)) << c.in.error().message();
  }
  EXPECT_TRUE(mapAuthorityError(base::Ok()).has_value());
  EXPECT_TRUE(base::Is(mapStoreAuthorityError(base::Fail(ErrWorkspaceAccessDenied)).error(),
                       authority::ErrAccessDenied));
  EXPECT_TRUE(
      base::Is(mapStoreAuthorityError(base::Fail(ErrNotFound)).error(), authority::ErrNotFound));

  http::RecordingResponseWriter ok;
  // The return value tells the handler whether a response has been written. False for an Ok status
  // means that it should carry on and write its own.
  EXPECT_FALSE(writeWorkspaceAuthorizationError(ok, base::Ok(), "chat not found"));
  http::RecordingResponseWriter w;
  EXPECT_TRUE(writeWorkspaceAuthorizationError(w, base::Fail(ErrNotFound), "chat not found"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"chat not found\"}\n");
}

}  // namespace
}  // namespace velmora::api
