/*
 * Drives the server's error-reporting runtime against a fake ingest and checks three things: when
 * it is on, what it sends, and what the wrapped handler still sees of its writer. The reporting
 * tests share one path: start the ingest, build a runtime from its DSN, wrap a handler and call it
 * with a recording writer. They then flush, so that waiting for events comes after delivery was
 * attempted. One test goes through a real server on a loopback port instead, because the optional
 * writer features can only be checked in full there. The rest pin the pure helpers for content
 * length and release name.
 */
#include "cmd/velmora/error_reporting.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "api/serving/middleware.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "base/sentry/testing.h"
#include "base/testing.h"

namespace velmora::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `out` stands before `logger` because the handler writes into it: members are built in this order
// and destroyed in reverse. Logging at debug level filters nothing, so an empty `out` means that
// nothing was logged at all.
struct TestLogger {
  log::StringWriter out;
  log::Logger logger{std::make_shared<log::TextHandler>(out, log::Level::kDebug)};
};

// Gives null after a failed start. A function that returns a value cannot use ASSERT, so the
// failure is only recorded here and each caller must check the pointer with ASSERT_TRUE before
// using it.
std::unique_ptr<sentry::FakeIngest> StartIngest(std::vector<std::string> args = {}) {
  auto ingest = sentry::FakeIngest::Start(VELMORA_FAKES_DIR, std::move(args));
  EXPECT_TRUE(ingest) << ingest.error().message();
  return ingest ? std::move(*ingest) : nullptr;
}

http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.host = "127.0.0.1:8080";
  // Assignment runs from right to left: `raw_path` takes the moved string and `path` copies it
  // from there, so both hold the same text.
  r.path = r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  r.content_length = 0;
  return r;
}

// Status 0 skips WriteHeader, leaving the body write alone to settle the status.
http::Handler Answer(int status) {
  return [status](http::ResponseWriter& w, http::Request&) {
    if (status > 0) w.WriteHeader(status);
    (void)w.Write("body");
  };
}

TEST(ServerSentryRuntimeTest, OffOutsideProductionOrWithoutDSN) {
  // Each row breaks one condition for being on. "Production" shows that the match is
  // case-sensitive, and the last row that a DSN of blanks counts as none.
  struct Case {
    std::string environment;
    std::string dsn;
  } cases[] = {
      {"development", "http://key@127.0.0.1:1/1"},
      {"test", "http://key@127.0.0.1:1/1"},
      {"Production", "http://key@127.0.0.1:1/1"},
      {"production", ""},
      {"production", "  \t"},
  };
  for (const auto& c : cases) {
    TestLogger log;
    ServerSentryRuntime rt = newServerSentryRuntime(log.logger, "1.0", c.environment, c.dsn);
    EXPECT_FALSE(rt.enabled()) << c.environment;
    // Being switched off is silent, unlike a malformed DSN, which logs a warning.
    EXPECT_EQ(log.out.str(), "") << c.environment;
    // Disabled: the handler is passed through as it is, and nothing fails.
    http::RecordingResponseWriter w;
    http::ResponseWriter* seen = nullptr;
    http::Handler h = rt.WrapHandler([&](http::ResponseWriter& rw, http::Request&) { seen = &rw; });
    http::Request r;
    h(w, r);
    // Comparing addresses shows that no layer sits in between; a forwarding wrapper would behave
    // alike but have another address.
    EXPECT_EQ(seen, &w);
    rt.CaptureError(base::Error::New("x"), {}, {});
    rt.Flush();
  }
}

TEST(ServerSentryRuntimeTest, BadDSNWarnsWithoutTheDSN) {
  TestLogger log;
  // The DSN is well formed up to its last path segment, so parsing fails on the project id while
  // the key is already at hand. That makes it a fair test that the error text does not quote the
  // key.
  ServerSentryRuntime rt =
      newServerSentryRuntime(log.logger, "1.0", "production", "https://sekritkey@host/notanumber");
  EXPECT_FALSE(rt.enabled());
  std::string text = log.out.str();
  EXPECT_THAT(text, HasSubstr("level=WARN msg=\"failed to initialize Sentry for server\""));
  EXPECT_THAT(text, HasSubstr("error=\"invalid DSN: project id must be a number\""));
  EXPECT_THAT(text, Not(HasSubstr("sekritkey")));
}

