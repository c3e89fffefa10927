// The API server as a real process: `velmora api -p 0` answers GET
// /api/status on the announced port, guards its Host and origins on the
// wire, signs a local developer in, and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/subprocess.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string FirstLine(int fd, std::chrono::seconds timeout) {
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

std::string Request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST(ServerProcessTest, AnswersStatusAndStopsOnSIGTERM) {
  fs::path home = fs::temp_directory_path() / ("velmora-server-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  base::SubprocessOptions opts;
  opts.argv = {
      std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0", "--store-driver", "memory"};
  opts.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=test"};
  opts.cwd = home.string();
  opts.pipe_stdout = true;
  auto child = base::Subprocess::Start(opts);
  ASSERT_TRUE(child) << child.error().message();

  std::string line = FirstLine((*child)->stdout_fd(), std::chrono::seconds(20));
  ASSERT_FALSE(line.empty());
  auto startup = nlohmann::json::parse(line);
  int port = startup["port"].get<int>();

  std::string status =
      Request(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(status, HasSubstr("HTTP/1.1 200"));
  auto body = nlohmann::json::parse(status.substr(status.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], startup["version"]);
  EXPECT_TRUE(body["uptime"].is_number_integer());

  std::string foreign_origin = Request(port,
                                       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
                                       "http://evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(foreign_origin, HasSubstr("HTTP/1.1 403"));
  EXPECT_THAT(foreign_origin, HasSubstr("{\"error\":\"origin not allowed\"}"));
  std::string rebound =
      Request(port, "GET /api/status HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(rebound, HasSubstr("HTTP/1.1 403"));

  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto exit = (*child)->Wait(ctx);
  cancel();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  fs::remove_all(home);
}

// What `make run` offers: with the development sign-in switched on, a local
// user gets a session token on a loopback Host, and that token passes the
// identity guard of an authenticated route that answers 401 without it.
TEST(ServerProcessTest, DevelopmentSignInGivesATokenThatPassesTheGuard) {
  fs::path home = fs::temp_directory_path() / ("velmora-signin-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  base::SubprocessOptions opts;
  opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
  opts.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
              "VELMORA_LOCAL_AUTH_ENABLED=true"};
  opts.cwd = home.string();
  opts.pipe_stdout = true;
  auto child = base::Subprocess::Start(opts);
  ASSERT_TRUE(child) << child.error().message();
  std::string line = FirstLine((*child)->stdout_fd(), std::chrono::seconds(30));
  ASSERT_FALSE(line.empty());
  int port = nlohmann::json::parse(line)["port"].get<int>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::string start = Request(port, "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                    "HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  ASSERT_THAT(start, HasSubstr("HTTP/1.1 200"));
  auto signed_in = nlohmann::json::parse(start.substr(start.find("\r\n\r\n") + 4));
  EXPECT_EQ(signed_in["session_state"], "authenticated");
  std::string token = signed_in.value("session_token", "");
  ASSERT_FALSE(token.empty()) << start;

  std::string anonymous =
      Request(port, "GET /api/chats HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_THAT(anonymous, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(anonymous, HasSubstr("{\"error\":\"authentication required\"}"));
  std::string authenticated = Request(port, "GET /api/chats HTTP/1.1\r\n" + host +
                                                "Authorization: Bearer " + token +
                                                "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(authenticated, ::testing::Not(HasSubstr("HTTP/1.1 401")));

  // A foreign Host (a rebinding page) gets no session.
  std::string rebound = Request(port,
                                "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                "HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(rebound, ::testing::Not(HasSubstr("HTTP/1.1 200")));

  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto exit = (*child)->Wait(ctx);
  cancel();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace velmora
