// The workflow designer's routes on the real `velmora api` with its SQLite
// store and a signed-in caller: drafts forked and refused, files saved, and
// the answers for missing callers, other users' workspaces, bad bodies and
// bad values as one table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds long paths for the limit tests: Repeat("a/", 3) is "a/a/a/", and with "f.md" behind it
// the path has four segments.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each test starts its own server with two workspaces: `ws_`, where the caller is a member, and
// `other_`, where the membership has been taken away. Tests can therefore count workflows and
// drafts exactly without seeing those of another test.
class WorkflowsHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-workflows"));
    ASSERT_TRUE(server_.SignIn());
    ws_ = Bootstrap("app");
    // The second workspace is made through the API first, so it really exists; requests for it
    // should then get 403, whereas an unknown id gets 404.
    other_ = Bootstrap("other");
    // The caller leaves the second workspace: another user's, to the server.
    ExecSQL("DELETE FROM workspace_memberships WHERE workspace_id = ?", {other_});
  }

  // One statement on the server's own database file, its texts bound.
  void ExecSQL(const std::string& sql, const std::vector<std::string>& params) {
    // Searched on each call, since the path is not kept. SQLite's side files end in "-wal" or
    // "-shm" and so do not match.
    fs::path db;
    for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
      if (e.path().filename().string().ends_with(".db")) db = e.path();
    }
    // A failed ASSERT leaves this helper but not the test that called it: the failure is recorded
    // and the caller carries on.
    ASSERT_FALSE(db.empty());
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    // The server may hold the file's lock while it runs, so wait up to ten seconds for it.
    sqlite3_busy_timeout(conn, 10000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it copy the text, so
      // the statement does not rely on the caller's strings.
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    // One step carries out a whole INSERT or DELETE and reports SQLITE_DONE; a statement that
    // returns rows would fail here.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(conn);
    sqlite3_finalize(st);
    sqlite3_close(conn);
  }

  // The server answers, and its process is the one started.
  bool Alive() const {
    // Signal 0 delivers nothing and just checks that the process id exists. A crashed child that
    // has not been waited for still has its id, so the status request is needed as well.
    return ::kill(server_.pid(), 0) == 0 && server_.Call("GET", "/api/status").status == 200;
  }

  // Makes the project directory, then has the server create a workspace for it. The check does not
  // end the test, since ASSERT cannot be used in a function that returns a value; without an id in
  // the answer the result is empty.
  std::string Bootstrap(const std::string& name) {
    const auto project = fs::canonical(server_.home()) / "projects" / name;
    fs::create_directories(project);
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", project}}.dump());
    EXPECT_EQ(ws.status, 200) << ws.raw;
    return ws.body.value("id", "");
  }

  std::string designer(const std::string& ws) {
    return "/api/workspaces/" + ws + "/workflow-designer";
  }

  testing::ApiServer server_;
  std::string ws_, other_;
};

