// Frames and JSON answers, byte for byte.
#include "api/events/sse_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/serving/json_writer.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

// A response that cannot flush is refused when the writer is made, not at the first frame, so a
// handler can still send a plain error.
TEST(SSEWriterTest, NeedsAFlushableResponse) {
  http::UnflushableResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_FALSE(sse);
  EXPECT_EQ(sse.error().message(), "streaming not supported");
}

// SetHeaders only fills the header map. The first WriteEvent commits status 200, sends the headers
// with it and flushes once.
TEST(SSEWriterTest, HeadersGoOutWithTheFirstFrame) {
  http::RecordingResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_TRUE(sse);
  sse->SetHeaders();
  // If SetHeaders committed the response here, a handler could no longer change the status to
  // report an error.
  EXPECT_FALSE(w.wrote_header());
  ASSERT_TRUE(sse->WriteEvent("ping", ordered_json::array()));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers().Get("Connection"), "keep-alive");
  EXPECT_EQ(w.headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.flushes(), 1);
}

// The id line carries the workspace sequence (42), not the turn's own sequence (7), which stays
// inside the envelope. Empty strings, a zero seq and empty data leave their keys out, so the
// second case shrinks to three members.
TEST(SSEWriterTest, WorkspaceFramesAreByteExact) {
  struct Case {
    WorkspaceStreamEvent ev;
    std::string frame;
  };
  // The payload "[1,\n 2]" goes out as [1,2]: a line break left in it would split the data line.
  // "Token" and "token2" are near misses of the turn type "token", so each keeps its own type as
  // the event name instead of "chat_turn".
  const Case cases[] = {
      {{"ws_1", 42, "ws_epoch_x", "c_1", "t_1", 7, "token", R"({"text": "a<b"})"},
       "id: 42\nevent: chat_turn\ndata: "
       R"({"workspace_id":"ws_1","workspace_seq":42,"stream_epoch":"ws_epoch_x","chat_id":"c_1",)"
       R"("turn_id":"t_1","seq":7,"type":"token","data":{"text":"a\u003cb"}})"
       "\n\n"},
      {{"ws_1", 3, "", "", "", 0, "workspace.watch.changed", ""},
       "id: 3\nevent: workspace.watch.changed\ndata: "
       R"({"workspace_id":"ws_1","workspace_seq":3,"type":"workspace.watch.changed"})"
       "\n\n"},
      {{"ws_1", 4, "", "", "", 0, "permission_pending_added", "[1,\n 2]"},
       "id: 4\nevent: permission_pending_added\ndata: "
       R"({"workspace_id":"ws_1","workspace_seq":4,"type":"permission_pending_added","data":[1,2]})"
       "\n\n"},
      {{"ws_1", 5, "", "", "", 0, "Token", ""},
       "id: 5\nevent: Token\ndata: "
       R"({"workspace_id":"ws_1","workspace_seq":5,"type":"Token"})"
       "\n\n"},
      {{"ws_1", 6, "", "", "", 0, "token2", ""},
       "id: 6\nevent: token2\ndata: "
       R"({"workspace_id":"ws_1","workspace_seq":6,"type":"token2"})"
       "\n\n"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the body holds exactly one frame.
    http::RecordingResponseWriter w;
    auto sse = NewSSEWriter(w);
    ASSERT_TRUE(sse->WriteWorkspaceEvent(c.ev));
    EXPECT_EQ(w.body(), c.frame) << c.ev.type;
  }
}

// A workspace event's frame is made once for every stream that sends it,
// and for a large payload already compact holds the envelope only: the
// payload goes out from the event, so slow streams hold no copies of it.
TEST(SSEWriterTest, AWorkspaceFrameIsMadeOnceAndLeavesALargePayloadInTheEvent) {
  // 256 << 10 is 262144 bytes, far above the 1024 allowed below for a frame that holds the
  // envelope alone.
  const std::string text(256 << 10, 'a');
  struct Case {
    const char* name;
    std::string data;
    bool apart;
  };
  const Case cases[] = {
      {"large compact", R"({"content":")" + text + R"("})", true},
      {"large to compact", R"({ "content" : ")" + text + "\"\n}", false},
      {"large with an escape to make", R"({"content":")" + text + R"(<"})", false},
      {"small", R"({"content":"a"})", false},
  };
  for (const Case& c : cases) {
    // Declared outside the stream loop because the made frame is kept in the event itself, in
    // ev.frame, even though the event is const.
    const WorkspaceStreamEvent ev{"ws_1", 42, "ws_epoch_x", "c_1", "t_1", 7, "token", c.data};
    auto json = MarshalWorkspaceStreamEvent(ev);
    ASSERT_TRUE(json) << c.name;
    // The expected bytes come from the general way, the whole envelope marshalled and then framed,
    // so a payload sent apart must join up to the same text.
    const std::string want = sse::FormatFrame({.id = "42", .event = "chat_turn", .data = *json});
    // The first stream makes the frame and the second one reuses it; both must send identical
    // bytes.
    for (int stream = 0; stream < 2; ++stream) {
      http::RecordingResponseWriter w;
      auto sse = NewSSEWriter(w);
      ASSERT_TRUE(sse->WriteWorkspaceEvent(ev));
      EXPECT_EQ(w.body(), want) << c.name;
    }
    // Get runs the given function only when no frame is kept yet. After two writes one must be
    // there, so running it fails the test.
    const auto& made = ev.frame.Get([]() -> base::Result<MadeStreamFrame> {
      ADD_FAILURE() << "the frame was made again";
      return MadeStreamFrame{};
    });
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(made->payload_apart, c.apart) << c.name;
    if (c.apart) {
      EXPECT_LT(made->text.size(), 1024u) << c.name;
    }
  }
}

