// Event streams whose readers never read (a sleeping laptop, a stuck proxy:
// loopback sockets with a small receive buffer that never call recv), on the
// real `velmora api` and its runner with the scripted agent giving one large
// answer: the turn is not held, the server closes the stalled streams once
// their sockets have taken nothing for its stall limit, and a healthy reader
// of the same workspace gets the whole answer and stays open while it has
// nothing to read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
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

// A workspace stream read at a steady rate (a slow link), on its own
// thread: the body is dechunked and taken apart into frames as it comes,
// and what each turn's frames tell is kept (the answer's text as its tokens
// and its end give it).
class PacedReader {
 public:
  PacedReader(int fd, double bytes_per_second)
      : fd_(fd), rate_(bytes_per_second), thread_([this] { run(); }) {}
  ~PacedReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  struct Seen {
    bool ended = false;                   // the server closed the stream
    bool gap = false;                     // a replay_gap came
    bool numbered_in_order = true;        // every frame's id one past the last
    std::vector<std::string> types;       // of the turn's events, in order
    std::string tokens;                   // the turn's token texts, joined
    std::optional<std::string> complete;  // its message_complete's content
  };
  // What has come so far, of the turn `turn_id`.
  Seen Get(const std::string& turn_id) {
    std::lock_guard l(mu_);
    Seen seen = by_turn_[turn_id];
    seen.ended = ended_;
    seen.gap = gap_;
    seen.numbered_in_order = numbered_in_order_;
    return seen;
  }

 private:
  void run() {
    std::vector<char> buf(64 << 10);
    const auto start = std::chrono::steady_clock::now();
    double total = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      {
        std::lock_guard l(mu_);
        if (n <= 0) {
          ended_ = true;
          return;
        }
        feed(buf.data(), static_cast<size_t>(n));
      }
      total += static_cast<double>(n);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(total / rate_)));
    }
  }

  // Dechunks what has come, then takes the whole frames out of the body.
  void feed(const char* p, size_t n) {
    raw_.append(p, n);
    size_t pos = 0;
    if (!head_done_) {
      const size_t at = raw_.find("\r\n\r\n");
      if (at == std::string::npos) return;
      EXPECT_TRUE(raw_.starts_with("HTTP/1.1 200")) << raw_.substr(0, 200);
      pos = at + 4;
      head_done_ = true;
    }
    for (;;) {
      if (left_ > 0) {
        const size_t take = std::min(left_, raw_.size() - pos);
        body_.append(raw_, pos, take);
        pos += take;
        left_ -= take;
        if (left_ > 0) break;
        crlf_ = true;
      }
      if (crlf_) {
        if (raw_.size() - pos < 2) break;
        pos += 2;
        crlf_ = false;
      }
      const size_t eol = raw_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      left_ = std::stoul(raw_.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (left_ == 0) break;  // the last chunk: the server ended the stream
    }
    raw_.erase(0, pos);
    for (size_t end; (end = body_.find("\n\n", scanned_)) != std::string::npos;) {
      frame(std::string_view(body_).substr(0, end));
      body_.erase(0, end + 2);
      scanned_ = 0;
    }
    scanned_ = body_.empty() ? 0 : body_.size() - 1;
  }

  void frame(std::string_view text) {
    std::string_view data;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view line = text.substr(pos, nl - pos);
      if (line.starts_with("id: ")) {
        const long id = std::stol(std::string(line.substr(4)));
        if (last_id_ != 0 && id != last_id_ + 1) numbered_in_order_ = false;
        last_id_ = id;
      }
      if (line.starts_with("data: ")) data = line.substr(6);
      pos = nl + 1;
    }
    auto v = base::ParseJSON(data);
    if (!v || !v->is_object()) return;
    const std::string type = v->value("type", "");
    if (type == "replay_gap") gap_ = true;
    const std::string turn_id = v->value("turn_id", "");
    if (turn_id.empty()) return;
    Seen& seen = by_turn_[turn_id];
    seen.types.push_back(type);
    const Json& payload = (*v)["data"];
    if (!payload.is_object()) return;
    if (type == "token") seen.tokens += payload.value("content", "");
    if (type == "message_complete") seen.complete = payload.value("content", "");
  }

  const int fd_;
  const double rate_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string raw_, body_;
  bool head_done_ = false;
  size_t left_ = 0;
  bool crlf_ = false;
  size_t scanned_ = 0;
  long last_id_ = 0;
  bool ended_ = false, gap_ = false, numbered_in_order_ = true;
  std::map<std::string, Seen> by_turn_;
  std::thread thread_;
};

