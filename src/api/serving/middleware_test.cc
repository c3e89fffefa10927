/*
 * Runs the middleware layers against recording writers and checks what reaches the bottom: status,
 * headers, body, flushes and log records. Most tests wrap a small lambda handler in one or two
 * layers and call the result directly, with no socket involved. Requests come from Req, and
 * compressed bodies are read back with Gunzip. The last two tests use BuildHandlerChain, because
 * they depend on the order of the layers.
 */
#include "api/serving/middleware.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "api/events/sse_writer.h"
#include "api/serving/json_writer.h"
#include "base/http/forwarding_writer.h"
#include "base/http/testing.h"
#include "base/log/testing.h"

namespace velmora::api {
namespace {

// Unpacks a whole gzip body. A stream that stops before its trailer gives the marker text, so a
// missing Finish makes the comparisons fail.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // inflate answers Z_OK while it makes progress. It leaves the loop with Z_STREAM_END at the
  // trailer, or with an error when the input is damaged or runs out.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Fills the host from the Host header, so a test sets both with one entry. The target equals the
// path; a test that needs a query sets it afterwards.
http::Request Req(std::string method, std::string path, http::Headers headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.target = path;
  r.headers = std::move(headers);
  r.host = r.headers.Get("Host");
  return r;
}

// A JSON answer of `n` bytes (body plus line feed), with an ETag.
http::Handler JSONOfSize(size_t n) {
  return [n](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("ETag", "\"v1\"");
    // Two quotes and the line feed take three bytes: for n = 1024 the text has 1021 letters. `n`
    // must be at least 3, or the subtraction wraps around.
    writeJSONText(w, 200, "\"" + std::string(n - 3, 'a') + "\"");
  };
}

TEST(CompressJSONTest, GzipOnlyForLargeJSONUnderAPIWithoutEventStreams) {
  struct Case {
    std::string name;
    std::string path;
    http::Headers headers;
    size_t size;
    bool gzip;
    // False where the request bypasses the layer altogether, so that not even Vary is added.
    bool vary;
  };
  // Sizes 1024 and 1023 pin both sides of the threshold, counting the line feed. The event stream
  // case splits Accept over two header lines and mixes its case, which needs both the joining and
  // the lower-casing.
  const Case cases[] = {
      {"large json", "/api/x", {{"Accept-Encoding", "gzip, deflate"}}, 1024, true, true},
      {"just below", "/api/x", {{"Accept-Encoding", "gzip"}}, 1023, false, true},
      {"no gzip asked", "/api/x", {}, 5000, false, true},
      {"gzip refused", "/api/x", {{"Accept-Encoding", "gzip;q=0, br"}}, 5000, false, true},
      {"any coding", "/api/x", {{"Accept-Encoding", "*"}}, 5000, true, true},
      {"event stream accept",
       "/api/x",
       {{"Accept-Encoding", "gzip"},
        {"Accept", "application/json"},
        {"Accept", "Text/Event-Stream"}},
       5000,
       false,
       false},
      {"outside api", "/assets/app.json", {{"Accept-Encoding", "gzip"}}, 5000, false, false},
  };
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    auto r = Req("GET", c.path, c.headers);
    compressJSON(log::Logger())(JSONOfSize(c.size))(w, r);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Encoding"), c.gzip ? "gzip" : "");
    // The ETag names the plain bytes, so it must go when the body is compressed and stay
    // otherwise.
    EXPECT_EQ(w.headers().Has("ETag"), !c.gzip);
    EXPECT_EQ(w.headers().Get("Vary"), c.vary ? "Accept-Encoding" : "");
    std::string body = c.gzip ? Gunzip(w.body()) : w.body();
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(body.back(), '\n');
  }
}

// A large JSON answer is compressed as it is written and goes out in
// pieces: neither the answer nor its compressed form is held whole.
TEST(CompressJSONTest, ALargeAnswerGoesOutCompressedInPieces) {
  // Sits below the compressor and remembers the largest single write that reaches it.
  struct Widest : http::ForwardingWriter {
    using ForwardingWriter::ForwardingWriter;
    base::Result<size_t> Write(std::string_view data) override {
      widest = std::max(widest, data.size());
      return inner_.Write(data);
    }
    size_t widest = 0;
  };
  // Text that compresses poorly, so its compressed form is megabytes too.
  std::string text;
  // A xorshift generator with a fixed start, so the text is the same on every run. The start must
  // not be zero, since zero would only produce zeros.
  uint64_t x = 88172645463325252ull;
  while (text.size() < (8u << 20)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += fmt::format("{:016x}", x);
  }
  const std::string json = "\"" + text + "\"";
  http::RecordingResponseWriter recorded;
  Widest w(recorded);
  auto r = Req("GET", "/api/chats/c", {{"Accept-Encoding", "gzip"}});
  // The handler's `w` is the compressor's writer and hides the outer one, which measures the
  // output.
  compressJSON(log::Logger())(
      [&](http::ResponseWriter& w, http::Request&) { writeJSONText(w, 200, json); })(w, r);
  EXPECT_EQ(recorded.headers().Get("Content-Encoding"), "gzip");
  // Random hex digits carry four bits in each eight-bit character, so 8 MiB of them cannot shrink
  // much below 4 MiB.
  EXPECT_GT(recorded.body().size(), size_t{4} << 20);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(Gunzip(recorded.body()) == json + "\n");
  // A loose bound: the compressor writes pieces of up to 256 KiB, far below the size of the whole
  // answer.
  EXPECT_LE(w.widest, size_t{512} << 10);
}

TEST(CompressJSONTest, StreamsAndUpgradesPassThrough) {
  // An event stream whose client did not say so in Accept: never held back.
  http::RecordingResponseWriter w;
  // Without an Accept header the layer does wrap the writer, so the mode is chosen only when the
  // answer starts.
  auto r = Req("GET", "/api/workspaces/w/events", {{"Accept-Encoding", "gzip"}});
  compressJSON(log::Logger())([](http::ResponseWriter& w, http::Request&) {
    auto sse = NewSSEWriter(w);
    ASSERT_TRUE(sse);
    sse->SetHeaders();
    ASSERT_TRUE(sse->WriteEvent("connected", nlohmann::ordered_json::object()));
  })(w, r);
  // The body is readable as it stands although the client accepts gzip, so the stream took the
  // plain path.
  EXPECT_EQ(w.body(), "event: connected\ndata: {\"type\":\"connected\"}\n\n");
  EXPECT_EQ(w.flushes(), 1);

  // A WebSocket upgrade under /api/ takes the connection through logging and
  // compression.
  http::RecordingHijackableResponseWriter hw;
  auto up = Req("GET", "/api/terminal/ws", {{"Accept-Encoding", "gzip"}});
  bool took = false;
  Logging(log::Logger())(compressJSON(log::Logger())([&](http::ResponseWriter& w, http::Request&) {
    // The handler asks its own writer for the feature, so finding it proves that both wrappers
    // pass it on.
    http::Hijacker* h = w.Capabilities().hijacker;
    ASSERT_NE(h, nullptr);
    // Kept outside the lambda because a failed ASSERT inside leaves only the lambda; `took` then
    // stays false and the check below fails.
    took = static_cast<bool>(h->Hijack());
  }))(hw, up);
  EXPECT_TRUE(took);
  EXPECT_TRUE(hw.hijacked());

  // A stream dropped for falling behind can still cut its connection off
  // through both layers.
  struct AbortRecorder : http::RecordingResponseWriter, http::ConnectionAborter {
    int aborts = 0;
    void AbortConnection() override { ++aborts; }
    // Names itself as the aborter, which is how the layers above learn what this writer offers.
    http::WriterCapabilities Capabilities() override { return {.flusher = this, .aborter = this}; }
  } aw;
  auto ev = Req("GET", "/api/workspaces/w/events", {{"Accept-Encoding", "gzip"}});
  Logging(log::Logger())(compressJSON(log::Logger())([](http::ResponseWriter& w, http::Request&) {
    http::ConnectionAborter* a = w.Capabilities().aborter;
    ASSERT_NE(a, nullptr);
    a->AbortConnection();
  }))(aw, ev);
  EXPECT_EQ(aw.aborts, 1);

  // An event stream's publisher may send parts itself through both layers;
  // a body the compressor holds may not take them, or they would pass it by.
  struct PartRecorder : http::RecordingResponseWriter, http::NonBlockingPartSender {
    // Kept apart from the recorded body, so the test can tell which way the bytes came.
    std::string parts;
    // Agrees every time, so a refusal seen by the handler must come from the layers above.
    bool CanSendPartsNow() const override { return true; }
    base::Status SendPartsNow(std::span<const std::string_view> ps,
                              http::UnsentParts* rest) override {
      for (auto p : ps) parts += p;
      rest->clear();
      return base::Ok();
    }
    base::Status SendRest(const http::UnsentParts&) override { return base::Ok(); }
    http::WriterCapabilities Capabilities() override {
      return {.flusher = this, .part_sender = this};
    }
  };
  // The two runs differ only in the content type, which alone decides whether the compressor holds
  // the body.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "event stream");
    PartRecorder pw;
    bool can = false;
    auto req = Req("GET", "/api/workspaces/w/events", {{"Accept-Encoding", "gzip"}});
    Logging(log::Logger())(
        compressJSON(log::Logger())([&](http::ResponseWriter& w, http::Request&) {
          // The write that follows fixes the mode: five bytes of JSON stay in the buffer, while
          // the event stream goes straight through as plain.
          w.Header().Set("Content-Type", json ? "application/json" : "text/event-stream");
          (void)w.Write("first");
          http::NonBlockingPartSender* p = w.Capabilities().part_sender;
          ASSERT_NE(p, nullptr);
          can = p->CanSendPartsNow();
          http::UnsentParts rest;
          const std::string_view part = "next";
          // Called whatever CanSendPartsNow answered, so the refusal inside SendPartsNow is tested
          // on its own.
          EXPECT_EQ(static_cast<bool>(p->SendPartsNow(std::span(&part, 1), &rest)), !json);
        }))(pw, req);
    EXPECT_EQ(can, !json);
    // For JSON, "next" would have overtaken "first", which is still held at that moment.
    EXPECT_EQ(pw.parts, json ? "" : "next");
  }
}

