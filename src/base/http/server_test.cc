#include "base/http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/hijacked_connection.h"
#include "base/http/router.h"
#include "base/strings.h"
#include "base/testing.h"

namespace velmora::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A raw HTTP/1.1 client over a loopback socket. Reads give up after 10 s so
// a broken server fails the test instead of hanging it.
class Client {
 public:
  struct Response {
    int status = 0;
    Headers headers;
    std::string body;
  };

  explicit Client(int port, const char* ip = "127.0.0.1")
      : fd_(base::testing::DialTCP(port, ip)), connected_(fd_ >= 0) {}
  ~Client() { Close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `marker` arrived; returns everything up to and including it.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      if (size_t at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> ReadExactly(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // True when the server closed the connection (and sent nothing more).
  bool AtEOF() { return buf_.empty() && !fill(); }
  // Bytes have arrived that were not read yet (no waiting).
  bool HasUnread() {
    pollfd p{fd_, POLLIN, 0};
    return !buf_.empty() || ::poll(&p, 1, 0) > 0;
  }

  // One chunk of a chunked body ("" for the last one).
  std::optional<std::string> ReadChunk() {
    auto line = ReadUntil("\r\n");
    if (!line) return std::nullopt;
    size_t n = std::stoul(*line, nullptr, 16);
    auto data = ReadExactly(n + 2);
    if (!data) return std::nullopt;
    return data->substr(0, n);
  }

  std::optional<Response> ReadResponse(bool head = false) {
    auto head_text = ReadUntil("\r\n\r\n");
    if (!head_text) return std::nullopt;
    Response r;
    std::vector<std::string> lines = base::Split(*head_text, "\r\n");
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      r.headers.Add(lines[i].substr(0, colon), base::TrimSpace(lines[i].substr(colon + 1)));
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (base::EqualFoldASCII(r.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        auto chunk = ReadChunk();
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r.body += *chunk;
      }
    } else if (r.headers.Has("Content-Length")) {
      auto body = ReadExactly(std::stoul(r.headers.Get("Content-Length")));
      if (!body) return std::nullopt;
      r.body = *body;
    } else {
      while (fill()) {
      }
      r.body = std::exchange(buf_, "");
    }
    return r;
  }

  // Sends a request and reads its response.
  std::optional<Response> RoundTrip(std::string_view request, bool head = false) {
    Send(request);
    return ReadResponse(head);
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServerOptions opts = {}) {
    auto s = Server::Listen("127.0.0.1", 0, opts);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->Serve(std::move(h));
  }
  int port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, FillsRequestAndKeepsConnectionAlive) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.method, r.target, r.path, r.raw_path,
                              r.raw_query, r.host, r.content_length, r.body,
                              base::JoinStrings(r.transfer_encoding, ",")));
    (void)w.Write(r.remote_addr.starts_with("127.0.0.1:") ? "|local" : "|?");
  });
  Client c(port());
  auto r1 = c.RoundTrip(
      "POST /a%20b/c%2Fd?x=1&y=%20 HTTP/1.1\r\nHost: example:8080\r\nContent-Length: 5\r\n\r\n"
      "hello");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(
      r1->body,
      "POST|/a%20b/c%2Fd?x=1&y=%20|/a b/c/d|/a%20b/c%2Fd|x=1&y=%20|example:8080|5|hello||local");
  EXPECT_EQ(r1->headers.Get("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_TRUE(r1->headers.Has("Date"));
  // Same connection, chunked request body.
  auto r2 = c.RoundTrip(
      "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "PUT|/x|/x|/x||h|-1|abcde|chunked|local");
  // Absolute-form target names the host.
  auto r3 = c.RoundTrip("GET http://other:1/p?q HTTP/1.1\r\nHost: ignored\r\n\r\n");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "GET|http://other:1/p?q|/p|/p|q|other:1|0|||local");
}

// A long-lived response may ask for keep-alive probes on its socket; the
// request that asked still completes normally.
TEST_F(ServerTest, HandlersCanTurnOnTCPKeepAlive) {
  Start([](ResponseWriter& w, Request&) {
    KeepAliveSetter* k = w.Capabilities().keep_alive;
    if (!k) {
      (void)w.Write("no capability");
      return;
    }
    base::Status st = k->EnableTCPKeepAlive(
        {.idle = std::chrono::seconds(5), .interval = std::chrono::seconds(2), .count = 2});
    (void)w.Write(st ? "ok" : st.error().message());
  });
  Client c(port());
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, ConnectionClosingRules) {
  // The handler answers with the Connection header the request names in
  // X-Answer-Connection, as an event stream route names keep-alive.
  Start([](ResponseWriter& w, Request& r) {
    if (r.headers.Has("X-Answer-Connection")) {
      w.Header().Set("Connection", r.headers.Get("X-Answer-Connection"));
    }
    (void)w.Write("ok");
  });
  struct Case {
    const char* request;
    bool closes;
    const char* answered_connection;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      // A route's own keep-alive reaches the client...
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Answer-Connection: keep-alive\r\n\r\n", false, "keep-alive"},
      // ...but never overrides a client's close, and other values are ours.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Answer-Connection: "
       "keep-alive\r\n\r\n",
       true, "close"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Answer-Connection: upgrade\r\n\r\n", false, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Answer-Connection: close\r\n\r\n", true, "close"},
  };
  for (const auto& tc : cases) {
    Client c(port());
    auto r = c.RoundTrip(tc.request);
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(base::EqualFoldASCII(r->headers.Get("Connection"), "close"), tc.closes) << tc.request;
    EXPECT_EQ(r->headers.Get("Connection"), tc.answered_connection) << tc.request;
    if (tc.closes) {
      EXPECT_TRUE(c.AtEOF()) << tc.request;
    } else {
      auto again = c.RoundTrip(tc.request);
      ASSERT_TRUE(again) << tc.request;
      EXPECT_EQ(again->body, "ok");
    }
  }
}

