// Lexical path arithmetic on text: no file system access.
//
//   CleanPath("/a//b/../c/")  // "/a/c"
//   CleanPath("../x/./y")     // "../x/y"
//   CleanPath("")             // "."
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmora::base {

// The shortest lexically equal path: repeated separators collapsed, "."
// dropped, an element and a following ".." removed, ".." at the root of an
// absolute path dropped, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace velmora::base
