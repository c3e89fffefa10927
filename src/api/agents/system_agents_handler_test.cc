/*
 * Drives the handler through a test route against a seeded store, with scripted connections
 * standing in for the runners. The fixture seeds two accounts whose records partly overlap, so
 * that a scope can fail on access, on mismatched records or on missing parts. Tests change the
 * scripted replies, the resolver's answer or the provider, send a query, and then check the
 * status, the error text and which connection was called. Those call records show whether a
 * refused request stopped before reaching a runner.
 */
#include "api/agents/system_agents_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/execution_plane_ports.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using execprovider::ExecutionTarget;

// Answers with a fixed target or error and remembers the selector.
class FixedResolver : public ExecutionTargetResolver {
 public:
  // The selector is stored before the error check, so it can be inspected after a refusal too. A
  // set error takes precedence over the target.
  base::Result<ExecutionTarget> ResolveTarget(const base::Context&,
                                              const TargetSelector& selector) override {
    last = selector;
    if (error) return base::Fail(*error);
    return target;
  }
  ExecutionTarget target;
  std::optional<base::Error> error;
  std::optional<TargetSelector> last;
};

// Account a owns ws_a (projects p_a, p_a2; sessions s_a in p_a, s_a2 in
// p_a2, s_np without a project; chats c_a in s_a, c_a2 in s_a2) and ws_c
// (p_c, s_c); account b owns ws_b (p_b, s_b, c_b).
class SystemAgentsHandlerTest : public ::testing::Test {
 protected:
  SystemAgentsHandlerTest() {
    f_.AddAccount("a");
    f_.AddAccount("b");
    const std::string t = "2025-03-02T09:00:00Z";
    // The first entry spells out std::pair so that the type of the braced entries after it is
    // fixed. Its members are plain character pointers, which the arithmetic below relies on.
    for (auto [ws, acct] : {std::pair{"ws_a", "acct_a"}, {"ws_b", "acct_b"}, {"ws_c", "acct_a"}}) {
      f_.AddWorkspace(ws, ws, t, acct);
      // Skips the five characters of "acct_", so "acct_a" gives "a" and the member is "user_a".
      f_.AddMember(ws, acct, std::string("user_") + (acct + 5));
    }
    // ws_a gets two projects so that a session can sit in the right workspace and still contradict
    // the named project.
    for (auto [p, ws] :
         {std::pair{"p_a", "ws_a"}, {"p_a2", "ws_a"}, {"p_b", "ws_b"}, {"p_c", "ws_c"}}) {
      f_.AddProject(p, ws, f_.MakeDir(p));
    }
    f_.AddSession("s_a", "ws_a", "p_a", "main", t);
    f_.AddSession("s_a2", "ws_a", "p_a2", "main", t);
    f_.AddSession("s_np", "ws_a", "", "main", t);
    f_.AddSession("s_b", "ws_b", "p_b", "main", t);
    f_.AddSession("s_c", "ws_c", "p_c", "main", t);
    // A chat is tied to a session alone; its workspace and project can be reached just through
    // that session, which is the path the handler has to follow.
    for (auto [c, s] : {std::pair{"c_a", "s_a"}, {"c_a2", "s_a2"}, {"c_b", "s_b"}}) {
      f_.Exec(
          "INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, 'c', "
          "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
          {c, s});
    }
    // Replies are keyed by method name. The second agent is undetected, with an empty path and
    // version, to show that the handler does not filter such entries out.
    local_conn_->replies["agent/discover"] =
        Json{{"ok", true},
             {"agents", Json::array({{{"name", "claude-acp"},
                                      {"display_name", "Claude Code"},
                                      {"executable_path", "/home/u/.local/bin/claude"},
                                      {"version", "9.9.9 (Claude Code)"},
                                      {"detected", true}},
                                     {{"name", "gemini"},
                                      {"display_name", "Gemini CLI"},
                                      {"executable_path", ""},
                                      {"version", ""},
                                      {"detected", false}}})}};
  }

