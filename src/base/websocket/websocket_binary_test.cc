// The server end's binary messages, origin predicate, closing handshake with
// a code, and the send that refuses at the queue bound, against the
// independent WebSocket peer of tests/fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/websocket/server.h"
#include "base/websocket/testing.h"

namespace velmora::websocket {
namespace {

using testing::FakeProcess;
using ::testing::HasSubstr;

constexpr auto kGuard = std::chrono::seconds(30);  // against hangs only

// Our server end on loopback with the given options; every accepted
// connection is handed to the test unstarted.
struct Server {
  base::Channel<std::unique_ptr<Conn>> accepted{4};
  std::unique_ptr<http::Server> http;

  explicit Server(Options opts) {
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    http = std::move(*s);
    http->Serve([this, opts](http::ResponseWriter& w, http::Request& r) {
      auto c = Accept(w, r, opts);
      if (c) (void)accepted.TrySend(std::move(*c));
    });
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/ws", http->port()); }
  std::unique_ptr<Conn> Next() {
    auto c = accepted.Receive(base::Context::Background(), kGuard);
    return c ? std::move(*c) : nullptr;
  }
};

std::unique_ptr<FakeProcess> Peer(const std::string& url, const std::string& script) {
  auto p = FakeProcess::Start(VELMORA_FAKES_DIR, "ws_peer.py", {url, "--script", script},
                              /*port_line=*/false);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(WebSocketBinary, BinaryBothWaysThenCloseWithCodeAndACutReason) {
  Server srv(Options{});
  ASSERT_TRUE(srv.http);
  auto peer = Peer(srv.URL(), R"([["send_binary", "\u00e9\u0000raw"], ["send", "plain"],
                                  ["recv", 2], ["wait_close"]])");
  ASSERT_TRUE(peer);
  auto conn = srv.Next();
  ASSERT_TRUE(conn);
  base::Channel<std::string> got{8};
  conn->SetBinaryHandler(
      [&](std::string_view m) { (void)got.TrySend("binary:" + std::string(m)); });
  conn->Start([&](std::string_view m) { (void)got.TrySend("text:" + std::string(m)); },
              [](const base::Error&) {});
  auto first = got.Receive(base::Context::Background(), kGuard);
  auto second = got.Receive(base::Context::Background(), kGuard);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::string("binary:\xc3\xa9\0raw", 13));
  EXPECT_EQ(*second, "text:plain");

  // Not UTF-8 on purpose: a binary message carries any bytes.
  ASSERT_TRUE(conn->SendBinary(base::Context::Background(), std::string("\xff\x00\x01", 3)));
  ASSERT_TRUE(conn->Send(base::Context::Background(), "after"));
  // 60 two-byte characters, then more: the cut must fall between characters.
  std::string reason;
  for (int i = 0; i < 80; ++i) reason += "\xc3\xa9";
  conn->CloseWith(4001, reason);
  EXPECT_FALSE(conn->Send(base::Context::Background(), "too late"));

  auto events = peer->Until("close");
  ASSERT_EQ(events.size(), 4u) << nlohmann::json(events).dump();
  EXPECT_EQ(events[1]["kind"], "binary");
  EXPECT_EQ(events[1]["size"], 3);
  EXPECT_EQ(events[2]["kind"], "text");
  EXPECT_EQ(events[2]["text"], "after");
  EXPECT_EQ(events[3]["code"], 4001);
  const std::string cut = events[3]["reason"];
  EXPECT_EQ(cut.size(), 122u);  // 61 characters: a 62nd would need 124 bytes
  EXPECT_EQ(cut, reason.substr(0, 122));
  conn->Wait();
}

TEST(WebSocketBinary, WithoutABinaryHandlerABinaryFrameEndsTheConnection) {
  Server srv(Options{});
  ASSERT_TRUE(srv.http);
  auto peer = Peer(srv.URL(), R"([["send_binary", "x"], ["wait_close"]])");
  ASSERT_TRUE(peer);
  auto conn = srv.Next();
  ASSERT_TRUE(conn);
  base::Channel<base::Error> closed{1};
  conn->Start([](std::string_view) {}, [&](const base::Error& e) { (void)closed.TrySend(e); });
  auto events = peer->Until("close");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["code"], 1003);
  EXPECT_TRUE(closed.Receive(base::Context::Background(), kGuard));
  // The close callback may still be inside its send when the receive
  // returns: the connection ends before the channel it signals goes.
  conn->Wait();
}

TEST(WebSocketBinary, RefusedOriginIsAnswered403BeforeTheTakeover) {
  http::Request req;
  req.method = "GET";
  req.target = "/ws";
  req.host = "127.0.0.1:8080";
  req.headers = {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Origin", "https://evil.example"}};
  std::string seen;
  http::RecordingHijackableResponseWriter w;
  auto conn = Accept(w, req, Options{}, [&](const http::Request& r) {
    seen = r.headers.Get("Origin");
    return false;
  });
  EXPECT_FALSE(conn);
  EXPECT_EQ(w.status(), 403);
  EXPECT_FALSE(w.hijacked());
  EXPECT_EQ(seen, "https://evil.example");

  // A request that is no handshake is refused as before, whatever the
  // predicate would say.
  req.headers.Del("Upgrade");
  http::RecordingHijackableResponseWriter w2;
  bool asked = false;
  EXPECT_FALSE(Accept(w2, req, Options{}, [&](const http::Request&) { return asked = true; }));
  EXPECT_EQ(w2.status(), 400);
  EXPECT_FALSE(asked);
}

TEST(WebSocketBinary, FullQueueSendFailsAtOnceAndAStalledWriteEndsTheConnection) {
  Options opts;
  opts.write_queue_bytes = 256 << 10;
  opts.fail_when_queue_full = true;
  opts.write_timeout = std::chrono::milliseconds(300);
  Server srv(opts);
  ASSERT_TRUE(srv.http);
  // The peer reads nothing for a while, so the socket buffers fill.
  auto peer = Peer(srv.URL(), R"([["silent", 20]])");
  ASSERT_TRUE(peer);
  auto conn = srv.Next();
  ASSERT_TRUE(conn);
  base::Channel<base::Error> closed{1};
  conn->Start([](std::string_view) {}, [&](const base::Error& e) { (void)closed.TrySend(e); });
  const std::string chunk(64 << 10, 'o');
  // A burst fills the queue before anything is written: the refusal comes
  // at once. Sending on (as a terminal's output would) then fills the
  // socket buffers too, until the stalled write ends the connection.
  bool refused = false;
  for (int i = 0; i < 20000; ++i) {
    base::Status st = conn->SendBinary(base::Context::Background(), chunk);
    if (st) continue;
    if (!base::Is(st.error(), ErrSendQueueFull)) break;  // the connection has ended
    refused = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(refused);
  auto why = closed.Receive(base::Context::Background(), kGuard);
  ASSERT_TRUE(why);
  EXPECT_TRUE(base::Is(*why, ErrWriteTimeout)) << why->message();
}

}  // namespace
}  // namespace velmora::websocket