// Two bytes are held when the flush comes. They leave uncompressed, and the rest of the body must
// follow the same way, since half a plain answer cannot continue as gzip.
TEST(CompressJSONTest, FlushBeforeTheThresholdSendsWhatIsHeld) {
  http::RecordingResponseWriter w;
  auto r = Req("GET", "/api/x", {{"Accept-Encoding", "gzip"}});
  compressJSON(log::Logger())([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("[1");
    w.Capabilities().flusher->Flush();
    (void)w.Write(",2]");
  })(w, r);
  EXPECT_EQ(w.body(), "[1,2]");
  // The one flush of the handler reaches the bottom; sending the held bytes adds none.
  EXPECT_EQ(w.flushes(), 1);
}

TEST(RecoverPanicsTest, AnswersFiveHundredAndLogsTheStack) {
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  http::RecordingResponseWriter w;
  auto r = Req("POST", "/api/boom");
  // The handler throws before writing anything, so the status and the body are the layer's own.
  RecoverPanics(log::Logger(cap))(
      [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("nil map"); })(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"internal server error\"}\n");
  auto recs = cap->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "panic recovered from HTTP request");
  // For a standard exception the record carries the text of what().
  EXPECT_EQ(log::testing::Attr(recs[0], "panic")->string(), "nil map");
  EXPECT_EQ(log::testing::Attr(recs[0], "path")->string(), "/api/boom");
  EXPECT_FALSE(log::testing::Attr(recs[0], "stack")->string().empty());
}