// Found by fuzzing: after an answer that closes the connection, requests
// pipelined behind it were left unread, so the close reset the connection
// and the client could lose the answer. The server reads them away first.
TEST_F(ServerTest, AClosingAnswerSurvivesRequestsPipelinedBehindIt) {
  // Large enough that its end is still queued when the handler returns.
  const std::string big(8 << 20, 'b');
  Start([&](ResponseWriter& w, Request&) { (void)w.Write(big); });
  std::string pipelined;
  while (pipelined.size() < 16384) pipelined += "HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n";
  Client c(port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + pipelined);
  // The answer fills the socket's buffers before the client starts reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(ServerTest, RejectsBadRequests) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET nothing HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    Client c(port());
    auto r = c.RoundTrip(tc.request);
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status, tc.status) << tc.request;
    EXPECT_TRUE(c.AtEOF());
  }
  EXPECT_EQ(calls.load(), 0);
  server_.reset();  // joins the handlers before the state they use goes
}

// A route's own limit answers with the route's refusal, before the body is
// read (no 100 Continue goes out) or as soon as a chunked body passes it;
// other routes keep the server's limit.
TEST_F(ServerTest, RouteBodyLimitAnswersWithTheRoutesRefusal) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  opts.body_limit = [](std::string_view method, std::string_view path) -> std::optional<BodyLimit> {
    if (method != "POST" || path != "/small") return std::nullopt;
    return BodyLimit{.max_bytes = 8,
                     .status = 400,
                     .content_type = "application/json",
                     .body = "{\"error\":\"too big\"}\n"};
  };
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(r.body);
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"declared over, waiting for continue",
       "POST /small HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", 400,
       "{\"error\":\"too big\"}\n"},
      {"chunked past it",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       400, "{\"error\":\"too big\"}\n"},
      {"exactly at it", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n01234567", 200,
       "01234567"},
      {"another route", "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n012345678", 200,
       "012345678"},
  };
  for (const Case& c : cases) {
    Client client(port());
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r->headers.Get("Content-Type"), "application/json") << c.name;
    }
  }
  EXPECT_EQ(calls.load(), 2);
  server_.reset();
}

