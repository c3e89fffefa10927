// Test support for integration tests of the real `velmora api` process: start
// it in a fresh home, sign a local developer in, and send JSON requests on
// loopback.
//
//   ApiServer server;
//   ASSERT_TRUE(server.Start("velmora-perms", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
//   ASSERT_TRUE(server.SignIn());
//   auto made = server.Call("POST", "/api/workspaces/bootstrap", body);
//   testing::ChatIDs chat = server.MakeChat();    // workspace, session and chat
//   RunGit(repo, {"init", "-q"});                 // git with a throwaway identity
//   std::string line = ReadLine(fd);              // one line from a child's pipe
//   PythonFake model; ASSERT_TRUE(model.Start("model_apis.py"));  // model.base
//
//   class MyTurns : public testing::ModelServerTest {  // server, runner and model fake
//    public:
//     MyTurns() : ModelServerTest("velmora-my-turns") {}
//   };
//   ASSERT_NO_FATAL_FAILURE(StartServer()); ASSERT_NO_FATAL_FAILURE(SignIn());
//   std::string chat = SetUpChat();        // provider "lab-gpu", workspace, session
//   Script({{"script", "openai_text"}, {"tokens", {"Hi"}}});
//   auto a = Call("POST", "/api/chats/" + chat + "/turns", body, {{"Idempotency-Key", "k"}});
//
// Thread-safety: one test thread.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::testing {

using base::testing::ReadLine;

// Sends `request` on a new loopback connection and reads until the server
// closes it (or `timeout` passes without a byte); "" when nothing listens.
inline std::string HttpExchange(int port, const std::string& request,
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const int fd = base::testing::DialTCP(port, "127.0.0.1", timeout);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = base::testing::ReadUntil(fd);
  ::close(fd);
  return out;
}

// Whether the server has closed its end of the client connection `fd` to
// `port`, seen from the kernel's table: its socket is no longer established
// (its close waits behind what the client has not read) or gone. The client
// need not read to tell.
inline bool ServerClosed(int fd, int port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  const std::string server_end = fmt::format("0100007F:{:04X}", port);
  const std::string client_end = fmt::format("0100007F:{:04X}", ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == server_end && to == client_end) return state != "01";  // 01: established
  }
  return true;
}

// git in `dir` with a throwaway identity, so commits work in a bare home.
inline void RunGit(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv, .cwd = dir});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
}

