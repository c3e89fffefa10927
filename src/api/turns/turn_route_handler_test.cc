#include "api/turns/turn_route_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/turns/turn_routes_testing.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using testing::BodyChunks;
using testing::DechunkedBody;
using testing::StatusOf;
using testing::TurnRoutesFixture;

// A raw client on one connection that reads as bytes arrive.
class RawClient {
 public:
  RawClient(int port, const std::string& request) : fd_(base::testing::DialTCP(port)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `text` has arrived (true) or the peer closed (false). The
  // poll bound only keeps a broken test from hanging.
  bool ReadUntil(std::string_view text) {
    while (got_.find(text) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

std::string StreamPath(const TurnRoutesFixture&, const std::string& chat, const std::string& turn,
                       const std::string& query = "") {
  return "/api/chats/" + chat + "/turns/" + turn + "/stream" + query;
}

std::string WorkspacePath(const TurnRoutesFixture& f, const std::string& query = "") {
  return "/api/workspaces/" + f.ws + "/events" + query;
}

// The frame the turn stream writes for an in-memory event.
std::string TurnFrame(const std::string& turn, int64_t seq, const std::string& type,
                      const std::string& data) {
  return fmt::format(
      "id: {}\nevent: {}\ndata: {{\"turn_id\":\"{}\",\"seq\":{},\"type\":\"{}\"{}}}\n\n", seq, type,
      turn, seq, type, data.empty() ? "" : ",\"data\":" + data);
}

// The sequence numbers of the turn frames in a body, in order.
std::vector<int64_t> FrameSeqs(const std::string& body) {
  std::vector<int64_t> out;
  std::regex id_line("(^|\n)id: ([0-9]+)\n");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id_line);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoll((*it)[2]));
  }
  return out;
}

std::string ErrorBody(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

TEST(TurnStream, RequestsRefusedBeforeAnyFrameAreJSONErrors) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"a"})"));
  f.Serve();
  struct Case {
    std::string path;
    std::string headers;
    int status;
    std::string error;
  };
  const std::string bad_seq = "from_seq must be a non-negative integer";
  const Case cases[] = {
      {StreamPath(f, f.chat, turn->id), "Accept: application/json\r\n", 400,
       "Accept: text/event-stream required"},
      {StreamPath(f, f.chat, turn->id, "?from_seq=-1"), "", 400, bad_seq},
      {StreamPath(f, f.chat, turn->id, "?from_seq=abc"), "", 400, bad_seq},
      {StreamPath(f, f.chat, turn->id, "?from_seq=99999999999999999999"), "", 400, bad_seq},
      {StreamPath(f, f.chat, turn->id), "Last-Event-ID: 1x\r\n", 400, bad_seq},
      {StreamPath(f, f.chat, "turn_unknown"), "", 404, "turn not found for chat"},
      // The turn exists, but belongs to another chat.
      {StreamPath(f, f.other_chat, turn->id), "", 404, "turn not found for chat"},
      {StreamPath(f, "chat_missing", turn->id), "", 404, "chat not found"},
  };
  for (const auto& c : cases) {
    std::string got = f.Get(c.path, c.headers);
    EXPECT_EQ(StatusOf(got), c.status) << c.path << "\n" << got;
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << c.path;
    EXPECT_EQ(DechunkedBody(got), ErrorBody(c.error)) << c.path;
  }
}

