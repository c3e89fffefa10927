/*
 * Drives Parser as a network reader would: parse feeds a stream in pieces, drains Next after each,
 * then calls Finish and drains again, collecting records and the error text. Several tests run one
 * stream at different piece sizes and expect the same result, since where the bytes are split must
 * not show. The others cover the id carried between events, bare CRs, the default cap, the lasting
 * failure and a long stream.
 */
#include "base/http/sse/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::sse {
namespace {

// After a failure, events still holds the records that came out before it.
struct Parsed {
  std::vector<Event> events;
  std::string error;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once), draining after
// each piece, then finishes.
Parsed parse(const std::string& stream, ParserOptions opts, size_t piece = 0) {
  Parser p(opts);
  Parsed out;
  auto drain = [&] {
    while (true) {
      auto ev = p.Next();
      // Two levels: a false ev is a failure, a false *ev only means that more bytes are needed.
      if (!ev) {
        out.error = ev.error().message();
        return false;
      }
      if (!*ev) return true;
      out.events.push_back(**ev);
    }
  };
  // The whole length makes one round of the loop; a step of 0 would never get past the first.
  if (piece == 0) piece = stream.size() ? stream.size() : 1;
  for (size_t i = 0; i < stream.size(); i += piece) {
    p.Feed(std::string_view(stream).substr(i, piece));
    if (!drain()) return out;
  }
  p.Finish();
  // A last line without its end, or an event without its blank line, comes out only now.
  drain();
  return out;
}

std::vector<std::string> datas(const Parsed& p) {
  std::vector<std::string> v;
  for (const auto& e : p.events) v.push_back(e.data);
  return v;
}

struct EventCase {
  const char* name;
  std::string stream;
  std::vector<std::string> want_data;
  std::vector<std::string> want_event;  // parallel to want_data
};

TEST(SSEParser, EventStreamFormatInEveryPieceSize) {
  const std::vector<EventCase> cases = {
      {"data with and without the blank",
       "data: a\n\ndata:b\n\ndata:  c\n\n",
       {"a", "b", " c"},
       {"", "", ""}},
      {"event names",
       "event: message_start\ndata: {}\n\nevent:ping\ndata: x\n\n",
       {"{}", "x"},
       {"message_start", "ping"}},
      {"comments and unknown fields are skipped",
       ": keep-alive\nretry: 10\nfoo: bar\ndata: d\n\n",
       {"d"},
       {""}},
      {"several data lines join with LF", "data: one\ndata: two\ndata:\n\n", {"one\ntwo\n"}, {""}},
      {"CRLF line ends", "event: e\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}, {"e", ""}},
      {"CR line ends", "data: x\r\rdata: y\r\r", {"x", "y"}, {"", ""}},
      {"an event without data is not delivered and resets the name",
       "event: a\n\ndata: z\n\n",
       {"z"},
       {""}},
      {"a field without colon", "data\n\n", {""}, {""}},
      {"stream cut inside an event still yields it", "data: partial", {"partial"}, {""}},
      {"blank lines alone give nothing", "\n\n\r\n", {}, {}},
  };
  for (const auto& c : cases) {
    // Piece size 1 splits every CRLF between two Feed calls; the LF must still be joined to its CR
    // and not read as a blank line.
    for (size_t piece : {0, 1, 2, 3, 7}) {
      Parsed got = parse(c.stream, {.mode = Mode::kEvents}, piece);
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(datas(got), c.want_data);
      std::vector<std::string> names;
      for (const auto& e : got.events) names.push_back(e.event);
      EXPECT_EQ(names, c.want_event);
    }
  }
}

TEST(SSEParser, LastEventIDCarriesOver) {
  // The second event has no id line and takes 7 from the first.
  Parsed got = parse("id: 7\ndata: a\n\ndata: b\n\nid: 8\ndata: c\n\n", {});
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[0].id, "7");
  EXPECT_EQ(got.events[1].id, "7");
  EXPECT_EQ(got.events[2].id, "8");
}

TEST(SSEParser, DataLinesModeTakesOnlyTheExactPrefix) {
  // Four of these nine lines are records. "data: " gives an empty one, while " data: x" is dropped
  // for its leading blank.
  const std::string stream =
      "data: {\"a\":1}\n"
      "data:{\"b\":2}\n"  // no blank: ignored
      "event: message\n"
      ": comment\n"
      "\n"
      "data: [DONE]\r\n"
      "data: \n"
      " data: x\n"
      "data: tail";  // the stream ends without a line end
  for (size_t piece : {0, 1, 5}) {
    SCOPED_TRACE(piece);
    Parsed got = parse(stream, {.mode = Mode::kDataLines}, piece);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(datas(got), (std::vector<std::string>{"{\"a\":1}", "[DONE]", "", "tail"}));
  }
}

TEST(SSEParser, DataLinesModeDoesNotSplitAtBareCR) {
  // In kEvents the CR would end the line after "a"; here only a CR right before the LF is dropped.
  Parsed got = parse("data: a\rb\n", {.mode = Mode::kDataLines});
  EXPECT_EQ(datas(got), (std::vector<std::string>{"a\rb"}));
}

TEST(SSEParser, LineCapCountsTheLineEnd) {
  struct Case {
    const char* name;
    Mode mode;
    size_t cap;
    std::string stream;
    bool fails;
  };
  const std::string eight = "data: xx";  // 8 bytes
  // Take CRLF at cap 9 in kEvents: when the CR, byte 9, comes last in a piece, takeLine waits; the
  // LF then makes 8 + 2 = 10 and the line fails. After a bare CR the next byte is another CR, so 8
  // + 1 = 9 fits.
  const std::vector<Case> cases = {
      {"line and LF fit exactly", Mode::kDataLines, 9, eight + "\n", false},
      {"one byte over", Mode::kDataLines, 8, eight + "\n", true},
      {"CRLF counts both bytes", Mode::kDataLines, 9, eight + "\r\n", true},
      {"no line end in sight", Mode::kDataLines, 8, eight + "yyyy", true},
      {"events mode too", Mode::kEvents, 8, eight + "\n\n", true},
      {"events mode fits", Mode::kEvents, 9, eight + "\n\n", false},
      // Found by fuzzing: a CR that came last in a piece was taken as the
      // whole line end, so a CRLF line one byte over the cap passed.
      {"events mode CRLF counts both bytes", Mode::kEvents, 9, eight + "\r\n\r\n", true},
      {"events mode CRLF fits exactly", Mode::kEvents, 10, eight + "\r\n\r\n", false},
      {"events mode bare CR fits exactly", Mode::kEvents, 9, eight + "\r\r", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      Parsed got = parse(c.stream, {.mode = c.mode, .max_line_bytes = c.cap}, piece);
      EXPECT_EQ(got.error, c.fails ? std::string(kLineTooLongText) : "");
      if (!c.fails) {
        EXPECT_EQ(datas(got), (std::vector<std::string>{"xx"}));
      }
    }
  }
}

TEST(SSEParser, TheDefaultCapIsOneMebibyte) {
  std::string payload(1024 * 1024 - 7, 'x');  // "data: " + payload + "\n" == 1 MiB
  Parsed fits = parse("data: " + payload + "\n", {.mode = Mode::kDataLines}, 4096);
  EXPECT_EQ(fits.error, "");
  ASSERT_EQ(fits.events.size(), 1u);
  EXPECT_EQ(fits.events[0].data.size(), payload.size());
  // One byte more: after 256 pieces the buffer holds 1 MiB with no line end, so it fails before
  // the LF is fed.
  Parsed over = parse("data: " + payload + "x\n", {.mode = Mode::kDataLines}, 4096);
  EXPECT_EQ(over.error, kLineTooLongText);
}

TEST(SSEParser, AFailedParserStaysFailed) {
  Parser p({.max_line_bytes = 4});
  // The first line needs 14 bytes against a cap of 4. The second Next fails on the stored flag
  // without reading further.
  p.Feed("data: toolong\n\ndata: x\n\n");
  EXPECT_FALSE(p.Next().has_value());
  EXPECT_FALSE(p.Next().has_value());
}

TEST(SSEParser, ALongStreamIsParsedInPieces) {
  std::string stream;
  // About 369,000 bytes, several times kCompactAfter, so Feed has to drop consumed bytes along the
  // way without losing a partial line still waiting in the buffer.
  for (int i = 0; i < 20000; ++i) stream += "data: {\"i\":" + std::to_string(i) + "}\n\n";
  Parsed got = parse(stream, {}, 1000);
  ASSERT_EQ(got.events.size(), 20000u);
  EXPECT_EQ(got.events.back().data, "{\"i\":19999}");
}

}  // namespace
}  // namespace velmora::sse