// `velmora api -p 0 <args>` working in `home` (also its HOME; its TMPDIR is
// "tmp" in it), in development with local sign-in and `env` added (an entry
// of `env` replaces the default of the same name); `child` gets the process.
// With `run_as` (root only) it runs as that uid and gid through setpriv, and
// the home and its "tmp" become theirs. With `ignore_file_size_signal` the
// server starts with SIGXFSZ ignored, so a write past its file size limit
// fails (as on a full disk) rather than killing it. The port it announced,
// or 0 (with a failure) when it did not start or say.
inline int StartApi(const std::filesystem::path& home, const std::vector<std::string>& env,
                    const std::vector<std::string>& args, std::unique_ptr<base::Subprocess>& child,
                    std::optional<uid_t> run_as = std::nullopt,
                    const std::filesystem::path& stderr_path = {},
                    bool ignore_file_size_signal = false) {
  base::SubprocessOptions opts;
  if (run_as) {
    opts.argv = {"setpriv", "--reuid=" + std::to_string(*run_as),
                 "--regid=" + std::to_string(*run_as), "--clear-groups", "--"};
  }
  if (!stderr_path.empty() || ignore_file_size_signal) {
    // The shell execs the server, so its pid is the server's (an ignored
    // signal stays ignored across the exec). The path is a test's own,
    // under its temporary home: no quote in it.
    std::string script = ignore_file_size_signal ? "trap '' XFSZ; exec \"$@\"" : "exec \"$@\"";
    if (!stderr_path.empty()) script += " 2>>'" + stderr_path.string() + "'";
    opts.argv.insert(opts.argv.end(), {"/bin/sh", "-c", script, "sh"});
  }
  opts.argv.insert(opts.argv.end(), {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"});
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The temporary directory is the home's too, so what the server and its
  // runner put there (the runner's attachment spool) goes with the home.
  std::filesystem::create_directories(home / "tmp");
  if (run_as) {
    for (const std::filesystem::path& d : {home, home / "tmp"}) {
      EXPECT_EQ(::chown(d.c_str(), *run_as, *run_as), 0) << d;
    }
  }
  std::vector<std::string> all = {"HOME=" + home.string(), "TMPDIR=" + (home / "tmp").string(),
                                  "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
                                  "VELMORA_LOCAL_AUTH_ENABLED=true"};
  for (const std::string& e : env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(all, [&](const std::string& d) { return d.starts_with(key); });
    all.push_back(e);
  }
  // The sanitizer options reach the server (and its runner) too.
  opts.env = base::testing::WithSanitizerOptions(std::move(all));
  opts.cwd = home.string();
  opts.pipe_stdout = true;
  auto started = base::Subprocess::Start(opts);
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return 0;
  child = std::move(*started);
  const std::string line = ReadLine(child->stdout_fd());
  EXPECT_FALSE(line.empty());
  if (line.empty()) return 0;
  return nlohmann::json::parse(line)["port"].get<int>();
}

// A python fake of tests/fakes on loopback that announces "PORT <n>" on its
// first line; killed with its process group when this object goes, and told
// to end with the test's pipe (--watch-stdin) should the test die first.
struct PythonFake {
  std::unique_ptr<base::Subprocess> proc;
  std::string base;  // http://127.0.0.1:<port>

  bool Start(const std::string& script) {
    auto started = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/" + script, "--watch-stdin"},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!started) return false;
    proc = std::move(*started);
    const std::string line = ReadLine(proc->stdout_fd());
    if (!line.starts_with("PORT ")) return false;
    base = "http://127.0.0.1:" + line.substr(5);
    return true;
  }
  ~PythonFake() {
    if (!proc) return;
    (void)proc->KillGroup();
    (void)proc->Wait(base::Context::Background());
  }
};

// The ids BootstrapChat made.
struct ChatIDs {
  std::string workspace_id, project_id, session_id, chat_id;
};

// A workspace bootstrapped from a fresh git repository at
// `home`/projects/app, a session on its first project and a chat in it,
// through `call(method, path, body)` (whose answer has status, raw and a
// JSON body). Fails the test and leaves later ids empty when a step fails.
template <typename Call>
ChatIDs BootstrapChat(const std::filesystem::path& home, Call&& call) {
  ChatIDs ids;
  const std::filesystem::path repo = std::filesystem::canonical(home) / "projects" / "app";
  std::filesystem::create_directories(repo);
  RunGit(repo.string(), {"init", "-q", "-b", "main"});
  RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
  auto ws = call("POST", "/api/workspaces/bootstrap", nlohmann::json{{"path", repo}}.dump());
  EXPECT_EQ(ws.status, 200) << ws.raw;
  if (ws.status != 200) return ids;
  ids.workspace_id = ws.body["id"];
  ids.project_id = ws.body["workspace_projects"][0]["id"];
  auto session = call(
      "POST", "/api/sessions",
      nlohmann::json{{"workspace_id", ids.workspace_id}, {"workspace_project_id", ids.project_id}}
          .dump());
  EXPECT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  if (session.status != 200 && session.status != 201) return ids;
  ids.session_id = session.body["id"];
  auto chat = call("POST", "/api/chats", nlohmann::json{{"session_id", ids.session_id}}.dump());
  EXPECT_EQ(chat.status, 201) << chat.raw;
  if (chat.status == 201) ids.chat_id = chat.body["id"];
  return ids;
}

// The scripted agent (acp_agent.py) as custom agent "fake-agent", playing
// the scenario `scenario_json` (written to `home`/scenario.json) with `env`
// added to its environment, through `call` as BootstrapChat takes it. Fails
// the test when the server refuses the agent.
template <typename Call>
void AddScriptedAgent(const std::filesystem::path& home, const std::string& scenario_json,
                      Call&& call, nlohmann::json env = nlohmann::json::object()) {
  const std::filesystem::path scenario = home / "scenario.json";
  std::ofstream(scenario) << scenario_json;
  env["ACP_AGENT_SCENARIO"] = scenario.string();
  auto made = call("POST", "/api/acp/custom-agents",
                   nlohmann::json{{"name", "fake-agent"},
                                  {"display_name", "Fake"},
                                  {"runtime_channel", "binary"},
                                  {"command", "python3"},
                                  {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                                  {"env_vars", std::move(env)}}
                       .dump());
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
}

inline std::vector<pid_t> RunnerChildrenOf(pid_t parent);

class ApiServer {
 public:
  struct Answer {
    int status = 0;
    nlohmann::json body;  // discarded (is_discarded) when the body is not JSON
    std::string raw;
    // The body's "error" text, or the whole reply when it has none.
    std::string error() const {
      return body.is_object() && body.contains("error") && body["error"].is_string()
                 ? body["error"].get<std::string>()
                 : raw;
    }
  };

  struct Options {
    std::vector<std::string> env;   // beside HOME, PATH and the development sign-in
    std::vector<std::string> args;  // after `api -p 0`
    // Runs on the fresh home before the server starts (dotfiles and such).
    std::function<void(const std::filesystem::path& home)> prepare;
    // The server's uid and gid (root only; see StartApi).
    std::optional<uid_t> run_as;
    // Where the server's standard error (and its runner's) goes; empty
    // leaves it ours.
    std::filesystem::path stderr_path;
  };

  ~ApiServer() {
    if (child_) {
      // Its runner ends its agents' processes as the server dies, and may
      // still write into the home meanwhile: the home goes once it has.
      const std::vector<pid_t> runners = RunnerChildrenOf(child_->pid());
      ::kill(child_->pid(), SIGKILL);
      for (const pid_t runner : runners) {
        if (!base::testing::Eventually([&] { return base::testing::ProcessEnded(runner); })) {
          ::kill(runner, SIGKILL);
        }
      }
    }
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  // `velmora api -p 0` with the SQLite store in a fresh home, in development
  // with local sign-in; false (with a failure) when no port was announced.
  bool Start(const std::string& name, const Options& options = {}) {
    home_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    home_ = std::filesystem::canonical(home_);
    if (options.prepare) options.prepare(home_);
    port_ = StartApi(home_, options.env, options.args, child_, options.run_as, options.stderr_path);
    return port_ != 0;
  }

  // SIGTERM and a wait of up to 20 s, so the server's own cleanup runs.
  void Stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    (void)child_->Wait(ctx);
    cancel();
    child_.reset();
  }

  // SIGKILL, as a crash ends it, and the wait for its end.
  void Kill() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->Wait(base::Context::Background());
    child_.reset();
  }

  // SIGKILL for the server and its runners at once, as a machine going down
  // ends both, and the wait for their ends.
  void KillWithRunner() {
    if (!child_) return;
    const std::vector<pid_t> runners = RunnerChildrenOf(child_->pid());
    for (const pid_t runner : runners) ::kill(runner, SIGKILL);
    Kill();
    for (const pid_t runner : runners) {
      EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(runner); }));
    }
  }

  // After Kill: `velmora api` again on the same home and database, kept off
  // the port it had (held meanwhile), as a crashed server comes back
  // elsewhere; false when no port came or it was the old one.
  bool RestartOnAnotherPort(const Options& options = {}) {
    const int old_port = port_;
    const int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(old_port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held =
        ::bind(hold, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(hold, 1) == 0;
    EXPECT_TRUE(held) << "port " << old_port << ": " << std::strerror(errno);
    const bool restarted = Restart(options);
    ::close(hold);
    EXPECT_NE(port_, old_port);
    return restarted && port_ != old_port;
  }

  // Stop, then `velmora api` again on the same home and database (so a test
  // can change the database between the two); false when no port came.
  bool Restart(const Options& options = {}) {
    Stop();
    port_ = StartApi(home_, options.env, options.args, child_, options.run_as, options.stderr_path);
    return port_ != 0;
  }

  // Signs the local developer in; later calls carry the session token.
  bool SignIn() {
    Answer a = Send("GET /api/auth/start?provider=local_dev&client_kind=desktop HTTP/1.1\r\n" +
                    host() + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.body.is_discarded()) return false;
    token_ = a.body.value("session_token", "");
    return !token_.empty();
  }

  // A JSON request; with `with_token` false it goes out anonymous.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              bool with_token = true) const {
    return Send(Head(method, path, body.size(), with_token) + "Connection: close\r\n\r\n" + body);
  }
  // Call for a request that may work in silence for longer than a normal
  // call waits (`patience` without a byte before the client gives up).
  Answer CallWithin(std::chrono::seconds patience, const std::string& method,
                    const std::string& path, const std::string& body = "") const {
    return Send(Head(method, path, body.size()) + "Connection: close\r\n\r\n" + body, patience);
  }

  // The request line and headers of a JSON request, open for more headers.
  std::string Head(const std::string& method, const std::string& path, size_t length,
                   bool with_token = true) const {
    std::string req = method + " " + path + " HTTP/1.1\r\n" + host();
    if (with_token) req += "Authorization: Bearer " + token_ + "\r\n";
    return req + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n";
  }

  // One raw request on its own connection, read until the server closes it.
  Answer Send(const std::string& request,
              std::chrono::seconds patience = std::chrono::seconds(30)) const {
    Answer a;
    a.raw = HttpExchange(port_, request, patience);
    if (a.raw.size() < 12) return a;
    a.status = std::stoi(a.raw.substr(9, 3));
    const size_t at = a.raw.find("\r\n\r\n");
    if (at == std::string::npos) return a;
    // The body may be chunked; the JSON value lies between the outer brackets.
    const std::string rest = a.raw.substr(at + 4);
    const size_t open = rest.find_first_of("{["), close = rest.find_last_of("}]");
    if (open != std::string::npos && close != std::string::npos) {
      a.body = nlohmann::json::parse(rest.substr(open, close - open + 1), nullptr, false);
    } else {
      a.body = nlohmann::json::value_t::discarded;
    }
    return a;
  }

  // A chat on a workspace bootstrapped from a fresh repository in the home.
  ChatIDs MakeChat() const {
    return BootstrapChat(
        home_, [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        });
  }

  // The scripted agent as custom agent "fake-agent" (AddScriptedAgent).
  void AddScriptedAgent(const std::string& scenario_json,
                        nlohmann::json env = nlohmann::json::object()) const {
    testing::AddScriptedAgent(
        home_, scenario_json,
        [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        },
        std::move(env));
  }

  const std::filesystem::path& home() const { return home_; }
  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& token() const { return token_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
  std::string token_;
};

// A signed-in server with a chat made (ids_), whose GitHub address is a
// port where nothing listens, so the source routes read their bodies
// instead of answering 503 up front.
class ChatServerTest : public ::testing::Test {
 protected:
  explicit ChatServerTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    ASSERT_TRUE(
        server_.Start(name_, {.env = {"GIT_CONFIG_NOSYSTEM=1",
                                      "VELMORA_GITHUB_API_BASE_URL=http://127.0.0.1:" +
                                          std::to_string(base::testing::ClosedLoopbackPort())}}));
    ASSERT_TRUE(server_.SignIn());
    ids_ = server_.MakeChat();
    ASSERT_FALSE(ids_.chat_id.empty());
  }

  ApiServer server_;
  ChatIDs ids_;

 private:
  std::string name_;
};