TEST(TurnStream, FramesAreByteExactAndStartAfterTheLargerOfFromSeqAndLastEventID) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"a"})"));
  // Raw JSON with a newline must still be one data line.
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "tool_call", "{\n  \"id\": \"t1\"\n}"));
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "title_update", ""));
  ASSERT_TRUE(f.turns->CompleteTurn(turn->id));
  f.Serve();

  std::string got = f.Get(StreamPath(f, f.chat, turn->id, "?from_seq=1"), "Last-Event-ID: 0\r\n");
  ASSERT_EQ(StatusOf(got), 200) << got;
  std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
  for (const char* line : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                           "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
  const std::string f2 = TurnFrame(turn->id, 2, "tool_call", R"({"id":"t1"})");
  const std::string f3 = TurnFrame(turn->id, 3, "title_update", "");
  // One chunk per frame, each flushed on its own, then the end.
  EXPECT_EQ(got.substr(head.size()),
            fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", f2.size(), f2, f3.size(), f3));

  got = f.Get(StreamPath(f, f.chat, turn->id, "?from_seq=1"), "Last-Event-ID: 2\r\n");
  EXPECT_EQ(DechunkedBody(got), f3);
  got = f.Get(StreamPath(f, f.chat, turn->id, "?from_seq=3"), "Accept: */*\r\n");
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_EQ(DechunkedBody(got), "");
}

TEST(TurnStream, FollowsALiveTurnUntilItEnds) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"a"})"));
  f.Serve();
  RawClient c(f.port(), "GET " + StreamPath(f, f.chat, turn->id) +
                            " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil(TurnFrame(turn->id, 1, "token", R"({"text":"a"})")));
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"b"})"));
  ASSERT_TRUE(c.ReadUntil(TurnFrame(turn->id, 2, "token", R"({"text":"b"})")));
  ASSERT_TRUE(f.turns->CompleteTurn(turn->id));
  ASSERT_TRUE(c.ReadUntil("\r\n0\r\n\r\n"));
  EXPECT_EQ(FrameSeqs(DechunkedBody(c.got())), (std::vector<int64_t>{1, 2}));
}

// Frames that wait together (a long replay; live events queued while the
// stream was blocked on a reader that stopped) go out together, yet the
// wire is the same as one by one: each frame its own chunk, byte-exact, in
// order, each sequence once.
TEST(TurnStream, FramesThatWaitTogetherStillGoOutOneChunkEachInOrder) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  std::vector<std::string> want;
  // More frames than one write takes, and more bytes.
  const std::string big(300, 'x');
  for (int i = 1; i <= 700; ++i) {
    std::string data = fmt::format(R"({{"text":"{}{}"}})", i, i % 7 == 0 ? big : "");
    ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", data));
    want.push_back(TurnFrame(turn->id, i, "token", data));
  }
  f.Serve();

  int fd = base::testing::DialTCP(f.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET " + StreamPath(f, f.chat, turn->id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Not read yet: the replay fills the socket buffers and the stream blocks,
  // while live events queue up behind it.
  EXPECT_TRUE(
      base::testing::Eventually([&] { return f.turns->DiagnosticsSnapshot().subscribers == 1; }));
  for (int i = 701; i <= 760; ++i) {
    std::string data = fmt::format(R"({{"text":"{}"}})", i);
    ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", data));
    want.push_back(TurnFrame(turn->id, i, "token", data));
  }
  ASSERT_TRUE(f.turns->CompleteTurn(turn->id));
  int roomy = 1 << 20;  // now read at full speed
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.ends_with("\r\n0\r\n\r\n")) break;
  }
  ::close(fd);
  EXPECT_EQ(BodyChunks(got), want);
}