// A limit whose handler answers it leaves the body unread and lets the
// handler's own checks come first; the connection ends after the answer,
// which still reaches a client that keeps sending its body.
TEST_F(ServerTest, RouteBodyLimitCanLeaveTheAnswerToTheHandler) {
  ServerOptions opts;
  opts.body_limit = [](std::string_view, std::string_view path) -> std::optional<BodyLimit> {
    if (path != "/upload") return std::nullopt;
    return BodyLimit{.max_bytes = 8, .handler_answers = true};
  };
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.headers.Get("Authorization").empty()) {
          w.WriteHeader(401);
          return;
        }
        (void)w.Write(r.body_over_limit ? "over:" + r.body : "ok:" + r.body);
      },
      opts);
  const std::string big(4 << 20, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no sign-in, declared over, whole body sent",
       "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       401, ""},
      {"signed in, declared over, waiting for continue",
       "POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 9\r\n\r\n",
       200, "over:"},
      {"signed in, chunked past it",
       "POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: x\r\nTransfer-Encoding: chunked\r\n"
       "\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       200, "over:"},
      {"signed in, exactly at it",
       "POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: x\r\nContent-Length: 8\r\n\r\n"
       "01234567",
       200, "ok:01234567"},
  };
  for (const Case& c : cases) {
    Client client(port());
    // The client writes while the server answers, as a real uploader does.
    std::thread sender(
        [&] { (void)::send(client.fd(), c.request.data(), c.request.size(), MSG_NOSIGNAL); });
    auto r = client.ReadResponse();
    sender.join();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // An unread body ends the connection.
    EXPECT_EQ(r->headers.Get("Connection") == "close", c.body != "ok:01234567") << c.name;
  }
  server_.reset();
}

TEST_F(ServerTest, BodyCapGives413WithoutReadingTheBody) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(r.body);
      },
      opts);
  {
    // Declared too large: answered from the head alone.
    Client c(port());
    auto r = c.RoundTrip("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // A client that sends the whole declared body before it reads (as
    // libcurl does) still gets the answer: the connection is not reset
    // under it after the first part of the body.
    Client c(port());
    const std::string body(12 << 20, 'x');
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    size_t sent = 0;
    while (sent < body.size()) {
      ssize_t n = ::send(c.fd(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, body.size());
    auto head = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 413")) << *head;
  }
  {
    // Chunked past the cap.
    Client c(port());
    auto r = c.RoundTrip(
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10\r\n0123456789abcdef\r\n5\r\nmore!\r\n0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Exactly at the cap is fine.
    Client c(port());
    auto r =
        c.RoundTrip("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "0123456789abcdef");
  }
  EXPECT_EQ(calls.load(), 1);
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start([](ResponseWriter& w, Request& r) { (void)w.Write("got " + r.body); });
  Client c(port());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got data");
}

TEST_F(ServerTest, FlushStreamsChunksBeforeTheHandlerEnds) {
  std::promise<void> first_read;
  auto first_read_f = first_read.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    w.Capabilities().flusher->Flush();
    first_read_f.wait();  // only the client reading the first chunk lets us go on
    (void)w.Write("data: two\n\n");
  });
  Client c(port());
  c.Send(Get("/events"));
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(*head, ::testing::Not(HasSubstr("Content-Length")));
  auto chunk = c.ReadChunk();
  first_read.set_value();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "data: one\n\n");
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(c.ReadChunk(), "");
  // The connection still carries requests afterwards.
  auto again = c.RoundTrip(Get("/x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, FlushBatchSendsItsChunksTogetherAtTheEnd) {
  std::promise<void> batched;
  std::promise<void> checked;
  auto checked_f = checked.get_future().share();
  std::promise<bool> ended_ok;
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto& f = *w.Capabilities().flusher;
    auto& b = *w.Capabilities().flush_batcher;
    b.BeginFlushBatch();
    for (const char* part : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
      (void)w.Write(part);
      f.Flush();
    }
    batched.set_value();
    checked_f.wait();
    ended_ok.set_value(static_cast<bool>(b.EndFlushBatch()));
    (void)w.Write("data: after\n\n");
    f.Flush();
  });
  Client c(port());
  c.Send(Get("/events"));
  batched.get_future().wait();
  // Inside the batch nothing has gone out, not even the head.
  EXPECT_FALSE(c.HasUnread());
  checked.set_value();
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, HasSubstr("Transfer-Encoding: chunked"));
  // Each flush is still a chunk of its own.
  for (const char* part :
       {"data: one\n\n", "data: two\n\n", "data: three\n\n", "data: after\n\n"}) {
    EXPECT_EQ(c.ReadChunk(), part);
  }
  EXPECT_EQ(c.ReadChunk(), "");
  EXPECT_TRUE(ended_ok.get_future().get());
  server_.reset();
}