// Empty turn data leaves the "data" key out rather than writing null or an empty string. The gap
// frame has no id line, so by the event stream rules a client's last event id stays what it was.
TEST(SSEWriterTest, TurnAndGapFrames) {
  http::RecordingResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_TRUE(sse->WriteTurnEvent("t_1", 9, "tool_call", R"({ "id" : "x" })"));
  ASSERT_TRUE(sse->WriteTurnEvent("t_1", 10, "message_complete", ""));
  // The two numbers fill the gap data in field order: 87 becomes requested_from_seq and 89
  // available_from_seq.
  ASSERT_TRUE(sse->WriteWorkspaceReplayGap("ws_1", 600, "ws_epoch_x", {87, 89}));
  EXPECT_EQ(
      w.body(),
      "id: 9\nevent: tool_call\ndata: "
      R"({"turn_id":"t_1","seq":9,"type":"tool_call","data":{"id":"x"}})"
      "\n\n"
      "id: 10\nevent: message_complete\ndata: "
      R"({"turn_id":"t_1","seq":10,"type":"message_complete"})"
      "\n\n"
      "event: replay_gap\ndata: "
      R"({"workspace_id":"ws_1","workspace_seq":600,"stream_epoch":"ws_epoch_x","type":"replay_gap",)"
      R"("data":{"requested_from_seq":87,"available_from_seq":89}})"
      "\n\n");
  // One flush for each of the three frames, so none waits for a later one.
  EXPECT_EQ(w.flushes(), 3);
}