// A client that stops reading holds its stream's handler in a blocked write.
// Once the publisher drops it for falling behind, the connection is cut off
// although the client never reads again, on the turn stream and on the
// workspace stream alike: no handler is left busy, so the server shuts down
// within its grace.
TEST(TurnStream, ASubscriberDroppedForFallingBehindIsCutOffAtOnce) {
  TurnRoutesFixture f({.subscriber_buffer_size = 4, .hub_subscriber_buffer_size = 4});
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  auto stalled = [&](const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  };
  int turn_fd = stalled(StreamPath(f, f.chat, turn->id));
  int ws_fd = stalled(WorkspacePath(f));
  ASSERT_TRUE(base::testing::Eventually([&] {
    return f.turns->DiagnosticsSnapshot().subscribers == 1 &&
           f.hub->DiagnosticsSnapshot().subscriber_count == 1;
  }));
  const std::string pad(8192, 'p');
  auto attached = [&] {
    return f.turns->DiagnosticsSnapshot().subscribers +
           f.hub->DiagnosticsSnapshot().subscriber_count;
  };
  // Paced, so each stream keeps up until the socket buffers are full and its
  // write blocks; its queue then fills and it is dropped.
  for (int i = 0; i < 4000 && attached() > 0; ++i) {
    ASSERT_TRUE(
        f.turns->PublishEventRaw(turn->id, "token", fmt::format(R"({{"text":"{}"}})", pad)));
    ASSERT_TRUE(f.hub->PublishEvent(f.ws, "workspace_updated", nlohmann::ordered_json{{"p", pad}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(attached(), 0) << "neither stream fell behind";
  EXPECT_TRUE(f.server->Shutdown(std::chrono::seconds(5)));
  ::close(turn_fd);
  ::close(ws_fd);
}

// A reader dropped for falling behind, whose stream sees its queue closed
// and leaves before the publisher has run its drop hook, is still cut off:
// its response never ends with the body's last chunk, which would tell the
// client the stream is complete although it missed events. Another dropped
// subscriber's hook holds the publisher back meanwhile, and a wake hold
// keeps the stream asleep while its queue fills.
TEST(TurnStream, ADroppedReaderIsCutOffEvenWhenItLeavesBeforeItsDropHookRuns) {
  TurnRoutesFixture f({.subscriber_buffer_size = 4});
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  auto held = f.turns->Attach(f.chat, turn->id, 0);  // before the stream's: dropped first
  ASSERT_TRUE(held);
  std::promise<void> held_hook_runs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  held->on_drop->Arm([&] {
    held_hook_runs.set_value();
    released.wait();
  });
  RawClient c(f.port(), "GET " + StreamPath(f, f.chat, turn->id) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(
      base::testing::Eventually([&] { return f.turns->DiagnosticsSnapshot().subscribers == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the stream fall asleep
  std::thread publisher([&] {
    ChatTurnManager::WakeHold hold(*f.turns);
    for (int i = 0; i < 5; ++i) {
      (void)f.turns->PublishEventRaw(turn->id, "token", R"({"text":"t"})");
    }
  });
  held_hook_runs.get_future().wait();  // both dropped; the stream's hook has not run
  EXPECT_FALSE(c.ReadUntil("\r\n0\r\n\r\n")) << "a dropped reader's stream ended as if complete";
  EXPECT_NE(c.got().find("id: 4\n"), std::string::npos) << "it sends what it held first";
  release.set_value();
  publisher.join();
  held->on_drop->Disarm();
}

// A frame that cannot be encoded ends the stream after the frames before it,
// whether they went out one by one or together.
TEST(TurnStream, AnEventThatCannotBeEncodedEndsTheStreamAfterTheOnesBefore) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"a"})"));
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"b"})"));
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", "{not json"));
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"d"})"));
  f.Serve();
  std::string got = f.Get(StreamPath(f, f.chat, turn->id));
  ASSERT_EQ(StatusOf(got), 200) << got;
  EXPECT_EQ(BodyChunks(got),
            (std::vector<std::string>{TurnFrame(turn->id, 1, "token", R"({"text":"a"})"),
                                      TurnFrame(turn->id, 2, "token", R"({"text":"b"})")}));

  // The same for live events, which may go out while the stream's thread
  // sleeps.
  TurnRoutesFixture g;
  auto live = g.StartTurn(g.chat);
  ASSERT_TRUE(live);
  ASSERT_TRUE(g.turns->PublishEventRaw(live->id, "token", R"({"text":"a"})"));
  g.Serve();
  RawClient c(g.port(), "GET " + StreamPath(g, g.chat, live->id) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("id: 1\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the stream fall asleep
  ASSERT_TRUE(g.turns->PublishEventRaw(live->id, "token", R"({"text":"b"})"));
  ASSERT_TRUE(g.turns->PublishEventRaw(live->id, "token", "{not json"));
  ASSERT_TRUE(g.turns->PublishEventRaw(live->id, "token", R"({"text":"d"})"));
  EXPECT_TRUE(c.ReadUntil("\r\n0\r\n\r\n"));  // the server ends the stream
  EXPECT_NE(c.got().find(TurnFrame(live->id, 2, "token", R"({"text":"b"})")), std::string::npos);
  EXPECT_EQ(c.got().find("id: 3\n"), std::string::npos);
  EXPECT_EQ(c.got().find("id: 4\n"), std::string::npos);
}

// A peer that vanishes mid-turn gives its subscription back, on the turn
// stream and on the workspace stream alike.
TEST(TurnStream, ClientThatHangsUpReleasesItsSubscription) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"a"})"));
  f.Serve();
  {
    RawClient c(f.port(),
                "GET " + StreamPath(f, f.chat, turn->id) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("id: 1\n"));
    RawClient w(f.port(), "GET /api/workspaces/" + f.ws + "/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(w.ReadUntil("id: 1\n"));
    EXPECT_EQ(f.turns->DiagnosticsSnapshot().subscribers, 1);
    EXPECT_EQ(f.hub->DiagnosticsSnapshot().subscriber_count, 1);
  }  // both sockets close here, mid-turn
  EXPECT_TRUE(base::testing::Eventually([&] {
    (void)f.turns->PublishEventRaw(turn->id, "token", R"({"text":"b"})");
    return f.turns->DiagnosticsSnapshot().subscribers == 0 &&
           f.hub->DiagnosticsSnapshot().subscriber_count == 0;
  }));
  EXPECT_EQ(turn->Status(), "running");  // the turn itself runs on
}

// The ring lost its head: the durable events of that range come from the
// log, then the ring; a live event lost with it stays lost. Without durable
// stores the same request is a 409.
TEST(TurnStream, LostRingHeadIsFilledFromTheDurableLogOrRefused) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "memory only");
    TurnRoutesFixture f({.replay_buffer_size = 3, .durable = durable});
    auto turn = f.StartTurn(f.chat);
    ASSERT_TRUE(turn);
    auto w = f.Writer(turn->id);
    ASSERT_TRUE(w.WriteEventRaw("steering", R"({"n":1})"));       // 1, durable
    ASSERT_TRUE(w.WriteEventRaw("steering", R"({"n":2})"));       // 2, durable
    for (int i = 3; i <= 6; ++i) ASSERT_TRUE(w.WriteToken("t"));  // live; 3 falls out
    f.Serve();
    RawClient c(f.port(), "GET " + StreamPath(f, f.chat, turn->id) +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (!durable) {
      c.ReadUntil("\r\n\r\n{");
      EXPECT_EQ(StatusOf(c.got()), 409) << c.got();
      c.ReadUntil("}\n");
      EXPECT_EQ(DechunkedBody(c.got()), ErrorBody("turn replay gap"));
      continue;
    }
    ASSERT_TRUE(c.ReadUntil("id: 6\n"));
    ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, turn->id));
    c.ReadUntil("\r\n0\r\n\r\n");
    EXPECT_EQ(FrameSeqs(DechunkedBody(c.got())), (std::vector<int64_t>{1, 2, 4, 5, 6}));
  }
}

