/*
 * Checks the parsing of history page options and the deferral of tool details on pure functions,
 * with no store behind them. The first test feeds raw query strings to the parser and compares
 * either the options or the pagination error. The second builds a five-turn chat and compares the
 * shaped copy with the original message by message. The last runs single messages' parts through
 * the deferral and looks at what was removed, counted or left alone.
 */
#include "api/chats/history_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/store/chat_history.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// The content repeats the id, and parts stay unset unless given, so user messages here carry no
// tool calls to defer.
Message msg(const std::string& id, const std::string& role, const std::string& turn,
            std::optional<std::string> parts = std::nullopt) {
  return Message{.id = id, .turn_id = turn, .role = role, .content = id, .parts = parts};
}

// One settled tool call with a file's content and a result.
std::string toolParts(const std::string& call) {
  // The result is tied to its call by "toolCallId", so both parts take the same id; the status
  // "completed" makes the call settled.
  return Json::array({Json{{"type", "tool_call"},
                           {"toolCall",
                            {{"id", call},
                             {"status", "completed"},
                             {"title", "Read a.txt"},
                             {"content", Json::array({Json{{"type", "file_content"},
                                                           {"path", "a.txt"},
                                                           {"content", "one\ntwo\nthree\n"}}})}}}},
                      Json{{"type", "tool_result"},
                           {"toolResult", {{"toolCallId", call}, {"content", "file body"}}}}})
      .dump();
}

// A row with ok true and turns 0 means "no options", not a page of zero turns: 0 itself is refused
// by the parser, as the fifth row shows.
TEST(HistoryOptionsTest, ParseTable) {
  struct Case {
    std::string query;
    bool ok;
    int turns;
    std::string before;
  } cases[] = {
      {"", true, 0, ""},
      {"other=1", true, 0, ""},
      {"history_turns=1", true, 1, ""},
      {"history_turns=100&before=abc", true, 100, "abc"},
      {"history_turns=0", false, 0, ""},
      {"history_turns=101", false, 0, ""},
      {"history_turns=+5", false, 0, ""},
      {"history_turns=-1", false, 0, ""},
      {"history_turns=99999999999999999999", false, 0, ""},
      {"history_turns=%31", true, 1, ""},
      {"history_turns=%zz", true, 0, ""},  // a pair that does not decode is skipped
      {"history_turns=5x", false, 0, ""},
      {"history_turns", false, 0, ""},
      {"history_turns=2&history_turns=2", false, 0, ""},
      {"history_turns=2&before=a&before=b", false, 0, ""},
      {"before=abc", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parseChatHistoryOptions(c.query);
    ASSERT_EQ(got.has_value(), c.ok) << c.query;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidHistoryPagination)) << c.query;
      continue;
    }
    // With an undecodable pair skipped, "history_turns=%zz" is the same as an absent parameter, so
    // it succeeds without options, while "history_turns" with no value is an error.
    if (c.turns == 0) {
      EXPECT_FALSE(got->has_value()) << c.query;
      continue;
    }
    // Must stop the test here on failure, since the next two lines dereference the optional.
    ASSERT_TRUE(got->has_value()) << c.query;
    EXPECT_EQ((*got)->turns, c.turns) << c.query;
    EXPECT_EQ((*got)->before, c.before) << c.query;
  }
}

TEST(HistoryOptionsTest, NewestPageKeepsExactlyTheTwoNewestGroups) {
  Chat chat;
  chat.id = "chat_1";
  for (int i = 1; i <= 5; ++i) {
    std::string n = std::to_string(i);
    chat.messages.push_back(msg("u" + n, "user", "t" + n));
    chat.messages.push_back(msg("a" + n, "assistant", "t" + n, toolParts("c" + n)));
  }
  Chat newest = deferHistoryToolDetails(chat, /*older_page=*/false);
  for (int i = 0; i < 10; ++i) {
    // Each turn adds a user and an assistant message, so turn n sits at indexes 2n-2 and 2n-1.
    // Turns 4 and 5 begin at index 6, and turns 1 to 3 are the ones to be deferred.
    const bool recent = i >= 6;
    const auto& got = newest.messages[i];
    if (got.role == "user" || recent) {
      EXPECT_EQ(got.parts, chat.messages[i].parts) << got.id;
      continue;
    }
    Json parts = Json::parse(*got.parts);
    // The call id is rebuilt from the message id: "a2" without its first letter gives "2", hence
    // "c2".
    EXPECT_EQ(
        parts[0]["toolCall"]["detailsRef"],
        (Json{{"chatId", "chat_1"}, {"messageId", got.id}, {"toolCallId", "c" + got.id.substr(1)}}))
        << got.id;
    // The result part stays in its place with an empty text, so the indexes of the parts do not
    // shift.
    EXPECT_EQ(parts[1]["toolResult"]["content"], "") << got.id;
    // The summary counts line feeds plus one and omits everything.
    Json block = parts[0]["toolCall"]["content"][0];
    EXPECT_EQ(block["type"], "text_preview");
    // "one\ntwo\nthree\n" has three line feeds, so the count is 3 + 1 = 4, and all 4 are omitted.
    EXPECT_EQ(block["totalLines"], 4);
    EXPECT_EQ(block["omittedLines"], 4);
    EXPECT_EQ(block["truncated"], true);
  }
  EXPECT_EQ(chat.messages[1].parts, toolParts("c1")) << "the given chat is not modified";

  Chat older = deferHistoryToolDetails(chat, /*older_page=*/true);
  // Index 9 is the assistant message of turn 5, which the newest page kept in full above.
  EXPECT_NE(older.messages[9].parts, chat.messages[9].parts) << "an older page defers every group";
}

