// Turn stream readers on the real `velmora api` and its runner, with the
// scripted agent giving the answer and the turn's grace, its replay ring and
// the server's write stall made short: a reader slower than the agent gets
// the whole answer however long it reads after the turn ended; one that
// slept, or that comes back past the ring, ends with the stored answer's
// text after its reconnect; and one that takes nothing is closed by the
// write stall while the turn still runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::turn_stream_readers_e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStallSeconds = 2;
constexpr const char* kGraceMs = "VELMORA_TEST_TURN_REPLAY_GRACE_MS=300";

// One frame of a turn stream.
struct Frame {
  int64_t id = 0;
  std::string type;
  Json data;  // the envelope's "data"
};

// What one connection to a turn stream gave.
struct StreamRead {
  std::vector<Frame> frames;  // the whole frames, in order
  bool finished = false;      // the body ended with its last chunk
};

// The body of a chunked response as far as its chunks are whole; `finished`
// when the last chunk came.
std::string Dechunk(std::string_view raw, bool* finished) {
  *finished = false;
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string_view::npos) return "";
  std::string_view rest = raw.substr(head + 4);
  std::string body;
  for (;;) {
    const size_t line = rest.find("\r\n");
    if (line == std::string_view::npos) return body;
    const size_t n = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
    if (n == 0) {
      *finished = true;
      return body;
    }
    if (rest.size() < line + 2 + n + 2) return body;
    body.append(rest.substr(line + 2, n));
    rest.remove_prefix(line + 2 + n + 2);
  }
}

