/*
 * Lowers text by decoding all of it to code points, mapping each through ICU and encoding again,
 * with an ASCII-only fallback when decoding fails.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace velmora::base {

std::optional<std::u32string> DecodeUTF8(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so this is enough: "a€" reserves 4 for 2.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.invalid) return std::nullopt;
    out.push_back(r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string EncodeUTF8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    // AppendRune doesn't check its input: 0xD800 would come out as the malformed bytes ED A0 80.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    AppendRune(out, c);
  }
  return out;
}

char32_t ToLowerRune(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool IsUnicodeWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string ToLowerUnicode(std::string_view s) {
  auto cps = DecodeUTF8(s);
  if (!cps) return ToLowerASCII(s);
  for (char32_t& c : *cps) c = ToLowerRune(c);
  // The byte length may change: "İ" (2 bytes) becomes "i" (1).
  return EncodeUTF8(*cps);
}

}  // namespace velmora::base
