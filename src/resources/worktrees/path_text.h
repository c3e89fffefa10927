// Lexical path arithmetic on text, the way paths are compared in this
// package: base::CleanPath collapses separators, drops "." and resolves ".." against
// what precedes it; Rel and Within never touch the disk.
//
//   Rel("/a", "/a/b/c")      // "b/c"; Rel("/a/b", "/a/c") is "../c"
//   Within("/repo", "/repo") // true
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::worktrees {

// CleanPath(a + "/" + b), or the clean non-empty one when the other is empty.
std::string Join(std::string_view a, std::string_view b);

// The last element of the cleaned path ("/" for the root, "." for "").
std::string Base(std::string_view path);

// The relative path from `base` to `target` (both cleaned), or nullopt when
// one is absolute and the other is not.
std::optional<std::string> Rel(std::string_view base, std::string_view target);

// True when the cleaned `path` is `root` or lies below it.
bool Within(std::string_view root, std::string_view path);

}  // namespace velmora::worktrees