TEST(LoggingTest, RejectionsAreWarnedWithTheCredentialSource) {
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  http::RecordingResponseWriter w;
  auto r = Req("GET", "/api/chats", {{"Authorization", "Bearer vlm_x"}});
  // The query is only in the target, so the path check below shows that it stays out of the log.
  r.target = "/api/chats?x=1";
  Logging(log::Logger(cap))(
      [](http::ResponseWriter& w, http::Request&) { writeError(w, 401, "no"); })(w, r);
  auto recs = cap->Records();
  // One request gives two records: the warning for the 401 and then the debug entry written for
  // each request.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "auth request rejected");
  EXPECT_EQ(log::testing::Attr(recs[0], "credential_source")->string(), "bearer");
  EXPECT_EQ(log::testing::Attr(recs[0], "path")->string(), "/api/chats");
  EXPECT_EQ(recs[1].message, "request");
  EXPECT_EQ(log::testing::Attr(recs[1], "status")->int64(), 401);

  // A body without WriteHeader is logged as 200, and no warning.
  http::RecordingResponseWriter w2;
  auto r2 = Req("GET", "/api/x");
  Logging(log::Logger(cap))([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); })(
      w2, r2);
  recs = cap->Records();
  // Records add up over both requests, so a third one alone means the second request caused no
  // warning.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(log::testing::Attr(recs[2], "status")->int64(), 200);
}

