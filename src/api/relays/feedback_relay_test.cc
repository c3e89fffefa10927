// The feedback relay against a real loopback feedback endpoint: every
// refusal before anything leaves, the limits at their edges, the verdicts
// and the per-address rate limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/relays/feedback.h"
#include "api/relays/relays_testing.h"
#include "base/base64.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using nlohmann::json;
using testing::RelayRequest;
using testing::RelayUpstreams;

// The shared handler has its limit switched off, because the tests post many times from one
// address; the rate-limit test builds its own handler.
class FeedbackRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = RelayUpstreams::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    send_ = NewFeedbackHandler(
        {.upstream_endpoint = site_->base() + "/feedback", .requests_per_minute = 0});
  }

  http::RecordingResponseWriter post(const http::Handler& h, const std::string& body,
                                     const std::string& remote = "127.0.0.1:40000") {
    http::Request r = RelayRequest("POST", body, {}, remote);
    http::RecordingResponseWriter w;
    h(w, r);
    return w;
  }

  static std::string error(const http::RecordingResponseWriter& w) {
    auto parsed = base::ParseJSON(w.body());
    // Without an "error" member the whole body is returned, so a failed comparison shows what
    // actually came back.
    return parsed && parsed->contains("error") ? (*parsed)["error"].get<std::string>() : w.body();
  }

  // n characters of which every other one takes two bytes.
  static std::string mixed(size_t n) {
    // mixed(5000) is 2500 one-byte and 2500 two-byte characters, 7500 bytes in all, so a limit
    // that counted bytes would refuse it.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i % 2 ? "\xC3\xA9" : "a";
    return s;
  }

  static json file(const std::string& name, const std::string& content_base64) {
    // content_type is left out, so most attachments here also show that it is optional.
    return {{"file_name", name}, {"content_base64", content_base64}};
  }

  std::unique_ptr<RelayUpstreams> site_;
  http::Handler send_;
};

TEST_F(FeedbackRelayTest, RefusalsAreMadeBeforeAnythingLeaves) {
  // One byte over the limit. Its encoding is as long as that of a file of exactly 2097152 bytes,
  // so the refusal has to come from the decoded size and not from the text's length.
  const std::string big = base::Base64Encode(std::string(2097153, 'x'));
  // Five files whose content is not base64 at all. Getting the file-limit message shows that the
  // count is checked before any file is decoded.
  const json four_bad =
      json::array({file("a", "!"), file("b", "!"), file("c", "!"), file("d", "!"), file("e", "!")});
  struct Case {
    json body;
    std::string error;
  };
  // Some rows hang on small details: "aGk" is refused for its missing padding, "logs/" and " .. "
  // leave no usable name, and the quote in a"b.txt comes back escaped in the message.
  for (const Case& c : std::vector<Case>{
           {{{"message", "hi"}, {"subject", "x"}}, "invalid request body"},
           {{{"message", 5}}, "invalid request body"},
           {{{"message", "hi"}, {"context", "text"}}, "invalid request body"},
           {{{"message", "hi"}, {"attachments", {{{"file_name", "a"}, {"size", 1}}}}},
            "invalid request body"},
           {{{"message", " \n\t"}}, "message is required"},
           {{{"message", mixed(5001)}}, "message exceeds 5000 character limit"},
           {{{"message", "hi"}, {"email", "not an address"}},
            "email must be a valid email address"},
           {{{"message", "hi"}, {"email", "Ann <ann@>"}}, "email must be a valid email address"},
           {{{"message", "hi"}, {"email", "a@b.example, c@d.example"}},
            "email must be a valid email address"},
           {{{"message", "hi"}, {"attachments", four_bad}}, "attachments exceed 4 file limit"},
           {{{"message", "hi"}, {"attachments", {file("logs/", "aGk=")}}},
            "attachment file_name is required"},
           {{{"message", "hi"}, {"attachments", {file(" .. ", "aGk=")}}},
            "attachment file_name is required"},
           {{{"message", "hi"}, {"attachments", {file("a.txt", "  ")}}},
            "attachment content_base64 is required"},
           {{{"message", "hi"}, {"attachments", {file("a\"b.txt", "aGk")}}},
            R"(attachment "a\"b.txt" must use valid base64 content)"},
           {{{"message", "hi"}, {"attachments", {file("a.txt", "====")}}},
            R"(attachment "a.txt" must use valid base64 content)"},
           {{{"message", "hi"}, {"attachments", {file("big.bin", big)}}},
            R"(attachment "big.bin" exceeds 2097152 byte limit)"},
       }) {
    auto w = post(send_, c.body.dump());
    // Only the first 200 characters are shown, since the body with the big file runs to millions.
    EXPECT_EQ(w.status(), 400) << c.body.dump().substr(0, 200);
    EXPECT_EQ(error(w), c.error) << c.body.dump().substr(0, 200);
  }
  // Includes a second JSON value after a complete first one, and null, which parses but is not an
  // object.
  for (const char* broken : {"", "{", "[]", "{\"message\":\"a\"} {}", "null"}) {
    EXPECT_EQ(error(post(send_, broken)), "invalid request body") << broken;
  }
  // Covers every refusal above, so none of them was sent on and then answered with a 400.
  EXPECT_EQ(site_->Requests().size(), 0u);
}

