// Test support for integration tests of the real `velmora api` process: start
// it in a fresh home, sign a local developer in, and send JSON requests on
// loopback.
//
//   ApiServer server;
//   ASSERT_TRUE(server.Start("velmora-perms"));
//   ASSERT_TRUE(server.SignIn());
//   auto made = server.Call("POST", "/api/workspaces/bootstrap", body);
//
// Thread-safety: one test thread.
#pragma once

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

namespace velmora::testing {

class ApiServer {
 public:
  struct Answer {
    int status = 0;
    nlohmann::json body;  // discarded (is_discarded) when the body is not JSON
    std::string raw;
  };

  ~ApiServer() {
    if (child_) ::kill(child_->pid(), SIGKILL);
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // `velmora api -p 0` with the SQLite store in a fresh home, in development
  // with local sign-in; false (with a failure) when no port was announced.
  bool Start(const std::string& name) {
    home_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true"};
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return false;
    child_ = std::move(*started);
    const std::string line = firstLine(child_->stdout_fd(), std::chrono::seconds(30));
    EXPECT_FALSE(line.empty());
    if (line.empty()) return false;
    port_ = nlohmann::json::parse(line)["port"].get<int>();
    return true;
  }

  // Signs the local developer in; later calls carry the session token.
  bool SignIn() {
    Answer a = send("GET /api/auth/start?provider=local_dev&client_kind=desktop HTTP/1.1\r\n" +
                    host() + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.body.is_discarded()) return false;
    token_ = a.body.value("session_token", "");
    return !token_.empty();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return send(method + " " + path + " HTTP/1.1\r\n" + host() + "Authorization: Bearer " + token_ +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  const std::filesystem::path& home() const { return home_; }
  // For requests made by other clients (curl): the port and the bearer token.
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  static std::string firstLine(int fd, std::chrono::seconds timeout) {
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

  // One request on its own connection, read until the server closes it.
  Answer send(const std::string& request) {
    Answer a;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return a;
    }
    (void)::write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) a.raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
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

  std::filesystem::path home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
  std::string token_;
};

}  // namespace velmora::testing
