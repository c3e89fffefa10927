#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::base {
namespace {

using ::testing::ElementsAre;

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\u00a0\u0085x\u3000\u2028", "x"},
      {"\u2000\u200ax\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},
      {"x \xc2", "x \xc2"},  // a cut-off character is not space
      {"\xe2\x80\xa8\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(Trimmed(c.in), c.want) << c.in;
  }
  // Trimmed owns its bytes: the source may go away.
  std::string owned;
  {
    std::string source = "  token  ";
    owned = Trimmed(source);
  }
  EXPECT_EQ(owned, "token");
}

TEST(SplitTest, GoSemantics) {
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a,b,,c,", ","), ElementsAre("a", "b", "", "c", ""));
  EXPECT_THAT(Split("a--b", "--"), ElementsAre("a", "b"));
  EXPECT_THAT(Split("abc", "x"), ElementsAre("abc"));
  EXPECT_THAT(Split("a\u00e9\xff", ""), ElementsAre("a", "\u00e9", "\xff"));
  EXPECT_TRUE(Split("", "").empty());
}

TEST(SplitLinesTest, Table) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},  // a closing line feed starts no empty line
      {"one\ntwo", {"one", "two"}},
      {"one\n\n", {"one", ""}},
      {"\n", {""}},
      {"\n\nx", {"", "", "x"}},
      {"a\r\nb\r", {"a\r", "b\r"}},  // carriage returns stay in their line
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

TEST(StringsTest, JoinAndCase) {
  std::vector<std::string> parts = {"a", "", "c"};
  EXPECT_EQ(JoinStrings(parts, ", "), "a, , c");
  EXPECT_EQ(JoinStrings(std::vector<std::string>{}, ","), "");
  std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(JoinStrings(views, "/"), "x/y");

  EXPECT_EQ(ToLowerASCII("Hello WORLD \u00c9"), "hello world \u00c9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5b vs 0x7b differ by the case bit
}

TEST(StringsTest, TruncateUTF8) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\u00e9", 3, "ab"},  // two-byte character across the cut
      {"ab\u00e9", 4, "ab\u00e9"},
      {"\u20ac\u20ac", 5, "\u20ac"},  // three-byte characters
      {"a\U0001F600", 4, "a"},        // four-byte character
      {"a\xff\xff"
       "b",
       3, "a\xff\xff"},  // invalid bytes are one character each
      {"\u00e9", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(StringsTest, PercentEscape) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string keep;
    bool plus;
    std::string_view want;
  } cases[] = {
      {"Az09-_.~", "", false, "Az09-_.~"},
      {"a b/c?d#e%f", "", false, "a%20b%2Fc%3Fd%23e%25f"},
      {"a b", "", true, "a+b"},
      {"a+b", "", true, "a%2Bb"},  // a literal plus never reads back as a space
      {"u@h:1=x", "@:=", false, "u@h:1=x"},
      {"..", "", false, ".."},
      {"\xe2\x82\xac"s, "", false, "%E2%82%AC"},
      {"a\0b"s, "", false, "a%00b"},
      {"a\0b"s, "\0"s, false, "a%00b"},  // NUL is escaped whatever `keep` says
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEscape(c.in, c.keep, c.plus), c.want) << c.in;
  }
  // As a path segment, the dot segments are escaped whole; dots inside a
  // name stay.
  struct SegmentCase {
    std::string_view in, keep, want;
  } segments[] = {
      {".", "", "%2E"},     {"..", "", "%2E%2E"},         {"...", "", "..."},  {"a..b", "", "a..b"},
      {".git", "", ".git"}, {"a/../b", "", "a%2F..%2Fb"}, {"u@h", "@", "u@h"},
  };
  for (const auto& c : segments) {
    EXPECT_EQ(PercentEscapePathSegment(c.in, c.keep), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velmora::base