TEST_F(FeedbackRelayTest, AReportAtEveryLimitReachesTheEndpointAsNormalised) {
  // Exactly 2097152 bytes, the largest file allowed. The report also has four files and a message
  // of 5000 characters once trimmed, so each limit is met and none is passed.
  const std::string full = base::Base64Encode(std::string(2097152, 'z'));
  json body = {
      {"message", "  " + mixed(5000) + "\n"},
      {"email", " Ann Lee <ann@example.test> "},
      {"context", {{"route", "/chats"}, {"n", 3}}},
      {"attachments",
       {file("C:\\Users\\ann\\report.txt", full),
        file("/tmp/x/../b.log", full),
        file("c", full),
        {{"file_name", "d.png"}, {"content_type", " image/png "}, {"content_base64", "aGk=\n"}}}}};
  auto w = post(send_, body.dump());
  ASSERT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(w.body(), "{\"sent\":true,\"id\":\"fb-1\"}\n");

  json got = site_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["headers"]["X-Velmora-Source"], "desktop");
  EXPECT_EQ(got[0]["headers"]["Content-Type"], "application/json");
  auto sent = base::ParseJSON(got[0]["body"].get<std::string>());
  ASSERT_TRUE(sent);
  // The outer blanks and the line break are gone, and the two-byte characters arrive unharmed.
  EXPECT_EQ((*sent)["message"], mixed(5000));
  EXPECT_EQ((*sent)["email"], "Ann Lee <ann@example.test>");
  EXPECT_EQ((*sent)["context"], (json{{"route", "/chats"}, {"n", 3}}));
  std::vector<std::string> names;
  for (const auto& a : (*sent)["attachments"]) names.push_back(a["file_name"]);
  // Only the last path element is kept and ".." is not resolved: "/tmp/x/../b.log" is simply
  // "b.log".
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "b.log", "c", "d.png"}));
  // The type was trimmed, and the line break after the content did not survive.
  EXPECT_EQ(
      (*sent)["attachments"][3],
      (json{{"file_name", "d.png"}, {"content_type", "image/png"}, {"content_base64", "aGk="}}));
  // Compares lengths, so a failure prints two numbers instead of megabytes of text.
  EXPECT_EQ((*sent)["attachments"][0]["content_base64"].get<std::string>().size(), full.size());
}

