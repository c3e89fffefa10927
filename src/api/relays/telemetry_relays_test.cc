// The analytics proxy and the error-report tunnel against real loopback
// services: what is accepted and sent on, the caps at their edges, and the
// upstream's answers relayed as they came.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "api/relays/relays_testing.h"
#include "api/relays/telemetry.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/sentry/testing.h"

namespace velmora::api {
namespace {

using nlohmann::json;
using testing::RelayRequest;
using testing::RelayUpstreams;

// The handler takes a mutable reference; taking r by value lets tests pass temporaries and keeps
// their own copy unchanged.
http::RecordingResponseWriter call(const http::Handler& h, http::Request r) {
  http::RecordingResponseWriter w;
  h(w, r);
  return w;
}

// googletest builds a new fixture for each test, so every test gets its own fake process, and
// neither recorded requests nor answers set with Answer carry over.
class TelemetryRelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = RelayUpstreams::Start();
    // A failure returns from SetUp before *site is read, and googletest then skips the test body.
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    // The two paths differ so that the recorded path shows which endpoint the handler chose.
    proxy_ = NewTelemetryProxyHandler({.track_endpoint = site_->base() + "/track",
                                       .profile_endpoint = site_->base() + "/engage"});
  }

  std::unique_ptr<RelayUpstreams> site_;
  http::Handler proxy_;
};

