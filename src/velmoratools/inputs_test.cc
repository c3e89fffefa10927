// The product tools' input parsers: limits, generated ids, rewritten texts.
#include "velmoratools/inputs.h"

#include <gtest/gtest.h>

namespace velmora::velmoratools {
namespace {

// Builds one question as JSON text. `id` and `options` are pasted in unescaped, so `id` must hold
// no quote or backslash and `options` must itself be a JSON array. The default has one labelled
// option without an id, which the parser accepts, so a row breaks just the rule it names.
std::string q(const std::string& id, const std::string& options = R"([{"label":"A"}])") {
  return R"({"id":")" + id + R"(","question":"Q?","options":)" + options + "}";
}

// The whole message is compared, so wording and indexes are both pinned: the second option's blank
// label has to be reported as options[1]. Ids are compared after trimming, which is why "a" and "
// a " count as duplicates and the message quotes the trimmed form.
TEST(AskUserQuestionInputTest, RefusesWithTheRuleItBreaks) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"not json", "invalid input: malformed JSON"},
      {"[1]", "invalid input: input must be a JSON object"},
      {R"({"questions":[]})", "questions are required"},
      {"{}", "questions are required"},
      {R"({"questions":[)" + q("a") + "," + q("b") + "," + q("c") + "," + q("d") + "]}",
       "at most 3 questions are allowed"},
      {R"({"questions":[)" + q("a") + "," + q(" a ") + "]}", R"(duplicate question id "a")"},
      {R"({"questions":[)" + q("  ") + "]}", "questions[0].id is required"},
      {R"({"questions":[{"id":"a","question":" \n ","options":[{"label":"x"}]}]})",
       "questions[0].question is required"},
      {R"({"questions":[)" + q("a", "[]") + "]}", "questions[0].options are required"},
      {R"({"questions":[)" + q("a", R"([{"label":"x"},{"label":"  "}])") + "]}",
       "questions[0].options[1].label is required"},
      {R"({"questions":[)" + q("a", R"([{"id":"k","label":"x"},{"id":" k","label":"y"}])") + "]}",
       R"(duplicate option id "k" in question "a")"},
      {R"({"questions":[)" + q("a") + R"(],"timeout_seconds":"5"})",
       "invalid input: timeout_seconds must be an integer"},
      {R"({"questions":[{"id":7,"question":"Q","options":[{"label":"x"}]}]})",
       "invalid input: id must be a string"},
  };
  for (const Case& c : cases) {
    auto got = ParseAskUserQuestionInput(c.input);
    // ASSERT leaves the test at once, so error() is read only from a result that failed.
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().message(), c.error) << c.input;
  }
}

TEST(AskUserQuestionInputTest, TimeOutsBelowTenBecomeTenAndNegativeMeansNone) {
  // Pairs of given and expected seconds. 9 and 10 sit on either side of the lower limit and both
  // give 10; 0 and -3 both give 0, meaning no time-out.
  const std::pair<int64_t, int64_t> cases[] = {{5, 10}, {1, 10}, {9, 10},     {10, 10},
                                               {-3, 0}, {0, 0},  {3600, 3600}};
  for (auto [given, want] : cases) {
    // The number is written without quotes, so it reaches the parser as a JSON integer; the quoted
    // "5" in the table above is refused.
    auto got = ParseAskUserQuestionInput(R"({"questions":[)" + q("a") + R"(],"timeout_seconds":)" +
                                         std::to_string(given) + "}");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->timeout_seconds, want) << given;
  }
}

TEST(AskUserQuestionInputTest, GeneratesOptionIdsAndCollapsesWhiteSpace) {
  // In these raw strings \n and \t are two characters each, and the JSON decoder turns them into
  // real white space. The parser therefore sees a line break inside "Data base" and a tab inside
  // "Which one?".
  auto got = ParseAskUserQuestionInput(
      R"({"questions":[{"id":" pick ","header":"  Data \n base ","question":"Which\tone?",)"
      R"("options":[{"id":"pg","label":" Postgres "},{"label":"SQ  Lite","description":" a\n b"}]}]})");
  ASSERT_TRUE(got) << got.error().message();
  // at() throws on an empty list, which fails the test instead of reading past the end.
  const AskUserQuestion& question = got->questions.at(0);
  EXPECT_EQ(question.id, "pick");
  EXPECT_EQ(question.header, "Data base");
  EXPECT_EQ(question.question, "Which one?");
  ASSERT_EQ(question.options.size(), 2u);
  EXPECT_EQ(question.options[0].id, "pg");
  EXPECT_EQ(question.options[0].label, "Postgres");
  // The number comes from the option's place in the list, not from a count of generated ids: the
  // first option brought its own id, yet the second is still option_2.
  EXPECT_EQ(question.options[1].id, "option_2");
  EXPECT_EQ(question.options[1].label, "SQ Lite");
  EXPECT_EQ(question.options[1].description, "a b");
}

// Titles are measured after rewriting: two blanks, 80 letters and two more blanks are 84
// characters raw but 80 once trimmed, so they pass, while 80 letters and a "y" make 81 and fail.
TEST(SetChatTitleInputTest, CountsCodePointsAfterRewriting) {
  const std::string eighty(80, 'x');
  // A limit counted in bytes would refuse this title, as 160 is over 80; it passes only when code
  // points are counted.
  std::string umlauts;
  for (int i = 0; i < 80; ++i) umlauts += "\xC3\xBC";  // 80 code points, 160 bytes
  struct Case {
    std::string input;
    std::string title;
    std::string thread;
    std::string error;
  } cases[] = {
      {R"({"title":"  )" + eighty + R"(  "})", eighty, "", ""},
      {R"({"title":")" + eighty + R"(y"})", "", "", "title must be 80 characters or fewer"},
      {R"({"title":")" + umlauts + R"("})", umlauts, "", ""},
      {R"({"title":"a   \n  b","threadId":" c2 "})", "a b", "c2", ""},
      {R"({"title":"   "})", "", "", "title is required"},
      {R"({})", "", "", "title is required"},
      // The decoder's own words follow the prefix.
      {R"({"title":5})", "", "", "invalid input: "},
      {"{", "", "", "invalid input: "},
  };
  for (const Case& c : cases) {
    auto got = ParseSetChatTitleInputFull(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.input;
      // An expected error ending in ": " is a bare prefix, so only the start is compared; other
      // rows must match in full.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.error) << c.input;
      }
      // A refused input carries no title or thread id to compare.
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->title, c.title);
    EXPECT_EQ(got->thread_id, c.thread);
  }
}

}  // namespace
}  // namespace velmora::velmoratools
