// The workflow tools on the real `velmora api`: a workspace with
// spec-driven-dev active, a workflow agent chat made through POST
// "/api/chats", and its "spec-tools" endpoint driven by the official MCP
// client (initialise and list) and by plain JSON-RPC through a whole
// sequence: capabilities, an intent, work items depending on each other, a
// refused dry run whose text lists every problem, ready work, a claim, an
// update and a completion, each touched artifact then linked to the chat as
// "references". Hostile calls (wrong types, huge and deep arguments, the
// token of another chat on this chat's path) are refused cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "api/store/sqlite/sqlite_store.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "mcptoken/mcptoken.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Text that does not parse gives a null value rather than an error. A `["key"]` on that null
// yields null again, so a comparison with an expected value fails as an ordinary test failure.
Json parsed(const std::string& text) {
  auto j = base::ParseJSON(text);
  return j ? *j : Json();
}

// GoogleTest builds a new fixture for each test, so SetUp starts a server and makes the workspace,
// session, instance and two chats every time. The steps feed each other: the session needs the
// workspace id, a chat needs the session and the instance, and a token needs the secret and
// account read from the database.
class WorkflowToolsHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-workflow-tools"));
    ASSERT_TRUE(server_.SignIn());
    fs::path repo = fs::canonical(server_.home()) / "projects" / "app";
    // The directory is made before the bootstrap call that names it; canonical() in turn needs the
    // server's home to exist, so Start comes first.
    fs::create_directories(repo);
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.raw;
    workspace_ = ws.body["id"];
    Json session_body = {{"workspace_id", workspace_}};
    // The project id is sent along when the bootstrap answer has one, taking the first; otherwise
    // the session is made from the workspace alone.
    if (ws.body.contains("workspace_projects") && !ws.body["workspace_projects"].empty()) {
      session_body["workspace_project_id"] = ws.body["workspace_projects"][0]["id"];
    }
    auto session = server_.Call("POST", "/api/sessions", session_body.dump());
    ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
    session_ = session.body["id"];
    // Activation has to come before AgentChat, which sends `instance_` in its body.
    auto active = server_.Call("POST", "/api/workspaces/" + workspace_ + "/workflows",
                               R"({"workflow_id":"spec-driven-dev"})");
    ASSERT_EQ(active.status, 201) << active.raw;
    instance_ = active.body["instance"]["id"];
    chat_ = AgentChat();
    ASSERT_FALSE(chat_.empty());
    other_chat_ = AgentChat();

    // The file is looked up by name under the home, and this must happen before Query, which opens
    // `db_`.
    for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
      if (e.path().filename() == "velmora.dev.db") db_ = e.path().string();
    }
    ASSERT_FALSE(db_.empty());
    auto store = api::NewSQLiteStore(db_);
    ASSERT_TRUE(store) << store.error().message();
    // The secret comes from the server's own database, so the tokens minted in Token verify
    // against the running server without asking it for one.
    auto secret = (*store)->GetOrCreateMCPSigningSecret(base::Context::Background());
    ASSERT_TRUE(secret) << secret.error().message();
    secret_ = *secret;
    (void)(*store)->Close();
    // at(0) throws when the workspace has no membership row, which ends the test here instead of
    // minting tokens for an empty account.
    account_ = Query("SELECT account_id FROM workspace_memberships WHERE workspace_id = '" +
                     workspace_ + "'")
                   .at(0);
  }

  // A workflow agent chat as a client makes one: no agent process starts.
  std::string AgentChat() {
    auto chat = server_.Call("POST", "/api/chats",
                             Json{{"session_id", session_},
                                  {"provider_type", "acp"},
                                  {"provider_name", "claude-acp"},
                                  {"workflow_instance_id", instance_},
                                  {"agent_name", "builder"}}
                                 .dump());
    EXPECT_EQ(chat.status, 201) << chat.raw;
    // A failed creation gives an empty id after the failure is recorded; SetUp stops on that for
    // `chat_`.
    return chat.status == 201 ? chat.body.value("id", "") : "";
  }

  // Returns the first column of each row as text, with NULL as an empty string. The statement is
  // run as given, without bound values, so callers join the ids into it themselves.
  std::vector<std::string> Query(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open(db_.c_str(), &conn), SQLITE_OK);
    // The server process has the same file open and may be writing, so a lock is waited for up to
    // ten seconds instead of failing at once.
    sqlite3_busy_timeout(conn, 10000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }

  // A token is bound to one chat by its chat_id claim. Tool passes the token of the chat in its
  // path, and the hostile test mixes two chats to get a refusal.
  std::string Token(const std::string& chat) {
    auto t =
        mcptoken::MintWithClaims(secret_, {.account_id = account_,
                                           .workspace_id = workspace_,
                                           .chat_id = chat,
                                           .audience = std::string(mcptoken::kAudienceVelmoraTools),
                                           .lifetime = std::chrono::hours(1)});
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }

  std::string Path(const std::string& chat) { return "/api/internal/mcp/spec-tools/" + chat; }

  // A raw POST with `bearer`: status and body text.
  std::pair<int, std::string> Post(const std::string& path, const std::string& bearer,
                                   const std::string& body) {
    // Content-Length is the byte count of the body, and "Connection: close" lets the end of the
    // connection mark the end of the answer. Accept names both JSON and an event stream, so the
    // parsing below has to cope with either framing.
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      bearer +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, "
                      "text/event-stream\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string got = base::testing::Exchange(server_.port(), req);
    // Twelve characters is the length of "HTTP/1.1 200", the least that holds a status. Anything
    // shorter gives status 0, which the callers' checks turn into a failure.
    if (got.size() < 12) return {0, ""};
    const auto at = got.find("\r\n\r\n");
    std::string rest = at == std::string::npos ? "" : got.substr(at + 4);
    // Cutting from the first brace to the last drops whatever frames the JSON: `data: {"id":1}`
    // followed by blank lines becomes `{"id":1}`. A body without braces becomes empty text.
    const auto open = rest.find('{'), close = rest.rfind('}');
    return {std::stoi(got.substr(9, 3)),
            open == std::string::npos ? "" : rest.substr(open, close - open + 1)};
  }

  // One tools/call over plain JSON-RPC on this chat's path: the result's
  // text and whether it is an error result.
  std::pair<std::string, bool> Tool(const std::string& name, const Json& args) {
    Json req = {{"jsonrpc", "2.0"},
                {"id", ++rpc_id_},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    auto [status, body] = Post(Path(chat_), Token(chat_), req.dump());
    EXPECT_EQ(status, 200) << body;
    Json j = parsed(body);
    // An answer without a result, such as a JSON-RPC protocol error, leaves null here. It is then
    // recorded as a failure and returned as an error with empty text, so a tool's own refusal (a
    // result flagged as an error) stays distinct from a broken call.
    const Json& result = j["result"];
    if (!result.is_object() || !result["content"].is_array() || result["content"].empty()) {
      ADD_FAILURE() << name << ": " << body;
      return {"", true};
    }
    // Either spelling of the flag counts, and a result with neither is a success.
    bool is_error = result.value("isError", false) || result.value("is_error", false);
    return {result["content"][0].value("text", ""), is_error};
  }
  // The success check does not stop the test: the text is still parsed, and text that is not JSON
  // comes back as null.
  Json Ok(const std::string& name, const Json& args) {
    auto [text, is_error] = Tool(name, args);
    EXPECT_FALSE(is_error) << name << ": " << text;
    return parsed(text);
  }

  // The workspace's event stream, open; -1 when it did not answer 200.
  int OpenEvents() {
    int fd = -1;
    // An event stream has no end to read up to, so the blank line after the headers is given as
    // the place to stop. The socket is handed over through `fd`, and the caller closes it.
    std::string seen = base::testing::Exchange(
        server_.port(),
        "GET /api/workspaces/" + workspace_ +
            "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
            "Authorization: Bearer " +
            server_.token() + "\r\n\r\n",
        "\r\n\r\n", "127.0.0.1", &fd);
    EXPECT_NE(seen.find(" 200 "), std::string::npos) << seen;
    return fd;
  }

  // The event types read from `fd` until one has `type` for `artifact_id`,
  // or nothing arrives for a minute (a guard against a hang).
  std::vector<std::string> EventsUntil(int fd, const std::string& type,
                                       const std::string& artifact_id) {
    std::vector<std::string> types;
    std::string buffer;
    char buf[4096];
    for (;;) {
      // Complete lines are used up before more is read, and an unfinished one waits in `buffer`.
      // After `data: {"type":"a"}`, a newline and `data: {"ty`, one event is taken and the rest
      // stays until the next read completes it.
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        // This passes over everything in the stream that carries no data: blank separators, other
        // fields, comments and transfer framing.
        if (!line.starts_with("data: ")) continue;
        Json ev = parsed(line.substr(6));
        if (!ev.is_object()) continue;
        types.push_back(ev.value("type", ""));
        // The type is stored before the test, so on a match it is the last entry returned. The
        // data is looked at only once the type fits, so other events may have data of another
        // shape.
        if (types.back() == type && ev["data"].value("artifact_id", "") == artifact_id) {
          return types;
        }
      }
      pollfd p{fd, POLLIN, 0};
      // The minute runs anew for each wait rather than for the whole call. A timeout, a closed
      // stream and a read error all return what was gathered, so a caller must check the last
      // entry to know whether the event came.
      if (::poll(&p, 1, 60'000) <= 0) return types;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return types;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }

  // Being a set, the result can be compared with expected ids whatever the row order, and an
  // artifact linked twice would count once.
  std::set<std::string> Linked() {
    auto rows = Query("SELECT artifact_id FROM chat_artifact_links WHERE chat_id = '" + chat_ +
                      "' AND link_type = 'references'");
    return {rows.begin(), rows.end()};
  }

  testing::ApiServer server_;
  std::string workspace_, session_, instance_, chat_, other_chat_, db_, secret_, account_;
  int rpc_id_ = 0;
};

TEST_F(WorkflowToolsHTTP, TheOfficialClientListsTheFifteenTools) {
  const std::string node_dir = std::string(VELMORA_FAKES_DIR) + "/mcp-sdk-check";
  if (!fs::exists(node_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "npm packages of tests/fakes/mcp-sdk-check not installed";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + Path(chat_);
  for (const std::string kind : {"http", "sse"}) {
    // The same list is asked for over both transports: "http" uses the chat's path itself and
    // "sse" the path with "/sse" added. The closing "[]" is an empty list of calls, so the client
    // just connects and lists.
    auto r =
        base::RunCommand(base::Context::Background(),
                         {.argv = {"node", node_dir + "/client.mjs",
                                   kind == "sse" ? url + "/sse" : url, Token(chat_), kind, "[]"}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->status.Success()) << r->out << r->err;
    auto lines = base::Split(base::Trimmed(r->out), "\n");
    // With no calls the client prints two lines, the second of which carries the tool names; each
    // call of a sequence adds one more.
    ASSERT_EQ(lines.size(), 2u) << r->out;
    // JSON arrays compare element by element, so a tool added, removed or listed out of
    // alphabetical order fails here.
    EXPECT_EQ(
        parsed(lines[1])["names"],
        Json::array({"artifact_complete", "artifact_create", "artifact_get", "artifact_list",
                     "artifact_type_get", "artifact_type_list", "artifact_update",
                     "artifact_validate", "capabilities", "relation_add", "relation_list",
                     "workflow_claim", "workflow_get", "workflow_ready", "workspace_project_list"}))
        << kind;
  }
}

// Calls are counted from zero: call 1 makes the intent, 2 "First" and 3 "Second". Call 4 makes
// Second depend on First, call 5 is the refused dry run, and 6 approves First before 7 asks what
// is ready. Inserting a call shifts both the "${k:path}" references and the text(k) indexes below.
TEST_F(WorkflowToolsHTTP, TheOfficialClientWorksThroughASequence) {
  const std::string node_dir = std::string(VELMORA_FAKES_DIR) + "/mcp-sdk-check";
  if (!fs::exists(node_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "npm packages of tests/fakes/mcp-sdk-check not installed";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + Path(chat_);
  // "${k:path}" is the member of call k's answer.
  const Json calls = Json::parse(R"([
    {"name": "capabilities", "arguments": {}},
    {"name": "artifact_create", "arguments": {"type": "intent", "title": "SDK intent"}},
    {"name": "artifact_create", "arguments": {"type": "work_item", "title": "First",
      "parent_id": "${1:artifact.id}"}},
    {"name": "artifact_create", "arguments": {"type": "work_item", "title": "Second",
      "parent_id": "${1:artifact.id}"}},
    {"name": "relation_add", "arguments": {"source_id": "${3:artifact.id}",
      "target_id": "${2:artifact.id}", "relation_type": "depends_on"}},
    {"name": "artifact_validate", "expect_error": true, "arguments": {"operation": "create",
      "type": "work_item", "data_json": {"mode": "fast"}}},
    {"name": "artifact_update", "arguments": {"artifact_id": "${2:artifact.id}",
      "status": "approved"}},
    {"name": "workflow_ready", "arguments": {}},
    {"name": "workflow_claim", "arguments": {"artifact_id": "${2:artifact.id}"}},
    {"name": "artifact_update", "arguments": {"artifact_id": "${2:artifact.id}",
      "data_json": {"complexity": "low"}}},
    {"name": "artifact_complete", "arguments": {"artifact_id": "${2:artifact.id}"}}
  ])");
  auto r = base::RunCommand(base::Context::Background(),
                            {.argv = {"node", node_dir + "/client.mjs", url, Token(chat_), "http",
                                      calls.dump(), "sequence"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
  auto lines = base::Split(base::Trimmed(r->out), "\n");
  // Eleven calls give thirteen lines. Checking the count first keeps the indexing in `text` within
  // range.
  ASSERT_EQ(lines.size(), 2 + calls.size()) << r->out;
  auto text = [&](size_t k) {
    return parsed(lines[2 + k])["result"]["content"][0].value("text", "");
  };
  const std::string intent = parsed(text(1))["artifact"]["id"];
  const std::string first = parsed(text(2))["artifact"]["id"];
  const std::string second = parsed(text(3))["artifact"]["id"];
  EXPECT_NE(text(5).find("parent_id: required (missing)"), std::string::npos) << text(5);
  // Just First qualifies: Second has not been approved and also waits for First.
  EXPECT_EQ(parsed(text(7))["ready"].size(), 1u) << text(7);
  // The claim passes an artifact id and no assignee, so the server must take the assignee from the
  // chat that is calling.
  EXPECT_EQ(parsed(text(8))["assignee"], chat_);
  EXPECT_EQ(parsed(text(10))["artifact"]["status"], "completed") << text(10);
  // Set equality also shows that the refused dry run linked nothing.
  EXPECT_EQ(Linked(), (std::set<std::string>{intent, first, second}));
}

TEST_F(WorkflowToolsHTTP, ASequenceOverPlainJSONRPCLinksEveryTouchedArtifact) {
  // The stream is opened before the first change, so the events of the whole sequence are on it
  // when it is read at the end.
  int events = OpenEvents();
  ASSERT_GE(events, 0);
  Json caps = Ok("capabilities", Json::object());
  EXPECT_EQ(caps["workflow_id"], "spec-driven-dev");
  EXPECT_EQ(caps["instance_exists"], true);
  EXPECT_EQ(caps["workspace_id"], workspace_);

  Json intent = Ok("artifact_create", {{"type", "intent"},
                                       {"title", "First intent"},
                                       {"data_json", {{"target_scope", "workspace"}}}})["artifact"];
  // Stops on a missing artifact, since converting a null id to a string on the next line would
  // throw.
  ASSERT_TRUE(intent.is_object());
  const std::string intent_id = intent["id"];
  EXPECT_EQ(intent["workflow_instance_id"], instance_);
  std::vector<std::string> items;
  for (const char* title : {"Schema", "Routes"}) {
    Json made =
        Ok("artifact_create", {{"type", "work_item"}, {"title", title}, {"parent_id", intent_id}});
    items.push_back(made["artifact"].value("id", ""));
  }
  // The source waits for the target: "Routes" (items[1]) depends on "Schema" (items[0]).
  Ok("relation_add",
     {{"source_id", items[1]}, {"target_id", items[0]}, {"relation_type", "depends_on"}});

  // A refused dry run tells every problem at once.
  auto [refused, is_error] =
      Tool("artifact_validate",
           {{"operation", "create"}, {"type", "work_item"}, {"data_json", {{"mode", "fast"}}}});
  EXPECT_TRUE(is_error);
  // rfind with position 0 looks at the start alone, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(refused.rfind("artifact create request failed validation: ", 0), 0u) << refused;
  for (const char* part : {"title: required", "parent_id: required (missing)", "data.mode"}) {
    EXPECT_NE(refused.find(part), std::string::npos) << part << " in " << refused;
  }

  // Both items are approved, so the dependency alone keeps "Routes" off the ready list, and
  // completing "Schema" is enough to put it there.
  for (const auto& id : items) Ok("artifact_update", {{"artifact_id", id}, {"status", "approved"}});
  Json ready = Ok("workflow_ready", Json::object())["ready"];
  ASSERT_EQ(ready.size(), 1u) << ready.dump();
  EXPECT_EQ(ready[0]["id"], items[0]);

  Json claim = Ok("workflow_claim", {{"artifact_id", items[0]}});
  EXPECT_EQ(claim["assignee"], chat_);
  Json updated = Ok("artifact_update", {{"artifact_id", items[0]},
                                        {"data_json", {{"complexity", "low"}}}})["artifact"];
  EXPECT_EQ(updated["data"]["complexity"], "low");
  Json done = Ok("artifact_complete", {{"artifact_id", items[0]}})["artifact"];
  EXPECT_FALSE(done["completed_at"].is_null()) << done.dump();
  // Its dependency done, the second item is ready now.
  EXPECT_EQ(Ok("workflow_ready", Json::object())["ready"][0]["id"], items[1]);

  EXPECT_EQ(Linked(), (std::set<std::string>{intent_id, items[0], items[1]}));
  // The chat's artifact route lists what the tools touched.
  auto listed = server_.Call("GET", "/api/chats/" + chat_ + "/artifacts");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  std::set<std::string> listed_ids;
  for (const auto& a : listed.body) listed_ids.insert(a.value("id", ""));
  // Compares the route with the table itself, so an artifact missing from either side shows.
  EXPECT_EQ(listed_ids, Linked());
  // The tools' changes reach the workspace stream like the routes' do.
  auto seen = EventsUntil(events, "artifact_updated", items[0]);
  ::close(events);
  // Reading stopped at the first update of "Schema", which comes after the creations, so a
  // creation event has to be among those gathered.
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), "artifact_created") != seen.end());
  // An empty list is caught before back() is called on it. A last entry of another type means that
  // EventsUntil gave up waiting.
  EXPECT_FALSE(seen.empty() || seen.back() != "artifact_updated");
  // Another chat of the same instance has touched nothing.
  EXPECT_TRUE(
      Query("SELECT artifact_id FROM chat_artifact_links WHERE chat_id = '" + other_chat_ + "'")
          .empty());
}

TEST_F(WorkflowToolsHTTP, HostileCallsAreRefusedCleanly) {
  // `prefix` is how the refusal must begin; the rest of the text is left open.
  struct Row {
    std::string tool;
    Json args;
    std::string prefix;
  };
  // 2 << 20 is 2,097,152 characters, sent as an otherwise well-typed artifact id.
  std::string huge(2 << 20, 'x');
  const std::vector<Row> rows = {
      {"artifact_list", {{"limit", "5"}}, "artifact_list: invalid input: "},
      {"workflow_claim", {{"artifact_id", Json::array({"a"})}}, "workflow_claim: invalid input: "},
      {"artifact_get", {{"artifact_id", 12}}, "artifact_get: invalid input: "},
      {"workflow_claim", Json::object(), "workflow_claim: artifact_id is required"},
      {"artifact_get", {{"artifact_id", huge}}, "artifact \""},
  };
  // The first three rows give a value of the wrong type, the fourth leaves out a required one. The
  // huge id passes the type check and fails as an artifact that is not found, hence its different
  // prefix. Messages are cut to 200 characters so a failure does not print megabytes.
  for (const auto& row : rows) {
    auto [text, is_error] = Tool(row.tool, row.args);
    EXPECT_TRUE(is_error) << row.tool;
    EXPECT_EQ(text.rfind(row.prefix, 0), 0u) << row.tool << ": " << text.substr(0, 200);
  }
  // Deep arguments: refused, and the server still answers.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                     R"("artifact_create","arguments":{"type":"intent","title":"t","data_json":)" +
                     std::string(20000, '[') + std::string(20000, ']') + "}}}";
  auto [deep_status, deep_body] = Post(Path(chat_), Token(chat_), deep);
  // Any HTTP status will do for 20,000 nested arrays; 0 would mean that no readable answer came
  // back.
  EXPECT_NE(deep_status, 0);
  EXPECT_EQ(deep_body.find("\"artifact\""), std::string::npos) << deep_body.substr(0, 200);
  // A normal call after the deep one shows that the server process got through it.
  EXPECT_EQ(Ok("capabilities", Json::object())["workflow_id"], "spec-driven-dev");
  // The token of another chat on this chat's path is refused by the guard.
  auto [status, body] =
      Post(Path(chat_), Token(other_chat_), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The token is properly signed and belongs to the same account and workspace; the chat id is its
  // one difference from an accepted token.
  EXPECT_EQ(status, 403) << body;
  // Counts the whole table, which works because this test creates no artifact of its own: a single
  // row would mean that a refused call had stored something.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM artifacts").at(0), "0");
}

}  // namespace
}  // namespace velmora