TEST_F(ServerTest, FlushBatchReportsAPeerThatLeft) {
  std::promise<void> started;
  std::promise<void> gone;
  auto gone_f = gone.get_future().share();
  std::promise<bool> failed;
  Start([&](ResponseWriter& w, Request&) {
    auto& f = *w.Capabilities().flusher;
    auto& b = *w.Capabilities().flush_batcher;
    (void)w.Write("data: first\n\n");
    f.Flush();
    started.set_value();
    gone_f.wait();
    // The first writes after the peer closed may still be taken by the
    // kernel; its reset fails the ones after.
    const std::string part(4096, 'x');
    bool saw_failure = false;
    for (int i = 0; i < 1000 && !saw_failure; ++i) {
      b.BeginFlushBatch();
      (void)w.Write(part);
      f.Flush();
      saw_failure = !b.EndFlushBatch();
    }
    failed.set_value(saw_failure);
  });
  {
    Client c(port());
    c.Send(Get("/events"));
    started.get_future().wait();
  }
  gone.set_value();
  EXPECT_TRUE(failed.get_future().get());
  server_.reset();
}

// Parts sent without waiting to a reader that is not reading: what the
// socket leaves is kept as views into the parts (a large frame is not
// copied) and goes out with SendRest, one chunk per part, in order.
TEST_F(ServerTest, PartsASlowReaderLeavesAreSentAfterwardsFromThePartsThemselves) {
  const std::string big(8 << 20, 'b');
  const std::string parts_text[] = {"data: first\n\n", big, "data: last\n\n"};
  std::promise<void> sent, read_on;
  auto read_on_f = read_on.get_future().share();
  bool left_some = false, views_into_big = false, sent_rest = false;
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Capabilities().flusher->Flush();  // the head goes out first
    NonBlockingPartSender* p = w.Capabilities().part_sender;
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->CanSendPartsNow());
    const std::string_view parts[] = {parts_text[0], parts_text[1], "", parts_text[2]};
    UnsentParts rest;
    ASSERT_TRUE(p->SendPartsNow(parts, &rest));
    left_some = !rest.empty();
    for (std::string_view piece : rest.pieces()) {
      const std::string& big_part = parts_text[1];
      views_into_big |= piece.size() > 4096 && piece.data() >= big_part.data() &&
                        piece.data() + piece.size() == big_part.data() + big_part.size();
    }
    sent.set_value();
    read_on_f.wait();
    sent_rest = static_cast<bool>(p->SendRest(rest));
  });
  Client c(port());
  c.Send(Get("/events"));
  sent.get_future().wait();
  read_on.set_value();
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  for (const std::string& part : parts_text) EXPECT_EQ(c.ReadChunk(), part);
  EXPECT_EQ(c.ReadChunk(), "");
  server_.reset();
  EXPECT_TRUE(left_some);  // 8 MiB is more than a loopback socket takes at once
  EXPECT_TRUE(views_into_big);
  EXPECT_TRUE(sent_rest);
}

// A stream whose peer takes no byte of a write for the stall limit fails
// that write and ends, so its handler lets go of what it holds; a stream
// that only has nothing to send stays open well past the limit.
TEST_F(ServerTest, AWriteThePeerTakesNothingOfEndsItsStreamButAnIdleStreamStaysOpen) {
  ServerOptions opts;
  opts.write_stall_timeout = 1s;
  std::promise<std::string> stalled_end;
  Start(
      [&](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "text/event-stream");
        Flusher& f = *w.Capabilities().flusher;
        if (r.path == "/stalled") {
          const std::string part(1 << 20, 's');
          base::Result<size_t> wrote = size_t{0};
          // Loopback takes some megabytes before the write blocks.
          for (int i = 0; i < 1024 && wrote; ++i) {
            wrote = w.Write(part);
            f.Flush();
          }
          stalled_end.set_value(wrote ? "still writing" : wrote.error().message());
          return;
        }
        (void)w.Write("data: first\n\n");
        f.Flush();
        std::this_thread::sleep_for(3s);  // nothing to send for three limits
        (void)w.Write("data: second\n\n");
        f.Flush();
      },
      opts);
  Client stalled(port());
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send(Get("/stalled"));  // and never reads
  Client idle(port());
  idle.Send(Get("/idle"));
  ASSERT_TRUE(idle.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(idle.ReadChunk(), "data: first\n\n");
  EXPECT_EQ(idle.ReadChunk(), "data: second\n\n");
  EXPECT_EQ(idle.ReadChunk(), "");
  auto ended = stalled_end.get_future();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the stalled write never ended";
  EXPECT_THAT(ended.get(), HasSubstr("took no bytes"));
}