std::vector<Frame> Frames(std::string_view body) {
  std::vector<Frame> out;
  for (size_t end; (end = body.find("\n\n")) != std::string_view::npos;
       body.remove_prefix(end + 2)) {
    Frame f;
    std::istringstream lines{std::string(body.substr(0, end))};
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("id: ")) f.id = std::stoll(l.substr(4));
      if (l.starts_with("event: ")) f.type = l.substr(7);
      if (l.starts_with("data: ")) f.data = Json::parse(l.substr(6)).value("data", Json());
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool IsClosing(const std::string& type) {
  return type == "message_complete" || type == "error" || type == "cancelled";
}

class TurnStreamReadersE2E : public testing::ModelServerTest {
 protected:
  TurnStreamReadersE2E() : ModelServerTest("velmora-turn-stream-readers") {}

  // The server with the write stall short and `env` (the turn seams).
  void Start(const std::vector<std::string>& env) {
    std::ofstream(home_ / "velmora-server.yaml")
        << "http:\n  write_stall_timeout: " << kStallSeconds << "\n";
    ASSERT_NO_FATAL_FAILURE(StartServer(env));
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ids_ = BootstrapOwnChat();
    ASSERT_FALSE(ids_.chat_id.empty());
    ASSERT_NO_FATAL_FAILURE(AddScriptedAgent("{}"));
  }

  // A turn of the scripted agent playing `steps`; its id.
  std::string Turn(const Json& steps) {
    auto created =
        Call("POST", "/api/chats/" + ids_.chat_id + "/turns",
             Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body.value("turn_id", "");
  }

  // Steps giving `parts` answer chunks of `bytes` each, each its own text.
  static Json AnswerSteps(int parts, int bytes) {
    Json steps = Json::array();
    for (int i = 0; i < parts; ++i) {
      const std::string unit = fmt::format("part {:02} ", i);
      steps.push_back({{"op", "big"}, {"text_bytes", bytes}, {"unit", unit}});
    }
    return steps;
  }

  bool Active() {
    return Call("GET", "/api/chats/" + ids_.chat_id + "/turns/active").body.value("active", true);
  }
  bool Ended() {
    return base::testing::Eventually([&] { return !Active(); }, 60s);
  }

  // The stored text of the chat's last assistant message (read raw: the
  // chat of a large answer is larger than the test client takes).
  std::string StoredAnswer() {
    const std::string raw = testing::HttpExchange(
        port_, "GET /api/chats/" + ids_.chat_id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   "Authorization: Bearer " + token_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, 300);
    const size_t head = raw.find("\r\n\r\n");
    if (head == std::string::npos) return "";
    bool finished = false;
    const Json chat =
        Json::parse(raw.find("Transfer-Encoding: chunked") < head ? Dechunk(raw, &finished)
                                                                  : raw.substr(head + 4),
                    nullptr, false);
    std::string text;
    if (!chat.is_object() || !chat.contains("messages")) return text;
    for (const Json& m : chat["messages"]) {
      if (m.value("role", "") == "assistant") text = m.value("content", "");
    }
    return text;
  }

  // A connection to the turn's stream from after `last_id`, with a small
  // receive buffer so that what the server sends waits on it, not in the
  // kernel. Reads at most `rate` bytes a second (0: as fast as it comes);
  // after `sleep_after` bytes (when given) it reads nothing until the turn
  // has ended and for `sleep` more, then reads on. Ends with the connection, or 20 s without a
  // byte.
  StreamRead Read(const std::string& turn, int64_t last_id, size_t rate,
                  std::optional<size_t> sleep_after = std::nullopt,
                  std::chrono::milliseconds sleep = 0ms) {
    std::string request = "GET /api/chats/" + ids_.chat_id + "/turns/" + turn +
                          "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                          "\r\nAccept: text/event-stream\r\n";
    if (last_id > 0) request += "Last-Event-ID: " + std::to_string(last_id) + "\r\n";
    request += "\r\n";
    const int fd = base::testing::DialStalledReader(port_, request);
    EXPECT_GE(fd, 0);
    std::string raw;
    std::vector<char> buf(64 << 10);
    const auto start = Clock::now();
    bool slept = false;
    for (;;) {
      if (sleep_after && !slept && raw.size() >= *sleep_after) {
        // Asleep through the turn's end, then for `sleep`: by then the
        // server has made all it sends, so on a busy machine too it waits
        // on this reader for `sleep` at least.
        EXPECT_TRUE(Ended());
        std::this_thread::sleep_for(sleep);
        slept = true;
      }
      size_t want = buf.size();
      if (rate > 0) {
        // Paced from the start: the bytes allowed so far, less those taken.
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        const auto allowed = static_cast<size_t>(secs * static_cast<double>(rate)) + 4096;
        if (allowed <= raw.size()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        want = std::min(want, allowed - raw.size());
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buf.data(), want, 0);
      if (n <= 0) break;
      raw.append(buf.data(), static_cast<size_t>(n));
      if (raw.ends_with("\r\n0\r\n\r\n")) break;  // the last chunk: nothing follows it
    }
    ::close(fd);
    StreamRead out;
    out.frames = Frames(Dechunk(raw, &out.finished));
    return out;
  }

  // The turn read to its closing frame, reconnecting with the last id seen
  // (as an EventSource does) whenever the server ends a stream before it;
  // the answer's text as the tokens gave it, the closing frame, and how
  // many connections it took.
  struct WholeRead {
    std::string tokens;
    Frame closing;
    int connections = 0;
  };
  WholeRead ReadToTheEnd(const std::string& turn, size_t rate,
                         std::optional<size_t> sleep_after = std::nullopt,
                         std::chrono::milliseconds sleep = 0ms) {
    WholeRead out;
    int64_t last = 0;
    while (out.connections < 5 && out.closing.type.empty()) {
      StreamRead got = out.connections == 0 ? Read(turn, last, rate, sleep_after, sleep)
                                            : Read(turn, last, rate);
      ++out.connections;
      for (Frame& f : got.frames) {
        EXPECT_GT(f.id, last) << "a frame came twice";
        last = f.id;
        if (f.type == "token") out.tokens += f.data.value("content", "");
        if (IsClosing(f.type)) out.closing = std::move(f);
      }
    }
    return out;
  }

  // The text of the 40 chunks "0".."39" an "updates" step of 40 gives.
  static std::string FortyTokens() {
    std::string out;
    for (int i = 0; i < 40; ++i) out += std::to_string(i);
    return out;
  }

  // On a server whose turn ring holds 8 events, a turn that gives its 40
  // tokens and then waits for its cancel, once a reader of the running turn
  // has had every token.
  void StartTokensThenWaitForCancel(std::string& turn) {
    ASSERT_NO_FATAL_FAILURE(Start({"VELMORA_TEST_TURN_REPLAY_RING=8"}));
    turn = Turn(Json::array({{{"op", "updates"}, {"n", 40}}, {{"op", "wait_cancel"}}}));
    ASSERT_FALSE(turn.empty());
    ASSERT_NO_FATAL_FAILURE(ReadTokens(turn, FortyTokens()));
  }

  // Reads the running turn's stream until its tokens are `expected`.
  void ReadTokens(const std::string& turn, const std::string& expected) {
    const std::string request = "GET /api/chats/" + ids_.chat_id + "/turns/" + turn +
                                "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token_ + "\r\nAccept: text/event-stream\r\n\r\n";
    const int fd = base::testing::DialTCP(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string raw, tokens;
    char buf[4096];
    while (tokens != expected) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) ::close(fd);
      ASSERT_GT(n, 0) << tokens;
      raw.append(buf, static_cast<size_t>(n));
      bool done = false;
      tokens.clear();
      for (const Frame& f : Frames(Dechunk(raw, &done))) {
        if (f.type == "token") tokens += f.data.value("content", "");
      }
    }
    ::close(fd);
  }

  testing::ChatIDs ids_;
};

// Readers slower than the agent, still reading long after the turn ended
// (and its short grace passed), get every frame and the end on their one
// connection; the answer is the stored one, byte for byte.
TEST_F(TurnStreamReadersE2E, ASlowReaderGetsTheWholeAnswerLongAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(Start({kGraceMs}));
  struct Case {
    size_t rate;  // bytes a second
    int parts, part_bytes;
  };
  for (const Case& c : {Case{120'000, 6, 256 << 10}, Case{500'000, 6, 256 << 10}}) {
    SCOPED_TRACE(fmt::format("{} bytes/s", c.rate));
    const std::string turn = Turn(AnswerSteps(c.parts, c.part_bytes));
    ASSERT_FALSE(turn.empty());
    const auto start = Clock::now();
    WholeRead got = ReadToTheEnd(turn, c.rate);
    EXPECT_GT(Clock::now() - start, 2s) << "the reader was not slower than the turn";
    ASSERT_TRUE(Ended());
    const std::string stored = StoredAnswer();
    EXPECT_EQ(stored.size(), static_cast<size_t>(c.parts * c.part_bytes));
    EXPECT_EQ(got.connections, 1) << "the stream was cut while its reader read";
    EXPECT_EQ(got.closing.type, "message_complete");
    EXPECT_TRUE(got.tokens == stored) << got.tokens.size() << " of " << stored.size();
    EXPECT_TRUE(got.closing.data.value("content", "") == stored);
  }
}

// A reader that sleeps mid-answer (a laptop lid) is closed by the write
// stall; the turn leaves memory at its grace meanwhile. Its reconnect with
// its last id gets the stored answer in the closing frame, the live frame's
// shape, though the tokens it missed are gone.
TEST_F(TurnStreamReadersE2E, AReaderAsleepPastTheGraceEndsWithTheWholeTextAfterItsReconnect) {
  ASSERT_NO_FATAL_FAILURE(Start({kGraceMs}));
  const std::string turn = Turn(AnswerSteps(4, 1 << 20));
  ASSERT_FALSE(turn.empty());
  WholeRead got = ReadToTheEnd(turn, 0, 64 << 10, std::chrono::seconds(kStallSeconds + 2));
  ASSERT_TRUE(Ended());
  const std::string stored = StoredAnswer();
  ASSERT_EQ(stored.size(), 4u << 20);
  EXPECT_EQ(got.connections, 2) << "the sleeping reader was never closed";
  EXPECT_LT(got.tokens.size(), stored.size());
  ASSERT_EQ(got.closing.type, "message_complete");
  EXPECT_TRUE(got.closing.data.value("content", "") == stored)
      << got.closing.data.value("content", "").size() << " of " << stored.size();
  EXPECT_TRUE(got.closing.data.contains("usage")) << got.closing.data.dump().substr(0, 300);
}

// A reader that comes back after more events than the ring holds, on a
// turn still in memory: the numbers it missed are live tokens neither the
// ring nor the log holds, so its closing frame ("cancelled" here, which
// has no text of its own) brings the stored partial answer.
TEST_F(TurnStreamReadersE2E, AReconnectPastTheRingEndsWithTheStoredPartialText) {
  const std::string expected = FortyTokens();
  std::string turn;
  ASSERT_NO_FATAL_FAILURE(StartTokensThenWaitForCancel(turn));
  auto cancel = Call("POST", "/api/chats/" + ids_.chat_id + "/turns/" + turn + "/cancel");
  ASSERT_LT(cancel.status, 300) << cancel.raw;
  ASSERT_TRUE(Ended());
  // The partial answer is saved as the turn ends; a reader comes after it.
  ASSERT_TRUE(base::testing::Eventually([&] { return StoredAnswer() == expected; }, 30s))
      << StoredAnswer();
  WholeRead got = ReadToTheEnd(turn, 0);
  ASSERT_EQ(got.closing.type, "cancelled");
  EXPECT_LT(got.tokens.size(), expected.size()) << "the ring held every token";
  EXPECT_EQ(got.closing.data.value("content", ""), StoredAnswer());
  EXPECT_EQ(got.closing.data.value("content", ""), expected);
  EXPECT_TRUE(got.closing.data.contains("reason")) << got.closing.data.dump();
}

// A reader back past the ring while the turn runs, still on it when the
// turn is cancelled: its "cancelled" comes the moment the cancel does, before
// the run has stopped and saved the partial answer, and must wait for that
// save to carry the whole partial text rather than what was stored before.
TEST_F(TurnStreamReadersE2E, AReaderBackPastTheRingWhenTheTurnIsCancelledGetsTheSavedPartialText) {
  const std::string expected = FortyTokens();
  std::string turn;
  ASSERT_NO_FATAL_FAILURE(StartTokensThenWaitForCancel(turn));
  auto reader = std::async(std::launch::async, [&] { return ReadToTheEnd(turn, 0); });
  // The reader has had its catch-up and waits on the running turn.
  ASSERT_EQ(reader.wait_for(1s), std::future_status::timeout) << "the stream ended early";
  auto cancel = Call("POST", "/api/chats/" + ids_.chat_id + "/turns/" + turn + "/cancel");
  ASSERT_LT(cancel.status, 300) << cancel.raw;
  WholeRead got = reader.get();
  ASSERT_EQ(got.closing.type, "cancelled") << got.closing.data.dump();
  EXPECT_LT(got.tokens.size(), expected.size()) << "the ring held every token";
  EXPECT_EQ(got.closing.data.value("content", ""), expected) << got.closing.data.dump();
  ASSERT_TRUE(Ended());
}

// The same for a turn the agent ends with an error: the reconnect's error
// frame keeps its own members and carries the partial text as stored.
TEST_F(TurnStreamReadersE2E, AReconnectPastTheRingEndsAnErrorWithTheStoredPartialText) {
  ASSERT_NO_FATAL_FAILURE(Start({"VELMORA_TEST_TURN_REPLAY_RING=8"}));
  const std::string expected = FortyTokens();
  const std::string turn =
      Turn(Json::array({{{"op", "updates"}, {"n", 40}},
                        {{"op", "reply_error"},
                         {"error", {{"code", -32603}, {"message", "the model went away"}}}}}));
  ASSERT_FALSE(turn.empty());
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(base::testing::Eventually([&] { return StoredAnswer() == expected; }, 30s))
      << StoredAnswer();
  WholeRead got = ReadToTheEnd(turn, 0);
  ASSERT_EQ(got.closing.type, "error") << got.closing.data.dump();
  EXPECT_LT(got.tokens.size(), expected.size()) << "the ring held every token";
  EXPECT_EQ(got.closing.data.value("content", ""), expected);
  EXPECT_TRUE(got.closing.data.contains("message")) << got.closing.data.dump();
  EXPECT_TRUE(got.closing.data.contains("code")) << got.closing.data.dump();
}

// A reader that stops reading while a long turn runs (after taking the
// first part of it at full speed, so the server's send buffer has grown) is
// closed once the peer has taken nothing for the stall limit: bytes the
// local send buffer takes in meanwhile are not the reader's.
TEST_F(TurnStreamReadersE2E, AReaderThatTakesNothingIsClosedWhileTheTurnRuns) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Json steps = Json::array();
  for (int i = 0; i < 10; ++i) {
    steps.push_back({{"op", "big"}, {"n", 1 << 20}});
    steps.push_back({{"op", "sleep"}, {"s", 1}});
  }
  const std::string turn = Turn(steps);
  ASSERT_FALSE(turn.empty());
  const std::string request = "GET /api/chats/" + ids_.chat_id + "/turns/" + turn +
                              "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token_ + "\r\nAccept: text/event-stream\r\n\r\n";
  const int fd = base::testing::DialStalledReader(port_, request);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(64 << 10);
  for (size_t got = 0; got < (2u << 20);) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<size_t>(n);
  }
  // Until the close or the turn's end, whichever comes first: a busy
  // machine may take long over the stall, and what counts is that the close
  // comes while the turn still runs.
  ASSERT_TRUE(
      base::testing::Eventually([&] { return testing::ServerClosed(fd, port_) || !Active(); },
                                base::testing::Scaled(std::chrono::seconds(60))));
  const bool closed = testing::ServerClosed(fd, port_);
  const bool still_running = Active();
  ::close(fd);
  EXPECT_TRUE(closed) << "the server keeps a stream whose reader takes nothing";
  EXPECT_TRUE(still_running) << "closed only with the turn's end";
  ASSERT_TRUE(Ended());
}

}  // namespace
}  // namespace velmora::turn_stream_readers_e2e
