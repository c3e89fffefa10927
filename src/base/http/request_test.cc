/*
 * Checks the lookups of Request on values set by hand, without a server, and then that
 * RecordingResponseWriter follows the ResponseWriter rules on status and header order.
 */
#include "base/http/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/testing.h"

namespace velmora::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(RequestTest, QueryDecodesFirstValueAndSkipsBadPairs) {
  Request r;
  // The first "a" can't be decoded and the last one comes too late, so "one two!" shows both that
  // bad pairs are skipped and that the first good one wins.
  r.raw_query = "a=%zz&a=one+two%21&empty=&flag&b=x%3Dy&a=last";
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"a", "one two!"}, {"empty", ""}, {"flag", ""}, {"b", "x=y"}, {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Query(c.name), c.want) << c.name;
  // QueryValue tells an absent key from a present, empty one.
  EXPECT_EQ(r.QueryValue("empty"), std::optional<std::string>(""));
  EXPECT_EQ(r.QueryValue("flag"), std::optional<std::string>(""));
  EXPECT_EQ(r.QueryValue("missing"), std::nullopt);
  EXPECT_EQ(r.QueryValue("a"), std::optional<std::string>("one two!"));
  // Escapes cut off by the end of the input, here with one digit and below with none.
  EXPECT_EQ(QueryUnescape("%4"), std::nullopt);
  EXPECT_EQ(QueryUnescape("100%"), std::nullopt);
}

TEST(RequestTest, CookiesFromEveryCookieLine) {
  Request r;
  // "bad name" contains a space and so is no token; "novalue" has no "=". Both must vanish without
  // affecting their neighbours.
  r.headers.Add("Cookie", "sid=abc; theme=\"dark\"; bad name=1; novalue");
  r.headers.Add("cookie", " lang=en ;sid=second");
  // ElementsAre also fixes the order: lines as added, fields from left to right, with the repeated
  // "sid" kept.
  EXPECT_THAT(r.Cookies(), ElementsAre(Pair("sid", "abc"), Pair("theme", "dark"),
                                       Pair("lang", "en"), Pair("sid", "second")));
  EXPECT_EQ(r.Cookie("sid"), "abc");
  EXPECT_EQ(r.Cookie("SID"), std::nullopt);
}

TEST(RequestTest, PathValues) {
  Request r;
  r.SetPathValue("id", "c1");
  r.SetPathValue("turn_id", "t1");
  // Setting "id" again must replace "c1" and leave "turn_id" alone.
  r.SetPathValue("id", "c2");
  EXPECT_EQ(r.PathValue("id"), "c2");
  EXPECT_EQ(r.PathValue("turn_id"), "t1");
  EXPECT_EQ(r.PathValue("other"), "");
}

TEST(RecordingResponseWriterTest, BehavesLikeTheWire) {
  RecordingResponseWriter w;
  w.Header().Set("A", "1");
  ASSERT_TRUE(w.Write("hi"));
  w.WriteHeader(500);  // too late: the body already sent 200
  // The status went out with the first Write, so this header must not show up in the recorded
  // ones.
  w.Header().Set("B", "2");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "hi");
  EXPECT_FALSE(w.headers().Has("B"));
  WriterCapabilities caps = static_cast<ResponseWriter&>(w).Capabilities();
  // The capability has to be this very object, not merely some non-null flusher.
  EXPECT_EQ(caps.flusher, static_cast<Flusher*>(&w));
  EXPECT_EQ(caps.hijacker, nullptr);
}

}  // namespace
}  // namespace velmora::http
