// Small string helpers: trimming, splitting, joining, ASCII case.
//
//   TrimSpace("\u00a0 id\n")           // "id"
//   std::string id = Trimmed(header);  // an owned copy of TrimSpace(header)
//   Split("a,b,,c", ",")               // {"a", "b", "", "c"}
//   SplitLines("one\ntwo\n")           // {"one", "two"}
//   JoinStrings(parts, ", ")
//   EqualFoldASCII("Bearer", "bearer") // true
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// `s` without leading and trailing white space: ASCII space, \t \n \v \f \r,
// U+0085, U+00A0 and the other Unicode White_Space characters (U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The result views `s`.
std::string_view TrimSpace(std::string_view s);

// TrimSpace(s) as a string of its own, for values that outlive `s`.
std::string Trimmed(std::string_view s);

// The pieces of `s` between occurrences of `sep`. "" gives {""}; a trailing
// separator gives a trailing "". An empty `sep` splits into UTF-8 characters
// (each invalid byte on its own), and then "" gives {}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The lines of `text`, split at every line feed; a closing line feed ends
// the last line rather than starting an empty one, and carriage returns stay
// in their line. "" gives {}. The views point into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

// The runs of `s` between ASCII whitespace (space, \t, \n, \r, \v, \f);
// no empty fields.
std::vector<std::string> SplitFields(std::string_view s);

// The parts with `sep` between them; "" for no parts.
std::string JoinStrings(std::span<const std::string> parts, std::string_view sep);
std::string JoinStrings(std::span<const std::string_view> parts, std::string_view sep);

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// `s` with a-z turned into A-Z; other bytes unchanged.
std::string ToUpperASCII(std::string_view s);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int HexDigitValue(char c);

// True when `a` and `b` are equal ignoring the case of A-Z/a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a valid multi-byte UTF-8 character (invalid bytes count as one
// character each). For the texts cut at byte counts, so a cut never makes
// invalid UTF-8 of valid text. The result views `s`.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// `s` percent-encoded with upper-case hex: the unreserved bytes (A-Z, a-z,
// 0-9, "-", "_", ".", "~") and those in `keep` stay, a space becomes "+"
// when `space_as_plus` (form and query components), every other byte is
// escaped. For URL parts built from ids and values: a "/", "?" or "#" not
// in `keep` can never add a segment or a component.
std::string PercentEscape(std::string_view s, std::string_view keep = {},
                          bool space_as_plus = false);

// `s` as one URL path segment: PercentEscape with `keep`, and a segment of
// "." or ".." escaped whole ("%2E", "%2E%2E"), since clients and servers fold
// those into the path around them ("/a/../b" is "/b").
std::string PercentEscapePathSegment(std::string_view s, std::string_view keep = {});

}  // namespace velmora::base