// A turn frame is the envelope framed the general way, whatever the
// payload's white space, escapes or line breaks and whatever the type.
TEST(SSEWriterTest, TurnFramesMatchTheGeneralFraming) {
  struct Case {
    std::string turn_id, type, data;
  };
  // The payloads hold line separators both as an escape and as raw bytes, CRLF between members, a
  // leading byte order mark and 40 nested arrays. The types hold line breaks, which cannot go into
  // an event line as they are.
  const Case cases[] = {
      {"turn_1", "token", R"({"content":"hi"})"},
      {"turn_1", "token", ""},
      {"turn_1", "tool_result", "{\n  \"result\" : \"a\\nb\",\r\n  \"n\": [1, 2.5e3]\n}\n"},
      {"turn_1", "token",
       R"({"content":"<a href='x'>&</a> \u2028 )"
       "\xe2\x80\xa8"
       R"( \" \\ \n"})"},
      {"turn \"q\"\n", "token", R"("just a string")"},
      {"turn_1", "line\nbreak", R"({"a":1})"},
      {"turn_1", "carriage\rreturn", ""},
      {"turn_1", "", R"({"a":1})"},
      {"turn_1", "plan", "\xef\xbb\xbf[true,false,null]"},
      // Types that must not go into the quotes as they are.
      {"turn_1", "a\"b\\c", R"({"a":1})"},
      {"turn_1", "<script>&", ""},
      {"turn_1", "tab\there", ""},
      {"turn_1", "caf\xc3\xa9 \xff", ""},
      {"turn_1", "sep\xe2\x80\xa8", ""},
      {"turn_1", "deep", std::string(40, '[') + std::string(40, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    // The expected frame is made in two steps, envelope first and framing after. FormatTurnEvent
    // may take a shorter way, but must end at the same bytes.
    auto envelope = MarshalTurnStreamEventEnvelope({c.turn_id, 42, c.type, c.data});
    ASSERT_TRUE(envelope);
    auto frame = SSEWriter::FormatTurnEvent(c.turn_id, 42, c.type, c.data);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, sse::FormatFrame({.id = "42", .event = c.type, .data = *envelope}));
    // A publisher's frame from the id it quoted once is the same bytes.
    std::string quoted;
    // The id with quotes and a line feed among the cases makes this more than a copy: the caller's
    // quoted text has to carry the same escapes as the envelope.
    base::AppendJSONString(quoted, c.turn_id);
    auto from_quoted = SSEWriter::FormatTurnEventQuoted(c.turn_id, quoted, 42, c.type, c.data);
    ASSERT_TRUE(from_quoted);
    EXPECT_EQ(*from_quoted, *frame);
  }
  // An unclosed object, an unclosed array, text after a complete value, and a raw line feed inside
  // a string. The last would also break the data line if it were let through.
  for (const char* bad : {"{not json", "[1,", "{\"a\":1} x", "\"\n\""}) {
    auto frame = SSEWriter::FormatTurnEvent("turn_1", 1, "token", bad);
    ASSERT_FALSE(frame) << bad;
    EXPECT_EQ(frame.error().message(), "marshal turn event envelope: invalid JSON");
  }
}

// What the server encodes itself is taken into the frame unchecked: for
// every value the encoder can be handed (escapes, HTML bytes, line
// separators, broken UTF-8, deep nesting, big numbers) those bytes are
// exactly the checked frame's.
TEST(SSEWriterTest, EncodedDataFramesAsTheCheckedDataDoes) {
  // Each round wraps the value in one more array, which gives 40 levels around "x".
  nlohmann::ordered_json deep = "x";
  for (int i = 0; i < 40; ++i) deep = nlohmann::ordered_json::array({deep});
  // The integers sit at the edges: one above the smallest int64_t and the largest uint64_t. The
  // string with \xff\xc3 is not valid UTF-8, so it depends on how the encoder treats such bytes.
  const nlohmann::ordered_json values[] = {
      {{"content", "hi"}},
      {{"content", "<a href='x'>&</a>\n\r\t\"\\ \xe2\x80\xa8\xe2\x80\xa9 \x01"}},
      {{"content", "broken \xff\xc3 utf-8"}},
      {{"n", 1.5e300}, {"i", -9223372036854775807LL}, {"u", 18446744073709551615ULL}},
      {{"list",
        {true, false, nullptr, nlohmann::ordered_json::object(), nlohmann::ordered_json::array()}}},
      nlohmann::ordered_json("just a string"),
      deep,
  };
  std::string quoted;
  base::AppendJSONString(quoted, "turn_1");
  for (const auto& v : values) {
    const std::string data = base::DumpJSON(v);
    SCOPED_TRACE(data);
    auto checked = SSEWriter::FormatTurnEvent("turn_1", 7, "token", data);
    // The final true skips the check of the data. That is allowed here because the data comes
    // straight from base::DumpJSON.
    auto encoded = SSEWriter::FormatTurnEventQuoted("turn_1", quoted, 7, "token", data, true);
    ASSERT_TRUE(checked && encoded);
    EXPECT_EQ(*encoded, *checked);
  }
}

