// Shell-style file-name patterns, as stored grants and the permission rules
// use them.
//
//   MatchShellPattern("src/*.cc", "src/a.cc");   // true
//   MatchShellPattern("*.cc", "src/a.cc");       // false: "*" never crosses "/"
//   MatchShellPattern("[a-", "a");               // false: malformed, matches nothing
//
// The whole text must match. `*` matches any run of characters other than
// "/", `?` one character other than "/", `[...]` one character of a class
// (`^` negates, `a-z` ranges, a backslash escapes inside it too), and a
// backslash makes the next character literal. Characters are UTF-8 code
// points; an invalid byte is one character of its own. A malformed pattern
// (unclosed class, empty class, a class or range that begins with "-" or
// "]", a trailing backslash) matches nothing, whatever the text.
//
// Matching is linear in the product of pattern and text length, so an
// outside pattern cannot make it slow.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace velmora::base {

// True when `pattern` is well formed.
bool ValidShellPattern(std::string_view pattern);

// True when the whole `text` matches the well-formed `pattern`.
bool MatchShellPattern(std::string_view pattern, std::string_view text);

}  // namespace velmora::base
