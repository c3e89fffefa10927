/*
 * Drives the skills routes in process against a real SQLite store, a loopback HTTP server in place
 * of the registry and a scripted runner connection. The fixture seeds two scopes, "a" and "b", so
 * that a test can act as the wrong caller or name the wrong session. Route builds a request and
 * calls the endpoint directly; tests then compare the status and body, and look at what reached
 * the registry or the runner. Changing the scripted replies, resolve_error_ or handler_ selects
 * the outcome or the road for the requests that follow.
 */
#include "api/skills/skills_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/execution_plane_ports.h"
#include "api/serving/request_identity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using json = nlohmann::json;

// Gives a context carrying the identity of one account and user: "a" becomes acct_a and user_a.
// The routes accept it for the scope seeded under the same tag and refuse it for the other.
base::Context As(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

// A registry stand-in on loopback that keeps the request targets.
class Registry {
 public:
  // Port 0 lets the system choose a free port, which Base() reads back, so parallel runs do not
  // collide. Serve returns while requests are still to come, so the handler and the test share the
  // members below under mu_.
  Registry() {
    server_ = std::move(*http::Server::Listen("127.0.0.1", 0, {}));
    server_->Serve([this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu_);
      targets_.push_back(r.target);
      w.WriteHeader(status_);
      (void)w.Write(body_);
    });
  }
  // Holds for the following requests until the next Answer.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the test can inspect the targets without holding the lock.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::mutex mu_;
  // The default answer is one hit with source "a" and skillId "b", from which the search test
  // expects the install reference "a@b".
  int status_ = 200;
  std::string body_ = R"({"query":"pdf","count":1,"skills":[{"id":"a/b","skillId":"b",)"
                      R"("name":"B","source":"a","installs":3}]})";
  std::vector<std::string> targets_;
  // Last, so it goes first: its handlers use the members above until its
  // destructor has waited for them.
  std::unique_ptr<http::Server> server_;
};

// Members are destroyed in reverse order, so the temporary database and directory, declared first,
// outlast the store, the provider and the handler that use them.
class SkillsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    scope_ = storage::testing::SeedRuntimeScope(db(), "a");
    other_ = storage::testing::SeedRuntimeScope(db(), "b");
    // The session's worktree and the project's path are the same temporary directory, so a test
    // can compare the path sent to the runner with project_.path().
    Exec("UPDATE sessions SET worktree_path = ? WHERE id = ?",
         {project_.path(), scope_.session_id});
    Exec("UPDATE workspace_projects SET path = ? WHERE id = ?",
         {project_.path(), scope_.project_id});
    conn_ = std::make_shared<execprovider::testing::ScriptedConn>();
    provider_ = std::make_shared<execprovider::Local>(
        [this](std::string_view) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
          // Read when a connection is resolved, not when the provider is built, so a test can set
          // the error after SetUp and change it between requests.
          if (resolve_error_) return base::Fail(*resolve_error_);
          return std::shared_ptr<execprovider::RunnerConn>(conn_);
        });
    // The search base is the loopback registry, so searches stay on this machine and their targets
    // can be checked.
    library_ = std::make_shared<const skills::Service>(
        skills::NewService({.search_api_base = registry_.Base()}));
    // No authorizer is passed, so the handler builds its own over the store and the access checks
    // run against the seeded rows.
    handler_ = NewSkillsHandler({.store = store_,
                                 .project_stored = store_.get(),
                                 .skills = library_,
                                 .environment_provider = provider_});
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, and store_ is still null then.
    if (store_) (void)store_->Close();
  }
  storage::ConnectionPool& db() { return *store_->Database().db(); }
  void Exec(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    storage::testing::MustExec(db(), sql, params);
  }
  struct Reply {
    int status;
    std::string body;
    // Gives an empty string when the body is not JSON or has no "error" member, so a mismatch
    // shows up as a failed comparison and not as a parse failure.
    std::string Error() const {
      return base::ParseJSON(body).value_or(json::object()).value("error", "");
    }
  };
  // Calls the endpoint without a server or a socket. No workspace means the one of scope "a",
  // while an empty string is passed on as an empty id; the two must stay distinct to reach the
  // "workspace id is required" answer.
  Reply Route(const std::string& name, const std::string& query, const std::string& body = "",
              const std::string& as = "a", std::optional<std::string> workspace = std::nullopt) {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    r.context = As(as);
    r.SetPathValue("id", workspace.value_or(scope_.workspace_id));
    http::RecordingResponseWriter w;
    handler_->Handlers().at(name)(w, r);
    return {w.status(), w.body()};
  }
  std::string Session() { return "session_id=" + scope_.session_id; }
  // Searches from the newest call back, so a repeated method yields its latest parameters, and
  // null if it was never called. The trip through text turns them into the json type the
  // assertions use.
  json LastParams(std::string_view method) {
    std::lock_guard l(conn_->mu);
    for (auto it = conn_->calls.rbegin(); it != conn_->calls.rend(); ++it) {
      if (it->method == method) return base::ParseJSON(it->params.dump()).value();
    }
    return nullptr;
  }

  storage::testing::TempDatabase tdb_;
  base::testing::TempDir project_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_, other_;
  Registry registry_;
  std::shared_ptr<execprovider::testing::ScriptedConn> conn_;
  // Unset means the scripted connection is handed out.
  std::optional<base::Error> resolve_error_;  // the runner road fails with it
  std::shared_ptr<execprovider::Local> provider_;
  std::shared_ptr<const skills::Service> library_;
  std::shared_ptr<SkillsHandler> handler_;
};

