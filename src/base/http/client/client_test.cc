/*
 * Drives the HTTP client against real loopback sockets, where a small hand-written peer sends
 * exact bytes, so bad framing, silence and early closes can be staged at will. A test gives its
 * peer a handler; the peer's single thread accepts a connection, reads the request, records it,
 * runs the handler and closes the socket before taking the next one. The client runs on the test's
 * own thread meanwhile, and gates or the recorded request carry what must pass between the two.
 * Whatever a handler captures by reference has to be declared before the peer, because the peer's
 * destructor waits for its thread.
 */
#include "base/http/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

// One connection of the raw peer: the request it read and the socket to
// answer on, byte for byte.
struct Conn {
  // Borrowed from the accept loop, which closes it as soon as the handler returns; a handler must
  // neither close it nor keep it.
  int fd = -1;
  std::string request;  // head and body as received

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL keeps a client that has already hung up from killing the test binary with
      // SIGPIPE. The call then just fails and the remaining bytes are dropped, which the
      // oversized-header test needs, since its client gives up midway.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Blocks until the client closes its side (true) or 10 s pass (false).
  bool WaitForClose() const {
    // Without a receive time-out, a client that never closes would block this thread for good, and
    // with it the join in `Stop`. The limit applies to each `recv`, so a byte that arrives starts
    // the wait afresh.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    while (true) {
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n == 0) return true;
      // A reset also counts as the client's close, since a socket closed with unread data may send
      // RST instead of FIN. The time-out shows up as another errno and gives false.
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

// A loopback TCP peer that answers each connection with `handler`, which
// writes whatever bytes the test wants (well-formed or not).
class RawPeer {
 public:
  // When the constructor returns, the socket is listening and the port is known. A client may
  // therefore connect before the thread reaches `accept`; the kernel holds the connection in the
  // backlog.
  explicit RawPeer(std::function<void(Conn&)> handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one, which `getsockname` reads back
    // below. Tests running side by side thus do not fight over a port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~RawPeer() { Stop(); }

  // Stops accepting and waits for the connection being served to finish.
  void Stop() {
    // Makes a second call harmless: a test may stop the peer itself and the destructor then finds
    // nothing left to do.
    if (listen_fd_ < 0) return;
    // The shutdown wakes the accept; the socket is closed only once the
    // thread that accepts on it is gone.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Lasts as long as the running handler does. One that sits in `WaitForClose` returns only when
    // the client's side is closed or the time-out passes, so a test should drop its response
    // first.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
  }

  // An empty path gives the bare origin, the form the proxy variable takes.
  std::string URL(std::string_view path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy, as the peer's thread may store the next request at any moment. The request is
  // recorded before the handler runs, so a test that has seen any part of the answer finds its own
  // request here.
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  // Connections are served strictly one after another: while a handler blocks, a second client
  // waits in the backlog without being read.
  void serve() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // `Stop` shuts the listening socket down, which makes `accept` fail; this is the way out of
      // the loop.
      if (fd < 0) return;
      Conn c{.fd = fd};
      readRequest(c);
      {
        // Held for the copy only, so that `LastRequest` never waits for a handler that blocks.
        std::lock_guard lock(mu_);
        last_request_ = c.request;
      }
      handler_(c);
      ::close(fd);
    }
  }
  // Collects bytes until the head and the body it announces are complete. `want` stays npos until
  // the blank line has been seen, then holds the full size of the request. Answering earlier could
  // close the socket while the client is still sending.
  static void readRequest(Conn& c) {
    char buf[4096];
    size_t want = std::string::npos;
    while (true) {
      size_t head_end = c.request.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        size_t cl = c.request.find("Content-Length: ");
        // The match must lie before the end of the head, or a body that contains the same words
        // would be taken for the header. 16 is the length of "Content-Length: ", and `stoul` stops
        // at the line break. For the body {"a":1} it yields 7, so `want` is head_end + 4 + 7.
        if (cl != std::string::npos && cl < head_end) body = std::stoul(c.request.substr(cl + 16));
        want = head_end + 4 + body;
      }
      if (want != std::string::npos && c.request.size() >= want) return;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // A client that leaves early ends the read; whatever arrived is still recorded and the
      // handler still runs.
      if (n <= 0) return;
      c.request.append(buf, static_cast<size_t>(n));
    }
  }