// After a restart the turn is only in the log: its durable events above the
// start are replayed in pages and the response ends.
TEST(TurnStream, TurnGoneFromMemoryIsReplayedFromTheLogAndEnds) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  const std::string turn_id = turn->id;
  constexpr int kEvents = kDurableTurnReplayPageSize + 3;
  auto w = f.Writer(turn_id);
  for (int i = 1; i <= kEvents; ++i) {
    ASSERT_TRUE(w.WriteEventRaw("steering", fmt::format(R"({{"n":{}}})", i)));
  }
  ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, turn_id));
  // A new process: nothing in memory.
  f.turns = std::make_shared<ChatTurnManager>();
  f.MakeHandler();
  f.Serve();

  std::string got = f.Get(StreamPath(f, f.chat, turn_id, "?from_seq=2"));
  ASSERT_EQ(StatusOf(got), 200);
  std::vector<int64_t> want;
  for (int i = 3; i <= kEvents; ++i) want.push_back(i);
  std::string body = DechunkedBody(got);
  EXPECT_EQ(FrameSeqs(body), want);
  EXPECT_NE(body.find("id: 3\nevent: steering\ndata: {\"turn_id\":\"" + turn_id +
                      "\",\"seq\":3,\"type\":\"steering\",\"data\":{\"n\":3}}\n\n"),
            std::string::npos);

  got = f.Get(StreamPath(f, f.chat, turn_id, "?from_seq=" + std::to_string(kEvents)));
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_EQ(DechunkedBody(got), "");
  EXPECT_EQ(DechunkedBody(f.Get(StreamPath(f, f.other_chat, turn_id))),
            ErrorBody("turn not found for chat"));

  // Without durable stores a turn gone from memory is simply not found.
  TurnRoutesFixture memory({.durable = false});
  memory.Serve();
  got = memory.Get(StreamPath(memory, memory.chat, "turn_gone"));
  EXPECT_EQ(StatusOf(got), 404);
}