  // The defaults give a server with access checks and a store but no target resolver, so
  // environment_id is refused unless a test asks for the resolver. The authorizer keeps its store
  // even when with_store is false, which lets a request get past it to the handler's own store
  // check.
  http::Handler Handler(bool with_resolver = false, bool with_authorizer = true,
                        bool with_store = true) {
    return AgentsHandlerWithTargetResolver(
        provider_, with_store ? store_ : nullptr,
        StoredProjectionPorts{.workspaces = f_.store.get(), .projects = f_.store.get()},
        with_authorizer ? NewWorkspaceAuthorizer(store_) : nullptr,
        with_resolver ? resolver_ : nullptr);
  }
  // Requests run as account a unless a context is passed.
  static http::RecordingResponseWriter Get(const http::Handler& h, const std::string& query,
                                           const base::Context& ctx = testing::As("a")) {
    return testing::CallRoute({{"agents", h}}, "agents", ctx, {.method = "GET", .query = query});
  }
  // Parsing is told not to throw, and a body that is not an error object comes back whole, so a
  // failed comparison prints what was really sent.
  static std::string ErrorOf(const http::RecordingResponseWriter& w) {
    Json j = Json::parse(w.body(), nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
  }

  testing::StoreFixture f_;
  // The empty deleter makes this a non-owning handle: the fixture member above keeps the store,
  // and must be declared first so that it outlives this pointer.
  std::shared_ptr<api::Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<execprovider::testing::ScriptedConn> local_conn_ =
      std::make_shared<execprovider::testing::ScriptedConn>();
  std::shared_ptr<execprovider::testing::ScriptedConn> env_conn_ =
      std::make_shared<execprovider::testing::ScriptedConn>();
  // Members are initialized in declaration order, so both connections must stand above this line.
  // The provider shares them, which is why a test can change replies or read calls through the
  // members afterwards.
  std::shared_ptr<execprovider::Local> provider_ = std::make_shared<execprovider::Local>(
      execprovider::testing::ResolveOnly({{"local", local_conn_}, {"r-env", env_conn_}}));
  // Shared with the handlers built by Handler(true), so changing its target or error affects the
  // next request without rebuilding anything.
  std::shared_ptr<FixedResolver> resolver_ = std::make_shared<FixedResolver>();
};

TEST_F(SystemAgentsHandlerTest, WithoutScopeAsksTheLocalRunnerAndCopiesItsAgents) {
  auto w = Get(Handler(), "");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json body = Json::parse(w.body());
  ASSERT_EQ(body["agents"].size(), 2u);
  EXPECT_EQ(body["agents"][0], (Json{{"name", "claude-acp"},
                                     {"display_name", "Claude Code"},
                                     {"executable_path", "/home/u/.local/bin/claude"},
                                     {"version", "9.9.9 (Claude Code)"},
                                     {"detected", true}}));
  EXPECT_EQ(body["agents"][1]["detected"], false);
  // Exactly one call shows that the handler neither asks twice nor spreads the question over
  // several runners.
  ASSERT_EQ(local_conn_->calls.size(), 1u);
  EXPECT_EQ(local_conn_->calls[0].method, "agent/discover");
  EXPECT_EQ(local_conn_->calls[0].params["scope"]["runner_id"], "local");
  // The fallback in value() accepts a scope that leaves the key out as well as one that sends it
  // empty.
  EXPECT_EQ(local_conn_->calls[0].params["scope"].value("workspace_id", ""), "");

  // Blank values are no scope; unknown keys are ignored.
  EXPECT_EQ(Get(Handler(), "workspace_id=%20%20&chat_id=&other=x").status(), 200);
}

// Each refusal of an explicit scope, in the order the checks run.
TEST_F(SystemAgentsHandlerTest, ScopeTable) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A record of account b gives 403, while an id that does not exist gives 404. The encoded ids
  // decode to a quoted SQL fragment and a lone percent sign; both must be taken as ordinary
  // unknown ids and not as query syntax or a wildcard. With workspace_id given twice, the first
  // value counts. Session s_c passes the access check because account a owns ws_c too, and is
  // refused later for lying outside ws_a.
  const std::vector<Case> cases = {
      {"runner_id=r1", 400, "runner_id cannot be selected from this route"},
      {"runner_id=r1&workspace_id=ws_a&session_id=s_a", 400,
       "runner_id cannot be selected from this route"},
      {"workspace_id=ws_a&environment_id=e1", 400,
       "environment_id selection requires execution environment target resolution"},
      {"session_id=s_a", 400, "workspace_id is required when selecting a runner environment"},
      {"chat_id=c_a&workspace_project_id=p_a", 400,
       "workspace_id is required when selecting a runner environment"},
      {"workspace_id=ws_missing", 404, "workspace not found"},
      {"workspace_id=%27%20OR%201%3D1%20--", 404, "workspace not found"},
      {"workspace_id=ws_missing&workspace_id=ws_a", 404, "workspace not found"},
      {"workspace_id=%25", 404, "workspace not found"},
      {"workspace_id=ws_b", 403, "workspace access denied"},
      {"workspace_id=ws_a&session_id=s_b", 403, "workspace access denied"},
      {"workspace_id=ws_a&session_id=s_missing", 404, "session not found"},
      {"workspace_id=ws_a&chat_id=c_b", 403, "workspace access denied"},
      {"workspace_id=ws_a&chat_id=c_missing", 404, "chat not found"},
      // Records the caller may use that do not belong together.
      {"workspace_id=ws_a&session_id=s_c", 404, "session not found"},
      {"workspace_id=ws_a&session_id=s_a&chat_id=c_a2", 404, "chat not found"},
      {"workspace_id=ws_a&workspace_project_id=p_a2&session_id=s_a", 404, "session not found"},
      {"workspace_id=ws_a&workspace_project_id=p_a&session_id=s_np", 404, "session not found"},
      {"workspace_id=ws_a&workspace_project_id=p_c", 404, "workspace project not found"},
      {"workspace_id=ws_a&workspace_project_id=p_missing", 404, "workspace project not found"},
      // Incomplete scopes.
      {"workspace_id=ws_a", 400,
       "workspace_project_id is required when selecting a runner environment"},
      {"workspace_id=ws_a&session_id=s_np", 400,
       "workspace_project_id is required when selecting a runner environment"},
      {"workspace_id=ws_a&workspace_project_id=p_a", 400,
       "session_id is required when selecting a runner environment"},
  };
  // One handler serves the whole table, so a case would also fail if state leaked from an earlier
  // request.
  http::Handler h = Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Get(h, c.query);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(ErrorOf(w), c.error);
  }
  // Checked once after the loop; a call made by any case would remain in the list.
  EXPECT_TRUE(local_conn_->calls.empty()) << "a refused scope reached the runner";
}

