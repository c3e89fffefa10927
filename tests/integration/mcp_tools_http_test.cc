// The product's MCP tool server on the real `velmora api`, driven by the
// official MCP client (npm @modelcontextprotocol/sdk under Node) over both
// transports with a minted MCP token: it initialises, lists the product
// tools, and asks the developer a question that is answered through the
// answer route after the "tool_request" was seen on the workspace stream.
// A token for another chat is refused; forged or expired ones fall back to
// the ordinary identity and are refused for lack of one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Reads lines from a socket or pipe until one holds `want`.
std::string readUntil(int fd, const std::string& want, std::string& buffer) {
  char buf[4096];
  while (buffer.find(want) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    buffer.append(buf, static_cast<size_t>(n));
  }
  return buffer;
}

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
    fs::path repo = fs::canonical(server_.home()) / "projects" / "app";
    fs::create_directories(repo);
    run({"git", "init", "-q", "-b", "main"}, repo.string());
    run({"git", "-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q",
         "--allow-empty", "-m", "init"},
        repo.string());
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.raw;
    workspace_ = ws.body["id"];
    auto session =
        server_.Call("POST", "/api/sessions",
                     Json{{"workspace_id", workspace_},
                          {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}}
                         .dump());
    ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
    for (std::string* chat : {&chat_, &other_chat_}) {
      auto made =
          server_.Call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
      ASSERT_EQ(made.status, 201) << made.raw;
      *chat = made.body["id"];
    }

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
    (void)(*store)->Close();
    account_ = base::Trimmed(run({"python3", "-c",
                                  "import sqlite3,sys;print(sqlite3.connect(sys.argv[1]).execute("
                                  "'SELECT account_id FROM workspace_memberships WHERE "
                                  "workspace_id=?',(sys.argv[2],)).fetchone()[0])",
                                  db, workspace_}));
    ASSERT_FALSE(account_.empty());
  }

  std::string token(const std::string& chat,
                    std::chrono::seconds lifetime = std::chrono::hours(1)) {
    auto t = mcptoken::MintAt(secret_, account_, chat, std::chrono::hours(1),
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

  // Runs the SDK client; answers the question it asks on the way.
  std::vector<Json> runClient(const std::string& kind) {
    // Watch the workspace stream first, so the question cannot be missed.
    int events = -1;
    std::string seen = base::testing::Exchange(
        server_.port(),
        "GET /api/workspaces/" + workspace_ +
            "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
            "Authorization: Bearer " +
            server_.token() + "\r\n\r\n",
        "\r\n\r\n", "127.0.0.1", &events);
    EXPECT_NE(seen.find(" 200 "), std::string::npos) << seen;
    const std::string question =
        R"({"questions":[{"id":"db","question":"Which database?","options":[{"id":"pg","label":"Postgres"},{"label":"SQLite"}]}]})";
    auto node =
        base::Subprocess::Start({.argv = {"node", node_dir_ + "/client.mjs",
                                          kind == "sse" ? url(chat_, "/sse") : url(chat_),
                                          token(chat_), kind, "velmora_AskUserQuestion", question},
                                 .pipe_stdout = true,
                                 .inherit_stderr = true});
    EXPECT_TRUE(node) << node.error().message();
    if (!node) return {};
    readUntil(events, "\"tool_type\":\"velmora_AskUserQuestion\"", seen);
    ::close(events);
    const auto at = seen.rfind("\"request_id\":\"");
    EXPECT_NE(at, std::string::npos) << seen;
    std::string request_id;
    if (at != std::string::npos) {
      request_id = seen.substr(at + 14, seen.find('"', at + 14) - at - 14);
    }
    auto answered = post("/api/tools/response", server_.token(),
                         Json{{"request_id", request_id}, {"selected_option", "option_2"}}.dump());
    EXPECT_EQ(answered.first, 200) << answered.second.dump();
    std::string out;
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

  testing::ApiServer server_;
  std::string node_dir_;
  std::string workspace_;
  std::string chat_;
  std::string other_chat_;
  std::string secret_;
  std::string account_;
};

void expectAnswered(const std::vector<Json>& lines) {
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["server"], Json({{"name", "velmora-tools"}, {"version", "dev"}}));
  // The product tools, as the client lists them (sorted by the client).
  EXPECT_EQ(lines[1]["names"],
            Json::array({"add_thread_tag", "list_projects", "list_threads", "list_workspace_tags",
                         "read_thread", "remove_thread_tag", "set_thread_title",
                         "velmora_AskUserQuestion"}));
  EXPECT_EQ(lines[2]["result"]["structuredContent"],
            Json::parse(R"({"answers":{"db":{"option_id":"option_2","label":"SQLite"}}})"));
}

TEST_F(MCPToolsHTTPTest, TheOfficialClientAsksAQuestionOverTheSingleEndpoint) {
  expectAnswered(runClient("http"));
}

TEST_F(MCPToolsHTTPTest, TheOfficialClientAsksAQuestionOverTheEventStream) {
  expectAnswered(runClient("sse"));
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