// A reader whose number is at or past an ended turn's last one (a browser
// reconnecting with its Last-Event-ID after the turn's end, or with a number
// a restart made stale) still gets the event that ended the turn, whether the
// turn is still in memory or only in the log.
TEST(TurnStream, AReaderPastAnEndedTurnsLastNumberStillGetsItsEnd) {
  struct Case {
    const char* name;
    bool restarted;  // the turn is only in the log
    int past;        // how far past the closing event's number the reader is
  };
  const Case cases[] = {{"in memory, at the end", false, 0},
                        {"in memory, beyond", false, 5},
                        {"log only, at the end", true, 0},
                        {"log only, beyond", true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRoutesFixture f;
    auto turn = f.StartTurn(f.chat);
    ASSERT_TRUE(turn);
    const std::string turn_id = turn->id;
    ASSERT_TRUE(f.Writer(turn_id).WriteToken("a"));
    ASSERT_TRUE(f.runtime->CancelTurn(f.ctx, turn_id, "user"));
    const int64_t closing = turn->LastSeq();
    ASSERT_EQ(closing, 2);
    turn.reset();
    if (c.restarted) {
      f.turns = std::make_shared<ChatTurnManager>();
      f.MakeHandler();
    }
    f.Serve();
    std::string got = f.Get(StreamPath(f, f.chat, turn_id),
                            "Last-Event-ID: " + std::to_string(closing + c.past) + "\r\n");
    ASSERT_EQ(StatusOf(got), 200);
    std::string body = DechunkedBody(got);
    EXPECT_EQ(FrameSeqs(body), (std::vector<int64_t>{closing}));
    EXPECT_NE(body.find("event: cancelled"), std::string::npos) << body;
    // Below the end the reader gets what it missed, the end once.
    EXPECT_EQ(
        FrameSeqs(DechunkedBody(f.Get(StreamPath(f, f.chat, turn_id),
                                      "Last-Event-ID: " + std::to_string(closing - 1) + "\r\n"))),
        (std::vector<int64_t>{closing}));
  }
}

class KeepAliveRecorder : public http::RecordingResponseWriter, public http::KeepAliveSetter {
 public:
  base::Status EnableTCPKeepAlive(const http::TCPKeepAlive& o) override {
    enabled = o;
    return base::Ok();
  }
  http::WriterCapabilities Capabilities() override { return {.flusher = this, .keep_alive = this}; }
  std::optional<http::TCPKeepAlive> enabled;
};

TEST(TurnStream, StreamSocketsGetKeepAliveProbes) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(f.turns->CompleteTurn(turn->id));
  KeepAliveRecorder w;
  http::Request r;
  r.context = f.ctx;
  r.SetPathValue("id", f.chat);
  r.SetPathValue("turn_id", turn->id);
  f.handler->HandleTurnStream(w, r);
  ASSERT_TRUE(w.enabled);
  EXPECT_GT(w.enabled->idle.count(), 0);

  KeepAliveRecorder ws;
  http::Request wr;
  auto [cctx, cancel] = base::Context::WithCancel(f.ctx);
  wr.context = cctx;
  wr.SetPathValue("id", f.ws);
  std::thread stream([&] { f.handler->HandleWorkspaceEvents(ws, wr); });
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return f.hub->DiagnosticsSnapshot().subscriber_count == 1; }));
  cancel();  // the client leaves
  stream.join();
  EXPECT_TRUE(ws.enabled);
}

