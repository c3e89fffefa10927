#include "api/turns/acp/acp_handover.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

Message msg(std::string role, std::string turn, std::string content) {
  Message m;
  m.role = std::move(role);
  m.turn_id = std::move(turn);
  m.content = std::move(content);
  return m;
}

// A chat of `turns` turns; turn i has a user message "u<i>" and an assistant
// answer of `answer_bytes` bytes whose parts hold a text and six tool calls.
std::vector<Message> chat(int turns, size_t answer_bytes) {
  std::vector<Message> out;
  for (int i = 0; i < turns; ++i) {
    // One letter per turn keeps every turn the same size.
    std::string id(1, static_cast<char>(i < 26 ? 'A' + i : 'a' + i - 26));
    std::string t = "turn_" + id;
    out.push_back(msg("user", t, "u" + id));
    Message a = msg("assistant", t, "a" + id);
    std::string parts =
        R"([{"type":"text","content":"a)" + id + std::string(answer_bytes, 'x') + R"("})";
    for (int c = 0; c < 6; ++c) {
      parts += R"(,{"type":"tool_call","toolCall":{"id":"c)" + std::to_string(c) +
               R"(","name":"Read","title":"Read src/some/rather/long/path/file.go",)"
               R"("status":"completed"}})";
    }
    a.parts = parts + "]";
    out.push_back(std::move(a));
  }
  return out;
}

// Which turns made it, and in which form: "F" full, "C" compressed, "-" left out.
std::string shape(const std::vector<Message>& messages, const std::vector<ACPHandoverEntry>& got) {
  auto turns = groupACPHandoverTurns(messages);
  std::string out;
  for (auto& t : turns) {
    int n = 0;
    for (const auto& e : got) {
      for (const Message* m : t.messages) n += e.message == m;
    }
    bool compressed = false;
    for (const auto& e : got) {
      if (e.message == t.messages.back() && e.content.rfind("[Turn details omitted", 0) == 0) {
        compressed = true;
      }
    }
    out += n == 0 ? '-' : (compressed ? 'C' : 'F');
  }
  return out;
}

TEST(ACPHandover, SelectionUnderBudgets) {
  // Full turn here: "u0" (6 tokens) + serialised answer; compressed: "u0" + note + text.
  auto full_tokens = [](const std::vector<Message>& m, int i) {
    auto turns = groupACPHandoverTurns(m);
    int t = 0;
    turns[i].full(&t);
    return t;
  };
  auto compressed_tokens = [](const std::vector<Message>& m, int i) {
    auto turns = groupACPHandoverTurns(m);
    int t = 0;
    turns[i].compressed(&t);
    return t;
  };
  auto one = chat(1, 10);
  auto eleven = chat(11, 10);
  auto thirty = chat(30, 10);
  const int F = full_tokens(eleven, 0);
  const int C = compressed_tokens(eleven, 0);
  ASSERT_GT(F, 2 * C);  // so that two compressed turns fit where one full does not
  struct Case {
    const char* name;
    const std::vector<Message>* messages;
    int budget;
    std::string want;
  } cases[] = {
      {"one turn, fits", &one, 32000, "F"},
      {"one turn, only compressed fits", &one, C, "C"},
      {"one turn, nothing fits", &one, C - 1, "-"},
      {"eleven turns, all full", &eleven, 32000, "FFFFFFFFFFF"},
      // Last turn full, then the head oldest first, then the tail newest first.
      {"eleven turns, room for four full", &eleven, 4 * F, "FFF-------F"},
      // The tail pass tries full first; with less than a full turn left, the
      // newest tail turns are compressed and older ones left out.
      {"eleven turns, four full and two compressed", &eleven, 4 * F + 2 * C, "FFF-----CCF"},
      {"thirty turns, all full but middle compressed", &thirty, 32000,
       "FFF" + std::string(19, 'C') + "FFFFFFFF"},
      {"thirty turns, head and tail full, middle out", &thirty, 11 * F,
       "FFF" + std::string(19, '-') + "FFFFFFFF"},
      {"thirty turns, newest middle turns compressed first", &thirty, 11 * F + 2 * C,
       "FFF" + std::string(17, '-') + "CCFFFFFFFF"},
      {"zero budget", &thirty, 0, std::string(30, '-')},
  };
  for (const auto& c : cases) {
    auto got = selectACPHandoverEntries(*c.messages, c.budget, 3, 8);
    EXPECT_EQ(shape(*c.messages, got), c.want) << c.name;
    int used = 0;
    for (const auto& e : got) used += estimateACPHandoverTokens(e.content);
    EXPECT_LE(used, std::max(c.budget, 0)) << c.name;
  }
}