// The payload is checked before a byte of the frame goes out. Otherwise the client would be left
// with a partial frame, and the next one would run into it. Each of the two messages names the
// envelope that failed.
TEST(SSEWriterTest, InvalidRawDataWritesNothing) {
  http::RecordingResponseWriter w;
  auto sse = NewSSEWriter(w);
  auto st = sse->WriteTurnEvent("t_1", 1, "token", "{not json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal turn event envelope: invalid JSON");
  st = sse->WriteWorkspaceEvent({"ws", 1, "", "", "", 0, "token", "[1,"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal workspace event envelope: invalid JSON");
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.flushes(), 0);
}

TEST(SSEWriterTest, GenericEventPutsTheNameFirstInObjects) {
  struct Case {
    ordered_json data;
    std::string data_line;
  };
  // ordered_json keeps members in insertion order, which lets the test compare positions as text.
  // Only objects can take the name: an empty one becomes {"type":"connected"}, while the array and
  // the string pass through as they are.
  const Case cases[] = {
      {{{"workspace_id", "ws_1"}}, R"({"type":"connected","workspace_id":"ws_1"})"},
      {ordered_json::object(), R"({"type":"connected"})"},
      {ordered_json::array({1, 2}), "[1,2]"},
      {"text", R"("text")"},
      // An object with its own "type" keeps it, once.
      {{{"type", "own"}, {"a", 1}}, R"({"type":"own","a":1})"},
  };
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    auto sse = NewSSEWriter(w);
    ASSERT_TRUE(sse->WriteEvent("connected", c.data));
    EXPECT_EQ(w.body(), "event: connected\ndata: " + c.data_line + "\n\n");
  }
}

// The stream's content type is already set, as after SetHeaders, and must be replaced. Values
// returns the full list, so a second Content-Type beside the first would show up.
TEST(JSONWriterTest, ErrorBodyIsCompactEscapedAndEndsWithALineFeed) {
  http::RecordingResponseWriter w;
  w.Header().Set("Content-Type", "text/event-stream");
  writeError(w, 404, "workspace <not> found & gone");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body(), "{\"error\":\"workspace \\u003cnot\\u003e found \\u0026 gone\"}\n");
}

TEST(JSONWriterTest, EveryJSONAnswerForbidsContentSniffing) {
  using Write = std::function<void(http::ResponseWriter&)>;
  // Each way of writing a JSON answer is wrapped in the same signature, so one loop checks them
  // all. A new writer function belongs in this table too.
  const std::pair<std::string, Write> writers[] = {
      {"writeError", [](http::ResponseWriter& w) { writeError(w, 400, "<script>"); }},
      {"writeJSON",
       [](http::ResponseWriter& w) {
         writeJSON(w, 200, ordered_json{{"a", "<b>"}});
       }},
      {"writeJSONText", [](http::ResponseWriter& w) { writeJSONText(w, 201, "[]"); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    http::RecordingResponseWriter w;
    // An earlier value (a layer or a handler that changed its mind) is replaced, not doubled.
    w.Header().Set("X-Content-Type-Options", "sniff-away");
    write(w);
    // Get would not show a doubled header; comparing the full list does.
    EXPECT_EQ(w.headers().Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  }
}

TEST(JSONWriterTest, CompactRawJSONKeepsTextButNotSpaces) {
  auto out = compactRawJSON(" { \"a\" : [1.50, \"x y\\\" <\"] ,\n\"b\":{} } ");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":[1.50,"x y\" \u003c"],"b":{}})");
  EXPECT_EQ(*compactRawJSON("\"\xE2\x80\xA8\""), "\"\\u2028\"");
  EXPECT_FALSE(compactRawJSON("{} {}"));
  EXPECT_FALSE(compactRawJSON(""));
}

}  // namespace
}  // namespace velmora::api
