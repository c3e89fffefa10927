// Whole-file replacement that never leaves a half-written file.
//
// Readers see either the old content or the new, even across a crash: the
// data goes to a temporary file beside the target, is flushed to disk, and is
// renamed over the target, and the directory entry is flushed too.
//
//   VM_RETURN_IF_ERROR(WriteFileAtomic(dir + "/config.json", text, 0600));
//
// Thread-safety: thread-safe; concurrent writers of one path each leave one
// complete version (the last rename wins).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// Replaces `path` with `data`, with permission bits `mode` (applied exactly,
// whatever the umask). On failure the target is untouched and no temporary
// file remains; the error names the path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace velmora::base