// The server's end of the connection whose peer is `client_fd`, found
// among this process's descriptors (the server runs in the test).
int serverEndOf(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (fd == client_fd) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
      return fd;
    }
  }
  return -1;
}

// A reader that sleeps while the server's send buffer grows (the kernel
// tunes it up, a window probe is answered) takes none of what the buffer
// then takes in: the bytes an event stream's publisher puts there without
// waiting do not start the stall again, and the stream still ends.
TEST_F(ServerTest, BytesASendBufferTakesInWhileItsReaderSleepsDoNotKeepTheStreamOpen) {
  ServerOptions opts;
  opts.write_stall_timeout = 2s;
  std::promise<std::string> end;
  std::promise<void> small_buffer;
  auto small_buffer_set = small_buffer.get_future().share();
  std::atomic<bool> growing{true};
  Start(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "text/event-stream");
        w.Capabilities().flusher->Flush();
        small_buffer_set.wait();
        NonBlockingPartSender* p = w.Capabilities().part_sender;
        const std::string part(1 << 10, 'p');
        const std::string_view parts[] = {part};
        const auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < 60s) {
          UnsentParts rest;
          base::Status st = p->SendPartsNow(parts, &rest);
          if (st && !rest.empty()) st = p->SendRest(rest);
          if (!st) {
            end.set_value(growing ? st.error().message()
                                  : "ended after the buffer stopped growing");
            return;
          }
        }
        end.set_value("still open");
      },
      opts);
  Client c(port());
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(Get("/events"));  // and never reads
  int server_fd = -1;
  for (int i = 0; i < 200 && server_fd < 0; ++i) {
    std::this_thread::sleep_for(10ms);
    server_fd = serverEndOf(c.fd());
  }
  ASSERT_GE(server_fd, 0);
  int size = 4096;
  ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  small_buffer.set_value();
  // Half as much room again every 400 ms, for twice the window.
  auto ended = end.get_future();
  for (int i = 0; i < 10; ++i) {
    if (ended.wait_for(400ms) == std::future_status::ready) break;
    size += size / 2;
    ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  growing = false;
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_THAT(ended.get(), HasSubstr("of a write for too long"));
  server_.reset();
}

// A response whose reader takes bytes, but fewer than the least rate over
// the stall window, fails its write and ends as a stalled one does; a
// reader above the rate gets the whole body.
TEST_F(ServerTest, AResponseReadSlowerThanTheLeastRateEndsWhileOneReadFasterGetsItAll) {
  ServerOptions opts;
  opts.write_stall_timeout = 2s;
  opts.min_write_bytes_per_second = 1 << 20;
  const std::string body(4 << 20, 'r');
  std::mutex mu;
  std::vector<std::string> ends;
  auto ended = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mu);
    if (ends.empty()) return std::nullopt;
    return ends[0];
  };
  Start(
      [&](ResponseWriter& w, Request&) {
        base::Result<size_t> wrote = size_t{0};
        for (int i = 0; i < 64 && wrote; ++i) wrote = w.Write(body);
        std::lock_guard lock(mu);
        ends.push_back(wrote ? "wrote all" : wrote.error().message());
      },
      opts);
  struct Case {
    const char* name;
    std::chrono::milliseconds every;  // between reads of up to 16 KiB
    bool cut;
  };
  // About 320 KiB/s against a floor of 1 MiB/s: bytes move all along, so a
  // clock that any byte restarts never ends it. And as fast as it can.
  const Case cases[] = {{"trickle", 50ms, true}, {"steady", 0ms, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      ends.clear();
    }
    Client c(port());
    c.Send(Get("/body"));
    const auto began = std::chrono::steady_clock::now();
    size_t got = 0;
    char buf[16 << 10];
    while (tc.cut ? !ended() : got < (size_t{8} << 20)) {
      ASSERT_LT(std::chrono::steady_clock::now() - began, 60s) << "neither cut nor read";
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(tc.every);
    }
    if (tc.cut) {
      EXPECT_THAT(*ended(), HasSubstr("of a write for too long"));
      EXPECT_LT(got, size_t{64} * body.size());
    } else {
      EXPECT_EQ(ended(), std::nullopt);  // still writing to a reader that keeps up
    }
  }
  server_.reset();  // its handlers end before what they hold goes
}

