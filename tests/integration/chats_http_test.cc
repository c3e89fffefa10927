// Chats over HTTP on the real `velmora api`: a developer signed in on a
// workspace bootstrapped from a git repository creates, lists, renames,
// archives, restores and pages a chat, keeps a scratch pad, looks at its
// forks, and is refused the way the routes promise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string readLine(int fd, std::chrono::seconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    got.push_back(c);
  }
  got.pop_back();
  return got;
}

std::string httpExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv, .cwd = dir});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
}

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : raw;
  }
};

class ChatsServer {
 public:
  ~ChatsServer() {
    if (child_) ::kill(child_->pid(), SIGKILL);
    if (!home_.empty()) fs::remove_all(home_);
  }

  bool Start() {
    home_ = fs::temp_directory_path() / ("velmora-chats-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"};
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    child_ = std::move(*started);
    std::string line = readLine(child_->stdout_fd(), std::chrono::seconds(30));
    if (line.empty()) return false;
    port_ = Json::parse(line)["port"].get<int>();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::string start = httpExchange(port_,
                                     "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                     "HTTP/1.1\r\n" +
                                         host_ + "Connection: close\r\n\r\n");
    size_t at = start.find("\r\n\r\n");
    if (at == std::string::npos) return false;
    token_ = Json::parse(start.substr(at + 4), nullptr, false).value("session_token", "");
    return !token_.empty();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string reply = httpExchange(
        port_, method + " " + path + " HTTP/1.1\r\n" + host_ + "Authorization: Bearer " + token_ +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    Answer a;
    if (reply.size() < 12) return a;
    a.status = std::stoi(reply.substr(9, 3));
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return a;
    std::string rest = reply.substr(at + 4);
    a.raw = rest;
    size_t open = rest.find_first_of("{["), close = rest.find_last_of("}]");
    if (open != std::string::npos && close != std::string::npos) {
      a.body = Json::parse(rest.substr(open, close - open + 1), nullptr, false);
    }
    return a;
  }

  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
  std::string host_;
  std::string token_;
};

TEST(ChatsHTTPTest, ANewcomerWalksThroughAChatsLife) {
  ChatsServer server;
  ASSERT_TRUE(server.Start());
  fs::path repo = fs::canonical(server.home()) / "projects" / "app";
  fs::create_directories(repo);
  git(repo.string(), {"init", "-q", "-b", "main"});
  git(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});

  Answer ws = server.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.raw;
  const std::string ws_id = ws.body["id"];
  const std::string project_id = ws.body["workspace_projects"][0]["id"];
  Answer session =
      server.Call("POST", "/api/sessions",
                  Json{{"workspace_id", ws_id}, {"workspace_project_id", project_id}}.dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  const std::string session_id = session.body["id"];

  Answer made = server.Call("POST", "/api/chats", Json{{"session_id", session_id}}.dump());
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string chat = made.body["id"];
  const std::string base = "/api/chats/" + chat;

  Answer listed = server.Call("GET", "/api/chats?workspace_id=" + ws_id);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["id"], chat);
  EXPECT_EQ(listed.body[0]["tags"], Json::array());