TEST_F(SkillsHandlerTest, RequestErrorsFollowTheTable) {
  struct Case {
    std::string route, query, body, as;
    std::optional<std::string> workspace;
    int status;
    std::string error;
  };
  const std::string s = Session();
  // The rows also fix the order of the checks: the first has neither q nor session_id and must
  // complain about q. "%C3%A9" is "é", two bytes but one character, so it falls short of the
  // minimum of 2. 99999999999999999999 does not fit in an int64_t, whose largest value is
  // 9223372036854775807, and must be refused rather than fall back to the default limit.
  const std::vector<Case> cases = {
      {"Search", "", "", "a", {}, 400, "q query parameter is required"},
      {"Search", "q=%20%20&" + s, "", "a", {}, 400, "q query parameter is required"},
      {"Search",
       "q=%C3%A9&" + s,
       "",
       "a",
       {},
       400,
       "q query parameter must be at least 2 characters"},
      {"Search", "q=pdf&limit=0&" + s, "", "a", {}, 400, "limit must be a positive integer"},
      {"Search", "q=pdf&limit=-2&" + s, "", "a", {}, 400, "limit must be a positive integer"},
      {"Search", "q=pdf&limit=ten&" + s, "", "a", {}, 400, "limit must be a positive integer"},
      {"Search",
       "q=pdf&limit=99999999999999999999&" + s,
       "",
       "a",
       {},
       400,
       "limit must be a positive integer"},
      {"Search", "q=pdf", "", "a", {}, 400, "session_id is required"},
      {"Search", "q=pdf&" + s, "", "a", "", 400, "workspace id is required"},
      {"Search", "q=pdf&" + s, "", "b", {}, 403, "workspace access denied"},
      {"ListInstalled", s, "", "b", {}, 403, "workspace access denied"},
      {"ListInstalled", "session_id=%20", "", "a", {}, 400, "session_id is required"},
      // A session of another workspace does not resolve under this one.
      {"ListInstalled",
       "session_id=" + other_.session_id,
       "",
       "a",
       {},
       409,
       "workspace_id does not match the resolved session context"},
      {"ListInstalled", s, "", "a", "ws_none", 404, "workspace not found"},
      {"Install", s, "", "a", {}, 400, "invalid request body"},
      {"Install", s, "[1]", "a", {}, 400, "invalid request body"},
      {"Install", s, R"({"source":7})", "a", {}, 400, "invalid request body"},
      // No member is nullable: null is a text missing where one was sent.
      {"Install", s, R"({"source":"a/b","skill_id":null})", "a", {}, 400, "invalid request body"},
      {"Install", s, R"({"source":"a/b","scope":null})", "a", {}, 400, "invalid request body"},
      {"Install",
       s,
       R"({"source":"a/b","scope":"team"})",
       "a",
       {},
       400,
       "scope must be 'project' or 'global'"},
      {"Install", s, R"({"source":"a/b"})", "b", {}, 403, "workspace access denied"},
  };
  // Both the status and the exact text are compared, since several rows share the status 400 and
  // only the text shows which check answered.
  for (const Case& c : cases) {
    Reply got = Route(c.route, c.query, c.body, c.as, c.workspace);
    EXPECT_EQ(got.status, c.status) << c.route << "?" << c.query << " " << got.body;
    EXPECT_EQ(got.Error(), c.error) << c.route << "?" << c.query;
  }
  // Nothing reached the registry or the runner.
  EXPECT_TRUE(registry_.Targets().empty());
  EXPECT_TRUE(conn_->calls.empty());
}