TEST_F(FeedbackRelayTest, TheEndpointsVerdictComesBackInAFixedForm) {
  struct Case {
    int status;
    std::string body;
    int want;
    std::string answer;
  };
  // A 2xx reply becomes 202 and keeps nothing but a trimmed id, so "extra" is lost. 429 turns into
  // 502 yet keeps its message, while 400 and 503 pass through. A blank "error" gives way to
  // "message", and a reply without either gets the fixed text for its status.
  for (const Case& c : std::vector<Case>{
           {201, "", 202, "{\"sent\":true}\n"},
           {200, " {\"id\":\" x-1 \",\"extra\":1} ", 202, "{\"sent\":true,\"id\":\"x-1\"}\n"},
           {200, "<html>", 502, "{\"error\":\"failed to decode feedback response\"}\n"},
           {200, "{\"id\":7}", 502, "{\"error\":\"failed to decode feedback response\"}\n"},
           {429, "{\"error\":\"slow down\"}", 502, "{\"error\":\"slow down\"}\n"},
           {429, "", 502, "{\"error\":\"feedback delivery failed\"}\n"},
           {503, "{\"error\":\"maintenance\"}", 503, "{\"error\":\"maintenance\"}\n"},
           {503, "{\"error\":\" \",\"message\":\"later\"}", 503, "{\"error\":\"later\"}\n"},
           {503, "down", 503, "{\"error\":\"feedback service is unavailable\"}\n"},
           {400, "", 400, "{\"error\":\"feedback request was rejected\"}\n"},
       }) {
    // Replaces the site's answer before each post, so the rows do not depend on one another.
    ASSERT_TRUE(site_->Answer("/feedback", c.status, c.body));
    auto w = post(send_, R"({"message":"hi"})");
    EXPECT_EQ(w.status(), c.want) << c.status << " " << c.body;
    EXPECT_EQ(w.body(), c.answer) << c.status << " " << c.body;
  }
  // No endpoint configured, or one that does not answer: nothing is delivered.
  for (const std::string& endpoint :
       {std::string(""), std::string("http://127.0.0.1:1/feedback")}) {
    // Each handler made here has its own limiter with the default of ten, of which this single
    // post uses one.
    auto h = NewFeedbackHandler({.upstream_endpoint = endpoint});
    auto w = post(h, R"({"message":"hi"})");
    EXPECT_EQ(w.status(), 502) << endpoint;
    EXPECT_EQ(error(w), "failed to deliver feedback") << endpoint;
  }
}

TEST_F(FeedbackRelayTest, EachClientAddressMayPostTenTimesAMinute) {
  // The handler's clock captures this variable by reference, so adding to it below moves the
  // limiter's time as well.
  auto now = std::chrono::steady_clock::now();
  auto h = NewFeedbackHandler(
      {.upstream_endpoint = site_->base() + "/feedback", .now = [&now] { return now; }});
  for (int i = 0; i < 10; ++i) {
    // The port changes each time while the address stays the same, so the ten calls share one
    // window. Their empty messages are refused with 400 but still count.
    EXPECT_EQ(post(h, R"({"message":""})", "10.1.1.1:" + std::to_string(1000 + i)).status(), 400);
  }
  // The eleventh call within the minute: a valid report is now turned away.
  auto limited = post(h, R"({"message":"hi"})", "10.1.1.1:2000");
  EXPECT_EQ(limited.status(), 429);
  // Another address has a window of its own, unaffected by the first one's use.
  EXPECT_EQ(post(h, R"({"message":"hi"})", "[::1]:2000").status(), 202);
  // One second past the minute, so the next call from the first address starts a new window.
  now += std::chrono::seconds(61);
  EXPECT_EQ(post(h, R"({"message":"hi"})", "10.1.1.1:2001").status(), 202);
  // Only the two accepted reports arrived; the ten malformed ones and the limited one never left.
  EXPECT_EQ(site_->Requests().size(), 2u);
}

TEST(FeedbackAddressTest, AddressesAndNamesOfRFC5322Pass) {
  // "a@b" passes because a domain needs no dot, and a name with a comma passes because it is
  // quoted.
  for (const char* ok : {"a@b", "ann.lee+tag@example.test", "\"Ann Lee\"@example.test",
                         "Ann Lee <ann@example.test>", "\"Lee, Ann\" <ann@example.test>",
                         "<ann@example.test>", "ann@[192.0.2.1]", "j\xC3\xB6rg@example.test"}) {
    EXPECT_TRUE(isFeedbackEmail(ok)) << ok;
  }
  // "<a@b> trailing" does not end in ">", so it is read as a bare address and fails on its "<".
  // "Ann <a@b> <c@d>" is split at the last "<", which leaves an address in the display name.
  for (const char* bad : {"", "ann", "@example.test", "ann@", "ann@@example.test", ".a@b", "a..b@c",
                          "a@b.", "Ann <ann@example.test", "Ann ann@example.test>", "a b@c",
                          "a@b c", "<a@b> trailing", "Ann <a@b> <c@d>"}) {
    EXPECT_FALSE(isFeedbackEmail(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::api