TEST_F(WorkflowsHTTP, DesignerForksSavesAndRefusesTakenIds) {
  const std::string d = designer(ws_);
  auto list = server_.Call("GET", d + "/workflows");
  ASSERT_EQ(list.status, 200) << list.raw;
  // A fresh server lists the two built-in workflows and no drafts, in a fixed order that the
  // indexes below rely on.
  ASSERT_EQ(list.body.size(), 2u);
  EXPECT_EQ(list.body[0]["workflow_id"], "ai-dlc");
  EXPECT_EQ(list.body[1]["workflow_id"], "spec-driven-dev");
  EXPECT_EQ(list.body[1]["root_path"], "definitions/spec-driven-dev");
  EXPECT_EQ(list.body[1]["editable"], false);

  auto fork =
      server_.Call("POST", d + "/workflows",
                   R"({"workflow_id":"my-flow","fork_from_workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(fork.status, 201) << fork.raw;
  EXPECT_EQ(fork.body["source_type"], "draft");
  EXPECT_EQ(fork.body["root_path"], "drafts/my-flow");
  // These rows depend on the fork just made. The first repeats it and gets 409, and so do ids of
  // built-ins, forked or not. An upper-case letter or a space makes the id itself invalid, so 400.
  // In the last row the id "x" is fine, but the source is a draft, which cannot be forked from:
  // 404.
  struct Taken {
    std::string body;
    int status;
  } taken[] = {
      {R"({"workflow_id":"my-flow","fork_from_workflow_id":"spec-driven-dev"})", 409},
      {R"({"workflow_id":"spec-driven-dev","fork_from_workflow_id":"spec-driven-dev"})", 409},
      {R"({"workflow_id":"ai-dlc"})", 409},
      {R"({"workflow_id":"My-Flow"})", 400},
      {R"({"workflow_id":"my flow"})", 400},
      {R"({"workflow_id":"x","fork_from_workflow_id":"my-flow"})", 404},
  };
  for (const Taken& t : taken) {
    auto a = server_.Call("POST", d + "/workflows", t.body);
    EXPECT_EQ(a.status, t.status) << t.body << " " << a.raw;
  }
  auto again = server_.Call("POST", d + "/workflows", R"({"workflow_id":"ai-dlc"})");
  EXPECT_EQ(again.error(), "workflow designer: workflow already exists");

  auto saved = server_.Call("PUT", d + "/drafts/my-flow/files/content?path=README.md",
                            R"({"content":"# Mine\n","expected_revision":"whatever"})");
  // The made-up expected_revision does not block the save, and the answer has no revision either:
  // the last save wins.
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["path"], "README.md");
  EXPECT_EQ(saved.body["content"], "# Mine\n");
  EXPECT_EQ(saved.body["language"], "markdown");
  EXPECT_EQ(saved.body["binary"], false);
  EXPECT_FALSE(saved.body.contains("revision"));
  auto emptied = server_.Call("PUT", d + "/drafts/my-flow/files/content?path=%20README.md%20",
                              R"({"content":""})");
  // The path was sent with an encoded space on each side and still reaches README.md, so it is
  // trimmed before the lookup.
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  // Empty content is left out of the answer rather than sent as an empty string, so a client has
  // to take a missing key as an empty file.
  EXPECT_FALSE(emptied.body.contains("content"));
  EXPECT_EQ(emptied.body["size"], 0);

  auto added =
      server_.Call("POST", d + "/drafts/my-flow/files", R"({"path":"prompts/reviewer.md"})");
  ASSERT_EQ(added.status, 201) << added.raw;
  // The request gave no content, so the server supplies a starting text with a heading made from
  // the file name: reviewer.md becomes "# Reviewer", ten characters.
  EXPECT_EQ(added.body["content"].get<std::string>().substr(0, 10), "# Reviewer");
  // Creating a file that exists is a conflict; changing one goes through PUT.
  EXPECT_EQ(
      server_.Call("POST", d + "/drafts/my-flow/files", R"({"path":"prompts/reviewer.md"})").status,
      409);

  auto detail = server_.Call("GET", d + "/workflows/draft/my-flow");
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["workflow"]["editable"], true);
  // The fork is not a plain copy: its file connector points into the draft's own directory, so its
  // artifacts stay apart from those of the workflow it came from.
  EXPECT_EQ(detail.body["definition"]["connectors"]["file"]["path"], "drafts/my-flow/artifacts/");
  auto listed = server_.Call("GET", d + "/workflows");
  ASSERT_EQ(listed.body.size(), 3u);
  // Drafts follow the built-ins: sorted by id alone, "my-flow" would stand before
  // "spec-driven-dev".
  EXPECT_EQ(listed.body[2]["workflow_id"], "my-flow");
  // Built-ins stay read-only beside the drafts.
  auto builtin = server_.Call("GET", d + "/workflows/builtin/spec-driven-dev");
  ASSERT_EQ(builtin.status, 200);
  EXPECT_EQ(builtin.body["workflow"]["editable"], false);
}