  std::function<void(Conn&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string last_request_;
  std::jthread thread_;
};

// Frames data for chunked transfer coding: size in hex, line break, data, line break. The 11 bytes
// of "data: one\n\n" go out as "b\r\ndata: one\n\n\r\n"; empty data gives "0\r\n\r\n", which marks
// the end of the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// No length is announced, so only a zero-size chunk ends this body cleanly. A handler that returns
// without sending one leaves a truncated answer.
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// A one-shot gate between the test and the peer's thread.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot miss the wake-up between testing the flag
  // and going to sleep.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once when the gate was opened earlier; nothing shuts it again, so the order of the
  // two calls does not matter.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HTTPClient, StreamsTheBodyAsItArrives) {
  Gate first_read;
  RawPeer peer([&](Conn& c) {
    c.Send(std::string(kChunkedHead) + chunk("data: one\n\n"));
    first_read.Wait();  // the rest goes out only after the client has read the first piece
    c.Send(chunk("data: two\n\n") + chunk(""));
  });
  Client client;
  auto resp = client.Do(base::Context::Background(), {.method = "GET", .url = peer.URL()});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->reason(), "OK");
  EXPECT_EQ((*resp)->headers().Get("content-type"), "text/event-stream");
  // On a 2xx status this must leave the body alone: the read that follows still has to yield the
  // first piece.
  ASSERT_TRUE((*resp)->CheckStatus().has_value());
  auto one = (*resp)->Read();
  ASSERT_TRUE(one.has_value());
  // The peer holds back the second piece until the gate opens, so the view can contain only the
  // first. A client that gathered the whole body before returning would never get this far.
  EXPECT_EQ(*one, "data: one\n\n");
  first_read.Open();
  std::string rest;
  while (true) {
    auto r = (*resp)->Read();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (r->empty()) break;
    // Copied out, since the view is valid only until the next `Read`.
    rest += *r;
  }
  EXPECT_EQ(rest, "data: two\n\n");
  // The end of the body is sticky: reading past it gives another empty view, not an error.
  auto after = (*resp)->Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST(HTTPClient, SendsMethodHeadersAndBody) {
  RawPeer peer([](Conn& c) { c.Send("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); });
  Client client({.user_agent = "velmora-test"});
  Headers h;
  h.Set("Content-Type", "application/json");
  // An empty value needs its own check because libcurl takes a plain "Name:" line as a request to
  // leave that header out.
  h.Set("X-Empty", "");
  auto resp = client.Do(
      base::Context::Background(),
      {.method = "POST", .url = peer.URL("/v1/messages?x=1"), .headers = h, .body = R"({"a":1})"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 204);
  auto body = (*resp)->ReadAll(100);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "");
  std::string req = peer.LastRequest();
  EXPECT_TRUE(req.starts_with("POST /v1/messages?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-Empty:"), std::string::npos);
  EXPECT_NE(req.find("User-Agent: velmora-test\r\n"), std::string::npos);
  EXPECT_NE(req.find("Accept-Encoding: "), std::string::npos);
  // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim
  // answer, which this peer never sends.
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}"));
}

// Checks the text built from an error answer: the server's phrase wins over the standard one, an
// empty body leaves no colon, and a body that breaks off does not hide the status. The line break
// at the end of the first body is missing from the expected text.
TEST(HTTPClient, ErrorStatusesCarryStatusReasonAndBody) {
  struct Case {
    const char* name;
    std::string answer;
    // Goes into `max_error_body_bytes`. With a cap of 100, the 5000-byte body leaves exactly 100
    // characters after the colon, and passing the cap is no failure.
    size_t cap;
    std::string want;
  };
  const std::string big(5000, 'b');
  const std::vector<Case> cases = {
      {"standard reason",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 19\r\n\r\n{\"error\":\"slow\"}\r\n", 1024,
       "429 Too Many Requests: {\"error\":\"slow\"}"},
      {"the server's own phrase", "HTTP/1.1 401 Nope\r\nContent-Length: 4\r\n\r\ngone", 1024,
       "401 Nope: gone"},
      {"no phrase: the standard one", "HTTP/1.1 504\r\nContent-Length: 0\r\n\r\n", 1024,
       "504 Gateway Timeout"},
      {"a large body is cut at the cap",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n" + big, 100,
       "500 Internal Server Error: " + std::string(100, 'b')},
      {"a body cut short still reports the status",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nhalf", 1024,
       "502 Bad Gateway: half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](Conn& conn) { conn.Send(c.answer); });
    Client client({.max_error_body_bytes = c.cap});
    auto resp = client.Do(base::Context::Background(), {.method = "POST", .url = peer.URL()});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto st = (*resp)->CheckStatus();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Covers both ends of a cancellation: the blocked read returns with the context's error, and the
// peer sees its connection end.
TEST(HTTPClient, CancellationEndsABlockedReadAndTheTransfer) {
  std::atomic<bool> peer_saw_close = false;
  Gate head_sent;
  RawPeer peer([&](Conn& c) {
    c.Send(std::string(kChunkedHead) + chunk("data: first\n\n"));
    head_sent.Open();
    peer_saw_close = c.WaitForClose();  // stalls: nothing more is ever sent
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Client client;
  auto resp = client.Do(ctx, {.method = "POST", .url = peer.URL()});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto first = (*resp)->Read();
  ASSERT_TRUE(first.has_value());
  head_sent.Wait();
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once the reader is (very likely) blocked; correctness does not
    // depend on the moment, only that the read ends.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto blocked = (*resp)->Read();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrCanceled)) << blocked.error().message();
  EXPECT_EQ(blocked.error().message(), "Post \"" + peer.URL() + "\": context canceled");
  canceller.join();
  // Has to precede `Stop`: destroying the response ends the transfer, and `Stop` waits for a
  // handler that is itself waiting for that end.
  resp->reset();
  peer.Stop();  // returns once the peer's handler saw the connection end
  EXPECT_TRUE(peer_saw_close);
}

TEST(HTTPClient, DeadlinesAndIdleTimeOutsEndSilentPeers) {
  RawPeer peer([](Conn& c) {
    c.Send(std::string(kChunkedHead));
    c.WaitForClose();
  });
  {
    // The block matters: the response is destroyed at its end, which lets the handler return so
    // the peer's single thread can accept the connection of the second block.
    Client client({.idle_read_timeout = 150ms});
    auto resp = client.Do(base::Context::Background(), {.method = "GET", .url = peer.URL()});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto r = (*resp)->Read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"" + peer.URL() + "\": idle read timeout after 150ms");
  }
  {
    // This client sets no idle or overall limit, so only the context's deadline can end the read.
    // The error is then the context's, not an idle time-out.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 150ms);
    Client client;
    auto resp = client.Do(ctx, {.method = "GET", .url = peer.URL()});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto r = (*resp)->Read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
    cancel();
  }
}

// The idle limit also covers the wait for the head. There is no response yet, so the failure comes
// out of `Do` and not out of a later `Read`.
TEST(HTTPClient, APeerSilentBeforeTheHeadTimesOut) {
  RawPeer peer([](Conn& c) { c.WaitForClose(); });
  Client client({.idle_read_timeout = 100ms});
  auto resp = client.Do(base::Context::Background(), {.method = "POST", .url = peer.URL()});
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("idle read timeout after 100ms"), std::string::npos);
}

TEST(HTTPClient, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Client client;
  auto resp = client.Do(ctx, {.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(resp.has_value());
  // The reason is the context's own error; an attempted connection would be expected to report a
  // connect failure here instead.
  EXPECT_EQ(resp.error().message(), "Post \"http://127.0.0.1:1/x\": context canceled");
}

TEST(HTTPClient, TransportFailuresNameWhatWentWrong) {
  const int port = base::testing::ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  Client client;
  auto refused = client.Do(base::Context::Background(), {.method = "POST", .url = url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Post \"" + url + "\": connect: connection refused");

  // A resolver that cannot answer must not hold the test for long.
  Client quick({.connect_timeout = std::chrono::seconds(5)});
  // The "invalid" top-level domain is reserved and never resolves, so the outcome does not hinge
  // on who has registered a name.
  auto unresolved = quick.Do(base::Context::Background(),
                             {.method = "GET", .url = "http://no-such-host.invalid/"});
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_NE(unresolved.error().message().find("no such host"), std::string::npos)
      << unresolved.error().message();
}

TEST(HTTPClient, BrokenPeersFailTheRead) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each head is well formed, so `Do` succeeds and the fault shows up only while reading the body.
  // In the second case 50 bytes are announced, 5 arrive, and the peer closes as its handler
  // returns.
  const std::vector<Case> cases = {
      {"chunked body cut off", std::string(kChunkedHead) + chunk("data: x\n\n")},
      {"fewer bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"},
      {"malformed chunk size", std::string(kChunkedHead) + "zz\r\nabc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](Conn& conn) { conn.Send(c.answer); });
    Client client;
    auto resp = client.Do(base::Context::Background(), {.method = "GET", .url = peer.URL()});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    bool failed = false;
    // Good bytes may be delivered before the break, so several reads are allowed. The bound of ten
    // keeps a client that never reports the fault from looping forever, and a clean end leaves
    // `failed` false.
    for (int i = 0; i < 10 && !failed; ++i) {
      auto r = (*resp)->Read();
      if (!r) {
        failed = true;
        EXPECT_TRUE(r.error().message().starts_with("Get \"" + peer.URL() + "\": "));
      } else if (r->empty()) {
        break;
      }
    }
    EXPECT_TRUE(failed);
  }
  RawPeer endless_headers([](Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\n");
    // A line is 10 + 1000 + 2 = 1012 bytes, so a thousand of them come to about 1 MB and the limit
    // of 262144 is passed near the 260th. The client must give up there instead of storing them
    // all.
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 1000; ++i) c.Send(line);
    c.Send("\r\n");
  });
  auto flooded =
      Client().Do(base::Context::Background(), {.method = "GET", .url = endless_headers.URL()});
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error().message(),
            "Get \"" + endless_headers.URL() + "\": response headers larger than 262144 bytes");
  // The first line is no HTTP status line, so the bytes must not be passed on as the body of some
  // answer.
  RawPeer garbage([](Conn& c) { c.Send("SSH-2.0-OpenSSH\r\n\r\n"); });
  auto resp = Client().Do(base::Context::Background(), {.method = "GET", .url = garbage.URL()});
  EXPECT_FALSE(resp.has_value());
}

// Packs the input in one `deflate` call, which works because the output buffer is larger than the
// input by 128 bytes, enough for the gzip header and trailer around the short, repetitive text
// used here.
std::string gzipped(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip wrapper instead of its own, to
  // match the Content-Encoding the peer announces.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 128, '\0');
  // zlib declares the input pointer non-const by default but only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(HTTPClient, DecodesGzip) {
  std::string plain(10000, 'z');
  std::string packed = gzipped(plain);
  RawPeer peer([&](Conn& c) {
    // Content-Length counts the packed bytes, not the 10000 that the client hands out after
    // decoding.
    c.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed);
  });
  // The temporary client is gone at the end of this statement while the body is still unread, so a
  // response must not depend on the client that made it.
  auto resp = Client().Do(base::Context::Background(), {.method = "GET", .url = peer.URL()});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, plain);
  auto too_small = Client().Do(base::Context::Background(), {.method = "GET", .url = peer.URL()});
  ASSERT_TRUE(too_small.has_value());
  EXPECT_FALSE((*too_small)->ReadAll(100).has_value());
}

TEST(HTTPClient, ProxiesComeFromTheEnvironmentButNotForLoopback) {
  RawPeer proxy([](Conn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"); });
  RawPeer direct([](Conn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"); });
  // The other variables are listed so that settings of the machine running the test cannot change
  // the route. A `no_proxy` entry, for one, could send the named hosts past the proxy.
  base::testing::ScopedEnvVars env({{"http_proxy", proxy.URL("")},
                                    {"HTTP_PROXY", std::nullopt},
                                    {"no_proxy", std::nullopt},
                                    {"NO_PROXY", std::nullopt}});
  Client client;
  // The proxy answers for the named host, which is never resolved here.
  auto far = client.Do(base::Context::Background(),
                       {.method = "GET", .url = "http://api.example.invalid/v1/models"});
  ASSERT_TRUE(far.has_value()) << far.error().message();
  EXPECT_EQ(*(*far)->ReadAll(100), "proxied");
  // The request line holds the full address, the form used towards a proxy, whereas a direct
  // request carries only the path.
  EXPECT_TRUE(proxy.LastRequest().starts_with("GET http://api.example.invalid/v1/models HTTP/1.1"))
      << proxy.LastRequest();
  // A name that merely starts like a loopback address is a name like any other.
  for (const char* url : {"http://127.example.invalid/x", "http://127.0.0.1.example.invalid/x"}) {
    auto named = client.Do(base::Context::Background(), {.method = "GET", .url = url});
    ASSERT_TRUE(named.has_value()) << url << ": " << named.error().message();
    EXPECT_EQ(*(*named)->ReadAll(100), "proxied") << url;
  }
  // The proxy variable is still set here, so the answer "direct" shows that the loopback address
  // skipped it.
  auto near = client.Do(base::Context::Background(), {.method = "GET", .url = direct.URL()});
  ASSERT_TRUE(near.has_value()) << near.error().message();
  EXPECT_EQ(*(*near)->ReadAll(100), "direct");
}

// Pins the cap as inclusive: a 3000-byte body passes with a cap of 3000 and fails with 2999.
TEST(HTTPClient, FetchReadsTheWholeBodyUpToTheCap) {
  const std::string body(3000, 'k');
  RawPeer peer([&](Conn& c) {
    c.Send("HTTP/1.1 404 Not Found\r\nX-Kind: keys\r\nContent-Length: 3000\r\n\r\n" + body);
  });
  Client client;
  auto got = client.Fetch(base::Context::Background(), {.url = peer.URL()}, 3000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 404);  // any status is an answer
  EXPECT_EQ(got->reason, "Not Found");
  EXPECT_EQ(got->headers.Get("x-kind"), "keys");
  EXPECT_EQ(got->body, body);

  auto over = client.Fetch(base::Context::Background(), {.url = peer.URL()}, 2999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "Get \"" + peer.URL() + "\": response body larger than 2999 bytes");
}

TEST(HTTPClient, RedirectsAreFollowedOnlyWhenAsked) {
  RawPeer target([](Conn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkeys"); });
  RawPeer mover([&](Conn& c) {
    c.Send("HTTP/1.1 302 Found\r\nLocation: " + target.URL("/moved") +
           "\r\nContent-Length: 0\r\n\r\n");
  });
  // Unfollowed, a redirect is an ordinary answer: the caller gets the 302 itself and no error.
  auto plain = Client().Fetch(base::Context::Background(), {.url = mover.URL()}, 100);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->status, 302);
  auto followed = Client({.follow_redirects = true})
                      .Fetch(base::Context::Background(), {.url = mover.URL()}, 100);
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "keys");
  EXPECT_TRUE(target.LastRequest().starts_with("GET /moved HTTP/1.1")) << target.LastRequest();

  // Asked to keep to https, the hop to a plain http address is refused and
  // never made.
  const std::string before = target.LastRequest();
  auto kept = Client({.follow_redirects = true, .https_redirects_only = true})
                  .Fetch(base::Context::Background(), {.url = mover.URL()}, 100);
  EXPECT_FALSE(kept.has_value());
  EXPECT_EQ(target.LastRequest(), before);
}

TEST(HTTPClient, TheWholeExchangeIsBoundedByTheClientTimeout) {
  // The peer answers the head, then trickles nothing: only the overall limit ends it.
  RawPeer peer([](Conn& c) {
    c.Send(std::string(kChunkedHead) + chunk("data: x\n\n"));
    c.WaitForClose();
  });
  Client client({.timeout = 200ms});
  // `Do` alone would succeed, since the head arrives at once; `Fetch` goes on to read the body and
  // so runs into the limit. No idle limit is set, and the text says "timeout", not "idle read
  // timeout".
  auto got = client.Fetch(base::Context::Background(), {.url = peer.URL()}, 1 << 20);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Get \"" + peer.URL() + "\": timeout after 200ms");
}

TEST(HTTPClient, AFailureKeepsItsBareReasonAsItsCause) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto ended = Client().Do(ctx, {.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(ended.has_value());
  ASSERT_EQ(ended.error().Causes().size(), 1u);
  // Compared by identity, not by text: the context's own error has to be the cause, so that
  // callers can test for it.
  EXPECT_TRUE(ended.error().Causes()[0].SameAs(base::ErrCanceled));

  auto refused = Client().Do(base::Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().Causes().size(), 1u);
  // The cause carries neither method nor URL, which lets a caller put its own description of the
  // request in front.
  EXPECT_EQ(refused.error().Causes()[0].message(), "connect: connection refused");
}

// A peer the caller's own rule refused is told apart from one that failed,
// by identity, with the same text.
TEST(HTTPClient, AnAddressTheRuleRefusesIsMarkedSo) {
  // This rule turns down every address, so even a loopback peer must be refused before any
  // connection is made.
  Client strict({.allow_address = [](const sockaddr*) { return false; }});
  for (const char* url : {"http://127.0.0.1:1/x", "https://localhost:1/x"}) {
    auto refused = strict.Do(base::Context::Background(), {.url = url});
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_TRUE(base::Is(refused.error(), ErrAddressRefused)) << refused.error().message();
    // The address itself is left out of the check, since "localhost" may resolve to an IPv4 or an
    // IPv6 one.
    EXPECT_NE(refused.error().message().find(": connect: address "), std::string::npos)
        << refused.error().message();
  }
  // The counterpart: the same address without a rule fails as a plain network error, which must
  // not carry the mark.
  auto closed = Client().Do(base::Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(base::Is(closed.error(), ErrAddressRefused)) << closed.error().message();
}

TEST(HTTPClient, CheckRequestURLTakesAbsoluteHTTPAddressesOnly) {
  struct Case {
    std::string url;
    // For a failure this is only the beginning of the text. The last two cases stop after the
    // quoted input because their reason is left open.
    std::string want;  // "" for ok
  };
  const Case cases[] = {
      {"https://keys.example/jwks", ""},
      {"http://127.0.0.1:8080/x?y=1", ""},
      {"ftp://keys.example/jwks",
       "parse \"ftp://keys.example/jwks\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "parse \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"not a url", "parse \"not a url\": "},
      {"", "parse \"\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckRequestURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    }
  }
}

TEST(HTTPClient, StatusTextAndErrorText) {
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  // A code without a standard phrase gives an empty text, not a made-up one.
  EXPECT_EQ(StatusText(799), "");
  EXPECT_EQ(HTTPStatusError(401, "Unauthorized", "{}").message(), "401 Unauthorized: {}");
  EXPECT_EQ(HTTPStatusError(500, "Internal Server Error", "").message(),
            "500 Internal Server Error");
}

}  // namespace
}  // namespace velmora::http
