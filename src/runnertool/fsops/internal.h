// Pieces of the file service shared between its project and host roads and
// its tests; not for other packages.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/files.h"

namespace velmora::fsops::internal {

// A failed operation's answer: the error text and its machine code.
runnerproto::OperationResult fail(std::string error, std::string code);

// A file's modification time as the wire carries it.
runnerproto::WireTime modTime(const struct stat& st);

// The entries of an open directory, ignored names left out, sorted; paths
// are `rel` joined with each name. An errno on failure.
std::expected<std::vector<runnerproto::FileEntry>, int> listDirectoryEntries(int dir_fd,
                                                                             std::string_view rel);

// ".velmora-save-" + 26 random base32 characters + ".tmp".
std::string stagedSaveName();

// Writes `bytes` at offset 0 and truncates to their length; 0 or errno.
int writeAll(int fd, std::string_view bytes);

}  // namespace velmora::fsops::internal