TEST_F(WorkflowsHTTP, DesignerErrorsAsOneTable) {
  // The draft must exist before the table runs, because several rows aim at its files and expect
  // to fail for another reason than a missing draft.
  ASSERT_EQ(server_
                .Call("POST", designer(ws_) + "/workflows",
                      R"({"workflow_id":"team-flow","name":"Team"})")
                .status,
            201);
  const std::string d = designer(ws_);
  // The content is 1,048,577 characters, one more than 1 MiB, and the JSON around it adds a little
  // more.
  const std::string big = Json{{"content", std::string((1 << 20) + 1, 'x')}}.dump();
  struct Case {
    std::string name, method, path, body;
    bool signed_in;
    int status;
    // An empty text means that the status alone is checked, as in the "save too big" row.
    std::string error;  // the JSON error, or the plain text for "!" prefixed
  } cases[] = {
      {"no identity", "GET", d + "/workflows", "", false, 401, "authentication required"},
      {"other user's workspace", "GET", designer(other_) + "/workflows", "", true, 403,
       "!forbidden"},
      {"other user's workspace, bad body first", "POST", designer(other_) + "/workflows", "{", true,
       403, "!forbidden"},
      {"missing workspace", "GET", designer("ws_missing") + "/workflows", "", true, 404,
       "workspace not found"},
      {"unknown key", "POST", d + "/workflows", R"({"workflow_id":"a","extra":1})", true, 400,
       "invalid request body"},
      {"two values", "POST", d + "/workflows", R"({"workflow_id":"a"}{"workflow_id":"b"})", true,
       400, "invalid request body"},
      {"empty body", "POST", d + "/workflows", "", true, 400, "invalid request body"},
      {"wrong type", "POST", d + "/drafts/team-flow/files", R"({"path":7})", true, 400,
       "invalid request body"},
      {"unknown source", "GET", d + "/workflows/other/x", "", true, 400,
       "workflow designer: invalid input: unknown source_type \"other\""},
      {"builtin not a draft", "GET", d + "/workflows/draft/spec-driven-dev", "", true, 404,
       "workflow designer: workflow not found"},
      {"read without path", "GET", d + "/workflows/builtin/ai-dlc/files/content", "", true, 400,
       "workflow designer: invalid input: path is required"},
      {"read a directory", "GET", d + "/workflows/builtin/ai-dlc/files/content?path=agents", "",
       true, 400, "workflow designer: invalid input: agents is a directory"},
      {"read escaping", "GET", d + "/workflows/draft/team-flow/files/content?path=../../etc/passwd",
       "", true, 400, "workflow designer: invalid input: invalid path"},
      {"save without path", "PUT", d + "/drafts/team-flow/files/content", R"({"content":"x"})",
       true, 400, "path is required"},
      {"save a missing file", "PUT", d + "/drafts/team-flow/files/content?path=nope.md",
       R"({"content":"x"})", true, 404, "workflow designer: file not found: \"nope.md\""},
      {"save too big", "PUT", d + "/drafts/team-flow/files/content?path=workflow.yaml", big, true,
       400, ""},
      {"save into a builtin", "PUT", d + "/drafts/ai-dlc/files/content?path=workflow.yaml",
       R"({"content":"x"})", true, 404, "workflow designer: workflow not found"},
  };
  // The row order does not matter, as each request is refused. The "bad body first" row pairs a
  // broken body with a foreign workspace: its 403 shows that access is decided before the body is
  // parsed. The "two values" row shows that a body must hold one JSON value with nothing after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = server_.Call(c.method, c.path, c.body, c.signed_in);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // The mark is cut off before the search. These answers are not JSON, so the content type and
    // the text are looked for in the raw response.
    if (c.error.starts_with("!")) {
      EXPECT_NE(a.raw.find("text/plain"), std::string::npos) << a.raw;
      EXPECT_NE(a.raw.find(c.error.substr(1)), std::string::npos) << a.raw;
    } else if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
    }
  }
  // The refused save left the draft as it was.
  auto yaml =
      server_.Call("GET", d + "/workflows/draft/team-flow/files/content?path=workflow.yaml");
  ASSERT_EQ(yaml.status, 200);
  // Nine characters is the length of "workflow:", the key that the generated file starts with; the
  // refused content was nothing but x's.
  EXPECT_EQ(yaml.body["content"].get<std::string>().substr(0, 9), "workflow:");
  EXPECT_EQ(yaml.body["language"], "yaml");
}