TEST(CORSTest, OriginRules) {
  struct Case {
    std::string name;
    CORSOptions opts;
    std::string method;
    http::Headers headers;
    int status;  // 0: passed on to the next handler
    // The exact text expected back, in the spelling the client sent; empty when the header must be
    // absent.
    std::string allow_origin;
  };
  const CORSOptions none;
  // Mixed case and a path are configured on purpose: the entry must still match the bare
  // lower-case origin a browser sends.
  const CORSOptions configured{{"https://App.example.com/some/path/"}, false, false};
  const CORSOptions loopback{{}, true, false};
  const CORSOptions proxied{{}, false, true};
  // Cases without a Host have no own origin to match, so they pass only through a configured or
  // loopback rule. With two values in X-Forwarded-Host the first one counts.
  const Case cases[] = {
      {"no origin", none, "GET", {{"Host", "127.0.0.1:8080"}}, 0, ""},
      {"own origin",
       none,
       "GET",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
       0,
       "http://127.0.0.1:8080"},
      {"other local port untrusted by default",
       none,
       "GET",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:3000"}},
       403,
       ""},
      {"loopback trusted when configured",
       loopback,
       "GET",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "HTTP://LOCALHOST:3000"}},
       0,
       "HTTP://LOCALHOST:3000"},
      {"loopback ip any port",
       loopback,
       "GET",
       {{"Origin", "http://127.0.0.7:1"}},
       0,
       "http://127.0.0.7:1"},
      {"configured origin normalized",
       configured,
       "GET",
       {{"Origin", " https://app.example.com "}},
       0,
       "https://app.example.com"},
      {"configured scheme must match",
       configured,
       "GET",
       {{"Origin", "http://app.example.com"}},
       403,
       ""},
      {"null origin", loopback, "GET", {{"Origin", "null"}}, 403, ""},
      {"null origin preflight", loopback, "OPTIONS", {{"Origin", "null"}}, 403, ""},
      {"allowed preflight",
       loopback,
       "OPTIONS",
       {{"Origin", "http://localhost:5173"}},
       200,
       "http://localhost:5173"},
      {"forwarded ignored without proxy",
       none,
       "GET",
       {{"Host", "127.0.0.1:8080"},
        {"X-Forwarded-Host", "evil.test"},
        {"Origin", "http://evil.test"}},
       403,
       ""},
      {"forwarded host behind proxy",
       proxied,
       "GET",
       {{"Host", "10.0.0.5:8080"},
        {"X-Forwarded-Host", "App.Example.com, inner"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://app.example.com"}},
       0,
       "https://app.example.com"},
      {"forwarded parameter behind proxy",
       proxied,
       "GET",
       {{"Forwarded", "for=1.2.3.4;host=\"site.test\";proto=http"}, {"Origin", "http://site.test"}},
       0,
       "http://site.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::RecordingResponseWriter w;
    auto r = Req(c.method, "/api/x", c.headers);
    bool passed = false;
    CORS(c.opts)([&](http::ResponseWriter&, http::Request&) { passed = true; })(w, r);
    EXPECT_EQ(passed, c.status == 0);
    // A passed request has no status to check, because the next handler here writes nothing.
    if (c.status != 0) {
      EXPECT_EQ(w.status(), c.status);
    }
    // Refused or not, with or without Origin: the answer depends on Origin.
    EXPECT_EQ(w.headers().Values("Vary"), std::vector<std::string>{"Origin"});
    // A refusal ends before the CORS headers are set, so the checks below do not apply to it.
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"origin not allowed\"}\n");
      continue;
    }
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "");
    }
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, Idempotency-Key, Last-Event-ID");
    EXPECT_EQ(w.headers().Get("Access-Control-Max-Age"), "86400");
    // Credentials go together with a named origin: a request without Origin gets neither header.
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Credentials"),
              c.allow_origin.empty() ? "" : "true");
  }
}