// Each row gives one message's parts and whether the deferral must alter them; the optional check
// then inspects the decoded output.
TEST(HistoryOptionsTest, DeferredToolPartsTable) {
  struct Case {
    std::string name;
    Json parts;
    bool changed;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"in progress without result",
       Json::array(
           {{{"type", "tool_call"},
             {"toolCall", {{"id", "c"}, {"status", "in_progress"}, {"content", Json::array()}}}}}),
       false, nullptr},
      {"completed without content, result or agents",
       Json::array(
           {{{"type", "tool_call"},
             {"toolCall", {{"id", "c"}, {"status", "completed"}, {"arguments", {{"x", 1}}}}}}}),
       false, nullptr},
      {"terminal output only",
       Json::array(
           {{{"type", "tool_call"},
             {"toolCall",
              {{"id", "c"},
               {"status", "failed"},
               {"content", Json::array({{{"type", "terminal_output"}, {"content", "ls"}}})}}}}}),
       true, [](const Json& p) { EXPECT_EQ(p[0]["toolCall"]["content"], Json::array()); }},
      {"agent messages blanked",
       Json::parse(R"([{"type":"tool_call","toolCall":{"id":"c","status":"completed",
           "arguments":{"agentsStates":{"a1":{"message":"secret plan","s":1}}}}},
         {"type":"tool_result","toolResult":{"toolCallId":"c",
           "content":"{\"agentsStates\":{\"a1\":{\"message\":\"m\"}},\"other\":1}"}}])"),
       true,
       [](const Json& p) {
         EXPECT_EQ(p[0]["toolCall"]["arguments"]["agentsStates"]["a1"]["message"], "");
         EXPECT_EQ(p[0]["toolCall"]["arguments"]["agentsStates"]["a1"]["s"], 1);
         // The result content is itself JSON held in a string. Only "agentsStates" remains in it,
         // with the message blanked; the "other" member is gone.
         EXPECT_EQ(p[1]["toolResult"]["content"], R"({"agentsStates":{"a1":{"message":""}}})");
       }},
      {"a diff is counted, not shown",
       Json::array({{{"type", "tool_call"},
                     {"toolCall",
                      {{"id", "c"},
                       {"status", "completed"},
                       {"content", Json::array({{{"type", "file_diff"},
                                                 {"path", "f"},
                                                 {"oldText", "a\nb\n"},
                                                 {"newText", "a\nc\n"}}})}}}}}),
       true,
       [](const Json& p) {
         Json b = p[0]["toolCall"]["content"][0];
         EXPECT_EQ(b["type"], "file_diff_preview");
         // Both texts are counted: "a\nb\n" and "a\nc\n" are 4 bytes each, 8 in total.
         EXPECT_EQ(b["omittedBytes"], 8);
         EXPECT_TRUE(!b.contains("hunks") || b["hunks"].empty()) << b.dump();
       }},
  };
  for (const auto& c : cases) {
    std::string in = c.parts.dump();
    std::string out = deferredMessageToolParts("chat_1", "msg_1", in);
    // The comparison is on encoded text, so an unchanged row must come back byte for byte, not
    // merely as equal JSON.
    EXPECT_EQ(out != in, c.changed) << c.name << ": " << out;
    if (c.check) c.check(Json::parse(out));
  }
  EXPECT_EQ(deferredMessageToolParts("chat_1", "m", "not json"), "not json");
  EXPECT_EQ(withoutAgentMessages("plain"), "plain");
  // An array under "agentsStates" is not the expected object of agents, so the text is returned as
  // it came.
  EXPECT_EQ(withoutAgentMessages(R"({"agentsStates":[1]})"), R"({"agentsStates":[1]})");
}

}  // namespace
}  // namespace velmora::api