TEST_F(SkillsHandlerTest, SearchRunsHereAndReportsRegistryFailuresAs502AndNoRegistryAs503) {
  // Two "é" are four bytes and two characters, just enough to pass the length check.
  Reply two = Route("Search", "q=%C3%A9%C3%A9&limit=200&" + Session());
  ASSERT_EQ(two.status, 200) << two.body;
  // The caller's 200 arrives as 10. The handler has no upper bound and passes a positive limit on,
  // so this bound comes from the library.
  EXPECT_EQ(registry_.Targets().back(), "/api/search?q=\xc3\xa9\xc3\xa9&limit=10");
  json j = base::ParseJSON(two.body).value();
  EXPECT_EQ(j["skills"][0]["install_ref"], "a@b");
  EXPECT_EQ(two.body.back(), '\n');

  // The registry's own 503 must come out as 502, because 503 is kept for a server that has no
  // registry configured.
  registry_.Answer(503, "down for maintenance");
  Reply down = Route("Search", "q=pdf&" + Session());
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.Error(), "skills search failed: 503 Service Unavailable (down for maintenance)");

  // This service has no search base. The provider stays in place, so the empty call list at the
  // end also shows that search does not turn to the runner instead.
  handler_ =
      NewSkillsHandler({.store = store_,
                        .project_stored = store_.get(),
                        .skills = std::make_shared<const skills::Service>(skills::NewService()),
                        .environment_provider = provider_});
  Reply unset = Route("Search", "q=pdf&" + Session());
  EXPECT_EQ(unset.status, 503);
  EXPECT_EQ(unset.Error(), "skills registry is not configured");
  EXPECT_TRUE(conn_->calls.empty());
}

TEST_F(SkillsHandlerTest, ListingGoesThroughTheRunner) {
  // A null list from the runner must reach the client as an empty array, not as null.
  conn_->replies[std::string(rp::kMethodSkillList)] =
      execprovider::Json{{"ok", true}, {"skills", nullptr}};
  Reply empty = Route("ListInstalled", Session());
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"skills\":[]}\n");
  json params = LastParams(rp::kMethodSkillList);
  // The runner is given the session's own working directory, not just an id to look up.
  EXPECT_EQ(params["project"]["workdir_hint"], project_.path());
  EXPECT_EQ(params["project"]["path_mode"], "session_workdir");
  EXPECT_EQ(params["project"]["session_id"], scope_.session_id);

  conn_->replies[std::string(rp::kMethodSkillList)] = execprovider::Json{
      {"ok", true},
      {"skills",
       {{{"name", "tidy"}, {"path", "/p/.agents/skills/tidy"}, {"agents", {"universal"}}}}}};
  Reply one = Route("ListInstalled", Session());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(base::ParseJSON(one.body).value()["skills"][0]["name"], "tidy");

  // Here the runner answers but refuses; its error text must reach the client unchanged.
  conn_->replies[std::string(rp::kMethodSkillList)] =
      execprovider::Json{{"ok", false}, {"error", "project workdir is required"}};
  Reply refused = Route("ListInstalled", Session());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Error(), "project workdir is required");

  // The scripted failure takes precedence over the reply still set above, so the call itself
  // fails. The text is searched for as a part, which leaves room for added context.
  conn_->failures[std::string(rp::kMethodSkillList)] = "connection lost";
  Reply lost = Route("ListInstalled", Session());
  EXPECT_EQ(lost.status, 500);
  EXPECT_NE(lost.Error().find("connection lost"), std::string::npos);

  // Without a runner road the server's library lists the working tree.
  project_.Write(".agents/skills/local/SKILL.md", "x");
  // Leaving out the provider selects the local road. The file holds only "x", so the expected name
  // "local" comes from its directory.
  handler_ =
      NewSkillsHandler({.store = store_, .project_stored = store_.get(), .skills = library_});
  Reply local = Route("ListInstalled", Session());
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(base::ParseJSON(local.body).value()["skills"][0]["name"], "local");
}

