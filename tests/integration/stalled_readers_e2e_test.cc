// Event streams whose readers never read (a sleeping laptop, a stuck proxy:
// loopback sockets with a small receive buffer that never call recv), on the
// real `velmora api` and its runner with the scripted agent giving one large
// answer: the turn is not held, the server closes the stalled streams once
// their sockets have taken nothing for its stall limit, and a healthy reader
// of the same workspace gets the whole answer and stays open while it has
// nothing to read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kStallLimitSeconds = 2;
constexpr int kStalledPerKind = 4;

// A connection that sends `request` and is read (as long as the caller
// reads it).
int Reader(int port, const std::string& request) {
  const int fd = base::testing::DialTCP(port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

// Whether the server has closed its end of the client connection `fd` to
// `port`, seen from the kernel's table: its socket is no longer established
// (its close waits behind what the client has not read) or gone. The client
// need not read to tell.
bool ServerClosed(int fd, int port) {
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

// A reader that takes every byte as it comes, on its own thread.
class HealthyReader {
 public:
  explicit HealthyReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~HealthyReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // How many times `text` has come so far; -1 once the connection ended.
  int Count(const std::string& text) {
    std::lock_guard l(mu_);
    if (ended_) return -1;
    int n = 0;
    for (size_t at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  void run() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      std::lock_guard l(mu_);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      // The answer's bulk is no matter here: the frame heads are what count.
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != 'x') got_.push_back(buf[i]);
      }
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string got_;
  bool ended_ = false;
  std::thread thread_;
};

class StalledReadersE2E : public testing::ModelServerTest {
 protected:
  StalledReadersE2E() : ModelServerTest("velmora-stalled-readers") {}

  std::string Get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
           "\r\nAccept: text/event-stream\r\n\r\n";
  }

  // A turn of the scripted agent giving `chunks` answer chunks of 1 MiB; its id.
  std::string Answer(const std::string& chat, int chunks) {
    Json steps = Json::array();
    for (int i = 0; i < chunks; ++i) steps.push_back({{"op", "big"}, {"n", 1 << 20}});
    auto created =
        Call("POST", "/api/chats/" + chat + "/turns",
             Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body.value("turn_id", "");
  }

  bool Ended(const std::string& chat) {
    return base::testing::Eventually(
        [&] {
          return Call("GET", "/api/chats/" + chat + "/turns/active").body.value("active", true) ==
                 false;
        },
        60s);
  }

  // The workspace stream readers the server holds.
  int WorkspaceReaders() {
    return Call("GET", "/api/diagnostics").body["workspace_sse"].value("subscriber_count", -1);
  }
};

TEST_F(StalledReadersE2E, StalledStreamsAreClosedWhileAHealthyReaderGetsAllAndStaysOpen) {
  std::ofstream(home_ / "velmora-server.yaml")
      << "http:\n  write_stall_timeout: " << kStallLimitSeconds << "\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const testing::ChatIDs ids = BootstrapOwnChat();
  ASSERT_FALSE(ids.chat_id.empty());
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent("{}"));
  const std::string events = "/api/workspaces/" + ids.workspace_id + "/events";

  std::vector<int> stalled_workspace;
  for (int i = 0; i < kStalledPerKind; ++i) {
    stalled_workspace.push_back(base::testing::DialStalledReader(port_, Get(events)));
  }
  HealthyReader healthy(Reader(port_, Get(events)));
  ASSERT_TRUE(base::testing::Eventually([&] { return WorkspaceReaders() == kStalledPerKind + 1; }))
      << WorkspaceReaders();

  const std::string turn = Answer(ids.chat_id, 24);
  ASSERT_FALSE(turn.empty());
  std::vector<int> stalled_turn;
  for (int i = 0; i < kStalledPerKind; ++i) {
    stalled_turn.push_back(base::testing::DialStalledReader(
        port_, Get("/api/chats/" + ids.chat_id + "/turns/" + turn + "/stream")));
  }
  ASSERT_TRUE(Ended(ids.chat_id)) << "the stalled readers held the turn";
  ASSERT_TRUE(
      base::testing::Eventually([&] { return healthy.Count("message_complete") == 1; }, 60s))
      << healthy.Count("message_complete");

  // Closed by the server: the healthy reader is the one left.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        for (const auto* fds : {&stalled_workspace, &stalled_turn}) {
          for (int fd : *fds) {
            if (!ServerClosed(fd, port_)) return false;
          }
        }
        return true;
      },
      60s))
      << "the server keeps a stalled stream open";
  EXPECT_EQ(WorkspaceReaders(), 1);
  for (int fd : stalled_workspace) {
    const std::string got = base::testing::ReadToTheEnd(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    EXPECT_FALSE(got.ends_with("<open>")) << "a stalled workspace stream is still open";
  }
  for (int fd : stalled_turn) {
    const std::string got = base::testing::ReadToTheEnd(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    EXPECT_FALSE(got.ends_with("<open>")) << "a stalled turn stream is still open";
    // A stream left open would now go on and finish it.
    EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "a stalled turn stream was never cut off";
  }

  // Nothing to send for several stall limits is no stall: the healthy
  // reader is still there for the next answer.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kStallLimitSeconds));
  EXPECT_EQ(WorkspaceReaders(), 1);
  ASSERT_FALSE(Answer(ids.chat_id, 1).empty());
  ASSERT_TRUE(Ended(ids.chat_id));
  EXPECT_TRUE(
      base::testing::Eventually([&] { return healthy.Count("message_complete") == 2; }, 60s))
      << healthy.Count("message_complete");
}

}  // namespace
}  // namespace velmora
