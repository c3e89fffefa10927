// Snapshots of a worktree for change detection: the size, modification time
// and file type of every entry (links never followed, file contents never
// read), plus the git metadata files that say HEAD, the index or the reflog
// moved.
//
//   std::string git_dir = resolveGitDir("/repo");          // "" without one
//   TreeSnapshot before, after;
//   (void)snapshotTree("/repo", git_dir, kDefaultMaxEntries, before);
//   ...
//   (void)snapshotTree("/repo", git_dir, kDefaultMaxEntries, after);
//   std::vector<std::string> changed = diffSnapshots(before, after);  // sorted
//
// Walks are depth first and visit a directory's entries in byte order of
// their names. Directories with a skipped name (".git", "node_modules", ...,
// in any letter case) are neither entered nor recorded, except the root.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace velmora::worktreewatch {

inline constexpr int kDefaultMaxEntries = 20000;
inline constexpr int kDefaultMaxWatchedDirs = 4096;

// The git metadata whose changes are reported, as ".git/<name>".
inline const std::array<std::string, 5> kGitMetadataFiles = {"HEAD", "index", "MERGE_HEAD",
                                                             "ORIG_HEAD", "logs/HEAD"};

// The recorded state of one entry. Only the file-type bits of the mode are
// kept, so a change of permissions alone is no change.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mod_unix = 0;  // nanoseconds since the Unix epoch
  uint32_t mode = 0;     // S_IFMT bits

  bool operator==(const FileFingerprint&) const = default;
};
FileFingerprint fingerprintOf(const struct stat& st);

// Path relative to the worktree root ("src/a.txt", ".git/HEAD") → fingerprint.
using TreeSnapshot = std::unordered_map<std::string, FileFingerprint>;

// True for the directory names that are never watched or recorded, compared
// without regard to letter case.
bool isSkippedName(std::string_view name);

// The worktree's git directory: "<root>/.git" when that is a directory; the
// cleaned target of a "gitdir:" line when ".git" is a file (a relative one
// taken from the root); else "".
std::string resolveGitDir(const std::string& root);

// Records the entries under `root` (not the root itself) into `out`, at most
// `max_entries` of them, then the git metadata files of `git_dir` (these may
// go beyond the cap). Entries that cannot be read are passed over; an
// unreadable root gives its error, with what was recorded left in `out`.
base::Status snapshotTree(const std::string& root, const std::string& git_dir, int max_entries,
                          TreeSnapshot& out);

// Every path added, changed or removed between the two, sorted in byte order.
std::vector<std::string> diffSnapshots(const TreeSnapshot& before, const TreeSnapshot& after);

// What a walk does after visiting one entry.
enum class WalkStep { kContinue, kSkipDir, kStop };

// Visits every entry below `root` depth first (directories before what they
// hold), with its path relative to `root` and its own (not followed) status.
// A directory is entered unless the visitor answers kSkipDir; kStop ends the
// walk. Fails only when `root` itself cannot be read.
base::Status walkTree(
    const std::string& root,
    const std::function<WalkStep(const std::string& rel, const struct stat& st)>& visit);

}  // namespace velmora::worktreewatch