TEST(ActiveTurn, StoredActiveTurnFirstThenTheInMemoryAnswer) {
  TurnRoutesFixture f;
  f.Serve();
  const std::string path = "/api/chats/" + f.chat + "/turns/active";
  EXPECT_EQ(DechunkedBody(f.Get(path)),
            "{\"active\":false,\"started_at\":\"0001-01-01T00:00:00Z\"}\n");

  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  std::string body = DechunkedBody(f.Get(path));
  EXPECT_NE(body.find("\"active\":true,\"turn_id\":\"" + turn->id + "\",\"status\":\"running\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"provider_type\":\"llm\",\"provider_name\":\"fake\""), std::string::npos);
  f.Exec("UPDATE runtime_turns SET status = 'waiting_for_permission' WHERE id = ?", {turn->id});
  body = DechunkedBody(f.Get(path));
  EXPECT_NE(body.find("\"active\":true,\"turn_id\":\"" + turn->id +
                      "\",\"status\":\"waiting_for_permission\""),
            std::string::npos)
      << body;

  EXPECT_EQ(StatusOf(f.Get("/api/chats/chat_missing/turns/active")), 404);
  EXPECT_EQ(StatusOf(f.Get(path, "X-Anonymous: 1\r\n")), 403);

  std::string bad = "not a time";
  persistence::RuntimeTurn row{.id = "t", .status = "failed", .started_at = bad};
  EXPECT_FALSE(chatTurnActiveInfoFromRuntimeTurn(&row));
  row.started_at = "2025-03-01T09:00:00Z";
  auto info = chatTurnActiveInfoFromRuntimeTurn(&row);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, "error");
  EXPECT_FALSE(info->active);
  EXPECT_FALSE(chatTurnActiveInfoFromRuntimeTurn(nullptr)->active);
}

