// File reading, line scanning and the tree walk the file tools share.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmora::tools {

// A line (without its line feed) longer than this cannot be scanned.
inline constexpr size_t kMaxLineBytes = 65535;
inline const base::Error ErrLineTooLong = base::Error::New("line too long: more than 65535 bytes");

// The whole of the regular file at `path` (a final link is not followed),
// at most kMaxFileSize bytes: anything else that sits there (a pipe, a
// socket, a device) fails at once with "path is not a file", a larger file
// or one that grows past the limit while read with "file exceeds size limit".
base::Result<std::string> ReadWholeFile(const std::string& path);

// Calls `each` with the number (from 1) and text of every line, without the
// line feed and one carriage return before it, until it returns false. A
// line too long fails the scan before `each` sees it.
base::Status ForEachLine(std::string_view text,
                         const std::function<bool(int64_t, std::string_view)>& each);

// Depth-first from `root` itself, entries of a directory in name order,
// links never followed, unreadable entries skipped; the context is checked
// before each entry. An error of `each` ends the walk with that error.
base::Status Walk(const base::Context& ctx, const std::string& root,
                  const std::function<base::Status(const std::string&, const struct stat&)>& each);

}  // namespace velmora::tools
