#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::base {
namespace {

TEST(UnicodeTest, ToLowerUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC", "abc"},
      {"ÄÖÜ Straße", "äöü straße"},  // ß has no simple upper/lower change
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},        // per code point: no final-sigma rule
      {"İ", "i"},                    // simple mapping: no combining dot added
      {"Ⅻ", "ⅻ"},                    // letter-like numbers have case too
      {"", ""},
      {std::string("\xff") + "ABC", std::string("\xff") + "abc"},  // malformed: ASCII only
      {std::string("\xed\xa0\x80") + "Q", std::string("\xed\xa0\x80") + "q"},  // a surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerUnicode(in), want) << in;
}

TEST(UnicodeTest, DecodeAndEncode) {
  auto cps = DecodeUTF8("a€😀");
  ASSERT_TRUE(cps);
  EXPECT_EQ(*cps, (std::u32string{U'a', U'€', U'😀'}));
  EXPECT_EQ(EncodeUTF8(*cps), "a€😀");
  for (std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(DecodeUTF8(bad)) << "overlong, above U+10FFFF or cut short";
  }
  // What is not a scalar value never reaches the output.
  EXPECT_EQ(EncodeUTF8(std::u32string{U'x', char32_t{0xD800}, char32_t{0x110000}, U'y'}), "xy");
}

TEST(UnicodeTest, WhiteSpace) {
  for (char32_t c : {U' ', U'\t', U'\n', char32_t{0x85}, char32_t{0xA0}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsUnicodeWhiteSpace(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', char32_t{0x200B}, U'_'}) {  // zero width space is not white space
    EXPECT_FALSE(IsUnicodeWhiteSpace(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace velmora::base