class StalledReadersE2E : public testing::ModelServerTest {
 protected:
  StalledReadersE2E() : ModelServerTest("velmora-stalled-readers") {}

  // The server signed in, a chat of its own (ids_) and the scripted agent.
  void Boot() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ids_ = BootstrapOwnChat();
    ASSERT_FALSE(ids_.chat_id.empty());
    ASSERT_NO_FATAL_FAILURE(AddScriptedAgent("{}"));
  }
  // The chat's workspace's event stream.
  std::string Events() const { return "/api/workspaces/" + ids_.workspace_id + "/events"; }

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

  // The content of the chat's last stored answer (a read larger than Call's).
  std::string LastAnswer(const std::string& chat) {
    http::ClientRequest req{
        .method = "GET", .url = "http://127.0.0.1:" + std::to_string(port_) + "/api/chats/" + chat};
    req.headers.Set("Authorization", "Bearer " + token_);
    auto got = client_.Fetch(base::Context::Background(), req, size_t{256} << 20);
    EXPECT_TRUE(got && got->status == 200)
        << (got ? got->body.substr(0, 200) : got.error().message());
    if (!got) return "";
    auto body = base::ParseJSON(got->body);
    EXPECT_TRUE(body && body->is_object());
    if (!body || !body->is_object()) return "";
    std::string last;
    for (const Json& m : body->value("messages", Json::array())) {
      if (m.value("role", "") == "assistant") last = m.value("content", "");
    }
    return last;
  }

  // The workspace stream readers the server holds.
  int WorkspaceReaders() {
    return Call("GET", "/api/diagnostics").body["workspace_sse"].value("subscriber_count", -1);
  }

  testing::ChatIDs ids_;
};

