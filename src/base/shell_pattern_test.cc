/*
 * Pins down the pattern language with tables of pattern, text and expected result, then covers
 * invalid UTF-8 and running time. Malformed patterns are checked through both public functions, so
 * the validity check and the matcher can't drift apart.
 */
#include "base/shell_pattern.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(ShellPatternTest, MatchesWholeTextWithoutCrossingSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*.txt", "b.txt", true},
      {"*.txt", "cmd/app.txt", false},
      {"*/*.txt", "cmd/app.txt", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"??", "\u00e9x", true},  // one character, two bytes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"git *", "git status", true},
      {"git *", "git status --short", true},
      {"git *", "git log a/b", false},
      {"*****a", "xa", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchShellPattern(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(ShellPatternTest, MalformedPatternsMatchNothing) {
  // Each would match its text if it were read leniently.
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"[", "["},   {"[a", "a"},    {"[]", ""},    {"[]a]", "a"},
      {"[^]", "x"}, {"[-a]", "-"},  {"[a-]", "a"}, {"a\\", "a\\"},
      {"*[", "x["}, {"[a-\\", "a"}, {"x[\\", "x"}, {"[\x80]", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ValidShellPattern(c.pattern)) << c.pattern;
    EXPECT_FALSE(MatchShellPattern(c.pattern, c.text)) << c.pattern;
  }
  // A "]" with no open class is an ordinary character, so these patterns must not be rejected
  // along with the ones above.
  EXPECT_TRUE(ValidShellPattern("a]"));
  EXPECT_TRUE(MatchShellPattern("a]", "a]"));
  EXPECT_TRUE(ValidShellPattern("[a-z]*"));
}

// Invalid bytes keep their identity: 0xFF equals itself but not 0xFE, and "?" takes one as a
// single character.
TEST(ShellPatternTest, InvalidUTF8IsComparedByteForByte) {
  EXPECT_TRUE(MatchShellPattern("\xff", "\xff"));
  EXPECT_FALSE(MatchShellPattern("\xff", "\xfe"));
  EXPECT_TRUE(MatchShellPattern("?", "\xff"));
}

TEST(ShellPatternTest, LongHostileInputStaysLinear) {
  // Backtracking matchers take exponential time here.
  std::string pattern;
  // The stars are kept apart by letters, so `parse` can't merge them: 40 pairs and the final "b"
  // make 81 tokens. Against 5000 characters that is about 405,000 table steps. The text has no
  // "b", so a backtracking matcher would try every way of placing the stars before giving up.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  const std::string text(5000, 'a');
  EXPECT_FALSE(MatchShellPattern(pattern, text));
}

}  // namespace
}  // namespace velmora::base