TEST(ACPHandover, LastTurnTooBigStillJudgesOlderTurns) {
  auto m = chat(3, 10);
  auto turns = groupACPHandoverTurns(m);
  int F = 0;
  turns[0].full(&F);
  m.back().parts = R"([{"type":"text","content":")" + std::string(4000, 'z') + R"("}])";
  m.back().content = std::string(4000, 'z');
  auto got = selectACPHandoverEntries(m, 2 * F, 3, 8);
  EXPECT_EQ(shape(m, got), "FF-");
}

TEST(ACPHandover, GroupingAndConversion) {
  std::vector<Message> m = {msg("user", "t1", "q"),      msg("info", "t1", "note"),
                            msg("assistant", "t1", "a"), msg("user", "", "x"),
                            msg("user", " ", "y"),       msg("assistant", "t2", "b"),
                            msg(" user ", "t2", "c")};
  auto turns = groupACPHandoverTurns(m);
  ASSERT_EQ(turns.size(), 4u);  // info never splits; no turn id stands alone
  EXPECT_EQ(turns[0].messages.size(), 2u);
  EXPECT_EQ(turns[3].messages.size(), 2u);

  auto history = buildACPHandoverTextHistory(nullptr, 100);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message(), "build ACP handover text history: chat is nil");
  Chat c;
  c.messages = m;
  auto all = buildACPHandoverTextHistory(&c, 32000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0], (ACPHistoryMessage{"user", "q"}));
  EXPECT_EQ((*all)[5].role, " user ");  // the role as stored
}

TEST(ACPHandover, CompressedAssistant) {
  struct Case {
    const char* name;
    std::optional<std::string> parts;
    std::string content;
    std::string want;
  } cases[] = {
      {"text and three tool calls",
       R"([{"type":"text","content":" done "},{"type":"tool_call","toolCall":{"id":"1"}},)"
       R"({"type":"tool_call","toolCall":{"id":"2"}},{"type":"tool_call","toolCall":{"id":"3"}}])",
       "ignored", "[Turn details omitted: 3 tool calls.]\n\ndone"},
      {"every kind",
       R"([{"type":"tool_call"},{"type":"tool_call"},{"type":"tool_result"},{"type":"tool_result"},)"
       R"({"type":"thinking"},{"type":"plan"},{"type":"steering"}])",
       "fallback",
       "[Turn details omitted: 2 tool calls, 2 tool results, 1 thinking block, 1 plan block, 1 "
       "other block.]\n\nfallback"},
      {"undecodable parts", "{oops", "plain", "plain"},
      {"no parts", std::nullopt, "plain", "plain"},
      {"note only", R"([{"type":"thinking"}])", "  ", "[Turn details omitted: 1 thinking block.]"},
  };
  for (const auto& c : cases) {
    Message m = msg("assistant", "t", c.content);
    m.parts = c.parts;
    EXPECT_EQ(serializeAssistantForCompressedHandover(m), c.want) << c.name;
  }
  EXPECT_EQ(compressedMiddleTurnNote(0, 0, 0, 0, 0), "");
  EXPECT_EQ(pluralizeCount(0, "tool call"), "0 tool calls");
  EXPECT_EQ(estimateACPHandoverTokens(""), 5);
  EXPECT_EQ(estimateACPHandoverTokens("12345"), 6);
}

}  // namespace
}  // namespace velmora::api
