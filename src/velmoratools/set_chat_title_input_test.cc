/*
 * Runs the title parser over a table of raw inputs, then checks its two text helpers directly on
 * malformed bytes. A row with an empty `error` must parse and match both fields; other rows must
 * fail with exactly that message.
 */
#include "velmoratools/set_chat_title_input.h"

#include <gtest/gtest.h>

namespace velmora::velmoratools {
namespace {

TEST(SetChatTitleInputTest, ParseTable) {
  std::string eighty_wide;
  // Each letter takes two bytes in UTF-8, so the title is 160 bytes long but 80 characters.
  for (int i = 0; i < 80; ++i) eighty_wide += "ü";
  struct Case {
    std::string name, raw;
    std::string title, thread_id;  // on success
    std::string error;             // "" for success
  } cases[] = {
      {"collapses white space", R"({"title":"  Fix\t\tthe \n bug  "})", "Fix the bug", "", ""},
      {"unicode blanks collapse too", "{\"title\":\"a\xc2\xa0\xe2\x80\x83 b\"}", "a b", "", ""},
      {"thread id trimmed", R"({"title":"T","threadId":"  chat_1 "})", "T", "chat_1", ""},
      {"keys ignore case", R"({"Title":"T","THREADID":"c"})", "T", "c", ""},
      {"unknown members ignored", R"({"title":"T","x":1})", "T", "", ""},
      {"80 wide characters", R"({"title":")" + eighty_wide + R"("})", eighty_wide, "", ""},
      {"81 characters", R"({"title":")" + std::string(81, 'a') + R"("})", "", "",
       "title must be 80 characters or fewer"},
      {"80 after collapsing",
       R"({"title":"  )" + std::string(40, 'a') + "     " + std::string(39, 'b') + R"(  "})",
       std::string(40, 'a') + " " + std::string(39, 'b'), "", ""},
      {"blank title", R"({"title":" \t "})", "", "", "title is required"},
      {"no title", "{}", "", "", "title is required"},
      {"null", "null", "", "", "title is required"},
      {"title not a string", R"({"title":5})", "", "",
       "invalid input: json: member title is not a string"},
      {"not an object", "[]", "", "", "invalid input: json: input is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = ParseSetChatTitleInputFull(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->title, c.title) << c.name;
    EXPECT_EQ(got->thread_id, c.thread_id) << c.name;
  }
  // Broken JSON is kept out of the table because the decoder's own wording follows the prefix, and
  // only the prefix is fixed here.
  auto broken = ParseSetChatTitleInputFull("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("invalid input: ", 0), 0u);
  // Callers may match the sentinel itself, not just its text.
  EXPECT_TRUE(base::Is(ParseSetChatTitleInputFull("{}").error(), ErrTitleRequired));
}

TEST(SetChatTitleInputTest, MalformedBytesCountOnceAndStay) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, "b"
  // would become part of the escape.
  EXPECT_EQ(CountRunes("a\xff"
                       "b"),
            3u);
  // The bad byte counts as visible text, so the blank before it is leading and goes, while the two
  // after it become one.
  EXPECT_EQ(CollapseWhiteSpace(" \xff  x "), "\xff x");
  EXPECT_EQ(CountRunes("é"), 1u);
}

}  // namespace
}  // namespace velmora::velmoratools
