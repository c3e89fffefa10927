// Test support for integration tests of the real `velmora api` process: start
// it in a fresh home, sign a local developer in, and send JSON requests on
// loopback.
//
//   ApiServer server;
//   ASSERT_TRUE(server.Start("velmora-perms", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
//   ASSERT_TRUE(server.SignIn());
//   auto made = server.Call("POST", "/api/workspaces/bootstrap", body);
//   RunGit(repo, {"init", "-q"});                 // git with a throwaway identity
//   std::string line = ReadLine(fd);              // one line from a child's pipe
//   PythonFake model; ASSERT_TRUE(model.Start("model_apis.py"));  // model.base
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::testing {

// One line from `fd` without its newline; "" when none came within
// `timeout` or the pipe closed first.
inline std::string ReadLine(int fd, std::chrono::seconds timeout = std::chrono::seconds(30)) {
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

// git in `dir` with a throwaway identity, so commits work in a bare home.
inline void RunGit(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv, .cwd = dir});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
}

// `velmora api -p 0 <args>` working in `home` (also its HOME), in
// development with local sign-in and `env` added; `child` gets the process.
// The port it announced, or 0 (with a failure) when it did not start or say.
inline int StartApi(const std::filesystem::path& home, const std::vector<std::string>& env,
                    const std::vector<std::string>& args,
                    std::unique_ptr<base::Subprocess>& child) {
  base::SubprocessOptions opts;
  opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::vector<std::string> all = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "VELMORA_ENV=development", "VELMORA_LOCAL_AUTH_ENABLED=true"};
  all.insert(all.end(), env.begin(), env.end());
  opts.env = std::move(all);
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
// first line; killed with its process group when this object goes.
struct PythonFake {
  std::unique_ptr<base::Subprocess> proc;
  std::string base;  // http://127.0.0.1:<port>

  bool Start(const std::string& script) {
    auto started =
        base::Subprocess::Start({.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/" + script},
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
  };

  ~ApiServer() {
    if (child_) ::kill(child_->pid(), SIGKILL);
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // `velmora api -p 0` with the SQLite store in a fresh home, in development
  // with local sign-in; false (with a failure) when no port was announced.
  bool Start(const std::string& name, const Options& options = {}) {
    home_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    home_ = std::filesystem::canonical(home_);
    if (options.prepare) options.prepare(home_);
    port_ = StartApi(home_, options.env, options.args, child_);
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

  // The request line and headers of a JSON request, open for more headers.
  std::string Head(const std::string& method, const std::string& path, size_t length,
                   bool with_token = true) const {
    std::string req = method + " " + path + " HTTP/1.1\r\n" + host();
    if (with_token) req += "Authorization: Bearer " + token_ + "\r\n";
    return req + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n";
  }

  // One raw request on its own connection, read until the server closes it.
  Answer Send(const std::string& request) const {
    Answer a;
    a.raw = HttpExchange(port_, request);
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

  const std::filesystem::path& home() const { return home_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
  std::string token_;
};

}  // namespace velmora::testing