TEST_F(ServerTest, HeadStatusesAndHandlerExceptions) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
      return;
    }
    if (r.path == "/inject") w.Header().Set("X-Value", "a\r\nSet-Cookie: evil=1");
    (void)w.Write("hello body");
  });
  Client c(port());
  auto head = c.RoundTrip("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  // Nothing of the body came: the next response follows right away.
  auto nc = c.RoundTrip(Get("/nocontent"));
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  EXPECT_FALSE(nc->headers.Has("Content-Length"));
  auto inj = c.RoundTrip(Get("/inject"));
  ASSERT_TRUE(inj);
  EXPECT_FALSE(inj->headers.Has("Set-Cookie"));
  EXPECT_EQ(inj->headers.Get("X-Value"), "a  Set-Cookie: evil=1");
  auto boom = c.RoundTrip(Get("/throw"));
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(ServerTest, ClientDisconnectCancelsTheRequestContext) {
  std::promise<void> started, ended;
  Start([&](ResponseWriter&, Request& r) {
    started.set_value();
    r.context.Wait();
    ended.set_value();
  });
  Client c(port());
  c.Send(Get("/wait"));
  started.get_future().wait();
  c.Close();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, ShutdownEndsOpenStreamsAndIdleConnections) {
  std::promise<void> streaming;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      (void)w.Write("ok");
      return;
    }
    (void)w.Write("data: hi\n\n");
    w.Capabilities().flusher->Flush();
    streaming.set_value();
    r.context.Wait();  // a stream lives until its context ends
  });
  Client idle(port());
  ASSERT_TRUE(idle.RoundTrip(Get("/quick")));
  Client stream(port());
  stream.Send(Get("/events"));
  streaming.get_future().wait();

  // A grace far above what the stop needs: an error here means the stream's
  // context was not cancelled.
  std::vector<std::future<base::Status>> stops;
  for (int i = 0; i < 3; ++i) {
    stops.push_back(std::async(std::launch::async, [&] { return server_->Shutdown(30s); }));
  }
  for (auto& f : stops) {
    base::Status st = f.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE(idle.AtEOF());
  auto head = stream.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(stream.ReadChunk(), "data: hi\n\n");
  EXPECT_EQ(stream.ReadChunk(), "");
  EXPECT_TRUE(stream.AtEOF());
  // No longer accepting.
  Client late(port());
  EXPECT_FALSE(late.connected() && late.RoundTrip(Get("/quick")));
  EXPECT_TRUE(server_->Shutdown(1s));  // idempotent
  server_.reset();                     // joins the handlers before the state they use goes
}

TEST_F(ServerTest, ShutdownGivesDeadlineErrorWhenHandlersOutstayTheGrace) {
  std::promise<void> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    started.set_value();
    release_f.wait();  // ignores its context
    (void)w.Write("late");
  });
  Client c(port());
  c.Send(Get("/stuck"));
  started.get_future().wait();
  base::Status st = server_->Shutdown(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  release.set_value();
  // The connection was cut off.
  EXPECT_TRUE(c.AtEOF());
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, HijackHandsOverSocketAndPipelinedBytes) {
  Start([](ResponseWriter& w, Request&) {
    auto conn = w.Capabilities().hijacker->Hijack();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(w.Write("x"));  // the writer is done
    EXPECT_EQ((*conn)->buffered(), "PING");
    char buf[16];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    std::string got(buf, *n);
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\nPONG:" + got));
  });
  Client c(port());
  c.Send(Get("/ws", "Upgrade: test\r\nConnection: Upgrade\r\n") + "PING");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, HasSubstr("101"));
  EXPECT_EQ(c.ReadExactly(9), "PONG:PING");
  EXPECT_TRUE(c.AtEOF());  // the handler dropped the connection, which closed it
}

TEST_F(ServerTest, ManyConcurrentKeepAliveConnections) {
  Start([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); });
  constexpr int kConns = 64;
  constexpr int kRequests = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      Client c(port());
      for (int j = 0; j < kRequests; ++j) {
        std::string path = fmt::format("/c{}/r{}", i, j);
        auto r = c.RoundTrip(Get(path));
        if (r && r->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kConns * kRequests);
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosed) {
  ServerOptions opts;
  opts.max_connections = 1;
  std::promise<void> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          started.set_value();
          release_f.wait();
        }
        (void)w.Write("ok");
      },
      opts);
  Client first(port());
  first.Send(Get("/hold"));
  started.get_future().wait();
  Client second(port());
  second.Send(Get("/x"));
  EXPECT_TRUE(second.AtEOF());
  release.set_value();
  auto r = first.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  server_.reset();  // joins the handlers before the state they use goes
}