TEST_F(SystemAgentsHandlerTest, ChatScopeCompletesSessionAndProject) {
  // The first query goes from c_a to s_a to p_a, the second needs its padded workspace id trimmed
  // and takes the project from the session, and the third names everything consistently. The three
  // must produce the same scope.
  for (const std::string& q : {std::string("workspace_id=ws_a&chat_id=c_a"),
                               std::string("workspace_id=%20ws_a%20&session_id=s_a"),
                               std::string("workspace_id=ws_a&workspace_project_id=p_a&"
                                           "session_id=s_a&chat_id=c_a")}) {
    SCOPED_TRACE(q);
    // The connection keeps its calls between iterations, so without clearing them the count of one
    // would fail on the second query.
    local_conn_->calls.clear();
    auto w = Get(Handler(), q);
    ASSERT_EQ(w.status(), 200) << w.body();
    // The target carries no runner_id here, and the provider still brings the call to the local
    // connection.
    ASSERT_EQ(local_conn_->calls.size(), 1u);
    const Json& scope = local_conn_->calls[0].params["scope"];
    EXPECT_EQ(scope["workspace_id"], "ws_a");
    EXPECT_EQ(scope["workspace_project_id"], "p_a");
    EXPECT_EQ(scope["session_id"], "s_a");
  }
}

