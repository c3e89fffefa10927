// The project-source routes over a real SQLite store and a GitHub stand-in
// started as its own process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/request_identity_testing.h"
#include "api/store/errors.h"
#include "api/store/project_source_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/workspace_handler.h"
#include "base/hash.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/testing.h"
#include "sourcecontrol/github/client.h"
#include "sourcecontrol/github/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// Gives a null value for text that does not parse, such as the empty body of a 204.
Json Parse(const std::string& body) {
  auto j = base::ParseJSON(body);
  return j.value_or(Json());
}

struct ProjectSourceRoutesHarness {
  explicit ProjectSourceRoutesHarness(
      std::vector<std::string> fake_args = {"--user", "ghp_a=octo:7:repo", "--user",
                                            "ghp_b=other:8:repo", "--repo", "Octo/hello"},
      bool with_github = true) {
    // A failed start is reported with EXPECT because ASSERT macros return a value-less statement
    // and do not compile in a constructor. gh then stays null and the setup goes on without a
    // client.
    auto fake = github::FakeGitHub::Start(fake_args);
    EXPECT_TRUE(fake.has_value()) << fake.error().message();
    if (fake) gh = std::move(*fake);
    std::shared_ptr<github::SourceGitHubConnector> client;
    // Left null when GitHub is switched off, which is the setup the 503 answer needs.
    if (with_github && gh) client = *github::NewClient(gh->URL());
    f.AddAccount("a");
    f.AddAccount("b");
    handler = NewWorkspaceHandler({.store = store,
                                   .ports = WorkspaceStorePortsOf(SQLiteStorePorts(*f.store)),
                                   .source_github = client});
    routes = handler->Handlers();
    http::Request r;
    r.body = Json{{"path", f.MakeDir("p")}}.dump();
    r.context = testing::As("a");
    http::RecordingResponseWriter w;
    routes.at("BootstrapWorkspace")(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    Json ws = Parse(w.body());
    ws_id = ws.value("id", "");
    // Bootstrapping also makes the workspace's first project, and the binding routes use it by
    // default.
    project_id = ws["workspace_projects"][0].value("id", "");
    conn_a = Connect("user_a", "ghp_a");
    conn_b = Connect("user_b", "ghp_b");  // another user of the same account
  }
  // Writes the connection straight to the store, so no route and no GitHub call is involved. The
  // account is fixed because both users belong to it. Returns "" if the store refuses.
  std::string Connect(const std::string& user, const std::string& token) {
    auto c = store->CreateSourceConnectionWithCredential(
        base::Context::Background(),
        {.account_id = "acct_a", .user_id = user, .provider = "github", .status = "ready"},
        {.kind = "pat", .secret = token});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? c->id : "";
  }
  // An empty ws or project stands for the harness's own ids, so a test that wants a blank id has
  // to send spaces. An empty who sends the request without an identity.
  struct Call {
    std::string body;
    std::string query;
    std::string ws;       // default: ws_id
    std::string project;  // default: project_id
    std::string who = "a";
  };
  // Sets both path values on every call; routes that work on the workspace alone do not read the
  // project one. An unknown operation name throws from at(), so a mistyped test fails loudly.
  http::RecordingResponseWriter Run(const std::string& op, Call c) {
    http::Request r;
    r.body = c.body;
    r.raw_query = c.query;
    r.context = c.who.empty() ? base::Context::Background() : testing::As(c.who);
    r.SetPathValue("id", c.ws.empty() ? ws_id : c.ws);
    r.SetPathValue("workspaceProjectId", c.project.empty() ? project_id : c.project);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
  // Holds just the four fields a GitHub create needs, so a test adds or replaces one key to leave
  // the accepted form.
  Json GitHubBody(const std::string& conn, const std::string& owner = "octo") {
    return Json{{"kind", "github_repo"},
                {"source_connection_id", conn},
                {"owner", owner},
                {"repo", "hello"}};
  }

  // Declared first so that the variable is set before the store fixture is built and is still set
  // while the fixture is torn down.
  base::testing::ScopedEnvVars env{
      {{"VELMORA_SOURCE_CREDENTIAL_KEY", base::HexEncode(std::string(32, '\x33'))}}};
  std::unique_ptr<github::FakeGitHub> gh;
  testing::StoreFixture f;
  // The fixture stays the owner of the store, so this pointer must not delete it.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceHandler> handler;
  std::map<std::string, http::Handler> routes;
  std::string ws_id, project_id, conn_a, conn_b;
};

// Checks status, text and code together. A missing code reads as "", so an empty expectation does
// not tell an absent code from an empty one; label names the failing case.
void ExpectCoded(const http::RecordingResponseWriter& w, int status, const std::string& error,
                 const std::string& code, const std::string& label = "") {
  EXPECT_EQ(w.status(), status) << label << " " << w.body();
  Json j = Parse(w.body());
  EXPECT_EQ(j.value("error", ""), error) << label;
  EXPECT_EQ(j.value("code", ""), code) << label;
}

// Follows one source from create through bind and read to unbind. Each step uses what the one
// before left in the store, so their order cannot change.
TEST(ProjectSourceRoutesTest, GitHubSourceTakesItsFactsFromGitHub) {
  ProjectSourceRoutesHarness h;
  auto made = h.Run("CreateProjectSource", {.body = h.GitHubBody(h.conn_a).dump()});
  ASSERT_EQ(made.status(), 201) << made.body();
  Json s = Parse(made.body());
  EXPECT_EQ(s["owner"], "Octo");
  EXPECT_EQ(s["repo"], "hello");
  EXPECT_EQ(s["provider"], "github");
  EXPECT_EQ(s["access_status"], "ready");
  EXPECT_EQ(s["clone_url"], "https://github.com/Octo/hello.git");
  EXPECT_EQ(s["default_branch"], "main");
  EXPECT_EQ(s["account_id"], "acct_a");
  // A GitHub source has no local path, and the key is left out of the answer instead of being sent
  // empty.
  EXPECT_FALSE(s.contains("local_path"));

  // "OCTO" leads to the same Octo/hello, so the create passes GitHub's check and is refused only
  // by the store, as a duplicate.
  ExpectCoded(h.Run("CreateProjectSource", {.body = h.GitHubBody(h.conn_a, "OCTO").dump()}), 409,
              "constraint violation", "project_source_constraint_failure");

  // The key "extra" is ignored by bind; the create route would refuse a body with an unknown key.
  auto bound = h.Run("BindWorkspaceProjectSource",
                     {.body = Json{{"project_source_id", s["id"]}, {"extra", 1}}.dump()});
  ASSERT_EQ(bound.status(), 200) << bound.body();
  EXPECT_EQ(Parse(bound.body())["active"], true);
  auto read = h.Run("GetActiveWorkspaceProjectSourceBinding", {});
  ASSERT_EQ(read.status(), 200) << read.body();
  EXPECT_EQ(Parse(read.body())["project_source_id"], s["id"]);
  auto removed = h.Run("UnbindWorkspaceProjectSource", {});
  EXPECT_EQ(removed.status(), 204);
  EXPECT_EQ(removed.body(), "");
  // With the binding gone, reading and removing give the same 404, so a repeated unbind is
  // reported and not silently accepted.
  for (const char* op :
       {"GetActiveWorkspaceProjectSourceBinding", "UnbindWorkspaceProjectSource"}) {
    ExpectCoded(h.Run(op, {}), 404, "project source binding not found", "source_binding_missing",
                op);
  }
  // A bind of someone else's connection is refused before the store is asked.
  auto foreign = h.Run("BindWorkspaceProjectSource",
                       {.body = Json{{"project_source_id", s["id"]}}.dump(), .who = "b"});
  EXPECT_EQ(foreign.status(), 403) << foreign.body();  // not b's workspace
}

// Cases made by with() change a single field of a body that is otherwise accepted, so the refusal
// comes from that field. After all of them the source list must still be empty.
TEST(ProjectSourceRoutesTest, GitHubCreateRefusals) {
  ProjectSourceRoutesHarness h;
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error, code;
  };
  Json base = h.GitHubBody(h.conn_a);
  // Works on a copy of base, so one case's change does not carry over into the next.
  auto with = [&](const char* key, Json v) {
    Json b = base;
    b[key] = v;
    return b;
  };
  // Known keys that a client may not set fail in preparation with source_kind_invalid, while
  // unknown keys and wrong types fail earlier, in decoding, with invalid_request. Another user's
  // connection and one that does not exist get the same 401, so the answer does not tell them
  // apart.
  const Case cases[] = {
      {"clone url from the client", with("clone_url", "https://evil.example/x.git"), 400,
       "invalid project source", "source_kind_invalid"},
      {"default branch from the client", with("default_branch", "dev"), 400,
       "invalid project source", "source_kind_invalid"},
      {"other provider", with("provider", "gitlab"), 400, "invalid project source",
       "source_kind_invalid"},
      {"no repo", with("repo", " "), 400, "invalid project source", "source_kind_invalid"},
      {"unknown key", with("private", true), 400, "invalid request body", "invalid_request"},
      {"wrong type", with("owner", 5), 400, "invalid request body", "invalid_request"},
      {"other user's connection", with("source_connection_id", h.conn_b), 401,
       "source authentication required", "source_auth_required"},
      {"unknown connection", with("source_connection_id", "sconn_x"), 401,
       "source authentication required", "source_auth_required"},
      {"repository GitHub does not show", with("repo", "secret"), 403,
       "source repository forbidden", "source_repo_forbidden"},
      {"new git unconfirmed", Json{{"kind", "new_git"}, {"local_path", "/x"}}, 409,
       "git initialization confirmation required", "git_init_requires_confirmation"},
      {"local without proof", Json{{"kind", "local_git"}, {"local_path", "/x"}}, 409,
       "local bridge approved root proof required", "local_bridge_proof_required"},
  };
  for (const Case& c : cases) {
    ExpectCoded(h.Run("CreateProjectSource", {.body = c.body.dump()}), c.status, c.error, c.code,
                c.name);
  }
  auto none = h.Run("CreateProjectSource", {.body = "{", .who = "a"});
  ExpectCoded(none, 400, "invalid request body", "invalid_request");
  // Only the lack of success is pinned here, not which refusal a caller without identity gets.
  auto anon = h.Run("CreateProjectSource", {.body = base.dump(), .who = ""});
  EXPECT_NE(anon.status(), 201);
  // Nothing reached the store.
  Json page = Parse(h.Run("ListProjectSources", {}).body());
  EXPECT_TRUE(page["project_sources"].empty()) << page.dump();
}

// A 403 and a 404 from GitHub both become 403 source_repo_forbidden. A 500 has no row in the error
// table, so it falls through to the general text without a code.
TEST(ProjectSourceRoutesTest, GitHubAnswersMapToTheirCodes) {
  struct Case {
    std::string status;
    int want;
    std::string code;
  } cases[] = {
      {"401", 401, "source_auth_required"},
      {"404", 403, "source_repo_forbidden"},
      {"403", 403, "source_repo_forbidden"},
      {"500", 500, ""},
  };
  for (const Case& c : cases) {
    ProjectSourceRoutesHarness h(
        {"--user", "ghp_a=octo:7:repo", "--repo", "Octo/hello", "--status", c.status});
    auto w = h.Run("CreateProjectSource", {.body = h.GitHubBody(h.conn_a).dump()});
    EXPECT_EQ(w.status(), c.want) << c.status << " " << w.body();
    Json j = Parse(w.body());
    EXPECT_EQ(j.value("code", ""), c.code) << c.status;
    if (c.want == 500) {
      EXPECT_EQ(j.value("error", ""), "project source operation failed");
    }
  }
  // The connection still exists because Connect writes to the store directly, so the request gets
  // past the body and identity checks and stops at the missing connector.
  ProjectSourceRoutesHarness none({}, /*with_github=*/false);
  ExpectCoded(none.Run("CreateProjectSource", {.body = none.GitHubBody(none.conn_a).dump()}), 503,
              "source provider unavailable", "source_provider_unavailable");
}

TEST(ProjectSourceRoutesTest, ListLimitsAndPaths) {
  ProjectSourceRoutesHarness h;
  // "abc" has no digits, "0" is below 1, "-3" is refused for its sign and "1.5" leaves text
  // unread; they share one answer.
  for (const char* limit : {"abc", "0", "-3", "1.5"}) {
    ExpectCoded(h.Run("ListProjectSources", {.query = std::string("limit=") + limit}), 400,
                "limit must be a positive integer", "invalid_request", limit);
  }
  // 101 is the first value over the bound, and 100 is accepted further down.
  ExpectCoded(h.Run("ListProjectSources", {.query = "limit=101"}), 400, "limit must be at most 100",
              "invalid_request");
  // Too large for long long, so it is reported as not a positive integer and not as above 100.
  ExpectCoded(h.Run("ListProjectSources", {.query = "limit=99999999999999999999"}), 400,
              "limit must be a positive integer", "invalid_request");
  auto ok = h.Run("ListProjectSources", {.query = "limit=100"});
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // With nothing more to fetch the key is left out, so a client can take its absence as the end of
  // the list.
  EXPECT_EQ(ok.body().find("next_cursor"), std::string::npos);
  // A cursor names a source, so one the store does not know is answered like a missing source.
  ExpectCoded(h.Run("ListProjectSources", {.query = "cursor=psrc_unknown"}), 404,
              "project source not found", "project_source_missing");

  // Spaces and not "", since Run replaces an empty ws with the harness's workspace.
  auto blank_ws = h.Run("ListProjectSources", {.ws = "  "});
  EXPECT_EQ(blank_ws.status(), 400);
  EXPECT_EQ(Parse(blank_ws.body()).value("error", ""), "workspace id is required");
  auto blank_project = h.Run("GetActiveWorkspaceProjectSourceBinding", {.project = " "});
  EXPECT_EQ(blank_project.status(), 400);
  EXPECT_EQ(Parse(blank_project.body()).value("error", ""), "workspace_project_id is required");
  EXPECT_EQ(h.Run("ListProjectSources", {.who = "b"}).status(), 403);

  ExpectCoded(h.Run("BindWorkspaceProjectSource", {.body = R"({"project_source_id":"  "})"}), 400,
              "project_source_id is required", "invalid_request");
  // Valid JSON, but neither an object nor null, so it is an invalid body and not a missing id.
  ExpectCoded(h.Run("BindWorkspaceProjectSource", {.body = "[1]"}), 400, "invalid request body",
              "invalid_request");
  // The refusal comes from the source lookup during validation, before a bind is tried.
  ExpectCoded(h.Run("BindWorkspaceProjectSource", {.body = R"({"project_source_id":"psrc_x"})"}),
              404, "project source not found", "project_source_missing");
}

// Covers each row of the error table, plus two errors that have no row and must end in the general
// 500.
TEST(ProjectSourceRoutesTest, ErrorTable) {
  struct Case {
    base::Error error;
    int status;
    std::string text, code;  // text "": the wrapped message
  } cases[] = {
      {ErrProjectSourceBindingNotFound, 404, "project source binding not found",
       "source_binding_missing"},
      {ErrProjectSourceNotFound, 404, "project source not found", "project_source_missing"},
      {ErrNotFound, 404, "project source not found", "project_source_missing"},
      {ErrInvalidProjectSourceRequest, 400, "", "invalid_request"},
      {ErrInvalidProjectSource, 400, "", "source_kind_invalid"},
      {ErrGitInitializationConfirmationRequired, 409, "", "git_init_requires_confirmation"},
      {ErrLocalBridgeProofRequired, 409, "", "local_bridge_proof_required"},
      {ErrProjectSourceLinkMismatch, 409, "", "source_link_mismatch"},
      {ErrConstraintViolation, 409, "", "project_source_constraint_failure"},
      {ErrSourceAuthenticationRequired, 401, "source authentication required",
       "source_auth_required"},
      {github::ErrAuthenticationRequired, 401, "source authentication required",
       "source_auth_required"},
      {ErrSourceAuthenticationFailed, 401, "source authentication failed", "source_auth_failed"},
      {github::ErrRepositoryForbidden, 403, "source repository forbidden", "source_repo_forbidden"},
      {ErrSourceProviderUnavailable, 503, "", "source_provider_unavailable"},
      {ErrCredentialEncryptionUnconfigured, 500, "project source operation failed", ""},
      {base::Error::New("disk I/O error"), 500, "project source operation failed", ""},
  };
  for (const Case& c : cases) {
    // Wrapping shows that rows are found through the added prefix. Rows without a fixed text must
    // then return the wrapped message, prefix included.
    base::Error wrapped = base::Wrap(c.error, "projectSource.Op(x)");
    http::RecordingResponseWriter w;
    writeProjectSourceError(w, wrapped);
    EXPECT_EQ(w.status(), c.status) << c.error.message();
    Json j = Parse(w.body());
    EXPECT_EQ(j.value("error", ""), c.text.empty() ? wrapped.message() : c.text);
    EXPECT_EQ(j.value("code", ""), c.code) << c.error.message();
    // value() gives "" for a missing key as well as an empty one, so the key's presence is checked
    // on its own.
    EXPECT_EQ(j.contains("code"), !c.code.empty());
  }
}

}  // namespace
}  // namespace velmora::api
