#include "base/http/sse/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/sse/parser.h"
#include "base/http/testing.h"

namespace velmora::sse {
namespace {

TEST(SSEFrameTest, FramesAreByteExact) {
  struct Case {
    const char* name;
    Frame frame;
    std::string want;
  };
  const Case cases[] = {
      {"id, event and data",
       {.id = "42", .event = "token", .data = R"({"a":1})"},
       "id: 42\nevent: token\ndata: {\"a\":1}\n\n"},
      {"no id", {.event = "replay_gap", .data = "{}"}, "event: replay_gap\ndata: {}\n\n"},
      {"data only", {.data = "x"}, "data: x\n\n"},
      {"empty data is still one data line", {.event = "ping"}, "event: ping\ndata: \n\n"},
      {"every line end of the data starts a data line",
       {.data = "a\nb\r\nc\rd\n"},
       "data: a\ndata: b\ndata: c\ndata: d\ndata: \n\n"},
      {"line ends cannot smuggle fields through the id or the event",
       {.id = "1\nevent: forged", .event = "tok\r\nen", .data = "x"},
       "id: 1event: forged\nevent: token\ndata: x\n\n"},
      // Found by fuzzing: an id of line ends and NULs alone was written as
      // an empty "id" line, which resets the reader's last event id.
      {"an id or event left empty by the clean-up is left out",
       {.id = std::string_view("\0\r\n", 3), .event = "\n", .data = "x"},
       "data: x\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatFrame(c.frame), c.want);
  }
}

TEST(SSEFrameTest, TheParserReadsBackWhatWasWritten) {
  struct Case {
    const char* name;
    Frame frame;
    std::string id, event, data;  // as read back
  };
  const Case cases[] = {
      {"line ends in the data",
       {.id = "9", .event = "multi", .data = "first\nsecond\r\nthird"},
       "9",
       "multi",
       "first\nsecond\nthird"},
      // Found by fuzzing: a reader ignores an id with a NUL, so the event
      // came back without the id it was written with.
      {"a NUL in the id",
       {.id = std::string_view("\0\0\x10\x01", 4), .data = "x"},
       "\x10\x01",
       "",
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    p.Feed(FormatFrame(c.frame));
    auto ev = p.Next();
    ASSERT_TRUE(ev);
    ASSERT_TRUE(*ev);
    EXPECT_EQ((*ev)->id, c.id);
    EXPECT_EQ((*ev)->event, c.event);
    EXPECT_EQ((*ev)->data, c.data);
  }
}

TEST(SSEWriterTest, OneFlushedWritePerFrame) {
  http::UnflushableResponseWriter plain;
  auto refused = Writer::New(plain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrStreamingNotSupported));

  http::RecordingResponseWriter w;
  auto sse = Writer::New(w);
  ASSERT_TRUE(sse);
  sse->SetHeaders();
  EXPECT_FALSE(w.wrote_header());
  ASSERT_TRUE(sse->Write({.event = "a", .data = "1"}));
  ASSERT_TRUE(sse->Write({.id = "2", .data = "2"}));
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.body(), "event: a\ndata: 1\n\nid: 2\ndata: 2\n\n");
  EXPECT_EQ(w.flushes(), 2);

  // Frames made ahead go out as Write would send them: one flush each.
  const std::string a = FormatFrame({.id = "3", .data = "3"});
  const std::string b = FormatFrame({.id = "4", .data = "4"});
  const std::string_view ready[] = {a, b};
  ASSERT_TRUE(sse->WriteFormatted(ready));
  EXPECT_EQ(w.body(), "event: a\ndata: 1\n\nid: 2\ndata: 2\n\n" + a + b);
  EXPECT_EQ(w.flushes(), 4);
}

}  // namespace
}  // namespace velmora::sse