TEST_F(SystemAgentsHandlerTest, RunnerFailuresAndMissingCollaborators) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string query;
    bool with_store;
    int status;
    std::string error;
  };
  // The first two cases cover a runner that answers with a failure: "  boom \n" is trimmed to
  // "boom", and a single blank falls back to the fixed text. The third fails below the reply, and
  // its message keeps the prefixes added on the way up. The last passes the authorizer and stops
  // at the missing store.
  const std::vector<Case> cases = {
      {"reply not ok",
       [&] {
         local_conn_->replies["agent/discover"] = {{"ok", false}, {"error", "  boom \n"}};
       },
       "", true, 502, "boom"},
      {"reply not ok without text",
       [&] {
         local_conn_->replies["agent/discover"] = {{"ok", false}, {"error", " "}};
       },
       "", true, 502, "agent discovery failed"},
      {"runner call fails", [&] { local_conn_->failures["agent/discover"] = "connection lost"; },
       "", true, 502,
       "execprovider: agent/discover: runner connection call agent/discover: connection lost"},
      {"no store for a scope", [] {}, "workspace_id=ws_a&session_id=s_a", false, 500,
       "agent discovery scope validation unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the fixture's default reply as well as what the previous case left, so a case sees
    // just what its own setup scripts.
    local_conn_->replies.erase("agent/discover");
    local_conn_->failures.clear();
    c.setup();
    auto w = Get(Handler(false, true, c.with_store), c.query);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(ErrorOf(w), c.error);
  }

  // An ok reply without agents is an empty list, never null.
  local_conn_->failures.clear();
  local_conn_->replies["agent/discover"] = {{"ok", true}, {"agents", nullptr}};
  auto empty = Get(Handler(), "");
  ASSERT_EQ(empty.status(), 200);
  EXPECT_EQ(Json::parse(empty.body()), (Json{{"agents", Json::array()}}));

  // With nothing configured, the provider check comes first, so 503 is the answer even though the
  // authorizer and resolver are null too.
  auto none = Get(AgentsHandlerWithTargetResolver(nullptr, store_, {}, nullptr, nullptr), "");
  EXPECT_EQ(none.status(), 503);
  EXPECT_EQ(ErrorOf(none), "agent discovery runner unavailable");
}

// A session-scoped discovery whose target the provider refuses is a failed
// runner call like any other: 502 with the error's text, through any
// wrapping.
TEST_F(SystemAgentsHandlerTest, TargetRefusalsOfTheProviderAnswer502) {
  // The lambda below captures this by reference and reads it on each call, so the loop can change
  // the refusal without building a new provider.
  std::optional<base::Error> refusal;
  // Replaced before Handler() is called, since a handler keeps the provider it was built with.
  provider_ = std::make_shared<execprovider::Local>(
      [&](std::string_view) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
        if (refusal) return base::Fail(*refusal);
        return std::shared_ptr<execprovider::RunnerConn>(local_conn_);
      });
  const base::Error gone = base::Error::New("runner road closed");
  // Wrapping puts context around a known error; the handler must answer it as it answers the bare
  // ones.
  const base::Error wrapped = base::Wrap(ErrExecutionRunnerNotReady, "resolve runner");
  // The same errors get other statuses when they come from the target resolver: a missing intent
  // is 409 there and an environment that is not ready is 503. Here they arrive as a failed
  // provider call, so 502 is expected throughout.
  struct Case {
    base::Error err;
    int status;
    std::string text;
  } cases[] = {
      {ErrExecutionTargetIntentMissing, 502, ErrExecutionTargetIntentMissing.message()},
      {ErrExecutionTargetSelectorIncomplete, 502, ErrExecutionTargetSelectorIncomplete.message()},
      {ErrExecutionEnvironmentScopeMismatch, 502, ErrExecutionEnvironmentScopeMismatch.message()},
      {ErrExecutionEnvironmentNotReady, 502, ErrExecutionEnvironmentNotReady.message()},
      {ErrExecutionBridgeUnavailable, 502, ErrExecutionBridgeUnavailable.message()},
      {wrapped, 502, wrapped.message()},
      {gone, 502, gone.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    refusal = c.err;
    auto w = Get(Handler(), "workspace_id=ws_a&session_id=s_a");
    EXPECT_EQ(w.status(), c.status) << w.body();
    // Searches for the text instead of comparing it whole, because the provider may add its own
    // words around the message.
    EXPECT_NE(ErrorOf(w).find(c.text), std::string::npos) << w.body();
  }
  // The refusal happens while the connection is being looked up, so no request can have been sent
  // on it.
  EXPECT_TRUE(local_conn_->calls.empty());
}