TEST_F(TelemetryRelaysTest, FormBatchesUpToTheCapGoToTheEndpointOfTheirOperation) {
  struct Case {
    std::string content_type, operation;
    size_t bytes;
    int status;
    std::string path;  // "" when nothing may be sent
  };
  // 65536 bytes is 64 << 10, the largest body accepted, and 65537 the first one refused. "engage"
  // is the name of a path here, not a known operation, so that row goes to /track.
  for (const Case& c : std::vector<Case>{
           {"application/x-www-form-urlencoded; charset=UTF-8", "", 10, 200, "/track"},
           {"APPLICATION/X-WWW-FORM-URLENCODED", " Profile_Set ", 10, 200, "/engage"},
           {"", "engage", 65536, 200, "/track"},
           {"", "profile_set", 65537, 413, ""},
           {"application/json", "", 10, 415, ""},
           {"text/plain", "profile_set", 10, 415, ""},
       }) {
    // The fake keeps recording across rows, so each row compares with the count just before it.
    const size_t before = site_->Requests().size();
    http::Headers headers;
    if (!c.content_type.empty()) headers.Set("Content-Type", c.content_type);
    if (!c.operation.empty()) headers.Set("X-Velmora-Telemetry-Operation", c.operation);
    // The cookie here and the query below are set on every row, so that finding neither upstream
    // proves the handler dropped them.
    headers.Set("Cookie", "sid=secret");
    http::Request r = RelayRequest("POST", std::string(c.bytes, 'a'), headers);
    r.raw_query = "ip=1";
    auto w = call(proxy_, r);
    EXPECT_EQ(w.status(), c.status) << c.content_type << " " << c.bytes;
    json got = site_->Requests();
    if (c.path.empty()) {
      EXPECT_EQ(got.size(), before) << c.content_type;
      continue;
    }
    // This has to be an ASSERT: back() on an empty array is undefined.
    ASSERT_EQ(got.size(), before + 1);
    const json& sent = got.back();
    EXPECT_EQ(sent["path"], c.path);  // the browser's query stays behind
    EXPECT_EQ(sent["body"].get<std::string>().size(), c.bytes);
    // The type is the handler's own constant: the charset of the first row and the capitals of the
    // second are gone, and the third row sent no type at all.
    EXPECT_EQ(sent["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_FALSE(sent["headers"].contains("Cookie"));
    EXPECT_EQ(w.body(), "1");
  }
  EXPECT_EQ(call(proxy_, RelayRequest("POST", "", {{"Content-Type", "application/json"}})).body(),
            "{\"error\":\"unsupported telemetry content type\"}\n");
  auto get = call(proxy_, RelayRequest("GET"));
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(get.headers().Get("Allow"), "POST");
}

TEST_F(TelemetryRelaysTest, TheUpstreamsAnswerIsRelayedAndItsAbsenceIsNamed) {
  // The blanks around 30 are deliberate: the handler trims header values as it copies them, so
  // "30" is expected below.
  ASSERT_TRUE(site_->Answer("/track", 429, "{\"error\":\"slow\"}", {{"Retry-After", " 30 "}}));
  auto limited = call(proxy_, RelayRequest("POST", "data=x"));
  EXPECT_EQ(limited.status(), 429);
  EXPECT_EQ(limited.headers().Get("Retry-After"), "30");
  EXPECT_EQ(limited.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(limited.body(), "{\"error\":\"slow\"}");

  // These options don't pass through TelemetryProxyOptionsFromEnv, so the " " tests the trimming
  // in the handler itself.
  auto none = NewTelemetryProxyHandler({.track_endpoint = " ", .profile_endpoint = ""});
  for (const char* op : {"", "profile_set"}) {
    auto w = call(none, RelayRequest("POST", "a=1", {{"X-Velmora-Telemetry-Operation", op}}));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"telemetry proxy is unavailable\"}\n");
  }
  // Nothing is expected to listen on port 1 of the loopback, so the URL passes its check and the
  // send itself fails. The profile endpoint can stay blank, as a request without the operation
  // header is a track event.
  auto gone = NewTelemetryProxyHandler({.track_endpoint = "http://127.0.0.1:1/track"});
  auto w = call(gone, RelayRequest("POST", "a=1"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"telemetry upstream unavailable\"}\n");
  // This one fails the URL check before anything is sent, hence 502 and not the 503 above.
  auto bad = NewTelemetryProxyHandler({.track_endpoint = "not a url"});
  EXPECT_EQ(call(bad, RelayRequest("POST", "a=1")).status(), 502);
}

TEST(TelemetryProxyEnvTest, TheFirstVariableThatIsNotBlankWins) {
  // The track pair has a blank first variable and so falls back to the second; the profile pair
  // has both set, and the first wins.
  setenv("VELMORA_TELEMETRY_TRACK_ENDPOINT", "  ", 1);
  setenv("VELMORA_MIXPANEL_TRACK_ENDPOINT", " https://a.example/track ", 1);
  setenv("VELMORA_TELEMETRY_PROFILE_ENDPOINT", "https://b.example/engage", 1);
  setenv("VELMORA_MIXPANEL_PROFILE_ENDPOINT", "https://c.example/engage", 1);
  TelemetryProxyOptions o = TelemetryProxyOptionsFromEnv();
  EXPECT_EQ(o.track_endpoint, "https://a.example/track");
  EXPECT_EQ(o.profile_endpoint, "https://b.example/engage");
  // The environment belongs to the whole process, so the variables are removed for later tests as
  // well as for the unset case checked next.
  for (const char* v :
       {"VELMORA_TELEMETRY_TRACK_ENDPOINT", "VELMORA_MIXPANEL_TRACK_ENDPOINT",
        "VELMORA_TELEMETRY_PROFILE_ENDPOINT", "VELMORA_MIXPANEL_PROFILE_ENDPOINT"}) {
    unsetenv(v);
  }
  o = TelemetryProxyOptionsFromEnv();
  EXPECT_EQ(o.track_endpoint, "");
  EXPECT_EQ(o.profile_endpoint, "");
}

TEST(SentryTunnelTest, TheEndpointComesFromAUsableDSNOnly) {
  struct Case {
    std::string dsn, endpoint;
  };
  // The last path segment is the project and what comes before it stays as a prefix: "/pre/fix/7"
  // becomes "/pre/fix/api/7/envelope/". The next two rows lack the key and the project in turn.
  for (const Case& c :
       std::vector<Case>{{" https://k1@o1.example/42 ",
                          "https://o1.example/api/42/envelope/"
                          "?sentry_key=k1&sentry_version=7&sentry_client=velmora-web-tunnel"},
                         {"http://k@127.0.0.1:9000/pre/fix/7",
                          "http://127.0.0.1:9000/pre/fix/api/7/envelope/"
                          "?sentry_key=k&sentry_version=7&sentry_client=velmora-web-tunnel"},
                         {"https://o1.example/42", ""},
                         {"https://k@o1.example/", ""},
                         {"not a dsn", ""},
                         {"", ""}}) {
    EXPECT_EQ(sentryEnvelopeEndpoint(c.dsn), c.endpoint) << c.dsn;
  }
  auto none = NewSentryTunnelHandler({.dsn = "https://o1.example/42"});
  auto w = call(none, RelayRequest("POST", "{}"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"sentry tunnel is unavailable\"}\n");
}

TEST(SentryTunnelTest, EnvelopesReachTheIngestUpToTheCap) {
  auto ingest = sentry::FakeIngest::Start(VELMORA_FAKES_DIR);
  ASSERT_TRUE(ingest) << ingest.error().message();
  auto tunnel = NewSentryTunnelHandler({.dsn = (*ingest)->DSN("pk", "42")});
  // Despite its name this is a whole envelope: the envelope header, an item header announcing 2
  // bytes, and the payload "{}".
  const std::string header = "{\"event_id\":\"e1\"}\n{\"type\":\"event\",\"length\":2}\n{}";
  auto w = call(tunnel, RelayRequest("POST", header,
                                     {{"Content-Type", "application/x-sentry-envelope"},
                                      {"Content-Encoding", " identity "},
                                      {"Cookie", "sid=secret"}}));
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"id\": \"e1\"}");
  json got = (*ingest)->WaitForEvents(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"],
            "/api/42/envelope/?sentry_key=pk&sentry_version=7&sentry_client=velmora-web-tunnel");
  // The ingest records headers as name and value pairs; the map makes them easy to look up, and
  // count() tests for the cookie without adding an entry.
  std::map<std::string, std::string> headers;
  for (const auto& kv : got[0]["headers"]) headers[kv[0]] = kv[1];
  EXPECT_EQ(headers["Content-Type"], "application/x-sentry-envelope");
  EXPECT_EQ(headers["Content-Encoding"], "identity");
  EXPECT_EQ(headers.count("Cookie"), 0u);

  // One byte past 1 MiB is refused here; the ingest never sees it.
  std::string big = header + std::string((1 << 20) - header.size() + 1, ' ');
  auto over = call(tunnel, RelayRequest("POST", big));
  EXPECT_EQ(over.status(), 413);
  // Without that byte the body is exactly 1 << 20 = 1048576 bytes, the largest size accepted.
  big.pop_back();
  EXPECT_EQ(call(tunnel, RelayRequest("POST", big)).status(), 200);
  // The first envelope and the one at the cap make two; had the refused one been sent on, it would
  // count as well.
  EXPECT_EQ((*ingest)->WaitForEvents(2).size(), 2u);
  http::Request flagged = RelayRequest("POST");
  // The body is empty, so only the flag can cause the 413. It stands for a body the server has
  // already found to be over its limit.
  flagged.body_over_limit = true;
  EXPECT_EQ(call(tunnel, flagged).status(), 413);
  EXPECT_EQ((*ingest)->Events().size(), 2u);

  // An ingest that is not there: the browser is told the report was taken.
  auto gone = NewSentryTunnelHandler({.dsn = "http://pk@127.0.0.1:1/42"});
  auto lost = call(gone, RelayRequest("POST", header));
  EXPECT_EQ(lost.status(), 202);
  EXPECT_EQ(lost.body(), "");
}

TEST(SentryTunnelTest, TheIngestsRefusalReachesTheBrowser) {
  // The fake is started to answer 429, which the tunnel must pass on as it is; the 202 is kept for
  // the case where no answer comes at all.
  auto ingest = sentry::FakeIngest::Start(VELMORA_FAKES_DIR, {"--status", "429"});
  ASSERT_TRUE(ingest) << ingest.error().message();
  auto tunnel = NewSentryTunnelHandler({.dsn = (*ingest)->DSN()});
  auto w = call(tunnel, RelayRequest("POST", "{\"event_id\":\"e2\"}\n"));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace velmora::api
