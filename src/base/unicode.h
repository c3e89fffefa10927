// Unicode text helpers over ICU's character properties: decoding to code
// points and back, simple (per code point) lower case, and white space.
//
//   ToLowerUnicode("ÄBC")              // "äbc"
//   ToLowerUnicode("\xff" "ABC")       // "\xff" "abc": malformed, ASCII only
//   auto cps = DecodeUTF8(label);      // nullopt for malformed UTF-8
//   while (!cps->empty() && IsUnicodeWhiteSpace(cps->back())) cps->pop_back();
//   std::string out = EncodeUTF8(*cps);
//
// Lower case here is the simple mapping of each code point on its own (no
// locale, no length change), so a normalised label and a search text lowered
// the same way compare equal byte for byte.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

// The code points of `s`, or nullopt when `s` is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF count as malformed).
std::optional<std::u32string> DecodeUTF8(std::string_view s);

// The UTF-8 encoding of `cps`; values that are not Unicode scalar values are
// left out.
std::string EncodeUTF8(std::u32string_view cps);

// The simple lower-case mapping of one code point.
char32_t ToLowerRune(char32_t c);

// True for the code points with the Unicode White_Space property.
bool IsUnicodeWhiteSpace(char32_t c);

// `s` with every code point lowered by ToLowerRune; malformed UTF-8 is only
// lowered in ASCII (every byte kept).
std::string ToLowerUnicode(std::string_view s);

}  // namespace velmora::base