// What a hostile or broken client sends: each request is answered with its
// refusal (or the connection just ends) and never reaches the handler, the
// bytes smuggled behind it are not served as a request of their own, and a
// client on another connection goes on being served throughout.
TEST_F(ServerTest, HostileRequestsEndOnlyTheirOwnConnection) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path != "/other") ++calls;
    (void)w.Write("ok");
  });
  const std::string big(70000, 'a');
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  auto post = [&](std::string_view te) {
    return fmt::format("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {}\r\n\r\n", te) +
           "5\r\nhello\r\n0\r\n\r\n" + smuggled;
  };
  std::string many_headers = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 40; ++i)
    many_headers += fmt::format("X-H{}: {}\r\n", i, big.substr(0, 30000));
  many_headers += "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"oversized header value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"oversized header name", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", 431},
      {"head past the limit", many_headers, 431},
      {"oversized trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
           big + "\r\n\r\n",
       431},
      {"gzip coding", post("gzip"), 501},
      {"unknown coding", post("xchunked"), 501},
      {"chunked not last", post("chunked, gzip"), 501},
      {"gzip then chunked", post("gzip, chunked"), 501},
      {"chunked twice", post("chunked, chunked"), 400},
      {"empty coding", post(","), 400},
      {"coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled,
       400},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"two Content-Lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" +
           smuggled,
       400},
      {"bad header name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", 400},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       400},
  };
  Client other(port());
  for (const auto& tc : cases) {
    Client c(port());
    c.Send(tc.request);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_TRUE(c.AtEOF()) << tc.name << ": the connection carries nothing after a refusal";
    auto ok = other.RoundTrip(Get("/other"));
    ASSERT_TRUE(ok) << tc.name;
    EXPECT_EQ(ok->body, "ok") << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);
  server_.reset();  // joins the handlers before the state they use goes
}

TEST_F(ServerTest, SilentAndSlowClientsAreCutOff) {
  ServerOptions opts;
  opts.first_byte_timeout = 1s;
  opts.header_timeout = 1s;
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  Client silent(port());
  Client slow(port());
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // the head never ends
  Client vanishing(port());
  vanishing.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly part");
  vanishing.Close();  // gone mid-body
  EXPECT_TRUE(silent.AtEOF());
  EXPECT_TRUE(slow.AtEOF());
  Client fine(port());
  auto r = fine.RoundTrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

int ThreadCount() { return static_cast<int>(base::testing::ThreadNames().size()); }

TEST_F(ServerTest, WaitingConnectionsHoldNoThreadAndMakeRoomForNewClients) {
  ServerOptions opts;
  opts.max_connections = 64;
  Start([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, opts);
  // One request first, so the worker that serves it exists already.
  ASSERT_TRUE(Client(port()).RoundTrip(Get("/warm")));
  int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 32; ++i) {  // keep-alive connections between requests
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->RoundTrip(Get("/k")));
  }
  // A worker may start now and then when a request arrives before the last
  // one's worker is back in the pool (a loaded machine), but holding a thread
  // per idle connection would add 32.
  const int after_keep_alive = ThreadCount();
  EXPECT_LT(after_keep_alive, before + 16) << "idle keep-alive connections must not hold threads";
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(std::make_unique<Client>(port()));
  // Silent connections never reach a worker at all.
  EXPECT_LE(ThreadCount(), after_keep_alive) << "silent connections must not hold threads";

  // The server is full: a newcomer is served, and the oldest idle keep-alive
  // connection made room for it.
  Client newcomer(port());
  auto r = newcomer.RoundTrip(Get("/new"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/new");
  EXPECT_TRUE(idle.front()->AtEOF());
  auto still = idle.back()->RoundTrip(Get("/again"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->body, "/again");
  server_.reset();
}

// More blocking handlers than the server has polling threads: each gets a
// thread of its own, and a request that arrives meanwhile is still served.
TEST_F(ServerTest, BlockingHandlersDoNotHoldUpOtherConnections) {
  const int blocked = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  std::atomic<int> running{0};
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++running;
      release_f.wait();
    }
    (void)w.Write(r.path);
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < blocked; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send(Get("/block"));
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return running.load() == blocked; }, 10s))
      << running.load() << " of " << blocked << " handlers run at once";
  Client other(port());
  auto r = other.RoundTrip(Get("/quick"));
  release.set_value();  // before any assertion can leave the handlers waiting
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/quick");
  for (auto& c : clients) {
    auto done = c->ReadResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "/block");
  }
  server_.reset();
}