TEST(ServerSentryRuntimeTest, ReportsOnlyResponsesOfStatus500AndAbove) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  TestLogger log;
  ServerSentryRuntime rt =
      newServerSentryRuntime(log.logger, " 1.2.3\n", "production", ingest->DSN("sekritkey"));
  ASSERT_TRUE(rt.enabled());
  EXPECT_THAT(log.out.str(), HasSubstr("level=INFO msg=\"Sentry enabled\" surface=server"));
  EXPECT_THAT(log.out.str(), Not(HasSubstr("sekritkey")));

  // 499 is the last status below the threshold. These requests run before the 503, so the later
  // check for exactly one event covers them too.
  for (int status : {404, 499, 0 /* body only: 200 */}) {
    http::RecordingResponseWriter w;
    http::Request r = MakeRequest("GET", "/quiet");
    rt.WrapHandler(Answer(status))(w, r);
  }

  // The token in the query and the three credential headers below all contain "s3cret", so one
  // search of the sent body covers every place a secret could slip through.
  http::Request r = MakeRequest("POST", "/api/chats", "debug=1&access_token=qs-s3cret");
  r.content_length = -1;
  r.transfer_encoding = {"chunked"};
  r.body = "x";
  r.headers.Add("Authorization", "Bearer hdr-s3cret");
  r.headers.Add("Cookie", "sid=cookie-s3cret");
  r.headers.Add("Velmora-Session", "sess-s3cret");
  r.headers.Add("X-Request-Id", "rq1");
  http::RecordingResponseWriter w;
  rt.WrapHandler(Answer(503))(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "body");
  rt.Flush();

  auto got = ingest->WaitForEvents(1);
  // ASSERT, not EXPECT, because `got[0]` is indexed right after.
  ASSERT_EQ(got.size(), 1u);
  // Searches the raw body rather than chosen fields, so a secret in an unexpected place fails the
  // test as well.
  EXPECT_THAT(got[0]["body"].get<std::string>(), Not(HasSubstr("s3cret")));
  const auto& ev = got[0]["event"];
  EXPECT_EQ(ev["message"]["formatted"], "HTTP 503 response");
  EXPECT_EQ(ev["release"], "velmora-server@1.2.3");
  EXPECT_EQ(ev["environment"], "production");
  // Tag values are strings, so the status is "503" here but the number 503 in `extra`. Comparing
  // whole objects also fails on an added key.
  EXPECT_EQ(ev["tags"], (nlohmann::json{{"http_method", "POST"},
                                        {"http_path", "/api/chats"},
                                        {"http_status", "503"},
                                        {"service", "velmora-server"},
                                        {"surface", "server"}}));
  // The query is reduced to the flag `query_present`; its text appears nowhere.
  EXPECT_EQ(ev["extra"], (nlohmann::json{{"content_length", -1},
                                         {"http_path", "/api/chats"},
                                         {"http_status", 503},
                                         {"query_present", true}}));
  // Of the four headers set above, only the request id may remain.
  EXPECT_EQ(ev["request"]["headers"], (nlohmann::json{{"X-Request-Id", "rq1"}}));
  // A status report carries a message and no exception, so its stack is found under `threads`.
  EXPECT_FALSE(ev["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(ServerSentryRuntimeTest, ContentLengthRule) {
  // A declared length of 0 or more is given as it is. For -1, a chunked request stays -1 even with
  // an empty body; otherwise the result is -1 only when there is both a Content-Length header and
  // a body, else 0. The header's own value "12" is never the answer for -1: just its presence
  // counts.
  struct Case {
    std::string name;
    int64_t declared;
    std::vector<std::string> transfer_encoding;
    bool content_length_header;
    std::string body;
    int64_t want;
  } cases[] = {
      {"GET without body", 0, {}, false, "", 0},
      {"declared length", 12, {}, true, std::string(12, 'x'), 12},
      {"chunked", -1, {"chunked"}, false, "abc", -1},
      {"chunked and empty", -1, {"chunked"}, false, "", -1},
      {"unknown with header", -1, {}, true, "abc", -1},
      {"unknown without header", -1, {}, false, "abc", 0},
      {"unknown, no body", -1, {}, true, "", 0},
  };
  EXPECT_EQ(sentryRequestContentLength(nullptr), 0);
  for (const auto& c : cases) {
    http::Request r;
    r.content_length = c.declared;
    r.transfer_encoding = c.transfer_encoding;
    if (c.content_length_header) r.headers.Set("Content-Length", "12");
    r.body = c.body;
    EXPECT_EQ(sentryRequestContentLength(&r), c.want) << c.name;
  }
}

TEST(ServerSentryRuntimeTest, ReleaseName) {
  // Only the outer blanks go; the hyphens inside stay. A version with nothing left gives plain
  // "dev", without the service prefix.
  EXPECT_EQ(sentryRelease(" v1.4.0-3-gabc\t"), "velmora-server@v1.4.0-3-gabc");
  EXPECT_EQ(sentryRelease(""), "dev");
  EXPECT_EQ(sentryRelease("  "), "dev");
}

// The real server writer under every layer a request passes (error
// reporting outermost, then the API chain with its status recorder and
// compressor) keeps every optional feature: a layer that drops one silently
// turns off stream keep-alive, the cut-off of a stalled reader, the live
// sink or flush batching.
TEST(ServerSentryRuntimeTest, EveryLayerKeepsEveryFeatureOfTheServerWriter) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  ServerSentryRuntime rt = newServerSentryRuntime({}, "1.0", "production", ingest->DSN());
  ASSERT_TRUE(rt.enabled());

  // Serve returns before the requests are made, so the handler runs on another thread than the
  // checks; the mutex guards what it leaves for them.
  std::mutex mu;
  http::WriterCapabilities seen;
  bool keep_alive_set = false;
  http::Handler inner = [&](http::ResponseWriter& w, http::Request&) {
    http::WriterCapabilities caps = w.Capabilities();
    // Calls the feature instead of only looking for the pointer, which shows that it works through
    // all the layers. The null test first keeps a dropped feature a failed check rather than a
    // crash.
    bool ok = caps.keep_alive && caps.keep_alive->EnableTCPKeepAlive({});
    {
      std::lock_guard l(mu);
      seen = caps;
      keep_alive_set = ok;
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("ok");
  };
  // Port 0 lets the system pick a free port, read back through `port()`.
  auto server = http::Server::Listen("127.0.0.1", 0, {});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Serve(rt.WrapHandler(api::BuildHandlerChain(inner, log::Logger(), {})));

  // A JSON client gets the compressor in its chain; an event-stream client
  // does not.
  for (std::string_view accept : {"application/json", "text/event-stream"}) {
    SCOPED_TRACE(std::string(accept));
    std::string reply = base::testing::Exchange(
        (*server)->port(), fmt::format("GET /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Accept: {}\r\nAccept-Encoding: gzip\r\n"
                                       "Connection: close\r\n\r\n",
                                       accept));
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200"));
    std::lock_guard l(mu);
    // These pointers are only compared with null, as the request they came from is over by now.
    EXPECT_NE(seen.flusher, nullptr);
    EXPECT_NE(seen.flush_batcher, nullptr);
    EXPECT_NE(seen.hijacker, nullptr);
    EXPECT_NE(seen.keep_alive, nullptr);
    EXPECT_NE(seen.aborter, nullptr);
    EXPECT_NE(seen.part_sender, nullptr);
    EXPECT_TRUE(keep_alive_set);
    // Cleared so that the second round cannot pass on what the first one left.
    seen = {};
    keep_alive_set = false;
  }
}

TEST(ServerSentryRuntimeTest, WriterPassesFlushAndHijackThrough) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  ServerSentryRuntime rt = newServerSentryRuntime({}, "1.0", "production", ingest->DSN());
  ASSERT_TRUE(rt.enabled());

  // Plain writer: flush passes through, hijack is not supported.
  bool can_hijack = true;
  http::Handler plain = rt.WrapHandler([&](http::ResponseWriter& w, http::Request&) {
    http::WriterCapabilities caps = w.Capabilities();
    // ASSERT inside a lambda leaves only the lambda, not the test.
    ASSERT_NE(caps.flusher, nullptr);
    caps.flusher->Flush();
    can_hijack = caps.hijacker != nullptr;
    w.WriteHeader(500);  // after the flush sent 200: not what the client saw
  });
  http::RecordingResponseWriter w1;
  http::Request r1 = MakeRequest("GET", "/flush");
  plain(w1, r1);
  EXPECT_EQ(w1.flushes(), 1);
  EXPECT_FALSE(can_hijack);
  base::Status hijack;

  // A hijackable writer hands the connection over; the status before stays.
  http::Handler upgrade = rt.WrapHandler([&](http::ResponseWriter& w, http::Request&) {
    // 101 is below 500, so this request must not produce an event either.
    w.WriteHeader(101);
    http::Hijacker* h = w.Capabilities().hijacker;
    ASSERT_NE(h, nullptr);
    auto conn = h->Hijack();
    hijack = conn ? base::Ok() : base::Status(base::Fail(conn.error()));
  });
  http::RecordingHijackableResponseWriter w2;
  http::Request r2 = MakeRequest("GET", "/ws");
  upgrade(w2, r2);
  EXPECT_TRUE(hijack);
  EXPECT_TRUE(w2.hijacked());

  // A crash is reported and raised again.
  http::Handler crash = rt.WrapHandler(
      [](http::ResponseWriter&, http::Request&) { throw std::logic_error("bad state"); });
  http::RecordingResponseWriter w3;
  http::Request r3 = MakeRequest("GET", "/crash");
  // The same exception type has to come out, so that the layers outside still see the crash.
  EXPECT_THROW(crash(w3, r3), std::logic_error);

  rt.Flush();
  auto got = ingest->WaitForEvents(1);
  ASSERT_EQ(got.size(), 1u);  // only the crash
  EXPECT_EQ(got[0]["event"]["exception"]["values"][0]["value"], "bad state");
  EXPECT_EQ(got[0]["event"]["tags"]["surface"], "server");
}