// Texts as long as a body carries, each of which once crashed the server
// (the YAML writer's matcher recursed per character; the file tree per path
// segment) or was stored without a bound: each is refused with 400 and a
// clear text, nothing is stored, and the server lives.
TEST_F(WorkflowsHTTP, OversizedDesignerTextsAnswer400AndTheServerLives) {
  const std::string d = designer(ws_);
  ASSERT_EQ(
      server_.Call("POST", d + "/workflows", R"({"workflow_id":"team-flow","name":"Team"})").status,
      201);
  const std::string kInvalid = "workflow designer: invalid input: ";
  // The limit covers `workflow_id` and the id of the workflow to fork from alike: the row with a
  // 60,000-digit fork id expects this same text.
  const std::string kIDLength = kInvalid + "workflow_id must be at most 128 characters";
  const std::string kName = kInvalid + "name must be at most 200 characters";
  const std::string kPathBytes = kInvalid + "path must be at most 4096 bytes";
  const std::string kSegments =
      kInvalid + "path must have at most 64 segments of at most 255 bytes each";
  // There is no status field, as each row must answer 400.
  struct Case {
    std::string name, method, path, body, error;
  } cases[] = {
      {"50,000-digit id", "POST", d + "/workflows",
       Json{{"workflow_id", std::string(50000, '1')}}.dump(), kIDLength},
      {"900 KB id", "POST", d + "/workflows",
       Json{{"workflow_id", std::string(900 * 1024, 'a')}}.dump(), kIDLength},
      {"id led by a hyphen", "POST", d + "/workflows", R"({"workflow_id":"-rf","name":"N"})",
       kInvalid + "workflow_id must not start with a hyphen"},
      {"200,000-character name", "POST", d + "/workflows",
       Json{{"workflow_id", "named"}, {"name", std::string(200000, 'n')}}.dump(), kName},
      {"200,000-digit name", "POST", d + "/workflows",
       Json{{"workflow_id", "named"}, {"name", std::string(200000, '9')}}.dump(), kName},
      {"60,000-digit fork id", "POST", d + "/workflows",
       Json{{"workflow_id", "forked"}, {"fork_from_workflow_id", std::string(60000, '6')}}.dump(),
       kIDLength},
      {"20,000-segment path", "POST", d + "/drafts/team-flow/files",
       Json{{"path", Repeat("a/", 20000) + "f.md"}}.dump(), kPathBytes},
      {"65-segment path", "POST", d + "/drafts/team-flow/files",
       Json{{"path", Repeat("a/", 64) + "f.md"}}.dump(), kSegments},
      {"256-byte segment", "POST", d + "/drafts/team-flow/files",
       Json{{"path", std::string(256, 's')}}.dump(), kSegments},
      {"overlong saved path", "PUT", d + "/drafts/team-flow/files/content?path=" + Repeat("a/", 65),
       R"({"content":"x"})", kSegments},
      {"overlong id in the route", "GET", d + "/workflows/draft/" + std::string(2000, '1'), "",
       kIDLength},
      {"overlong read path", "GET",
       d + "/workflows/draft/team-flow/files/content?path=" + std::string(4097, 'p'), "",
       kPathBytes},
  };
  // The rows show which limit answers first. 20,000 times "a/" plus "f.md" is 40,004 bytes, over
  // the 4096-byte limit; 64 times "a/" plus "f.md" is just 132 bytes but 65 segments, one too
  // many. The single names of 256 and 4097 characters are likewise one over their limits. Two rows
  // use the id "named": had the first been stored, the second would answer 409.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = server_.Call(c.method, c.path, c.body);
    // Cut to 300 characters, in case a failing answer carries the long text back.
    EXPECT_EQ(a.status, 400) << a.raw.substr(0, 300);
    EXPECT_EQ(a.error(), c.error);
    // Checked after each request and fatal, so the trace names the very text that stopped the
    // server.
    ASSERT_TRUE(Alive());
  }
  // A draft with no name does not load: the caller's mistake, told as such.
  for (const std::string& body : {std::string(R"({"workflow_id":"blank"})"),
                                  std::string(R"({"workflow_id":"blank","name":"  "})")}) {
    // A missing name and one of two spaces are treated alike.
    auto a = server_.Call("POST", d + "/workflows", body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_TRUE(a.error().starts_with(kInvalid)) << a.raw;
    // The exact wording is left open here; the text has to mention the name.
    EXPECT_NE(a.error().find("name"), std::string::npos) << a.raw;
  }
  auto list = server_.Call("GET", d + "/workflows");
  ASSERT_EQ(list.status, 200) << list.raw;
  // The two built-ins and "team-flow": no refused id has left a draft behind.
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[2]["workflow_id"], "team-flow");
  auto detail = server_.Call("GET", d + "/workflows/draft/team-flow");
  ASSERT_EQ(detail.status, 200);
  // The refused paths began with "a/", so a stored one would show as a top-level entry "a".
  for (const auto& e : detail.body["files"]) EXPECT_NE(e["name"], "a");
}