TEST_F(SystemAgentsHandlerTest, EnvironmentSelectionThroughTheResolver) {
  // Names neither the session nor the project, so the selector checked below proves that they were
  // derived before the resolver was asked.
  const std::string q = "workspace_id=ws_a&chat_id=c_a&environment_id=env_1";
  const ExecutionTarget good{.account_id = "acct_a",
                             .runner_id = "r-env",
                             .workspace_id = "ws_a",
                             .workspace_project_id = "p_a",
                             .environment_id = "env_1",
                             .session_id = "s_a",
                             .chat_id = "c_a"};
  // This target has to agree with the completed selector, or the handler would refuse it as an
  // environment that was not found.
  resolver_->target = good;
  auto w = Get(Handler(true), q);
  ASSERT_EQ(w.status(), 200) << w.body();
  ASSERT_TRUE(resolver_->last.has_value());
  // The account comes from the request's identity, the session and project from chat c_a, and the
  // rest from the query.
  EXPECT_EQ(*resolver_->last, (TargetSelector{.account_id = "acct_a",
                                              .workspace_id = "ws_a",
                                              .workspace_project_id = "p_a",
                                              .environment_id = "env_1",
                                              .session_id = "s_a",
                                              .chat_id = "c_a"}));
  // The resolved runner_id "r-env" is what leads the provider to this connection instead of the
  // local one.
  ASSERT_EQ(env_conn_->calls.size(), 1u) << "the resolved environment's runner is asked";
  EXPECT_TRUE(local_conn_->calls.empty());
  EXPECT_EQ(env_conn_->calls[0].params["scope"]["account_id"], "acct_a");
  EXPECT_EQ(env_conn_->calls[0].params["scope"]["environment_id"], "env_1");

  struct Case {
    std::string what;
    ExecutionTarget target;
    std::optional<base::Error> error;
    int status;
    std::string message;
  };
  // Each copy departs from the good target in one field, so a refusal can be traced to that field
  // alone.
  ExecutionTarget other_ws = good, no_runner = good, other_chat = good;
  other_ws.workspace_id = "ws_b";
  no_runner.runner_id = " ";
  other_chat.chat_id = "c_a2";
  // In the first three cases the resolver succeeds and the check of its answer refuses the target.
  // In the others the resolver itself fails and the good target is ignored. An error without a
  // mapping of its own gives 500 with its text unchanged.
  const std::vector<Case> cases = {
      {"resolved to another workspace", other_ws, std::nullopt, 404,
       "execution environment not found"},
      {"resolved to another chat", other_chat, std::nullopt, 404,
       "execution environment not found"},
      {"no runner yet", no_runner, std::nullopt, 503, "execution runner is not ready"},
      {"not ready", good, ErrExecutionEnvironmentNotReady, 503,
       "execution environment is not ready"},
      {"no intent", good, ErrExecutionTargetIntentMissing, 409,
       "execution target intent is missing"},
      {"selector incomplete", good, ErrExecutionTargetSelectorIncomplete, 400,
       "execution target selector is incomplete"},
      {"not found", good, ErrExecutionEnvironmentNotFound, 404, "execution environment not found"},
      {"other failure", good, base::Error::New("database is locked"), 500, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_->target = c.target;
    // Assigned even when the case has no error, because an empty value clears the one left by the
    // case before.
    resolver_->error = c.error;
    auto r = Get(Handler(true), q);
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_EQ(ErrorOf(r), c.message);
  }
  // The single call is the one from the successful request at the start; none of the refused cases
  // added another.
  EXPECT_EQ(env_conn_->calls.size(), 1u);

  // Without an account in the identity (and no authorizer to refuse first).
  resolver_->error.reset();
  // With a usable target and no error the resolver could not cause a refusal, so the 401 has to
  // come from the missing account.
  resolver_->target = good;
  // The background context carries no identity, and the handler is built without an authorizer so
  // that the request gets as far as the account check.
  auto anonymous = Get(Handler(true, false), q, base::Context::Background());
  EXPECT_EQ(anonymous.status(), 401);
  EXPECT_EQ(ErrorOf(anonymous), "request identity required");
}

}  // namespace
}  // namespace velmora::api
