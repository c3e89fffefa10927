/*
 * String helpers that split, trim, fold case, shorten and percent-escape. Trimming, shortening and
 * splitting by an empty separator step through whole characters with `DecodeRune`; the rest works
 * on bytes. Functions that return `std::string_view` point into their argument, so the caller must
 * keep that text alive.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace velmora::base {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the white-space character ending at `end`, or 0. White space is
// at most three bytes long, so looking back at most three suffices.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries the shortest ending first and accepts only one that decodes as exactly one character.
  // U+00A0 is C2 A0: A0 alone is invalid, then both bytes decode with width 2. An ending that is
  // no valid character of up to three bytes gives 0, which stops the trimming.
  for (size_t w = 1; w <= 3 && w <= end; ++w) {
    DecodedRune r = DecodeRune(s.substr(end - w, w));
    if (!r.invalid && r.width == w) return IsSpace(r.rune) ? w : 0;
  }
  return 0;
}

template <typename T>
std::string Join(std::span<const T> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Ignores the locale and leaves bytes outside A-Z alone, so multi-byte UTF-8 text passes through
// intact.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune r = DecodeRune(s.substr(start));
    // An invalid byte counts as content, so trimming stops there and keeps it.
    if (r.invalid || !IsSpace(r.rune)) break;
    start += r.width;
  }
  size_t end = s.size();
  // Bounded by `start`, so text made only of white space gives an empty view.
  while (end > start) {
    size_t w = SpaceBefore(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(start, end - start);
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Keeps empty pieces: "a,,b" split at "," gives "a", "" and "b". Empty input gives one empty
// string, or no strings at all when `sep` is empty too.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Needs its own path: `find` with an empty separator would succeed at `start` each time, and the
  // loop below would never advance.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w = DecodeRune(s.substr(i)).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// A final newline ends the last line and doesn't start another: "a\nb\n" gives two lines, while
// "\n\n" gives two empty ones. A "\r" before the newline stays in the line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JoinStrings(std::span<const std::string> parts, std::string_view sep) {
  return Join(parts, sep);
}

std::string JoinStrings(std::span<const std::string_view> parts, std::string_view sep) {
  return Join(parts, sep);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Walks from the front and stops before the character that would pass the limit, so the result may
// be shorter than `max_bytes`: "aé" is three bytes, and a limit of 2 leaves "a".
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < max_bytes) {
    size_t width = DecodeRune(s.substr(end)).width;
    if (end + width > max_bytes) break;
    end += width;
  }
  return s.substr(0, end);
}

std::string PercentEscapePathSegment(std::string_view s, std::string_view keep) {
  // `PercentEscape` leaves dots as they are, so a segment that is exactly "." or ".." is spelled
  // out here, whatever `keep` says. Longer names such as "..." go through unchanged.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return PercentEscape(s, keep);
}

std::string PercentEscape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned so that bytes from 0x80 up index `kHex` correctly: 0xC3 gives 12 and 3, hence
  // "%C3".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    // `keep` is tested before the space rule, so a space listed there stays a space even with
    // `space_as_plus`. A zero byte is escaped even if `keep` contains it.
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has this value, so callers must test for it before combining digits.
  return -1;
}

// Unlike `Split`, this yields no empty pieces: "  a  b " gives "a" and "b". Only ASCII white space
// separates fields.
std::vector<std::string> SplitFields(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // After trailing white space both indexes stand at the end, and this test prevents an empty
    // last field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace velmora::base
