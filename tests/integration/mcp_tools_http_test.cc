// The product's MCP tool server on the real `velmora api`, driven by the
// official MCP client (npm @modelcontextprotocol/sdk under Node) over both
// transports with a minted MCP token: it initialises, lists the product
// tools and calls every one of them on a real chat, each result checked
// against the tool's declared output schema, the question answered through
// the answer route after the "tool_request" was seen on the workspace stream.
// A title set over the endpoint is what the chat route then reads. A token
// for another chat is refused; forged or expired ones fall back to the
// ordinary identity and are refused for lack of one.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "mcptoken/mcptoken.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string run(std::vector<std::string> argv, const std::string& cwd = "") {
  auto r = base::RunCommand(base::Context::Background(), {.argv = std::move(argv), .cwd = cwd});
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  EXPECT_TRUE(r->status.Success()) << r->out << r->err;
  return r->out;
}

// The workspace events read from `fd` (an open event stream) until one
// satisfies `done`, the stream ends or nothing arrives for a minute (a guard
// against a hang, not a speed check); all events read, in order. With
// `child_fd`, what a child writes there meanwhile goes to `child_out`, and
// the child closing it ends the wait too (it will ask nothing more).
std::vector<Json> eventsUntil(int fd, const std::function<bool(const Json&)>& done,
                              int child_fd = -1, std::string* child_out = nullptr) {
  std::vector<Json> events;
  std::string buffer;
  char buf[4096];
  for (;;) {
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.starts_with("data: ")) continue;
      Json ev = Json::parse(line.substr(6), nullptr, false);
      if (ev.is_discarded()) continue;
      events.push_back(ev);
      if (done(ev)) return events;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {child_fd, POLLIN, 0}};
    if (::poll(p, child_fd < 0 ? 1 : 2, 60'000) <= 0) return events;
    if (child_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = ::read(child_fd, buf, sizeof buf);
      if (n <= 0) return events;
      child_out->append(buf, static_cast<size_t>(n));
    }
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return events;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }
}

struct WorkspaceChats {
  std::string workspace;
  std::string project;
  std::vector<std::string> chats;
};

class MCPToolsHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_dir_ = std::string(VELMORA_FAKES_DIR) + "/mcp-sdk-check";
    if (!fs::exists(node_dir_ + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
      GTEST_SKIP() << "npm packages of tests/fakes/mcp-sdk-check not installed "
                      "(scripts/install-deps.sh installs them)";
    }
    ASSERT_TRUE(server_.Start("velmora-mcp"));
    ASSERT_TRUE(server_.SignIn());
    WorkspaceChats made = workspaceWithChats("app", 2);
    ASSERT_EQ(made.chats.size(), 2u);
    workspace_ = made.workspace;
    project_ = made.project;
    chat_ = made.chats[0];
    other_chat_ = made.chats[1];

    // The signing secret and the chat's account, as the server stored them.
    std::string db;
    for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
      if (e.path().filename() == "velmora.dev.db") db = e.path().string();
    }
    ASSERT_FALSE(db.empty());
    auto store = api::NewSQLiteStore(db);
    ASSERT_TRUE(store) << store.error().message();
    auto secret = (*store)->GetOrCreateMCPSigningSecret(base::Context::Background());
    ASSERT_TRUE(secret) << secret.error().message();
    secret_ = *secret;
    // A short conversation with one of the store's own notes in it, which
    // the thread tools leave out.
    for (auto [role, content, turn] : std::vector<std::array<std::string, 3>>{
             {"user", "Which database should we use?", "turn_1"},
             {"assistant", "SQLite keeps it simple.", "turn_1"},
             {"info", "Model switched.", ""},
             {"user", "And the cache?", ""}}) {
      api::Message m;
      m.role = role;
      m.content = content;
      m.turn_id = turn;
      auto added = (*store)->AddMessage(base::Context::Background(), chat_, m);
      ASSERT_TRUE(added) << added.error().message();
    }
    (void)(*store)->Close();
    account_ = base::Trimmed(run({"python3", "-c",
                                  "import sqlite3,sys;print(sqlite3.connect(sys.argv[1]).execute("
                                  "'SELECT account_id FROM workspace_memberships WHERE "
                                  "workspace_id=?',(sys.argv[2],)).fetchone()[0])",
                                  db, workspace_}));
    ASSERT_FALSE(account_.empty());
  }

  // A workspace over a fresh repository `name` with `chats` chats in one
  // session.
  WorkspaceChats workspaceWithChats(const std::string& name, int chats) {
    WorkspaceChats out;
    fs::path repo = fs::canonical(server_.home()) / "projects" / name;
    fs::create_directories(repo);
    run({"git", "init", "-q", "-b", "main"}, repo.string());
    run({"git", "-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q",
         "--allow-empty", "-m", "init"},
        repo.string());
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
    EXPECT_EQ(ws.status, 200) << ws.raw;
    if (ws.status != 200) return out;
    out.workspace = ws.body["id"];
    out.project = ws.body["workspace_projects"][0]["id"];
    auto session = server_.Call(
        "POST", "/api/sessions",
        Json{{"workspace_id", out.workspace}, {"workspace_project_id", out.project}}.dump());
    EXPECT_TRUE(session.status == 200 || session.status == 201) << session.raw;
    for (int i = 0; i < chats; ++i) {
      auto made =
          server_.Call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
      EXPECT_EQ(made.status, 201) << made.raw;
      if (made.status == 201) out.chats.push_back(made.body["id"]);
    }
    return out;
  }

  std::string token(const std::string& chat,
                    std::chrono::seconds lifetime = std::chrono::hours(1)) {
    // As the server mints them for a turn: with the chat's workspace.
    auto t = mcptoken::MintWithClaimsAt(
        secret_,
        {.account_id = account_,
         .workspace_id = workspace_,
         .chat_id = chat,
         .audience = std::string(mcptoken::kAudienceVelmoraTools),
         .lifetime = std::chrono::hours(1)},
        std::chrono::system_clock::now() + lifetime - std::chrono::hours(1));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }

  std::string url(const std::string& chat, const std::string& suffix = "") {
    return "http://127.0.0.1:" + std::to_string(server_.port()) +
           "/api/internal/mcp/velmora-tools/" + chat + suffix;
  }

  // A raw POST with `bearer`; gives status and body.
  std::pair<int, Json> post(const std::string& path, const std::string& bearer,
                            const std::string& body) {
    std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    std::string got = base::testing::Exchange(server_.port(), req);
    if (got.size() < 12) return {0, Json()};
    const auto at = got.find("\r\n\r\n");
    const std::string rest = at == std::string::npos ? "" : got.substr(at + 4);
    const auto open = rest.find('{'), close = rest.rfind('}');
    return {std::stoi(got.substr(9, 3)),
            open == std::string::npos
                ? Json()
                : Json::parse(rest.substr(open, close - open + 1), nullptr, false)};
  }

  // The workspace's event stream, open; -1 when it did not answer 200.
  int openEvents() {
    int events = -1;
    std::string seen = base::testing::Exchange(
        server_.port(),
        "GET /api/workspaces/" + workspace_ +
            "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
            "Authorization: Bearer " +
            server_.token() + "\r\n\r\n",
        "\r\n\r\n", "127.0.0.1", &events);
    EXPECT_NE(seen.find(" 200 "), std::string::npos) << seen;
    return events;
  }

  // Every product tool with valid arguments on the two chats, in an order
  // where each call finds what the earlier ones left: titles, tags added
  // (once again, already present), read, listed, removed, and a question.
  Json everyToolCalls() const {
    return Json::array({
        {{"name", "set_thread_title"}, {"arguments", {{"title", "  Pick   the\tdatabase "}}}},
        {{"name", "set_thread_title"},
         {"arguments", {{"title", "Sibling work"}, {"threadId", other_chat_}}}},
        {{"name", "add_thread_tag"}, {"arguments", {{"tag", "#Needs  Review"}}}},
        {{"name", "add_thread_tag"}, {"arguments", {{"tag", "needs review"}}}},
        {{"name", "add_thread_tag"},
         {"arguments", {{"tag", "blocked"}, {"threadId", other_chat_}}}},
        {{"name", "read_thread"}, {"arguments", {{"limit", 2}}}},
        {{"name", "read_thread"},
         {"arguments", {{"threadId", other_chat_}, {"includeOutputs", false}}}},
        {{"name", "list_threads"}, {"arguments", {{"tag", "Needs Review"}}}},
        {{"name", "list_threads"}, {"arguments", {{"limit", 1}}}},
        {{"name", "list_projects"}, {"arguments", Json::object()}},
        {{"name", "list_workspace_tags"}, {"arguments", {{"limit", 1}}}},
        {{"name", "list_workspace_tags"}, {"arguments", {{"query", "BLOCK"}}}},
        {{"name", "remove_thread_tag"},
         {"arguments", {{"tag", "blocked"}, {"threadId", other_chat_}}}},
        {{"name", "remove_thread_tag"}, {"arguments", {{"tag", "never used"}}}},
        {{"name", "velmora_AskUserQuestion"},
         {"arguments", Json::parse(R"({"questions":[{"id":"db","question":"Which database?",
             "options":[{"id":"pg","label":"Postgres"},{"label":"SQLite"}]}]})")}},
    });
  }

  // Runs the SDK client with `calls`; answers the question it asks on the way.
  std::vector<Json> runClient(const std::string& kind, const Json& calls) {
    // Watch the workspace stream first, so the question cannot be missed.
    int events = openEvents();
    auto node = base::Subprocess::Start({.argv = {"node", node_dir_ + "/client.mjs",
                                                  kind == "sse" ? url(chat_, "/sse") : url(chat_),
                                                  token(chat_), kind, calls.dump()},
                                         .pipe_stdout = true,
                                         .inherit_stderr = true});
    EXPECT_TRUE(node) << node.error().message();
    if (!node) return {};
    std::string out;
    auto seen = eventsUntil(
        events,
        [](const Json& ev) {
          return ev.value("type", "") == "tool_request" &&
                 ev["data"].value("tool_type", "") == "velmora_AskUserQuestion";
        },
        (*node)->stdout_fd(), &out);
    ::close(events);
    std::string request_id;
    if (!seen.empty() && seen.back().value("type", "") == "tool_request") {
      request_id = seen.back()["data"].value("request_id", "");
    }
    EXPECT_FALSE(request_id.empty()) << out;
    if (!request_id.empty()) {
      auto answered =
          post("/api/tools/response", server_.token(),
               Json{{"request_id", request_id}, {"selected_option", "option_2"}}.dump());
      EXPECT_EQ(answered.first, 200) << answered.second.dump();
    }
    char buf[4096];
    for (ssize_t n; (n = ::read((*node)->stdout_fd(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    auto exit = (*node)->Wait(base::Context::Background());
    EXPECT_TRUE(exit && exit->Success()) << out;
    std::vector<Json> lines;
    for (const std::string& line : base::Split(out, "\n")) {
      if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
    }
    return lines;
  }

  // What the client reported for every tool, checked against the chats.
  void expectEveryToolAnswered(const std::vector<Json>& lines) {
    const Json calls = everyToolCalls();
    ASSERT_EQ(lines.size(), 2 + calls.size()) << lines.back().dump();
    EXPECT_EQ(lines[0]["server"], Json({{"name", "velmora-tools"}, {"version", "dev"}}));
    // The product tools, as the client lists them (sorted by the client).
    EXPECT_EQ(lines[1]["names"],
              Json::array({"add_thread_tag", "list_projects", "list_threads", "list_workspace_tags",
                           "read_thread", "remove_thread_tag", "set_thread_title",
                           "velmora_AskUserQuestion"}));
    std::vector<Json> got;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(lines[2 + i]["name"], calls[i]["name"]) << i;
      got.push_back(lines[2 + i]["result"]["structuredContent"]);
    }
    EXPECT_EQ(got[0],
              Json({{"schemaVersion", 1}, {"threadId", chat_}, {"title", "Pick the database"}}));
    EXPECT_EQ(got[1],
              Json({{"schemaVersion", 1}, {"threadId", other_chat_}, {"title", "Sibling work"}}));
    // Tags: added with the agent's source, then found already present.
    EXPECT_EQ(got[2]["alreadyPresent"], false);
    EXPECT_EQ(got[2]["tag"]["label"], "Needs Review");
    EXPECT_EQ(got[2]["tag"]["normalizedLabel"], "needs review");
    EXPECT_EQ(got[2]["tag"]["source"], "agent");
    EXPECT_EQ(got[3]["alreadyPresent"], true);
    EXPECT_EQ(got[3]["tags"], got[2]["tags"]);
    EXPECT_EQ(got[4]["threadId"], other_chat_);
    // Reading: the newest two of three conversation messages, the note left out.
    EXPECT_EQ(got[5]["thread"]["title"], "Pick the database");
    EXPECT_EQ(got[5]["thread"]["turnCount"], 3);
    EXPECT_EQ(got[5]["thread"]["tags"], got[2]["tags"]);
    ASSERT_EQ(got[5]["turns"].size(), 2u);
    EXPECT_EQ(got[5]["turns"][0]["turnId"], "turn_1");
    EXPECT_EQ(got[5]["turns"][0]["role"], "assistant");
    EXPECT_EQ(got[5]["turns"][1]["turnId"], "");
    EXPECT_EQ(got[5]["page"]["hasMore"], true);
    EXPECT_TRUE(got[5]["page"].contains("nextCursor"));
    EXPECT_EQ(got[6]["thread"]["tags"][0]["label"], "blocked");
    EXPECT_EQ(got[6]["turns"], Json::array());
    // Listing threads and projects.
    EXPECT_EQ(got[7]["tag"], "needs review");
    EXPECT_EQ(got[7]["totalThreads"], 1);
    EXPECT_EQ(got[7]["threads"][0]["id"], chat_);
    EXPECT_EQ(got[8]["totalThreads"], 2);
    EXPECT_EQ(got[8]["page"]["hasMore"], true);
    ASSERT_EQ(got[9]["projects"].size(), 1u);
    EXPECT_EQ(got[9]["projects"][0]["projectId"], project_);
    // The vocabulary, a page of one and a search.
    EXPECT_EQ(got[10]["totalTags"], 2);
    EXPECT_EQ(got[10]["tags"].size(), 1u);
    EXPECT_TRUE(got[10]["page"].contains("nextCursor"));
    ASSERT_EQ(got[11]["tags"].size(), 1u);
    EXPECT_EQ(got[11]["tags"][0]["label"], "blocked");
    EXPECT_EQ(got[11]["tags"][0]["usageCount"], 1);
    // Removing: a carried tag, then a label no tag has.
    EXPECT_EQ(got[12]["removed"], true);
    EXPECT_EQ(got[12]["tag"]["label"], "blocked");
    EXPECT_EQ(got[12]["tags"], Json::array());
    EXPECT_EQ(got[13]["removed"], false);
    EXPECT_FALSE(got[13].contains("tag"));
    EXPECT_EQ(got[13]["tags"], got[2]["tags"]);
    EXPECT_EQ(got[14],
              Json::parse(R"({"answers":{"db":{"option_id":"option_2","label":"SQLite"}}})"));

    // The titles are what the chat route reads.
    for (auto [chat, title] :
         {std::pair{chat_, "Pick the database"}, {other_chat_, "Sibling work"}}) {
      auto read = server_.Call("GET", "/api/chats/" + chat);
      ASSERT_EQ(read.status, 200) << read.raw;
      EXPECT_EQ(read.body["title"], title);
    }
  }

  testing::ApiServer server_;
  std::string node_dir_;
  std::string workspace_;
  std::string project_;
  std::string chat_;
  std::string other_chat_;
  std::string secret_;
  std::string account_;
};

TEST_F(MCPToolsHTTPTest, TheOfficialClientCallsEveryToolOverTheSingleEndpoint) {
  expectEveryToolAnswered(runClient("http", everyToolCalls()));
}

TEST_F(MCPToolsHTTPTest, TheOfficialClientCallsEveryToolOverTheEventStream) {
  expectEveryToolAnswered(runClient("sse", everyToolCalls()));
}

// set_thread_title called as a plain JSON-RPC request with the chat's token:
// refused calls change no title and announce nothing; the accepted one is
// what GET "/api/chats/{id}" reads and is announced as "title_update".
TEST_F(MCPToolsHTTPTest, ATitleSetOverTheEndpointIsWhatTheChatRouteReads) {
  WorkspaceChats foreign = workspaceWithChats("elsewhere", 1);
  ASSERT_EQ(foreign.chats.size(), 1u);
  const std::string path = "/api/internal/mcp/velmora-tools/" + chat_;
  int events = openEvents();
  struct Case {
    std::string name;
    Json arguments;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {"too long", {{"title", std::string(81, 'x')}}, "title must be 80 characters or fewer"},
      {"only blanks", {{"title", " \t "}}, "title is required"},
      {"another workspace's chat",
       {{"title", "Taken over"}, {"threadId", foreign.chats[0]}},
       "access denied: thread \"" + foreign.chats[0] + "\""},
      {"own chat", {{"title", "  Ship   the\nrelease "}}, ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, reply] =
        post(path, token(chat_),
             Json{{"jsonrpc", "2.0"},
                  {"id", ++id},
                  {"method", "tools/call"},
                  {"params", {{"name", "set_thread_title"}, {"arguments", c.arguments}}}}
                 .dump());
    EXPECT_EQ(status, 200);
    const Json& result = reply["result"];
    if (c.error.empty()) {
      EXPECT_EQ(result["structuredContent"],
                Json({{"schemaVersion", 1}, {"threadId", chat_}, {"title", "Ship the release"}}));
      EXPECT_EQ(result["content"][0]["text"], "Thread title set to \"Ship the release\".");
    } else {
      // A tool that fails answers an error result, not a JSON-RPC error.
      EXPECT_EQ(result.value("isError", false), true) << reply.dump();
      EXPECT_NE(result["content"][0].value("text", "").find(c.error), std::string::npos)
          << reply.dump();
    }
  }

  auto read = server_.Call("GET", "/api/chats/" + chat_);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["title"], "Ship the release");
  auto untouched = server_.Call("GET", "/api/chats/" + foreign.chats[0]);
  ASSERT_EQ(untouched.status, 200) << untouched.raw;
  EXPECT_NE(untouched.body["title"], "Taken over");

  // Events are delivered in order, so one from a refused call would come first.
  auto seen =
      eventsUntil(events, [](const Json& ev) { return ev.value("type", "") == "title_update"; });
  ::close(events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["chat_id"], chat_);
  EXPECT_EQ(seen.back()["data"]["title"], "Ship the release");
  EXPECT_EQ(seen.back()["data"]["tool_name"], "set_thread_title");
}

TEST_F(MCPToolsHTTPTest, TokensOfAnotherChatForgedOrExpiredAreRefused) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string path = "/api/internal/mcp/velmora-tools/" + chat_;
  auto own = post(path, token(chat_), ping);
  EXPECT_EQ(own.first, 200);
  EXPECT_EQ(own.second["result"], Json::object());

  auto other = post(path, token(other_chat_), ping);
  EXPECT_EQ(other.first, 403);

  // A changed signature character in the middle: the last one carries bits
  // a decoder ignores, so changing it may not change the signature at all.
  std::string forged = token(chat_);
  char& mid = forged[forged.rfind('.') + 10];
  mid = mid == 'A' ? 'B' : 'A';
  const std::string expired = token(chat_, std::chrono::seconds(-60));
  for (const std::string& bad : {forged, expired, std::string("not-a-token")}) {
    EXPECT_EQ(post(path, bad, ping).first, 401) << bad;
  }
  // The ordinary identity of the developer is enough too.
  EXPECT_EQ(post(path, server_.token(), ping).first, 200);
}

}  // namespace
}  // namespace velmora