TEST_F(SkillsHandlerTest, InstallLeasesAndPicksTheChatsAgent) {
  // The spaces around the name are deliberate: the runner must receive "claude-acp" without them.
  Exec("UPDATE chats SET provider_type = 'acp', provider_name = ' claude-acp ' WHERE id = ?",
       {scope_.chat_id});
  // A chat the caller may see but of another provider type, so it must name no agent.
  const std::string llm_chat = storage::testing::AddChat(db(), scope_, "chat_llm");
  Exec("UPDATE chats SET provider_type = 'llm', provider_name = 'openai' WHERE id = ?", {llm_chat});
  Exec("UPDATE chats SET provider_type = 'acp', provider_name = 'cursor' WHERE id = ?",
       {other_.chat_id});
  // One successful reply serves the cases below, which differ only in what the request sends.
  conn_->replies[std::string(rp::kMethodSkillInstall)] =
      execprovider::Json{{"ok", true},
                         {"success", true},
                         {"install_ref", "a/b@c"},
                         {"agents", {"universal", "claude-code"}},
                         {"skills", nullptr}};

  struct Case {
    std::string body;
    std::string chat_provider;
    bool global;
  };
  // The second row shows that scope is trimmed and lower-cased: "  GLOBAL " must count as
  // "global". The last three name a chat that is no ACP chat, does not exist or belongs to another
  // account; each install still succeeds, with an empty agent, so the answer does not reveal which
  // case it was.
  const std::vector<Case> cases = {
      {R"({"source":"a/b","skill_id":"c","chat_id":")" + scope_.chat_id + R"("})", "claude-acp",
       false},
      {R"({"source":"a/b","scope":"  GLOBAL "})", "", true},
      {R"({"source":"a/b","chat_id":")" + llm_chat + R"("})", "", false},
      {R"({"source":"a/b","chat_id":"chat_missing"})", "", false},
      // Another account's chat names no agent.
      {R"({"source":"a/b","chat_id":")" + other_.chat_id + R"("})", "", false},
  };
  for (const Case& c : cases) {
    Reply got = Route("Install", Session(), c.body);
    ASSERT_EQ(got.status, 200) << c.body << " " << got.body;
    json params = LastParams(rp::kMethodSkillInstall);
    // The defaults make an omitted member equal to an empty or false one, so the test does not
    // depend on whether the request writes them out.
    EXPECT_EQ(params.value("chat_provider", ""), c.chat_provider) << c.body;
    EXPECT_EQ(params.value("global", false), c.global) << c.body;
    // The lease must carry the single write capability and nothing more.
    EXPECT_EQ(params["lease"]["capabilities"], json({"skill.write"}));
    // Checked for the global install too: the session's project is sent whatever the scope.
    EXPECT_EQ(params["project"]["workdir_hint"], project_.path());
    EXPECT_EQ(base::ParseJSON(got.body).value()["skills"], json::array());
  }
  // The reference goes to the runner exactly as sent.
  Route("Install", Session(), R"({"source":" a/b ","skill_id":" c"})");
  // The spaces survive: the reference check accepts this text, but the handler forwards what the
  // caller sent.
  EXPECT_EQ(LastParams(rp::kMethodSkillInstall)["source"], " a/b ");

  // The runner replied, but the operation failed. The client gets 502 with an install result as
  // the body, so "success" and "stderr" are readable and the cause is not reduced to one error
  // line.
  conn_->replies[std::string(rp::kMethodSkillInstall)] =
      execprovider::Json{{"ok", false},
                         {"error", "skill install failed: exit status 1"},
                         {"error_code", "skill_install_failed"},
                         {"success", false},
                         {"stderr", "boom"}};
  Reply failed = Route("Install", Session(), R"({"source":"a/b"})");
  EXPECT_EQ(failed.status, 502);
  json fj = base::ParseJSON(failed.body).value();
  EXPECT_EQ(fj["success"], false);
  EXPECT_EQ(fj["stderr"], "boom");

  // With no reply there is no result to show, so the body is a plain error. The status is 502,
  // where a lost listing call gives 500.
  conn_->failures[std::string(rp::kMethodSkillInstall)] = "connection lost";
  Reply lost = Route("Install", Session(), R"({"source":"a/b"})");
  EXPECT_EQ(lost.status, 502);
  EXPECT_NE(lost.Error().find("connection lost"), std::string::npos);
}