// Requests that outlast the hand-off, over and over: the threads they leave
// behind stand by and take the next slots given away, so the server does not
// start a thread per slow request.
TEST_F(ServerTest, SlowRequestsReuseThreadsStandingBy) {
  std::mutex mu;
  std::set<pid_t> seen;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      seen.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    std::this_thread::sleep_for(4ms);
    (void)w.Write(r.path);
  });
  constexpr int kClients = 6;
  constexpr int kRounds = 40;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(port());
      for (int j = 0; j < kRounds; ++j) {
        auto r = c.RoundTrip(Get("/slow"));
        if (r && r->body == "/slow") ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRounds);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::lock_guard lk(mu);
  EXPECT_LE(static_cast<int>(seen.size()), 2 * (cores + 1) + kClients)
      << "threads that served the " << kClients * kRounds << " slow requests";
  server_.reset();
}

// Idle keep-alive connections are epoll entries, not threads: thousands of
// them add a handful of threads at most, and a request on top of them is
// answered at once rather than after the crowd.
TEST_F(ServerTest, ThousandsOfIdleKeepAliveConnectionsAddFewThreads) {
  constexpr int kIdle = 2000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 2 * kIdle + 500));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;
  Start([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); });
  ASSERT_TRUE(Client(port()).RoundTrip(Get("/warm")));
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    auto r = idle.back()->RoundTrip(Get("/k"));
    ASSERT_TRUE(r && r->body == "/k") << "connection " << i;
  }
  EXPECT_LT(ThreadCount(), before + 16) << "idle keep-alive connections must not hold threads";

  auto start = std::chrono::steady_clock::now();
  Client newcomer(port());
  auto r = newcomer.RoundTrip(Get("/new"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/new");
  EXPECT_LT(took, base::testing::Scaled(50ms))
      << "a request beside idle connections must be answered at once";
  // The crowd itself is still served, on any of its connections.
  for (int i : {0, kIdle / 2, kIdle - 1}) {
    auto again = idle[static_cast<size_t>(i)]->RoundTrip(Get("/again"));
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "/again");
  }
  EXPECT_LT(ThreadCount(), before + 16);
  server_.reset();
}

TEST(ServerListenTest, BindsAddressesAndReportsBindErrors) {
  auto a = Server::Listen("127.0.0.1", 0, {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT((*a)->port(), 0);
  EXPECT_EQ((*a)->bound_address(), "127.0.0.1");

  auto b = Server::Listen("127.0.0.1", (*a)->port(), {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Address already in use");

  auto wild = Server::Listen("0.0.0.0", 0, {});
  ASSERT_TRUE(wild);
  EXPECT_EQ((*wild)->bound_address(), "0.0.0.0");

  auto v6 = Server::Listen("::1", 0, {});
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  EXPECT_EQ((*v6)->bound_address(), "::1");
  (*v6)->Serve([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  Client c((*v6)->port(), "::1");
  auto r = c.RoundTrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, ::testing::StartsWith("[::1]:"));
}

TEST(ServerRouterTest, ServesARouterWithHeadAnd405) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /api/chats/{id}", [](ResponseWriter& w, Request& r) {
    (void)w.Write("chat " + r.PathValue("id"));
  }));
  auto s = Server::Listen("127.0.0.1", 0, {});
  ASSERT_TRUE(s);
  (*s)->Serve(router.AsHandler());
  Client c((*s)->port());
  auto get = c.RoundTrip(Get("/api/chats/a%2Fb"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "chat a/b");
  auto head = c.RoundTrip("HEAD /api/chats/z HTTP/1.1\r\nHost: h\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  auto post = c.RoundTrip("POST /api/chats/z HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers.Get("Allow"), "GET, HEAD");
  auto missing = c.RoundTrip(Get("/nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

}  // namespace
}  // namespace velmora::http
