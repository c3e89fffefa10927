/*
 * Checks content types, dates, ranges and conditional requests through tables of inputs and wanted
 * results. The first three tests call the pure helpers directly; the last sends whole requests
 * through ServeContent into a RecordingResponseWriter and reads back the status, the body and the
 * headers. The loops put the row's input in the failure message, since the line number is the same
 * for every row.
 */
#include "base/http/static_content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/http/testing.h"

namespace velmora::http {
namespace {

using std::chrono::system_clock;

TEST(StaticContentTest, ContentTypes) {
  // Covers two places where a lookup can slip: an extension in upper case, and a dot that belongs
  // to a directory rather than the name.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/App-AbCdEfGh.JS", "text/javascript; charset=utf-8"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"fonts/x.woff2", "font/woff2"},
      {"icon.svg", "image/svg+xml"},
      {"x.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeForName(name), want) << name;
}

TEST(StaticContentTest, HTTPDates) {
  const auto t = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // The first three have the wrong length (0, 30 and 24 characters, not 29). The others are 29
  // long and fail on the month, the hour and the zone.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(StaticContentTest, RangeDecisions) {
  struct Case {
    std::string header;
    size_t size;
    RangeDecision::Kind kind;
    size_t first, last;
  };
  // kWhole means the header was ignored. The run of nines overflows size_t, so it counts as
  // unparsable and not as a start past the end.
  const Case cases[] = {
      {"bytes=0-0", 10, RangeDecision::kPartial, 0, 0},
      {"bytes=2-", 10, RangeDecision::kPartial, 2, 9},
      {"bytes=-3", 10, RangeDecision::kPartial, 7, 9},
      {"bytes=-30", 10, RangeDecision::kPartial, 0, 9},
      {"bytes=5-99", 10, RangeDecision::kPartial, 5, 9},
      {"bytes=10-", 10, RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=-0", 10, RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 10, RangeDecision::kWhole, 0, 0},
      {"bytes=0-1,3-4", 10, RangeDecision::kWhole, 0, 0},
      {"bytes=a-b", 10, RangeDecision::kWhole, 0, 0},
      {"bytes=-", 10, RangeDecision::kWhole, 0, 0},
      {"bytes=99999999999999999999999-", 10, RangeDecision::kWhole, 0, 0},
      {"items=0-1", 10, RangeDecision::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RangeDecision d = DecideRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind);
    // For the other kinds, first and last are fillers in the table.
    if (c.kind == RangeDecision::kPartial) {
      EXPECT_EQ(d.range.first, c.first);
      EXPECT_EQ(d.range.last, c.last);
    }
  }
}

TEST(StaticContentTest, ModifiedSinceAndIfRangeByTime) {
  // The extra 250 ms must be dropped before comparing, or `at` would seem older than the file.
  const auto modified = system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  const std::string at = FormatHTTPDate(modified);
  const std::string before = FormatHTTPDate(modified - std::chrono::seconds(1));
  struct Case {
    Headers headers;
    int status;
    std::string body;
  };
  // With If-Range, `at` gives 206 and `before` the whole body, as the times must be equal.
  const Case cases[] = {
      {{}, 200, "hello world"},
      {{{"If-Modified-Since", at}}, 304, ""},  // sub-second parts do not count
      {{{"If-Modified-Since", before}}, 200, "hello world"},
      {{{"If-Modified-Since", "garbage"}}, 200, "hello world"},
      // If-None-Match decides alone when both are present.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", at}}, 200, "hello world"},
      {{{"Range", "bytes=0-4"}, {"If-Range", at}}, 206, "hello"},
      {{{"If-Unmodified-Since", before}}, 412, ""},
      {{{"If-Unmodified-Since", at}}, 200, "hello world"},
      {{{"If-Unmodified-Since", "garbage"}}, 200, "hello world"},
      {{{"Range", "bytes=0-4"}, {"If-Range", before}}, 200, "hello world"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    r.headers = c.headers;
    // A new writer per row, since it keeps its first status and appends each body.
    RecordingResponseWriter w;
    ServeContent(w, r, "a.txt", "hello world", modified);
    EXPECT_EQ(w.status(), c.status)
        << (c.headers.begin() == c.headers.end() ? std::string("none") : c.headers.begin()->first);
    EXPECT_EQ(w.body(), c.body);
    // Holds for the 304 and 412 rows too: the header is set before the conditions are tested.
    EXPECT_EQ(w.headers().Get("Last-Modified"), at);
  }
  // Without a known time, If-Modified-Since never gives 304.
  Request r;
  r.method = "GET";
  r.headers.Set("If-Modified-Since", at);
  RecordingResponseWriter w;
  ServeContent(w, r, "a.txt", "hello world");
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.headers().Has("Last-Modified"));
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velmora::http
