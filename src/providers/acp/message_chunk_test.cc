// The direct reader of text chunk lines against the general way: whatever it
// takes must give the event the general reader makes of the same line, and
// anything off the exact shape must be left to the general reader.
#include "providers/acp/message_chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "providers/acp/session_update.h"

namespace velmora::acp {
namespace {

// The event the general way makes of a line: its params through the session
// update reader.
std::optional<ACPEvent> GeneralEvent(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto p = v->find("params");
  auto ev = ParseSessionUpdate(p == v->end() ? nlohmann::json() : *p);
  if (!ev || !*ev) return std::nullopt;
  return **ev;
}

std::string Line(std::string_view params) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":)" + std::string(params) + "}";
}

TEST(MessageChunkTest, TakenLinesReadAsTheGeneralWayReadsThem) {
  struct Case {
    std::string line;
    bool thought;
    std::string session;
    std::string text;
  };
  const Case cases[] = {
      {Line(R"({"sessionId":"sess_1","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"Hel"}}})"),
       false, "sess_1", "Hel"},
      {Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk",
               "content":{"type":"text","text":"hmm"}}})"),
       true, "s", "hmm"},
      // Members in another order, blanks between tokens.
      {R"( { "params" : { "update" : { "content" : { "text" : "b" , "type" : "text" } ,
            "sessionUpdate" : "agent_message_chunk" } , "sessionId" : "s" } ,
            "method" : "session/update" } )",
       false, "s", "b"},
      // No "jsonrpc" member: the general way does not ask for one either.
      {R"({"method":"session/update","params":{"sessionId":"s","update":{
            "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       false, "s", "x"},
      // Escapes decoded, a pair of surrogates to one character.
      {Line(R"({"sessionId":"s\"q","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"a\nb\t\"\\\u00e9\ud83d\ude00\u0000"}}})"),
       false, "s\"q", std::string("a\nb\t\"\\\xC3\xA9\xF0\x9F\x98\x80\0", 13)},
      {Line(R"({"sessionId":"","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":""}}})"),
       false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = DecodeMessageChunkLine(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->thought, c.thought);
    EXPECT_EQ(got->session_id, c.session);
    EXPECT_EQ(got->text, c.text);
    auto general = GeneralEvent(c.line);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->type, c.thought ? kEventThought : kEventToken);
    EXPECT_EQ(general->session_id, got->session_id);
    EXPECT_EQ(c.thought ? general->thought : general->content, got->text);
    // The params rebuilt for a session load read back to the same event.
    auto rebuilt = ParseSessionUpdate(MessageChunkParams(*got));
    ASSERT_TRUE(rebuilt && *rebuilt);
    EXPECT_EQ((*rebuilt)->type, general->type);
    EXPECT_EQ((*rebuilt)->session_id, general->session_id);
    EXPECT_EQ((*rebuilt)->content, general->content);
    EXPECT_EQ((*rebuilt)->thought, general->thought);
  }
}

TEST(MessageChunkTest, AnythingOffTheShapeIsLeftToTheGeneralWay) {
  const std::string kUpdate =
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"t"}})";
  const std::string lines[] = {
      // Not a notification of this method.
      R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"s",)" + kUpdate +
          "}}",
      R"({"jsonrpc":"2.0","method":"session/updates","params":{"sessionId":"s",)" + kUpdate + "}}",
      R"({"jsonrpc":"2.0","result":{},"method":"session/update","params":{"sessionId":"s",)" +
          kUpdate + "}}",
      // Other kinds, and a kind repeated: the general reader keeps the last.
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"user_message_chunk",
               "content":{"type":"text","text":"t"}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "sessionUpdate":"tool_call","content":{"type":"text","text":"t"}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"t","text":"u"}}})"),
      Line(R"({"sessionId":"a","sessionId":"b",)" + kUpdate + "}"),
      // Members the shape has no room for.
      Line(R"({"sessionId":"s","_meta":{},)" + kUpdate + "}"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","_meta":null,
               "content":{"type":"text","text":"t"}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"t","annotations":{"priority":1}}}})"),
      R"({"jsonrpc":"2.0","method":"session/update","extra":1,"params":{"sessionId":"s",)" +
          kUpdate + "}}",
      // Missing or mistyped values.
      Line("{" + kUpdate + "}"),
      Line(R"({"sessionId":null,)" + kUpdate + "}"),
      Line(R"({"sessionId":7,)" + kUpdate + "}"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk"}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"image","data":"AA=="}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text"}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":null}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":["t"]}}})"),
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":[{"type":"text","text":"t"}]}})"),
      Line(R"({"sessionId":"s","update":"agent_message_chunk"})"),
      Line(R"("s")"),
      R"({"jsonrpc":"2.0","method":7,"params":{"sessionId":"s",)" + kUpdate + "}}",
      // Broken or hostile text.
      Line(R"({"sessionId":"s",)" + kUpdate + "}") + "{}",
      Line(R"({"sessionId":"s",)" + kUpdate + "}").substr(0, 90),
      "[" + Line(R"({"sessionId":"s",)" + kUpdate + "}") + "]",
      Line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"t","x":)" +
           std::string(5000, '[') + std::string(5000, ']') + "}}}"),
      Line(R"({"sessionId":"s\ud800","update":{"sessionUpdate":"agent_message_chunk",
               "content":{"type":"text","text":"t"}}})"),
      "",
      "null",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_FALSE(DecodeMessageChunkLine(line).has_value());
  }
}

}  // namespace
}  // namespace velmora::acp