// The pids of the processes whose parent is `parent`; with `comm`, only
// those whose command name it is.
inline std::vector<pid_t> ChildrenOf(pid_t parent, std::string_view comm_wanted = {}) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = base::testing::ReadProcFile(entry.path() / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && (comm_wanted.empty() || comm == comm_wanted)) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The pids of the `velmora-runner` processes whose parent is `parent`.
inline std::vector<pid_t> RunnerChildrenOf(pid_t parent) {
  return ChildrenOf(parent, "velmora-runner");
}

// A fixture for real turns: `velmora api` (with its runner child) in a home
// of its own that outlives restarts of the server, beside the fake
// OpenAI-compatible model (model_apis.py), with requests sent through the
// real HTTP client so chunked streams and extra headers work.
class ModelServerTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string raw;
    nlohmann::json body;  // discarded when the body is not JSON
    std::string content_type;
  };

  // `name` starts the home's directory name under the temporary directory.
  explicit ModelServerTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ASSERT_TRUE(model_.Start("model_apis.py"));
  }
  void TearDown() override {
    KillServer();
    std::filesystem::remove_all(home_);
  }

  // Starts the server on the home (and its database) as it is, with `env`
  // besides the defaults; signed out.
  void StartServer(const std::vector<std::string>& env = {}) {
    token_.clear();
    std::vector<std::string> all = {"XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                    "GIT_CONFIG_NOSYSTEM=1"};
    all.insert(all.end(), env.begin(), env.end());
    port_ = StartApi(home_, all, {}, server_, std::nullopt, {}, ignore_file_size_signal_);
    ASSERT_NE(port_, 0);
  }

  // SIGKILL for the server; its runner child must follow on its own (its
  // connection drops), and is killed here if it does not, so no test leaks
  // a process.
  void KillServer() {
    if (!server_) return;
    const std::vector<pid_t> runners = RunnerChildrenOf(server_->pid());
    ::kill(server_->pid(), SIGKILL);
    (void)server_->Wait(base::Context::Background());
    server_.reset();
    for (pid_t runner : runners) {
      const bool ended =
          base::testing::Eventually([&] { return base::testing::ProcessEnded(runner); });
      EXPECT_TRUE(ended) << "velmora-runner " << runner << " outlived the killed server";
      if (!ended) ::kill(runner, SIGKILL);
    }
  }

  // The development sign-in; later calls carry the session token.
  void SignIn() {
    Answer start = Call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
    ASSERT_EQ(start.status, 200) << start.raw;
    token_ = start.body.value("session_token", "");
    ASSERT_FALSE(token_.empty());
  }

  // A request to the server, JSON when `body` is not empty; a failed
  // exchange fails the test and answers status 0.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::ClientRequest req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    auto got = client_.Fetch(base::Context::Background(), req, 8 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    return {got->status, got->body, nlohmann::json::parse(got->body, nullptr, false),
            got->headers.Get("Content-Type")};
  }

  // Queues one answer of the model fake.
  void Script(const nlohmann::json& answer) {
    ASSERT_TRUE(PostToModel("/_fake/script", answer.dump()));
  }
  // Empties the model fake's queue of answers and its request log.
  void ResetModel() { ASSERT_TRUE(PostToModel("/_fake/reset", "")); }
  // Lets one stream held at its "hold_after" go on.
  void ReleaseModel() { ASSERT_TRUE(PostToModel("/_fake/release", "")); }

  // The model fake as local provider "lab-gpu" (model "qwen").
  void AddModelProvider() {
    Answer provider = Call("POST", "/api/llm/local-providers",
                           nlohmann::json{{"id", "lab-gpu"},
                                          {"display_name", "Lab GPU"},
                                          {"base_url", model_.base + "/v1"},
                                          {"api_key", "sk-local-test"},
                                          {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}}
                               .dump());
    ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;
  }

  // The scripted agent (acp_agent.py) as custom agent "fake-agent", playing
  // the scenario `scenario_json` (written to the home) on every prompt.
  void AddScriptedAgent(const std::string& scenario_json) {
    testing::AddScriptedAgent(home_, scenario_json,
                              [this](const std::string& method, const std::string& path,
                                     const std::string& body) { return Call(method, path, body); });
  }

  // The model fake as local provider "lab-gpu" (model "qwen"), a workspace
  // bootstrapped from a fresh git repository, a session and a chat on it;
  // the chat's id, or "" (with a failure).
  std::string SetUpChat() {
    AddModelProvider();
    return BootstrapOwnChat().chat_id;
  }

  // A workspace bootstrapped from a fresh git repository in the home, a
  // session and a chat on it; empty ids (with a failure) when it fails.
  ChatIDs BootstrapOwnChat() {
    return BootstrapChat(
        home_, [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        });
  }

  std::filesystem::path home_;
  // StartServer starts the server with SIGXFSZ ignored (StartApi).
  bool ignore_file_size_signal_ = false;
  PythonFake model_;
  std::unique_ptr<base::Subprocess> server_;
  int port_ = 0;
  std::string token_;
  http::Client client_;

 private:
  bool PostToModel(const std::string& path, const std::string& body) {
    auto got = client_.Fetch(base::Context::Background(),
                             {.method = "POST", .url = model_.base + path, .body = body}, 1 << 20);
    return got && got->status == 200;
  }

  std::string name_;
};

}  // namespace velmora::testing