TEST(ServerSentryRuntimeTest, CaptureErrorAndBoundedFlush) {
  // With "--hang" the ingest takes the event in but does not answer, which is why the event can
  // still be read after Flush has given up.
  auto ingest = StartIngest({"--hang"});
  ASSERT_TRUE(ingest);
  ServerSentryRuntime rt = newServerSentryRuntime({}, "", "production", ingest->DSN());
  ASSERT_TRUE(rt.enabled());
  rt.CaptureError(std::nullopt, {}, {});  // no error: nothing
  // The caller's tags win over the defaults: `service` stays "custom", while `surface`, not given
  // here, is filled in as "server".
  rt.CaptureError(base::Error::New("failed to create SQLite store: disk I/O error"),
                  {{"command", "api"}, {"service", "custom"}}, {});
  // The monotonic clock keeps a change of the system time from upsetting the measurement.
  auto start = std::chrono::steady_clock::now();
  rt.Flush();  // the ingest never answers
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto got = ingest->WaitForEvents(1);
  ASSERT_EQ(got.size(), 1u);
  const auto& ev = got[0]["event"];
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "failed to create SQLite store: disk I/O error");
  EXPECT_EQ(ev["release"], "dev");
  EXPECT_EQ(ev["tags"],
            (nlohmann::json{{"command", "api"}, {"service", "custom"}, {"surface", "server"}}));
  EXPECT_EQ(ev["extra"], nlohmann::json::object());
}

}  // namespace
}  // namespace velmora::cli
