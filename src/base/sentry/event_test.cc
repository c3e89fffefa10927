/*
 * Checks error-report events from three sides: what is filtered out before request data reaches an
 * event, how an event is laid out as an envelope, and the order of a captured stack. The filter
 * tests go from the name check through query redaction to `NewRequestInfo`, which relies on both.
 * The envelope test splits the encoded text at its newlines and parses each part as JSON, so key
 * order and spacing are free to change.
 */
#include "base/sentry/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/sentry/http_middleware.h"

namespace velmora::sentry {
namespace {

// Mixed spellings are deliberate: "proxy-authorization" and "x-session-id" are lower case, so a
// case-sensitive comparison would fail here. The last four names guard against a filter so broad
// that it drops ordinary headers.
TEST(EventTest, SensitiveHeaderNames) {
  struct Case {
    std::string name;
    bool sensitive;
  } cases[] = {
      {"Authorization", true},    {"proxy-authorization", true}, {"Cookie", true},
      {"Set-Cookie", true},       {"Velmora-Session", true},     {"X-Api-Key", true},
      {"X-CSRF-Token", true},     {"X-Client-Secret", true},     {"x-session-id", true},
      {"Content-Type", false},    {"User-Agent", false},         {"Host", false},
      {"Accept-Language", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveHeaderName(c.name), c.sensitive) << c.name;
}

TEST(EventTest, RedactQueryHidesSensitiveValues) {
  // Matching is by part of the name, so "access_token" and "api_key" are both caught. The bare "x"
  // must not gain a "=", and "a%20b" must stay escaped: untouched parameters are copied, not
  // decoded and encoded again.
  EXPECT_EQ(RedactQuery("page=2&access_token=abc&x&api_key=k&q=a%20b"),
            "page=2&access_token=[Filtered]&x&api_key=[Filtered]&q=a%20b");
  EXPECT_EQ(RedactQuery(""), "");
}

// Secrets are placed in the headers, the query and the body. `RequestInfo` has no body field, so
// the password has nowhere to go; the headers and the query need active filtering.
TEST(EventTest, NewRequestInfoDropsCredentialsCookiesAndBody) {
  http::Request r;
  r.method = "POST";
  r.host = "127.0.0.1:8080";
  r.path = "/api/chats";
  r.raw_path = "/api/chats";
  r.raw_query = "token=t0p&limit=5";
  r.body = "{\"password\":\"hunter2\"}";
  r.headers.Add("Authorization", "Bearer abc");
  r.headers.Add("Cookie", "sid=1");
  r.headers.Add("Velmora-Session", "s");
  r.headers.Add("Content-Type", "application/json");
  RequestInfo info = NewRequestInfo(r);
  EXPECT_EQ(info.method, "POST");
  EXPECT_EQ(info.url, "http://127.0.0.1:8080/api/chats");
  EXPECT_EQ(info.query_string, "token=[Filtered]&limit=5");
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(info.headers.size(), 1u);
  EXPECT_EQ(info.headers[0].first, "Content-Type");
}

// Builds an event with fixed id and times, so the encoded values can be compared exactly.
TEST(EventTest, EnvelopeHasHeaderItemAndEvent) {
  Event ev;
  ev.event_id = std::string(32, 'a');
  ev.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ev.level = "error";
  ev.release = "velmora-server@1.0";
  ev.environment = "production";
  ev.message = "HTTP 503 response \xff";  // invalid UTF-8 must not throw
  ev.tags["http_status"] = "503";
  ev.extra["http_status"] = int64_t{503};
  ev.extra["query_present"] = true;
  // Filled in by hand, bypassing `NewRequestInfo`, with a credential header left in. The check on
  // the headers below therefore proves that `EncodeEnvelope` filters them again by itself.
  ev.request =
      RequestInfo{"GET", "http://h/x", "a=1", {{"Authorization", "leak"}, {"Accept", "*/*"}}};

  std::string env = EncodeEnvelope(ev, ev.timestamp);
  // The first two newlines end the header line and the item line; everything after them is the
  // event JSON and its closing newline.
  size_t l1 = env.find('\n');
  size_t l2 = env.find('\n', l1 + 1);
  auto header = nlohmann::json::parse(env.substr(0, l1));
  auto item = nlohmann::json::parse(env.substr(l1 + 1, l2 - l1 - 1));
  std::string payload = env.substr(l2 + 1);
  ASSERT_TRUE(payload.ends_with('\n'));
  // The final newline is removed before the size is compared, since the item's "length" counts the
  // JSON alone.
  payload.pop_back();
  auto event = nlohmann::json::parse(payload);

  EXPECT_EQ(header["event_id"], ev.event_id);
  EXPECT_EQ(header["sent_at"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(header.contains("dsn"));
  EXPECT_EQ(item["type"], "event");
  // Counts bytes after encoding. The message's one invalid byte grows to three, so a length taken
  // from the raw message would be too small.
  EXPECT_EQ(item["length"], payload.size());
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["timestamp"], "2023-11-14T22:13:20Z");
  // The byte 0xFF comes back as U+FFFD, the replacement character, which is EF BF BD in UTF-8.
  EXPECT_EQ(event["message"]["formatted"], "HTTP 503 response \xEF\xBF\xBD");
  EXPECT_EQ(event["tags"]["http_status"], "503");
  EXPECT_EQ(event["extra"]["http_status"], 503);
  EXPECT_EQ(event["extra"]["query_present"], true);
  EXPECT_EQ(event["request"]["headers"], (nlohmann::json{{"Accept", "*/*"}}));
  EXPECT_FALSE(event.contains("exception"));
}

TEST(EventTest, StacktraceIsOutermostFirst) {
  std::vector<Frame> frames = CaptureStacktrace();
  ASSERT_GE(frames.size(), 2u);
  for (const Frame& f : frames) EXPECT_TRUE(f.instruction_addr.starts_with("0x"));
  // main (via libc's start code) is outermost; libc frames carry their library.
  bool saw_libc = false;
  for (const Frame& f : frames) saw_libc |= f.package.find("libc") != std::string::npos;
  EXPECT_TRUE(saw_libc);
  // The innermost frame must lie outside libc. Together with the libc frame found above, this
  // fails if the order is reversed and the start code comes last.
  EXPECT_EQ(frames.back().package.find("libc"), std::string::npos);
}

}  // namespace
}  // namespace velmora::sentry
