/*
 * Runs the client and the HTTP middleware against a fake ingest that records what it receives and
 * can be told to refuse or hang. The tests capture events, wait for the records and compare
 * headers and JSON with what was put in. WaitForEvents is also used to synchronise with the sender
 * thread before the next step.
 */
#include "base/sentry/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/http/testing.h"
#include "base/sentry/http_middleware.h"
#include "base/sentry/testing.h"

namespace velmora::sentry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns null after a failed start, having recorded the failure, so callers must ASSERT on the
// pointer before using it.
std::unique_ptr<FakeIngest> StartIngest(std::vector<std::string> args = {}) {
  auto ingest = FakeIngest::Start(VELMORA_FAKES_DIR, std::move(args));
  EXPECT_TRUE(ingest) << ingest.error().message();
  return ingest ? std::move(*ingest) : nullptr;
}

// Replaces any DSN in opts with the fake ingest's own.
std::unique_ptr<Client> NewClient(const FakeIngest& ingest, ClientOptions opts = {}) {
  opts.dsn = ingest.DSN();
  auto client = Client::New(std::move(opts));
  EXPECT_TRUE(client) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// Gives the value of the first header whose name matches exactly, case included, or "" when none
// does.
std::string HeaderOf(const nlohmann::json& record, const std::string& name) {
  for (const auto& h : record["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "";
}

TEST(ClientTest, DeliversEventsWithAuthAndOptions) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  ClientOptions opts;
  opts.environment = "production";
  opts.release = "velmora-server@1.2.3";
  opts.client_version = "1.2.3";
  opts.attach_stacktrace = true;
  opts.before_send = [](Event& ev) { ev.tags.try_emplace("surface", "server"); };
  auto client = NewClient(*ingest, opts);
  ASSERT_TRUE(client);

  std::string id = client->CaptureMessage("hello", {{"surface", "mine"}}, {{"n", int64_t{3}}});
  std::string id2 = client->CaptureException("boom", "error", {}, {});
  // The id is 16 random bytes in hex, hence 32 characters.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(id, id2);
  EXPECT_TRUE(client->Flush(std::chrono::seconds(5)));

  auto got = ingest->WaitForEvents(2);
  // One sender takes envelopes from the front of the queue, so the records arrive in capture
  // order: message first, exception second.
  ASSERT_EQ(got.size(), 2u);
  const auto& rec = got[0];
  EXPECT_EQ(rec["path"], "/api/42/envelope/");
  EXPECT_EQ(HeaderOf(rec, "X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=velmora/1.2.3, sentry_key=publickey");
  EXPECT_EQ(HeaderOf(rec, "Content-Type"), "application/x-sentry-envelope");
  EXPECT_TRUE(rec["length_ok"]);
  // The key belongs in the auth header only, not in the envelope.
  EXPECT_THAT(rec["body"].get<std::string>(), Not(HasSubstr("publickey")));
  const auto& ev = rec["event"];
  EXPECT_EQ(ev["event_id"], id);
  EXPECT_EQ(ev["message"]["formatted"], "hello");
  EXPECT_EQ(ev["release"], "velmora-server@1.2.3");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["tags"]["surface"], "mine");  // the hook keeps a tag already set
  EXPECT_EQ(ev["extra"]["n"], 3);
  // A message has no exception to hold the stack, so it appears under threads; the exception event
  // below carries its own.
  EXPECT_FALSE(ev["threads"]["values"][0]["stacktrace"]["frames"].empty());

  const auto& ex = got[1]["event"];
  EXPECT_EQ(ex["tags"]["surface"], "server");
  EXPECT_EQ(ex["exception"]["values"][0]["type"], "error");
  EXPECT_EQ(ex["exception"]["values"][0]["value"], "boom");
  EXPECT_FALSE(ex["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(ClientTest, RefusedDeliveryStaysInsideTheClient) {
  auto ingest = StartIngest({"--status", "500"});
  ASSERT_TRUE(ingest);
  auto client = NewClient(*ingest);
  ASSERT_TRUE(client);
  // An id only means the event was queued; the 500 comes later on the sender thread and does not
  // reach the caller.
  EXPECT_FALSE(client->CaptureMessage("one", {}, {}).empty());
  // A refused envelope still counts as handed over, so Flush succeeds.
  EXPECT_TRUE(client->Flush(std::chrono::seconds(5)));
  EXPECT_EQ(ingest->WaitForEvents(1).size(), 1u);
}

TEST(ClientTest, HangingIngestBoundsFlushAndCloseAndFillsTheQueue) {
  auto ingest = StartIngest({"--hang"});
  ASSERT_TRUE(ingest);
  ClientOptions opts;
  opts.queue_size = 2;
  auto client = NewClient(*ingest, opts);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->CaptureMessage("in flight", {}, {}).empty());
  // Without this wait the first envelope could still be in the queue, fill one of its two places
  // and make "queued 2" the dropped one.
  ASSERT_EQ(ingest->WaitForEvents(1).size(), 1u);  // the sender is now stuck on it
  EXPECT_FALSE(client->CaptureMessage("queued 1", {}, {}).empty());
  EXPECT_FALSE(client->CaptureMessage("queued 2", {}, {}).empty());
  EXPECT_TRUE(client->CaptureMessage("dropped", {}, {}).empty());

  auto start = std::chrono::steady_clock::now();
  // Two envelopes are queued and one is in flight, so Flush can only time out.
  EXPECT_FALSE(client->Flush(std::chrono::milliseconds(300)));
  client->Close();  // aborts the stuck delivery
  // Well below the default send_timeout of 30 seconds, so passing shows that Close aborted the
  // POST and did not wait for it to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(client->CaptureMessage("after close", {}, {}).empty());
}

TEST(HTTPMiddlewareTest, CrashIsReportedWithFilteredRequestThenRethrown) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  std::shared_ptr<Client> client = NewClient(*ingest);
  ASSERT_TRUE(client);
  // Only compared with null after the call; the scope belongs to the middleware and is not read
  // here.
  const Scope* seen = nullptr;
  http::Handler h =
      NewHTTPMiddleware(client, {.repanic = true})([&](http::ResponseWriter&, http::Request& r) {
        seen = ScopeFromContext(r.context);
        throw std::runtime_error("handler blew up");
      });
  http::Request r;
  r.method = "GET";
  r.host = "127.0.0.1:1";
  r.path = r.raw_path = "/api/x";
  r.headers.Add("Authorization", "Bearer s3cret");
  r.headers.Add("Cookie", "sid=s3cret");
  r.headers.Add("X-Trace", "t1");
  http::RecordingResponseWriter w;
  // With repanic set the exception must still reach the caller after it was reported.
  EXPECT_THROW(h(w, r), std::runtime_error);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(ScopeFromContext(r.context), nullptr);  // the caller's context is back

  auto got = ingest->WaitForEvents(1);
  ASSERT_EQ(got.size(), 1u);
  // Both the Authorization and the Cookie value contain this text, so one search covers the two.
  EXPECT_THAT(got[0]["body"].get<std::string>(), Not(HasSubstr("s3cret")));
  const auto& ev = got[0]["event"];
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "handler blew up");
  EXPECT_EQ(ev["request"]["url"], "http://127.0.0.1:1/api/x");
  // Exact equality: X-Trace matches no sensitive word and stays, while the other two headers
  // vanish, names included.
  EXPECT_EQ(ev["request"]["headers"], (nlohmann::json{{"X-Trace", "t1"}}));
}

}  // namespace
}  // namespace velmora::sentry