// A runner road refused for the session's execution target is a failed
// runner call, through any wrapping: listing answers 500 and install 502,
// with the refusal's text.
TEST_F(SkillsHandlerTest, TargetRefusalsAnswerAsFailedRunnerCalls) {
  // An ordinary error, not one of the execution target errors, to show that it takes the same path
  // as they do.
  const base::Error gone = base::Error::New("runner road closed");
  // Carries added context around a known error; the answer must contain the whole wrapped text,
  // not just the inner one.
  const base::Error wrapped = base::Wrap(ErrExecutionRunnerNotReady, "resolve runner");
  struct Case {
    base::Error err;
    int list, install;
    std::string text;
  } cases[] = {
      {ErrExecutionTargetIntentMissing, 500, 502, ErrExecutionTargetIntentMissing.message()},
      {ErrExecutionTargetSelectorIncomplete, 500, 502,
       ErrExecutionTargetSelectorIncomplete.message()},
      {ErrExecutionEnvironmentNotFound, 500, 502, ErrExecutionEnvironmentNotFound.message()},
      {ErrExecutionEnvironmentScopeMismatch, 500, 502,
       ErrExecutionEnvironmentScopeMismatch.message()},
      {ErrExecutionEnvironmentNotReady, 500, 502, ErrExecutionEnvironmentNotReady.message()},
      {wrapped, 500, 502, wrapped.message()},
      {ErrExecutionBridgeUnavailable, 500, 502, ErrExecutionBridgeUnavailable.message()},
      {gone, 500, 502, gone.message()},
  };
  // The same handler serves each case. Setting resolve_error_ is enough, because the provider asks
  // for its connection again on each call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    resolve_error_ = c.err;
    Reply list = Route("ListInstalled", Session());
    EXPECT_EQ(list.status, c.list) << list.body;
    EXPECT_NE(list.Error().find(c.text), std::string::npos) << list.body;
    Reply install = Route("Install", Session(), R"({"source":"a/b"})");
    EXPECT_EQ(install.status, c.install) << install.body;
    EXPECT_NE(install.Error().find(c.text), std::string::npos) << install.body;
  }
  // Nothing reached the runner.
  std::lock_guard l(conn_->mu);
  EXPECT_TRUE(conn_->calls.empty());
}

// A reference the installer would refuse is the caller's mistake (400),
// found before anything runs, locally or on a runner.
TEST_F(SkillsHandlerTest, InstallRefusesBadReferencesAsTheCallersMistake) {
  // The runner road must come first: the local turn replaces handler_ and nothing puts the old one
  // back.
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "runner");
    if (local)
      handler_ =
          NewSkillsHandler({.store = store_, .project_stored = store_.get(), .skills = library_});
    // A source that begins with dashes has the look of a command option, and is refused with the
    // text quoted in the message.
    Reply option = Route("Install", Session(), R"({"source":"--registry=http://x"})");
    EXPECT_EQ(option.status, 400);
    EXPECT_EQ(option.Error(), "invalid install reference \"--registry=http://x\"");
    Reply none = Route("Install", Session(), R"({"skill_id":"x"})");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.Error(), "source or skill_id is required");
    Reply shell = Route("Install", Session(), R"({"source":"a/b;touch"})");
    EXPECT_EQ(shell.status, 400) << shell.body;
    // Not of the registry's form: a path here, an address of another host.
    Reply path = Route("Install", Session(), R"({"source":"a/b","skill_id":"../../x"})");
    EXPECT_EQ(path.status, 400) << path.body;
    // The message shows the joined form, source "a/b" and skill_id "../../x" as "a/b@../../x", so
    // the skill part is checked as well as the source.
    EXPECT_EQ(path.Error(),
              "invalid install reference \"a/b@../../x\": expected owner/repo or owner/repo@skill");
    Reply url = Route("Install", Session(), R"({"source":"file:///etc"})");
    EXPECT_EQ(url.status, 400) << url.body;
  }
  std::lock_guard l(conn_->mu);
  // This speaks for the runner turn only. The local handler has no connection to call, so there
  // the 400 answers are the evidence.
  EXPECT_TRUE(conn_->calls.empty());
}

}  // namespace
}  // namespace velmora::api