// A draft path stored before the path limits held (a 20,000-segment path
// crashed every read of its draft, and again after each restart): seeded in
// the database file before start, the server serves the draft without it,
// and the draft stays editable.
TEST_F(WorkflowsHTTP, AStoredOverlongDraftPathNoLongerStopsTheServer) {
  const std::string d = designer(ws_);
  ASSERT_EQ(
      server_.Call("POST", d + "/workflows", R"({"workflow_id":"team-flow","name":"Team"})").status,
      201);
  // The rows are written while the server is down, so the next start finds them already in place.
  // The home and its database outlive the stop, which ExecSQL relies on.
  server_.Stop();
  // A direct insert is needed because the file route refuses such paths with 400. The path is the
  // one bound value.
  const std::string seed =
      "INSERT INTO workflow_files (workflow_id, path, content, created_at, updated_at) "
      "VALUES ('team-flow', ?, 'x', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
  // The three rows break different limits: the first two are 40,004 and 32,004 bytes long, over
  // the byte limit, while the third is a single name of 303 bytes, which breaks just the 255-byte
  // segment limit.
  ExecSQL(seed, {Repeat("a/", 20000) + "f.md"});
  ExecSQL(seed, {Repeat("b/", 16000) + "f.md"});
  ExecSQL(seed, {std::string(300, 'c') + ".md"});
  // The second round shows that the stored rows do no harm on a later start either, after the
  // draft has been read and saved.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
    ASSERT_TRUE(server_.Restart());
    // The test signs in again after each start, before it calls the designer's routes.
    ASSERT_TRUE(server_.SignIn());
    auto detail = server_.Call("GET", d + "/workflows/draft/team-flow");
    ASSERT_EQ(detail.status, 200) << detail.raw.substr(0, 300);
    // A tree 20,000 levels deep could not fit: at ten characters a level for `"name":"a"` alone it
    // would pass 200,000.
    EXPECT_LT(detail.raw.size(), 100000u);
    std::vector<std::string> top;
    for (const auto& e : detail.body["files"]) top.push_back(e["name"]);
    // The exact list shows both halves: no "a", "b" or long "c" name appears, and the draft's
    // regular entries are all still there.
    EXPECT_EQ(top, (std::vector<std::string>{"agents", "connectors", "prompts", "schemas",
                                             "templates", "workflow.yaml"}));
    EXPECT_TRUE(detail.body.contains("definition"));
    EXPECT_EQ(server_.Call("GET", d + "/workflows").status, 200);
    // Saving requires an existing file, so a 200 also shows that the draft's other files can still
    // be reached.
    auto saved =
        server_.Call("PUT", d + "/drafts/team-flow/files/content?path=prompts/coordinator.md",
                     R"({"content":"# Coordinator\n"})");
    EXPECT_EQ(saved.status, 200) << saved.raw;
    EXPECT_TRUE(Alive());
  }
}

