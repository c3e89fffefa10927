// The old and new text of one file of the working tree: as committed in HEAD
// against the index (staged) or the work tree. Binary files are marked, and a
// pair too large to send is replaced by git's unified patch when that fits.
// Both programs use it: the runner's git service, and the server when it has
// no runner.
//
//   WorkingTreeDiff d = ReadWorkingTreeDiff(ctx, workdir, "src/main.cc", /*staged=*/false);
//   if (d.is_too_large) show(d.patch_text);
//
// Thread-safety: pure functions over fresh git processes; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace velmora::workspacegit {

struct WorkingTreeDiff {
  std::string path;
  std::string old_text;
  std::string new_text;
  bool is_binary = false;     // the binary attribute, or a NUL in a side's first 8192 bytes
  bool is_too_large = false;  // both sides together above 262144 bytes
  std::string patch_text;     // only when too large, and only when it fits itself
};

// Never fails: a path HEAD lacks has no old text, an unreadable file is the
// old text again, and so on. `path` must already be cleaned
// (NormalizeMutationPaths).
WorkingTreeDiff ReadWorkingTreeDiff(const base::Context& ctx, std::string_view workdir,
                                    const std::string& path, bool staged);

}  // namespace velmora::workspacegit
