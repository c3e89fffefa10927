// The API server as a real process: `velmora api -p 0` answers GET
// /api/status on the announced port, guards its Host and origins on the
// wire, signs a local developer in, and stops cleanly on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::HttpExchange;

// `velmora api -p 0` in a fresh home, with `env` beside HOME and PATH.
struct ServerProcess {
  fs::path home;
  std::unique_ptr<base::Subprocess> child;
  nlohmann::json startup;
  int port = 0;

  ~ServerProcess() {
    if (child) ::kill(child->pid(), SIGKILL);
    if (!home.empty()) fs::remove_all(home);
  }

  // Starts the server; false (with a test failure) when it did not announce
  // its port in time.
  bool Start(const std::string& name, std::vector<std::string> args, std::vector<std::string> env) {
    home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    opts.env = base::testing::WithSanitizerOptions(std::move(env));
    opts.cwd = home.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return false;
    child = std::move(*started);
    std::string line = testing::ReadLine(child->stdout_fd());
    EXPECT_FALSE(line.empty());
    if (line.empty()) return false;
    startup = nlohmann::json::parse(line);
    port = startup["port"].get<int>();
    return true;
  }

  // The local developer's session token; "" (with a failure) when sign-in
  // is refused.
  std::string SignIn() const {
    const std::string start =
        HttpExchange(port,
                     "GET /api/auth/start?provider=local_dev&client_kind=desktop HTTP/1.1\r\nHost: "
                     "127.0.0.1:" +
                         std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(start, HasSubstr("HTTP/1.1 200"));
    const size_t at = start.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    const auto body = nlohmann::json::parse(start.substr(at + 4), nullptr, false);
    return body.is_object() ? body.value("session_token", "") : "";
  }

  // SIGTERM, then the exit status (-1 when it did not stop within 20 s).
  int Stop() {
    if (::kill(child->pid(), SIGTERM) != 0) return -1;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto exit = child->Wait(ctx);
    cancel();
    if (!exit) return -1;
    child.reset();
    return exit->code;
  }
};

TEST(ServerProcessTest, AnswersStatusAndStopsOnSIGTERM) {
  ServerProcess server;
  ASSERT_TRUE(server.Start("velmora-server", {"--store-driver", "memory"}, {"VELMORA_ENV=test"}));
  int port = server.port;
  const nlohmann::json& startup = server.startup;

  std::string status = HttpExchange(
      port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(status, HasSubstr("HTTP/1.1 200"));
  auto body = nlohmann::json::parse(status.substr(status.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], startup["version"]);
  EXPECT_TRUE(body["uptime"].is_number_integer());

  std::string foreign_origin =
      HttpExchange(port,
                   "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
                   "http://evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(foreign_origin, HasSubstr("HTTP/1.1 403"));
  EXPECT_THAT(foreign_origin, HasSubstr("{\"error\":\"origin not allowed\"}"));
  std::string rebound = HttpExchange(
      port, "GET /api/status HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(rebound, HasSubstr("HTTP/1.1 403"));

  EXPECT_EQ(server.Stop(), 0);
}

// What `make run` offers: with the development sign-in switched on, a local
// user gets a session token on a loopback Host, and that token passes the
// identity guard of an authenticated route that answers 401 without it.
TEST(ServerProcessTest, DevelopmentSignInGivesATokenThatPassesTheGuard) {
  ServerProcess server;
  ASSERT_TRUE(server.Start("velmora-signin", {},
                           {"VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true"}));
  int port = server.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::string start = HttpExchange(port,
                                   "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                   "HTTP/1.1\r\n" +
                                       host + "Connection: close\r\n\r\n");
  ASSERT_THAT(start, HasSubstr("HTTP/1.1 200"));
  auto signed_in = nlohmann::json::parse(start.substr(start.find("\r\n\r\n") + 4));
  EXPECT_EQ(signed_in["session_state"], "authenticated");
  std::string token = signed_in.value("session_token", "");
  ASSERT_FALSE(token.empty()) << start;

  std::string anonymous =
      HttpExchange(port, "GET /api/chats HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_THAT(anonymous, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(anonymous, HasSubstr("{\"error\":\"authentication required\"}"));
  std::string authenticated =
      HttpExchange(port, "GET /api/chats HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                             "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(authenticated, ::testing::Not(HasSubstr("HTTP/1.1 401")));

  // A foreign Host (a rebinding page) gets no session.
  std::string rebound = HttpExchange(port,
                                     "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                     "HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(rebound, ::testing::Not(HasSubstr("HTTP/1.1 200")));

  EXPECT_EQ(server.Stop(), 0);
}

// The turn routes that need no reply handler answer on the real process:
// unknown chats, turns and payloads are told apart from refusals, and the
// workspace stream checks its parameters before any frame.
TEST(ServerProcessTest, TurnStreamAndCancelRoutesAnswer) {
  ServerProcess server;
  ASSERT_TRUE(server.Start("velmora-turn-routes", {},
                           {"VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true"}));
  int port = server.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = server.SignIn();
  ASSERT_FALSE(token.empty());
  auto call = [&](const std::string& method, const std::string& path, const std::string& extra = "",
                  const std::string& body = "") {
    return HttpExchange(port, method + " " + path + " HTTP/1.1\r\n" + host +
                                  "Authorization: Bearer " + token + "\r\n" + extra +
                                  "Content-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
  };
  struct Case {
    std::string method, path, extra, body;
    std::string status, answer;
  };
  const Case cases[] = {
      {"GET", "/api/runtime/payloads/ref_missing", "", "", "404",
       "{\"error\":\"payload not found\"}"},
      {"POST", "/api/reply/cancel", "", "{}", "400", "{\"error\":\"chat_id is required\"}"},
      {"POST", "/api/reply/cancel", "", "{\"chat_id\":\"chat_missing\"}", "404",
       "{\"error\":\"chat not found\"}"},
      {"GET", "/api/chats/chat_missing/turns/active", "", "", "404", ""},
      {"GET", "/api/chats/chat_missing/turns/turn_x/stream", "", "", "404", ""},
      {"POST", "/api/chats/chat_missing/turns/turn_x/cancel", "", "", "404", ""},
      {"GET", "/api/workspaces/ws_missing/events", "", "", "404", ""},
  };
  for (const auto& c : cases) {
    std::string got = call(c.method, c.path, c.extra, c.body);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 " + c.status)) << c.method << " " << c.path << got;
    if (!c.answer.empty()) {
      EXPECT_THAT(got, HasSubstr(c.answer)) << c.path;
    }
  }
  std::string anonymous = HttpExchange(port, "GET /api/runtime/payloads/ref_missing HTTP/1.1\r\n" +
                                                 host + "Connection: close\r\n\r\n");
  EXPECT_THAT(anonymous, HasSubstr("HTTP/1.1 401"));
  EXPECT_EQ(server.Stop(), 0);
}

// Hostile clients against the real process: a flood of connections that
// never send a byte does not lock a real client out, and requests that once
// stopped the process or smuggled a second request are refused while the
// process stays up.
TEST(ServerProcessTest, SurvivesConnectionFloodsAndHostileRequests) {
  // The flood needs more descriptors than the usual soft limit; the server
  // inherits the raised limit (and raises its own).
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int flood = static_cast<int>(std::min<rlim_t>(4200, lim.rlim_cur - 200));
  if (flood < 1000) GTEST_SKIP() << "descriptor limit too low for a flood: " << lim.rlim_cur;

  ServerProcess server;
  ASSERT_TRUE(server.Start("velmora-flood", {"--store-driver", "memory"}, {"VELMORA_ENV=test"}));
  const int port = server.port;
  const std::string status_request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  std::vector<int> silent;
  for (int i = 0; i < flood; ++i) {
    const int fd = base::testing::DialTCP(port);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GT(silent.size(), 4096u * 9 / 10) << "the flood itself did not connect";
  // Long before the silent sockets time out, a real client is served.
  EXPECT_THAT(HttpExchange(port, status_request, std::chrono::seconds(3)),
              HasSubstr("HTTP/1.1 200"));

  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  } cases[] = {
      {"oversized header value",
       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {"smuggled request behind gzip",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" +
           status_request,
       "HTTP/1.1 501"},
  };
  for (const auto& tc : cases) {
    std::string got = HttpExchange(port, tc.request, std::chrono::seconds(3));
    EXPECT_THAT(got, HasSubstr(tc.answer)) << tc.name;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << tc.name << ": " << got;
    EXPECT_THAT(HttpExchange(port, status_request, std::chrono::seconds(3)),
                HasSubstr("HTTP/1.1 200"))
        << "after " << tc.name;
  }
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Runs git in `dir` for the test's own set-up.
// Discovery through the server's own runner child: a folder with two
// repositories, a linked worktree of one and a plain folder is a container
// with the repositories first; a repository's own folder opens directly.
TEST(ServerProcessTest, DiscoverWorkspaceAsksTheLocalRunner) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(
      "velmora-discover", {},
      {"VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"}));
  int port = server.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = server.SignIn();
  ASSERT_FALSE(token.empty());

  fs::path top = fs::canonical(server.home) / "projects";
  for (const char* repo : {"beta", "Alpha"}) {
    fs::create_directories(top / repo);
    testing::RunGit((top / repo).string(), {"init", "-q", "-b", "main"});
    testing::RunGit((top / repo).string(), {"commit", "-q", "--allow-empty", "-m", "init"});
  }
  testing::RunGit((top / "beta").string(),
                  {"worktree", "add", "-q", "-b", "topic", (top / "beta-wt").string()});
  fs::create_directories(top / "notes");

  auto discover = [&](const std::string& path) {
    std::string body = nlohmann::json{{"path", path}}.dump();
    std::string reply = HttpExchange(
        port, "POST /api/workspaces/discover HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                  token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return nlohmann::json();
    // The body may be chunked; the JSON object is between the outer braces.
    std::string rest = reply.substr(at + 4);
    size_t open = rest.find('{'), close = rest.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return nlohmann::json();
    return nlohmann::json::parse(rest.substr(open, close - open + 1));
  };

  nlohmann::json container = discover(top.string());
  EXPECT_EQ(container["opened_kind"], "container_candidate");
  EXPECT_EQ(container["suggested_action"], "review_selection");
  std::vector<std::string> order;
  for (const auto& c : container["candidates"]) {
    order.push_back(c["name"].get<std::string>() + ":" + c["kind"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha:git_repo", "beta:git_repo",
                                             "beta-wt:linked_worktree", "notes:folder"}));

  nlohmann::json own = discover((top / "Alpha").string());
  EXPECT_EQ(own["opened_kind"], "git_repo");
  EXPECT_EQ(own["suggested_action"], "open_directly");

  std::string missing_body = nlohmann::json{{"path", (top / "none").string()}}.dump();
  std::string missing = HttpExchange(
      port, "POST /api/workspaces/discover HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                "\r\nContent-Length: " + std::to_string(missing_body.size()) +
                "\r\nConnection: close\r\n\r\n" + missing_body);
  EXPECT_THAT(missing, HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(missing, HasSubstr("path does not exist"));

  EXPECT_EQ(server.Stop(), 0);
}

// A user's whole road through the real server and its runner child: a
// workspace from a git repository, a numbered worktree session, its cleanup
// with the branch, its deletion, and the startup state.
TEST(ServerProcessTest, WorktreeSessionLifecycleThroughTheRunner) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(
      "velmora-sessions", {},
      {"VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"}));
  int port = server.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = server.SignIn();
  ASSERT_FALSE(token.empty());

  struct Answer {
    int status = 0;
    nlohmann::json body;
  };
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::string reply = HttpExchange(
        port, method + " " + path + " HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    Answer a;
    if (reply.size() < 12) return a;
    a.status = std::stoi(reply.substr(9, 3));
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return a;
    // The body may be chunked; the JSON value is between the outer brackets.
    std::string rest = reply.substr(at + 4);
    size_t open = rest.find_first_of("{["), close = rest.find_last_of("}]");
    if (open != std::string::npos && close != std::string::npos) {
      a.body = nlohmann::json::parse(rest.substr(open, close - open + 1), nullptr, false);
    }
    return a;
  };

  fs::path repo = fs::canonical(server.home) / "projects" / "app";
  fs::create_directories(repo);
  testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
  testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});

  Answer ws = call("POST", "/api/workspaces/bootstrap", nlohmann::json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.body.dump();
  const std::string ws_id = ws.body["id"];
  const std::string project_id = ws.body["workspace_projects"][0]["id"];
  EXPECT_EQ(ws.body["workspace_projects"][0]["can_worktrees"], true) << ws.body.dump();

  Answer made = call(
      "POST", "/api/sessions",
      nlohmann::json{
          {"workspace_id", ws_id}, {"workspace_project_id", project_id}, {"create_worktree", true}}
          .dump());
  ASSERT_EQ(made.status, 201) << made.body.dump();
  const std::string session_id = made.body["id"];
  const fs::path wt = repo.string() + ".worktrees/worktree-session-1";
  EXPECT_EQ(made.body["worktree_path"], wt.string());
  EXPECT_EQ(made.body["worktree_branch"], "velmora/worktrees/worktree-session-1");
  EXPECT_EQ(made.body["worktree_path_exists"], true);
  EXPECT_TRUE(fs::is_directory(wt));
  auto branch_exists = [&] {
    auto r = base::RunCommand(base::Context::Background(),
                              {.argv = {"git", "-C", repo.string(), "rev-parse", "--verify", "-q",
                                        "refs/heads/velmora/worktrees/worktree-session-1"}});
    return r && r->status.Success();
  };
  EXPECT_TRUE(branch_exists());

  Answer cleaned = call("POST", "/api/sessions/" + session_id + "/cleanup",
                        nlohmann::json{{"remove_branch", true}}.dump());
  ASSERT_EQ(cleaned.status, 200) << cleaned.body.dump();
  EXPECT_EQ(cleaned.body["worktree_removed"], true);
  EXPECT_EQ(cleaned.body["branch_removed"], true);
  EXPECT_EQ(cleaned.body["branch_kept"], false);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(branch_exists());

  EXPECT_EQ(call("DELETE", "/api/sessions/" + session_id).status, 204);
  EXPECT_EQ(call("GET", "/api/sessions/" + session_id).status, 404);

  Answer state = call("GET", "/api/startup-state");
  ASSERT_EQ(state.status, 200);
  bool listed = false;
  for (const auto& w : state.body["workspaces"]) listed |= w["id"] == ws_id;
  EXPECT_TRUE(listed) << state.body.dump();

  EXPECT_EQ(server.Stop(), 0);
}

// The processes whose command line holds `needle` (NUL-separated words are
// joined with blanks).
std::vector<int> ProcessesWithArgument(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = base::testing::ReadProcFile(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Bound to the IPv6 loopback only, the server's runner child dials the
// bracketed bound address (nothing listens on 127.0.0.1), a runner
// operation succeeds through it, and SIGTERM stops the server and the child.
// In the default local mode a chat chooses local execution for its
// project, and the project's materialization operations are listed (none).
TEST(ServerProcessTest, ALocalModeChatChoosesLocalExecution) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-local-env"));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs chat = server.MakeChat();
  ASSERT_FALSE(chat.chat_id.empty());
  const std::string project =
      "/api/workspaces/" + chat.workspace_id + "/projects/" + chat.project_id;
  auto chosen = server.Call(
      "POST", project + "/execution-environment",
      nlohmann::json{{"mode", "local"}, {"session_id", chat.session_id}, {"chat_id", chat.chat_id}}
          .dump());
  ASSERT_EQ(chosen.status, 200) << chosen.raw;
  EXPECT_EQ(chosen.body, (nlohmann::json{{"environment_id", ""},
                                         {"runner_id", "local"},
                                         {"workspace_id", chat.workspace_id},
                                         {"workspace_project_id", chat.project_id},
                                         {"status", "ready"}}));
  auto ops = server.Call("GET", project + "/materialization-operations");
  ASSERT_EQ(ops.status, 200) << ops.raw;
  EXPECT_EQ(ops.body, (nlohmann::json{{"operations", nlohmann::json::array()}}));
}

TEST(ServerProcessTest, TheLocalRunnerReachesAServerOnTheIPv6Loopback) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(
      "velmora-ipv6", {"--host", "::1"},
      {"VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"}));
  const int port = server.port;
  EXPECT_EQ(server.startup["url"], "http://[::1]:" + std::to_string(port));
  const std::string host = "Host: [::1]:" + std::to_string(port) + "\r\n";
  auto request = [&](const std::string& head, const std::string& body = "") {
    return base::testing::Exchange(port,
                                   head + host + "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body,
                                   "", "::1");
  };
  std::string start =
      request("GET /api/auth/start?provider=local_dev&client_kind=desktop HTTP/1.1\r\n");
  ASSERT_THAT(start, HasSubstr("HTTP/1.1 200"));
  std::string token =
      nlohmann::json::parse(start.substr(start.find("\r\n\r\n") + 4)).value("session_token", "");
  ASSERT_FALSE(token.empty());

  fs::path project = fs::canonical(server.home) / "project";
  fs::create_directories(project);
  std::string reply = request("POST /api/workspaces/discover HTTP/1.1\r\nAuthorization: Bearer " +
                                  token + "\r\nContent-Type: application/json\r\n",
                              nlohmann::json{{"path", project.string()}}.dump());
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;
  EXPECT_THAT(reply, HasSubstr("\"opened_kind\":\"folder\"")) << reply;

  const std::string engine = "ws://[::1]:" + std::to_string(port) + "/internal/runner/connect";
  EXPECT_EQ(ProcessesWithArgument(engine).size(), 1u);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(ProcessesWithArgument(engine).empty());
}

}  // namespace
}  // namespace velmora
