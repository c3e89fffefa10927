// The working-tree status of the git panel, with line counts: the parsing of
// porcelain and numstat output, the untracked line count and the hiding of
// linked worktrees that live inside the work directory. Both programs use
// it: the runner's git service, and the server when it has no runner.
//
//   WorkingTreeStatus st = ReadWorkingTreeStatus(ctx, workdir);
//   if (!st.is_repo) ...;
//   for (const StatusEntry& e : st.staged) ...;
//
// Thread-safety: pure functions over fresh git processes; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "resources/workspacegit/repository.h"

namespace velmora::workspacegit {

// An untracked file above this size counts 0 lines, as a binary one does.
inline constexpr int64_t kMaxUntrackedCountBytes = 16 * 1024 * 1024;

struct StatusEntry {
  std::string path;    // relative to the repository root, unquoted
  std::string status;  // the column's letter; "?" for untracked
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const StatusEntry&) const = default;
};

struct WorkingTreeStatus {
  bool is_repo = false;
  std::string branch;
  int64_t files_changed = 0;         // entries of the three lists
  int64_t unique_files_changed = 0;  // distinct non-empty paths
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::vector<StatusEntry> staged;
  std::vector<StatusEntry> unstaged;
  std::vector<StatusEntry> untracked;
};

struct LineStats {
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const LineStats&) const = default;
};

// The status of `workdir`; never fails: outside a work tree is_repo is
// false, and a failing command leaves empty what it would have fed.
WorkingTreeStatus ReadWorkingTreeStatus(const base::Context& ctx, std::string_view workdir);

// A git path as written in status and numstat output: trimmed, and a
// well-formed C-quoted string decoded; anything else unchanged.
std::string DecodePath(std::string_view text);

// The three lists of `git status --porcelain` output, skipping paths below
// any of `exclusions`. " -> " separates a move's names only outside quotes.
void ParsePorcelain(std::string_view output, const std::vector<std::string>& exclusions,
                    std::vector<StatusEntry>& staged, std::vector<StatusEntry>& unstaged,
                    std::vector<StatusEntry>& untracked);

// Path to counts of `git diff --numstat` output; rename forms resolve to the
// new path ("src/{a => b}/f" is "src/b/f").
std::map<std::string, LineStats> ParseNumstatOutput(std::string_view output);
std::string NormalizeNumstatPath(std::string_view path);

// The relative paths of the linked worktrees below `root`, from
// `git worktree list --porcelain` output.
std::vector<std::string> NestedWorktreePaths(std::string_view worktree_list, std::string_view root);
bool ShouldExcludeStatusPath(std::string_view path, const std::vector<std::string>& exclusions);

// The line count of an untracked file, read in chunks through the
// root-confined access of `workdir`: 0 for an unreadable, binary (a NUL in
// the first 8192 bytes) or larger than kMaxUntrackedCountBytes file.
int64_t CountUntrackedLines(std::string_view workdir, std::string_view path);

// The totals over the three lists.
void FillStatusTotals(WorkingTreeStatus& st);

}  // namespace velmora::workspacegit
