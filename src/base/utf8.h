// Decoding one UTF-8 character the strict way (no overlong forms, no
// surrogates, nothing above U+10FFFF), and checking a whole text the same way.
//
//   DecodedRune r = DecodeRune(s.substr(i));
//   if (r.invalid) ...  // one bad byte: r.width == 1
//   i += r.width;
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::base {

struct DecodedRune {
  char32_t rune = 0;     // U+FFFD when invalid
  size_t width = 0;      // bytes used; 1 for an invalid byte, 0 only for empty input
  bool invalid = false;  // the first byte does not start a valid encoding
};

// Decodes the first character of `s`.
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, true};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, false};
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, true};
  }
  if (s.size() < n) return {0xFFFD, 1, true};
  for (size_t i = 1; i < n; ++i) {
    unsigned char x = b(i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return {0xFFFD, 1, true};
    r = (r << 6) | (x & 0x3F);
  }
  return {r, n, false};
}

// True when every byte of `s` belongs to a valid encoding.
inline bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, without a decode
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.invalid) return false;
    i += r.width;
  }
  return true;
}

// Appends the UTF-8 encoding of `r` (a valid scalar value) to `out`.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace velmora::base