  Answer renamed = server.Call("PATCH", base + "/title", Json{{"title", " Design notes "}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["title"], "Design notes");

  ASSERT_EQ(
      server.Call("PUT", base + "/scratch-pad", Json{{"content", "todo: tests"}}.dump()).status,
      200);
  Answer pad = server.Call("GET", base + "/scratch-pad");
  ASSERT_EQ(pad.status, 200);
  EXPECT_EQ(pad.body["content"], "todo: tests");
  EXPECT_EQ(pad.body["chat_id"], chat);

  Answer archived = server.Call("DELETE", base);
  EXPECT_EQ(archived.status, 204) << archived.raw;
  EXPECT_EQ(server.Call("GET", base).status, 404);
  Answer again = server.Call("DELETE", base);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "not found") << "the route's own check stops it";
  Answer list = server.Call("GET", "/api/workspaces/" + ws_id + "/archived-chats");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], chat);
  EXPECT_TRUE(list.body[0].contains("archived_at"));

  EXPECT_EQ(server.Call("POST", base + "/restore").status, 204);
  Answer live = server.Call("POST", base + "/restore");
  EXPECT_EQ(live.status, 404);
  EXPECT_EQ(live.error(), "chat not found or not archived");

  Answer page = server.Call("GET", base + "?history_turns=1");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["history"], (Json{{"has_more", false}}));
  EXPECT_EQ(page.body["messages"], Json::array());

  Answer forks = server.Call("GET", base + "/forks");
  ASSERT_EQ(forks.status, 200);
  EXPECT_EQ(forks.body, (Json{{"forks", Json::array()}, {"count", 0}}));
  Answer lineage = server.Call("GET", base + "/lineage");
  ASSERT_EQ(lineage.status, 200);
  EXPECT_TRUE(lineage.body["parent"].is_null());
  EXPECT_EQ(lineage.body["fork_depth"], 0);
  Answer fork = server.Call("POST", base + "/fork", Json{{"message_id", "msg_nowhere"}}.dump());
  EXPECT_EQ(fork.status, 404);
  EXPECT_EQ(fork.error(), "message msg_nowhere not found in chat " + chat);

  // The refusals a client meets first.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/chats", R"({"title":"x"})", 400, "session_id is required"},
      {"POST", "/api/chats", "{", 400, "invalid request body"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"agent_name", "a"}}.dump(), 400,
       "workflow_instance_id and agent_name must be provided together"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"provider_type", "LLM"}}.dump(), 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"provider_name", "nobody"}}.dump(),
       400, "invalid provider_name for provider_type"},
      {"GET", "/api/chats?workspace_id=ws_missing", "", 404, "workspace not found"},
      {"GET", base + "?history_turns=0", "", 400,
       "history_turns must be between 1 and 100; before requires history_turns"},
      {"GET", base + "?history_turns=1&before=bogus", "", 400, "invalid history cursor"},
      {"PATCH", base + "/title", R"({"title":"  "})", 400, "title is required"},
      {"PUT", base + "/scratch-pad", Json{{"content", std::string(100001, 'x')}}.dump(), 413,
       "scratch pad content must be 100000 characters or fewer"},
      {"PATCH", base + "/provider", R"({"provider_name":"anthropic"})", 400,
       "provider_type is required"},
      {"POST", base + "/fork", "{}", 400, "message_id is required"},
      {"POST", base + "/subthreads",
       Json{{"workspace_project_id", project_id},
            {"relation_kind", "child"},
            {"title", "t"},
            {"provider_type", "llm"},
            {"provider_name", "anthropic"}}
           .dump(),
       400, "thread commands: unknown subthread relation kind: child"},
      {"GET", "/api/chats/chat_missing", "", 404, "not found"},
      {"GET", base + "/messages/msg_x/tools/call_x", "", 404, "tool output not found"},
  };
  for (const auto& c : cases) {
    Answer a = server.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.method << " " << c.path;
  }

  Answer sub = server.Call("POST", base + "/subthreads",
                           Json{{"workspace_project_id", project_id},
                                {"relation_kind", "subthread"},
                                {"title", "Side quest"},
                                {"provider_type", "llm"},
                                {"provider_name", "anthropic"}}
                               .dump());
  ASSERT_EQ(sub.status, 201) << sub.raw;
  EXPECT_EQ(sub.body["parent_chat_id"], chat);
  EXPECT_EQ(sub.body["chat"]["title"], "Side quest");
  Answer children = server.Call("GET", base + "/subthreads");
  ASSERT_EQ(children.status, 200) << children.raw;
  ASSERT_EQ(children.body["children"].size(), 1u);
  EXPECT_EQ(children.body["children"][0]["child_chat_id"], sub.body["child_chat_id"]);

  Answer tree = server.Call("GET", base + "/thread-tree");
  ASSERT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(tree.body["root_chat_id"], chat);
  EXPECT_EQ(tree.body["children"].size(), 1u);
  Answer roots = server.Call("GET", "/api/workspaces/" + ws_id + "/root-threads");
  EXPECT_EQ(roots.status, 200) << roots.raw;
}

}  // namespace
}  // namespace velmora