TEST_F(StalledReadersE2E, StalledStreamsAreClosedWhileAHealthyReaderGetsAllAndStaysOpen) {
  std::ofstream(home_ / "velmora-server.yaml")
      << "http:\n  write_stall_timeout: " << kStallLimitSeconds << "\n";
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string events = Events();

  std::vector<int> stalled_workspace;
  for (int i = 0; i < kStalledPerKind; ++i) {
    stalled_workspace.push_back(base::testing::DialStalledReader(port_, Get(events)));
  }
  HealthyReader healthy(Reader(port_, Get(events)));
  ASSERT_TRUE(base::testing::Eventually([&] { return WorkspaceReaders() == kStalledPerKind + 1; }))
      << WorkspaceReaders();

  const std::string turn = Answer(ids_.chat_id, 24);
  ASSERT_FALSE(turn.empty());
  std::vector<int> stalled_turn;
  for (int i = 0; i < kStalledPerKind; ++i) {
    stalled_turn.push_back(base::testing::DialStalledReader(
        port_, Get("/api/chats/" + ids_.chat_id + "/turns/" + turn + "/stream")));
  }
  ASSERT_TRUE(Ended(ids_.chat_id)) << "the stalled readers held the turn";
  ASSERT_TRUE(
      base::testing::Eventually([&] { return healthy.Count("message_complete") == 1; }, 60s))
      << healthy.Count("message_complete");

  // Closed by the server: the healthy reader is the one left.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        for (const auto* fds : {&stalled_workspace, &stalled_turn}) {
          for (int fd : *fds) {
            if (!testing::ServerClosed(fd, port_)) return false;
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
  ASSERT_FALSE(Answer(ids_.chat_id, 1).empty());
  ASSERT_TRUE(Ended(ids_.chat_id));
  EXPECT_TRUE(
      base::testing::Eventually([&] { return healthy.Count("message_complete") == 2; }, 60s))
      << healthy.Count("message_complete");
}

// Readers slower than the agent's answer (a 30 MiB answer, then its 30 MiB
// end, which the agent gives far faster than 2 MB/s) keep reading: they are
// never cut, and each gets every event in order, without a gap, and the
// turn's end, its text byte for byte the stored answer. Streams that stopped
// are still cut off, though no event comes after the turn.
TEST_F(StalledReadersE2E, ReadersSlowerThanALargeAnswerGetItWholeAndItsEnd) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string events = Events();
  const std::vector<double> rates = {2e6, 4e6, 8e6};
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (double rate : rates) {
    readers.push_back(std::make_unique<PacedReader>(Reader(port_, Get(events)), rate));
  }
  // Beside them, streams that never read, which the server still cuts
  // off, well before its write stall (60 s here) would.
  std::vector<int> stalled;
  for (int i = 0; i < kStalledPerKind; ++i) {
    stalled.push_back(base::testing::DialStalledReader(port_, Get(events)));
  }
  ASSERT_TRUE(base::testing::Eventually([&] {
    return WorkspaceReaders() == static_cast<int>(rates.size()) + kStalledPerKind;
  })) << WorkspaceReaders();

  // 30 chunks of 1 MiB, each of its own text, so a lost or repeated piece
  // shows.
  constexpr int kChunks = 30;
  Json steps = Json::array();
  std::string want;
  for (int i = 0; i < kChunks; ++i) {
    const std::string unit = fmt::format("{:02d}", i);
    steps.push_back({{"op", "big"}, {"text_bytes", 1 << 20}, {"unit", unit}});
    for (int k = 0; k < (1 << 20) / 2; ++k) want += unit;
  }
  auto created = Call("POST", "/api/chats/" + ids_.chat_id + "/turns",
                      Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn = created.body.value("turn_id", "");
  ASSERT_FALSE(turn.empty());
  ASSERT_TRUE(Ended(ids_.chat_id));
  const std::string stored = LastAnswer(ids_.chat_id);
  ASSERT_EQ(stored.size(), want.size());
  ASSERT_TRUE(stored == want) << "the stored answer is not the agent's";

  // 63 MB at the slowest rate: about 32 s.
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(fmt::format("read at {} MB/s", rates[i] / 1e6));
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          PacedReader::Seen seen = readers[i]->Get(turn);
          return seen.ended || seen.complete.has_value();
        },
        90s));
    PacedReader::Seen seen = readers[i]->Get(turn);
    EXPECT_FALSE(seen.ended) << "the server cut a reader that was reading";
    EXPECT_FALSE(seen.gap);
    EXPECT_TRUE(seen.numbered_in_order);
    ASSERT_TRUE(seen.complete.has_value()) << "no end of the turn";
    EXPECT_EQ(seen.tokens.size(), stored.size());
    EXPECT_TRUE(seen.tokens == stored) << "the tokens are not the stored answer";
    EXPECT_EQ(seen.complete->size(), stored.size());
    EXPECT_TRUE(*seen.complete == stored) << "the end's text is not the stored answer";
    EXPECT_EQ(std::count(seen.types.begin(), seen.types.end(), "token"), kChunks);
    EXPECT_EQ(seen.types.back(), "message_complete");
  }
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        return std::ranges::all_of(stalled,
                                   [&](int fd) { return testing::ServerClosed(fd, port_); });
      },
      20s))
      << "the server keeps a stalled stream open";
  EXPECT_EQ(WorkspaceReaders(), static_cast<int>(rates.size()));
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace velmora