// The workflow routes: activation twice (one instance), a chat bound to it,
// deactivation twice, and the refusals as one table.
TEST_F(WorkflowsHTTP, ActivateBindAndDeactivate) {
  const std::string workflows = "/api/workspaces/" + ws_ + "/workflows";
  auto ws = server_.Call("GET", "/api/workspaces/" + ws_);
  ASSERT_EQ(ws.status, 200) << ws.raw;
  Json session_body{{"workspace_id", ws_}};
  // The session is tied to the workspace's first project when there is one; otherwise the
  // workspace id goes alone.
  if (ws.body.contains("workspace_projects") && !ws.body["workspace_projects"].empty()) {
    session_body["workspace_project_id"] = ws.body["workspace_projects"][0]["id"];
  }
  auto session = server_.Call("POST", "/api/sessions", session_body.dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  const std::string session_id = session.body["id"];

  auto first = server_.Call("POST", workflows, R"({"workflow_id":"spec-driven-dev"})");
  // The status tells the two outcomes apart: 201 when an instance was made, 200 when the existing
  // one is returned.
  ASSERT_EQ(first.status, 201) << first.raw;
  const std::string instance = first.body["instance"]["id"];
  // The id has a space on each side this time; it is trimmed, so it finds the same instance.
  auto again = server_.Call("POST", workflows, R"({"workflow_id":" spec-driven-dev "})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["instance"]["id"], instance);

  auto listed = server_.Call("GET", workflows);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // A second instance made by the repeated activation would show up here.
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["instance"]["id"], instance);
  auto all = server_.Call("GET", "/api/workflows");
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_FALSE(all.body.empty());
  EXPECT_EQ(server_.Call("GET", "/api/workflows/spec-driven-dev").status, 200);

  // Chats now reach the workflow store: the workflow agent rules apply.
  std::string agent;
  // `agents` is an object keyed by name, and one existing name is enough, so the loop stops at the
  // first. Taking it from the answer keeps the test free of a fixed agent name.
  for (const auto& [name, a] : first.body["workflow"]["agents"].items()) {
    agent = name;
    break;
  }
  ASSERT_FALSE(agent.empty()) << first.raw;
  auto chat = server_.Call("POST", "/api/chats",
                           Json{{"session_id", session_id},
                                {"provider_type", "llm"},
                                {"workflow_instance_id", instance},
                                {"agent_name", agent}}
                               .dump());
  // Everything but the provider type is valid: the session, the instance and the agent exist. The
  // 400 therefore comes from the rule that the error text names.
  EXPECT_EQ(chat.status, 400) << chat.raw;
  EXPECT_EQ(chat.error(), "workflow agent chats require provider_type \"acp\"");

  auto gone = server_.Call("DELETE", workflows + "/" + instance);
  EXPECT_EQ(gone.status, 204) << gone.raw;
  // Deactivating is not silently repeatable: once the instance is gone, the same request answers
  // 404.
  auto twice = server_.Call("DELETE", workflows + "/" + instance);
  EXPECT_EQ(twice.status, 404) << twice.raw;
  EXPECT_EQ(twice.error(), "workflow instance not found");

  // A draft forked in the designer activates once and is reused after.
  auto forked =
      server_.Call("POST", designer(ws_) + "/workflows",
                   R"({"workflow_id":"my-flow","fork_from_workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(forked.status, 201) << forked.raw;
  const std::string draft = R"({"workflow_id":"my-flow","source_type":"draft"})";
  auto made = server_.Call("POST", workflows, draft);
  // This expects 201 although "spec-driven-dev", which the draft was forked from, was active
  // earlier: a draft gets an instance of its own.
  ASSERT_EQ(made.status, 201) << made.raw;
  auto reused = server_.Call("POST", workflows, draft);
  ASSERT_EQ(reused.status, 200) << reused.raw;
  EXPECT_EQ(reused.body["instance"]["id"], made.body["instance"]["id"]);
  // The source type is matched exactly, so "Draft" with a capital is refused even though the draft
  // exists and is active.
  EXPECT_EQ(
      server_.Call("POST", workflows, R"({"workflow_id":"my-flow","source_type":"Draft"})").status,
      400);

  const std::string theirs = "/api/workspaces/" + other_ + "/workflows";
  // `token` says whether the request carries the caller's sign-in; the two rows without it expect
  // 401 on a read and on a write.
  struct Row {
    std::string name, method, path, body;
    bool token;
    int status;
    std::string error;  // the JSON error; empty: plain-text "forbidden"
  } rows[] = {
      {"no identity", "GET", "/api/workflows", "", false, 401, "authentication required"},
      {"no identity activation", "POST", workflows, R"({"workflow_id":"ai-dlc"})", false, 401,
       "authentication required"},
      {"another user's workspace", "POST", theirs, R"({"workflow_id":"ai-dlc"})", true, 403, ""},
      {"another user's list", "GET", theirs, "", true, 403, ""},
      {"unknown workspace", "GET", "/api/workspaces/ws_none/workflows", "", true, 404,
       "workspace not found"},
      {"unknown key", "POST", workflows, R"({"workflow_id":"ai-dlc","x":1})", true, 400,
       "invalid request body"},
      {"two values", "POST", workflows, R"({"workflow_id":"ai-dlc"}{})", true, 400,
       "invalid request body"},
      {"blank workflow id", "POST", workflows, R"({"workflow_id":" "})", true, 400,
       "workflow_id is required"},
      {"unknown workflow", "GET", "/api/workflows/nope", "", true, 404, "workflow not found"},
      {"unsupported scope", "POST", workflows,
       R"({"workflow_id":"ai-dlc","project_scope":{"target_scope":"galaxy"}})", true, 400,
       "workflow instance config: unsupported target_scope \"galaxy\""},
  };
  // Each request is refused, so the rows do not affect one another. A workspace that exists but is
  // not the caller's gives 403, an unknown one 404. A workflow id of one space counts as missing,
  // and a second JSON value after the first makes the whole body invalid.
  for (const auto& row : rows) {
    auto a = server_.Call(row.method, row.path, row.body, row.token);
    EXPECT_EQ(a.status, row.status) << row.name << ": " << a.raw;
    if (row.error.empty()) {
      // The blank line in the search text ties the word to the very start of the body, so one in a
      // header would not count.
      EXPECT_NE(a.raw.find("\r\n\r\nforbidden"), std::string::npos) << row.name << ": " << a.raw;
    } else {
      EXPECT_EQ(a.error(), row.error) << row.name;
    }
  }
}

}  // namespace
}  // namespace velmora