// Snapshot frames first, then a gap frame when the ring has moved on, then
// the replay; only the hub's events carry ids.
TEST(WorkspaceEvents, SnapshotGapAndReplayInOrderWithTheEpochRule) {
  TurnRoutesFixture f({.hub_replay_buffer_size = 3});
  f.snapshot = [](const base::Context&, SSEWriter& sse, const std::string& ws,
                  const std::string& epoch) {
    nlohmann::ordered_json j;
    j["workspace_id"] = ws;
    j["stream_epoch"] = epoch;
    return sse.WriteEvent("permission_pending_added", j);
  };
  f.MakeHandler();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(f.hub->PublishEvent(f.ws, "workspace_updated", nlohmann::ordered_json{{"n", i}}));
  }
  f.Serve();
  const std::string epoch = f.hub->StreamEpoch();
  auto read = [&](const std::string& query) {
    RawClient c(f.port(), "GET " + WorkspacePath(f, query) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("id: 5\n"));
    EXPECT_TRUE(c.ReadUntil("\n\n"));
    return DechunkedBody(c.got());
  };
  auto frame = [&](int n) {
    return fmt::format(
        "id: {}\nevent: workspace_updated\ndata: "
        "{{\"workspace_id\":\"{}\",\"workspace_seq\":{},\"stream_epoch\":\"{}\",\"type\":"
        "\"workspace_updated\",\"data\":{{\"n\":{}}}}}\n\n",
        n, f.ws, n, epoch, n);
  };
  const std::string snapshot =
      "event: permission_pending_added\ndata: {\"type\":\"permission_pending_added\","
      "\"workspace_id\":\"" +
      f.ws + "\",\"stream_epoch\":\"" + epoch + "\"}\n\n";

  // The current epoch honours the start; still inside the ring: no gap.
  std::string body = read("?from_seq=3&stream_epoch=" + epoch);
  EXPECT_EQ(body, snapshot + frame(4) + frame(5));
  // No epoch, or another process's: from the start, with the gap reported.
  const std::string gap = "event: replay_gap\ndata: {\"workspace_id\":\"" + f.ws +
                          "\",\"workspace_seq\":5,\"stream_epoch\":\"" + epoch +
                          "\",\"type\":\"replay_gap\",\"data\":{\"requested_from_seq\":0,"
                          "\"available_from_seq\":3}}\n\n";
  for (const char* q : {"?from_seq=4", "?from_seq=4&stream_epoch=old-epoch"}) {
    body = read(q);
    EXPECT_EQ(body, snapshot + gap + frame(3) + frame(4) + frame(5)) << q;
  }

  // Refusals before the first frame.
  struct Case {
    std::string path, headers;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {WorkspacePath(f), "Accept: application/json\r\n", 400, "Accept: text/event-stream required"},
      {WorkspacePath(f, "?from_seq=-3"), "", 400, "from_seq must be a non-negative integer"},
      {"/api/workspaces/ws_missing/events", "", 404, "workspace not found"},
  };
  for (const auto& c : cases) {
    std::string got = f.Get(c.path, c.headers);
    EXPECT_EQ(StatusOf(got), c.status) << c.path << got;
    EXPECT_EQ(DechunkedBody(got), ErrorBody(c.error)) << c.path;
  }
}

// A client surface belongs to the user who opened it; another member of the
// workspace cannot take it over.
TEST(WorkspaceEvents, SurfaceOfAnotherUserIsRefused) {
  TurnRoutesFixture f;
  f.Exec(
      "INSERT INTO users (id, email, created_at, updated_at) VALUES ('user_b', 'b@x', 't', 't')");
  f.Exec(
      "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
      "VALUES ('acct_a', 'user_b', 'member', 't', 't')");
  f.Exec(
      "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, created_at, "
      "updated_at) VALUES ('ws_a', 'acct_a', 'user_b', 'member', 't', 't')");
  f.Serve();
  const std::string path = WorkspacePath(f, "?surface_id=tab-1&client_kind=web");
  RawClient first(f.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return f.hub->DiagnosticsSnapshot().subscriber_count == 1; }));
  std::string got = f.Get(path, "X-User: user_b\r\n");
  EXPECT_EQ(StatusOf(got), 403) << got;
  EXPECT_EQ(DechunkedBody(got), ErrorBody("surface is bound to a different user"));
  // The owner may come back on another connection.
  ASSERT_TRUE(f.hub->PublishEvent(f.ws, "workspace_updated", nlohmann::ordered_json{{"n", 1}}));
  RawClient again(f.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(again.ReadUntil("id: 1\n"));
}

TEST(WorkspaceEvents, LiveTurnEventsReachTheWorkspaceStream) {
  TurnRoutesFixture f;
  f.Serve();
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  RawClient c(f.port(), "GET " +
                            WorkspacePath(f, "?stream_epoch=" + f.hub->StreamEpoch() +
                                                 "&from_seq=" + std::to_string(0)) +
                            " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(f.turns->PublishEventRaw(turn->id, "token", R"({"text":"x"})"));
  ASSERT_TRUE(c.ReadUntil("event: chat_turn\n"));
  ASSERT_TRUE(c.ReadUntil("\"data\":{\"text\":\"x\"}}\n\n"));
}

}  // namespace
}  // namespace velmora::api