TEST(HostCheckTest, LoopbackBindsOnlyAnswerTheirOwnNames) {
  // The allowed origin adds its host to the check, which is why "ui.example.com" passes below.
  auto check = HostCheckForBindAddress("127.0.0.1", {"https://ui.example.com"});
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST.", true},
      {"[::1]:8080", true},
      {"127.5.5.5", true},
      {"ui.example.com", true},
      {"", true},
      {"evil.test:8080", false},
      {"192.168.1.4:8080", false},
      {"localhost.evil.test", false},
  };
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    auto r = Req("GET", "/api/status", {{"Host", c.host}});
    bool passed = false;
    RequireAllowedHost(check)([&](http::ResponseWriter&, http::Request&) { passed = true; })(w, r);
    EXPECT_EQ(passed, c.ok) << c.host;
    if (!c.ok) {
      EXPECT_EQ(w.status(), 403);
    }
  }
  // A server bound to all interfaces can be reached under names it does not know, so no check is
  // made.
  EXPECT_FALSE(HostCheckForBindAddress("0.0.0.0", {}).enabled);
  EXPECT_TRUE(HostCheckForBindAddress("::1", {}).enabled);
}

TEST(HandlerChainTest, PanicInsideTheChainIsCompressedLoggedAndAnswered) {
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  http::RecordingResponseWriter w;
  auto r = Req("GET", "/api/x", {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}});
  // An int is not a std::exception, so this takes the catch-all branch of the recovery. The Host
  // and Origin agree, so the request gets past both checks to the handler.
  BuildHandlerChain([](http::ResponseWriter&, http::Request&) { throw 7; }, log::Logger(cap),
                    {{}, HostCheckForBindAddress("127.0.0.1", {})})(w, r);
  EXPECT_EQ(w.status(), 500);
  // CORS set this header before calling the handler, and it survives into the recovered answer.
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "http://127.0.0.1:1");
  auto recs = cap->Records();
  // The recovery logs first, being further in, and the request entry follows once the answer is
  // complete. A 500 brings no rejection warning.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "panic recovered from HTTP request");
  EXPECT_EQ(recs[1].message, "request");
}

TEST(HandlerChainTest, OriginRefusalVariesOnOriginAndForbidsSniffing) {
  http::RecordingResponseWriter w;
  // The Host is accepted, so the 403 comes from the CORS layer and not from the Host check.
  auto r = Req("GET", "/api/x", {{"Host", "127.0.0.1:1"}, {"Origin", "http://localhost:3000"}});
  bool passed = false;
  BuildHandlerChain([&](http::ResponseWriter&, http::Request&) { passed = true; },
                    log::Logger(std::make_shared<log::testing::CaptureHandler>()),
                    {{}, HostCheckForBindAddress("127.0.0.1", {})})(w, r);
  EXPECT_FALSE(passed);
  EXPECT_EQ(w.status(), 403);
  // The values stand in the order the layers add them: compression runs first on the way in, CORS
  // after it.
  EXPECT_EQ(w.headers().Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace velmora::api
