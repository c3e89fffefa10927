// History pages and tool details on both store drivers: one fixture chat,
// the same pages from each store.
#include <string>
#include <vector>

#include "api/store/chat_history.h"
#include "api/store/errors.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "base/base64.h"

namespace velmora::api::testing {
namespace {

namespace si = api;

// Stores one chat of eleven messages before each test and reads it back through the store under
// test. The history tests ask for pages counted in turns, pass the returned cursor on to reach
// older messages, and feed in cursors that must be refused. The tool test adds a twelfth message
// with JSON parts and looks its call up by chat, message and call id. Message times are fixed
// offsets from one base second, so the order does not depend on the clock.
si::Time StoreBehaviourHistoryAt(int64_t unix_seconds) {
  return si::Time(base::TimePoint(std::chrono::seconds(1'700'000'000 + unix_seconds)));
}

class StoreHistoryTest : public StoreBehaviourTest {
 protected:
  // Four turns: u1 (with a late answer a1late after u2 opened), u2 (with a
  // user message u2dup repeating its turn id), u3 (no turn id, answered by a3
  // without one) and u4; m0 comes before any turn.
  void SetUp() override {
    StoreBehaviourTest::SetUp();
    si::Workspace ws = Bootstrap(MakeDir("repo"));
    session_ = DefaultSession(ws);
    chat_ = NewChat(session_.id).id;
    struct Row {
      const char *id, *role, *turn;
    } rows[] = {{"m0", "assistant", ""},       {"u1", "user", "t1"},
                {"a1", "assistant", "t1"},     {"u2", "user", "t2"},
                {"a1late", "assistant", "t1"}, {"a2", "assistant", "t2"},
                {"u2dup", "user", "t2"},       {"u3", "user", ""},
                {"a3", "assistant", ""},       {"u4", "user", "t4"},
                {"a4", "assistant", "t4"}};
    int64_t at = 0;
    for (const auto& r : rows) {
      // The id doubles as the content, and the times run from 1 to 11 seconds after the base, so
      // creation order is the order of the rows.
      si::Message m{.id = r.id,
                    .turn_id = r.turn,
                    .role = r.role,
                    .content = r.id,
                    .provider_type = "llm",
                    .provider_name = "anthropic",
                    .created_at = StoreBehaviourHistoryAt(++at)};
      auto st = store().AddMessage(ctx, chat_, m);
      ASSERT_TRUE(st) << st.error().message();
    }
  }

  // Returns the message ids in the order the store gave them and copies the paging data out when
  // history is not null. Errors go through ADD_FAILURE because gtest's ASSERT macros need a
  // function that returns void; the empty result then fails the caller's comparison too.
  std::vector<std::string> Page(int turns, const std::string& before, si::ChatHistory* history) {
    auto chat = store().GetChatHistory(ctx, chat_, turns, before);
    if (!chat) {
      ADD_FAILURE() << chat.error().message();
      return {};
    }
    EXPECT_TRUE(chat->history.has_value());
    if (history && chat->history) *history = *chat->history;
    std::vector<std::string> ids;
    for (const auto& m : chat->messages) ids.push_back(m.id);
    return ids;
  }

  si::Session session_;
  std::string chat_;
};

using Ids = std::vector<std::string>;

TEST_P(StoreHistoryTest, PagesByTurnsNewestFirst) {
  si::ChatHistory newest;
  // Counting two turns back from the end stops at u3, which counts as an opening although it has
  // no turn id.
  EXPECT_EQ(Page(2, "", &newest), (Ids{"u3", "a3", "u4", "a4"}));
  ASSERT_TRUE(newest.has_more);
  EXPECT_EQ(newest.next_cursor, encodeChatHistoryCursor(chat_, "u3"));

  si::ChatHistory older;
  // The oldest page starts at the very first message, and the late answer
  // of the first turn stays with it.
  EXPECT_EQ(Page(2, newest.next_cursor, &older),
            (Ids{"m0", "u1", "a1", "u2", "a1late", "a2", "u2dup"}));
  EXPECT_FALSE(older.has_more);
  EXPECT_EQ(older.next_cursor, "");

  si::ChatHistory three;
  // a1late was written after u2 but carries t1, so it is left out here and stays on the older page
  // with u1.
  EXPECT_EQ(Page(3, "", &three), (Ids{"u2", "a2", "u2dup", "u3", "a3", "u4", "a4"}));
  EXPECT_EQ(three.next_cursor, encodeChatHistoryCursor(chat_, "u2"));

  si::ChatHistory all;
  // There are four openings, u1 to u4, since u2dup only repeats t2. Asking for exactly four takes
  // in everything, and asking for 100 is no error.
  EXPECT_EQ(Page(4, "", &all).size(), 11u);
  EXPECT_FALSE(all.has_more);
  EXPECT_EQ(Page(100, "", nullptr).size(), 11u);
}

TEST_P(StoreHistoryTest, RefusesForeignAndMalformedCursors) {
  si::Chat other = NewChat(session_.id);
  // Base64 text ends in '=' only when the input length is not a multiple of three, which here
  // depends on the chat id. The "padded" case adds one by hand when there is none.
  const std::string padded =
      base::Base64URLEncode(R"({"v":1,"chat":")" + chat_ + R"(","before":"u3"})",
                            /*pad=*/true);
  struct Case {
    std::string name, cursor;
  } cases[] = {
      {"another chat", encodeChatHistoryCursor(other.id, "u3")},
      {"2049 characters", std::string(2049, 'A')},
      {"version 2", base::Base64URLEncode(R"({"v":2,"chat":")" + chat_ + R"(","before":"u3"})")},
      {"plain text", "not a cursor"},
      {"empty before", encodeChatHistoryCursor(chat_, "")},
      {"not an object", base::Base64URLEncode("[1]")},
      {"padded", padded.find('=') != std::string::npos ? padded : padded + "="},
      {"not an opening", encodeChatHistoryCursor(chat_, "a1")},
      {"repeated turn id", encodeChatHistoryCursor(chat_, "u2dup")},
      {"unknown message", encodeChatHistoryCursor(chat_, "msg_x")},
  };
  for (const auto& c : cases) {
    // u3 is a valid target in this chat, so the rows that use it fail for their chat id, version
    // or padding; a1 and u2dup exist but open no turn.
    auto got = store().GetChatHistory(ctx, chat_, 2, c.cursor);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidHistoryPagination))
        << c.name << ": " << got.error().message();
  }
  // The cursor is checked before the chat: a bad cursor for a missing chat
  // is still the pagination error.
  auto missing = store().GetChatHistory(ctx, "chat_missing", 2, "garbage!");
  EXPECT_TRUE(base::Is(missing.error(), ErrInvalidHistoryPagination));
  auto gone = store().GetChatHistory(ctx, "chat_missing", 2, "");
  EXPECT_TRUE(base::Is(gone.error(), si::ErrNotFound));
  // Deleting comes last because the cases above read this chat. Afterwards it answers like a chat
  // that never existed.
  ASSERT_TRUE(store().DeleteChat(ctx, chat_));
  EXPECT_TRUE(base::Is(store().GetChatHistory(ctx, chat_, 2, "").error(), si::ErrNotFound));
}

TEST_P(StoreHistoryTest, ToolDetailsOfAssistantMessagesOnly) {
  ChatToolDetailsStore* details = ports().chat_tool_details;
  ASSERT_NE(details, nullptr);
  si::Message m{.id = "msg_tools",
                .role = "assistant",
                .content = "",
                .provider_type = "llm",
                .provider_name = "anthropic",
                .created_at = StoreBehaviourHistoryAt(100)};
  // c1 has both a call and a result, while c2 has a result only and so serves as a miss below.
  m.parts = R"([{"type":"tool_call","toolCall":{"id":"c1","status":"completed","title":"Read"}},)"
            R"({"type":"tool_result","toolResult":{"toolCallId":"c1","content":"ok"}},)"
            R"({"type":"tool_result","toolResult":{"toolCallId":"c2","content":"x"}}])";
  ASSERT_TRUE(store().AddMessage(ctx, chat_, m));
  auto got = details->GetChatToolDetails(ctx, chat_, "msg_tools", "c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->tool_call.find(R"("id":"c1")"), std::string::npos) << got->tool_call;
  EXPECT_NE(got->tool_result.find(R"("content":"ok")"), std::string::npos) << got->tool_result;

  // This chat exists, so its case can only fail because msg_tools is not in it.
  si::Chat other = NewChat(session_.id);
  struct Case {
    std::string name, chat, message, call;
  } cases[] = {
      {"user message", chat_, "u1", "c1"},
      {"unknown call", chat_, "msg_tools", "c9"},
      {"result without its call", chat_, "msg_tools", "c2"},
      {"message of another chat", other.id, "msg_tools", "c1"},
      {"unknown message", chat_, "msg_x", "c1"},
  };
  for (const auto& c : cases) {
    auto miss = details->GetChatToolDetails(ctx, c.chat, c.message, c.call);
    ASSERT_FALSE(miss) << c.name;
    EXPECT_TRUE(base::Is(miss.error(), si::ErrNotFound))
        << c.name << ": " << miss.error().message();
  }
}

VELMORA_STORE_DRIVERS(StoreHistoryTest);

}  // namespace
}  // namespace velmora::api::testing
