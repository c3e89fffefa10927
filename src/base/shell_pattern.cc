/*
 * Matches text against a shell pattern in two stages. `parse` turns the pattern into tokens or
 * rejects it as a whole, and `MatchShellPattern` then fills a table of tokens against characters,
 * keeping two rows of it. Pattern and text go through the same `decode`, so both are compared as
 * the same kind of character values. `ValidShellPattern` runs the first stage alone, so the two
 * public functions agree on what is malformed.
 */
#include "base/shell_pattern.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::base {
namespace {

// A code point, or 0x110000 + byte for a byte that starts no valid UTF-8
// sequence, so invalid bytes still compare byte for byte.
using Char = uint32_t;
// One above the highest code point, 0x10FFFF, so an invalid byte can't equal a real character:
// 0xFF becomes 0x1100FF.
constexpr Char kInvalidBase = 0x110000;

// Decodes one character at `i`; `valid` tells whether it was valid UTF-8.
Char decode(std::string_view s, size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  Char cp = 0;
  Char min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A sequence cut off by the end of the text fails this test and falls through to the invalid
  // case, as does a stray continuation byte, for which `len` is still 0.
  if (len != 0 && i + len <= s.size()) {
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. For example, C0 AF
    // decodes to 0x2F, which is "/", but lies below the two-byte minimum 0x80, so it counts as two
    // invalid bytes and not as a slash.
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += len;
      return cp;
    }
  }
  valid = false;
  // Moves on by one byte only, so a valid character right after a broken lead byte is still found
  // and callers' loops always advance.
  ++i;
  return kInvalidBase + b0;
}

std::vector<Char> decodeAll(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  bool valid = true;
  for (size_t i = 0; i < s.size();) out.push_back(decode(s, i, valid));
  return out;
}

// One step of a parsed pattern. `literal` matters only for kLiteral, `negated` and `ranges` only
// for kClass.
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  Char literal = 0;
  bool negated = false;
  // Both ends are included; a single character is stored as a range from itself to itself.
  std::vector<std::pair<Char, Char>> ranges;
};

// One character of a class: a backslash escapes; "-" and "]" may not start
// it, and the pattern must not end here.
std::optional<Char> classChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  bool valid = true;
  Char c = decode(p, i, valid);
  // Stricter than outside a class, where an invalid byte is accepted as a literal.
  if (!valid) return std::nullopt;
  return c;
}

std::optional<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      // Runs of stars match the same as one.
      if (tokens.empty() || tokens.back().kind != Token::kStar) {
        tokens.push_back({.kind = Token::kStar});
      }
    } else if (c == '?') {
      ++i;
      tokens.push_back({.kind = Token::kAny});
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      bool valid = true;
      tokens.push_back({.kind = Token::kLiteral, .literal = decode(p, i, valid)});
    } else if (c == '[') {
      ++i;
      Token t{.kind = Token::kClass};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        // "]" closes the class only after at least one range. In "[]a]" it comes first, so it
        // reaches `classChar`, which refuses it and makes the pattern malformed. An unclosed class
        // ends the same way, because `classChar` fails at the end of the pattern; that is what
        // stops this loop.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        Char hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          // For "[a-]" this call sees "]" and fails, so a dangling "-" is malformed and not a
          // literal.
          auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      tokens.push_back(std::move(t));
    } else {
      bool valid = true;
      tokens.push_back({.kind = Token::kLiteral, .literal = decode(p, i, valid)});
    }
  }
  return tokens;
}

bool matchOne(const Token& t, Char c) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.literal == c;
    case Token::kAny:
      return c != '/';
    case Token::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= c && c <= hi) in = true;
      }
      return in != t.negated;
    }
    // Stars can take any number of characters, so `MatchShellPattern` handles them itself and
    // doesn't ask here.
    case Token::kStar:
      return false;
  }
  return false;
}

}  // namespace

bool ValidShellPattern(std::string_view pattern) { return parse(pattern).has_value(); }

bool MatchShellPattern(std::string_view pattern, std::string_view text) {
  auto tokens = parse(pattern);
  if (!tokens) return false;
  const std::vector<Char> s = decodeAll(text);
  const size_t m = s.size();
  // next[j]: tokens i+1.. match s[j..]; cur[j]: tokens i.. match s[j..].
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  // With no tokens left, only the empty rest of the text matches. An empty pattern skips the loop
  // and so matches only empty text.
  next[m] = 1;
  for (size_t i = tokens->size(); i-- > 0;) {
    const Token& t = (*tokens)[i];
    // At the end of the text only a star can still match, by taking nothing.
    cur[m] = t.kind == Token::kStar ? next[m] : 0;
    // Runs from the end because a star reads `cur[j + 1]`, which must already belong to this row.
    for (size_t j = m; j-- > 0;) {
      if (t.kind == Token::kStar) {
        // A star either takes nothing, leaving `s[j]` to the next token, or takes `s[j]` and stays
        // in force. For "a*" and "ab" the star's row is 1,1,1; the "a" row then gets `cur[0]` = 1
        // from `next[1]`, so the text matches.
        cur[j] = next[j] || (s[j] != '/' && cur[j + 1]);
      } else {
        cur[j] = matchOne(t, s[j]) && next[j + 1];
      }
    }
    // The old row becomes scratch space; the next pass overwrites every entry of it.
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace velmora::base
