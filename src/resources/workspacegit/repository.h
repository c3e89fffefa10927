// The git command runner of the git panel, built into the server and the
// runner: one `Repository` per work directory, one fresh git process per
// command, nothing kept between calls.
//
// Every command runs in the repository root as an argument list (never a
// shell), in its own process group, with stdin on /dev/null, "--" before
// paths and a 5 s limit; object ids and names pass the validators before git
// sees them. git's output must not depend on the user's configuration or
// locale, so every child gets "-c color.ui=never -c core.quotePath=true -c
// log.showSignature=false" and LC_ALL=C, and our own secrets are dropped from
// its environment.
//
// Three ways of collecting output: run (stdout and stderr combined, the
// trimmed text is the error message), read (stdout only, some exit codes
// accepted, optionally capped while reading), and history read (stdout
// capped while reading, stderr dropped, GIT_ATTR_SOURCE set to the reviewed
// commit; git before 2.40 ignores that variable and takes attributes from the
// work tree). A capped read stops git (its whole group) once its output
// passes the cap, so a file of gigabytes never sits in our memory.
//
//   VM_ASSIGN_OR_RETURN(Repository repo, NewRepository(workdir));
//   if (!repo.IsWorkTree(ctx)) return NotARepo();
//   VM_ASSIGN_OR_RETURN(CommitReview review, repo.ReviewCommit(ctx, oid));
//
// Thread-safety: immutable; any number of calls may run at once (concurrent
// Stage calls are not serialised).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::workspacegit {

inline const base::Error ErrRepositoryRootRequired =
    base::Error::New("git repository root is required");
inline const base::Error ErrInvalidGitPath = base::Error::New("invalid git path");
inline const base::Error ErrCommitUnavailable =
    base::Error::New("commit is unavailable in this repository");
inline const base::Error ErrFileNotChangedByCommit =
    base::Error::New("file was not changed by this commit");
inline const base::Error ErrHistoryOutputTooLarge =
    base::Error::New("commit metadata is too large to display");
// A path to stage or unstage that names no file git knows of there.
inline const base::Error ErrPathNotInRepository =
    base::Error::New("path matches no file in the repository");

inline constexpr std::chrono::seconds kCommandTimeout{5};
// The most either side of a historical file diff may hold, alone or together.
inline constexpr int64_t kMaxReviewBlobBytes = 262144;

// One path a commit changed, against its first parent (or the empty tree).
struct CommitReviewFile {
  std::string path;      // the new path of a rename or copy
  std::string old_path;  // the source of a rename or copy, else empty
  std::string status;    // one letter; a similarity score is dropped
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool line_metrics_available = false;  // false for binary or unlisted paths
  std::string old_oid;
  std::string new_oid;
  std::string old_mode;  // "000000" for an absent side, "160000" a submodule
  std::string new_mode;
  bool operator==(const CommitReviewFile&) const = default;
};

// The output of a read capped while reading: `text` holds at most the cap.
// With `truncated`, git had more to say and was stopped: `text` is then a
// prefix of its output (at least the cap less one pipe read of 64 KiB).
struct CappedOutput {
  std::string text;
  bool truncated = false;
};

struct CommitReview {
  std::string oid;
  std::string message;  // one trailing line feed removed
  std::vector<std::string> parent_oids;
  std::string comparison_parent_oid;  // empty for a root commit
  std::vector<CommitReviewFile> files;
};

struct CommitFileDiff {
  std::string path;
  std::string old_text;
  std::string new_text;
  bool is_binary = false;     // a NUL byte or invalid UTF-8 on a side
  bool is_too_large = false;  // a side, or both together, above 262144 bytes
};

class Repository {
 public:
  const std::string& root() const { return root_; }

  // "add" to stage, "restore --staged" to unstage ("rm --cached -r" before
  // the first commit, where there is no HEAD to restore from). Paths go
  // through NormalizeMutationPaths first. Errors carry git's own words.
  base::Status Stage(const base::Context& ctx, const std::vector<std::string>& paths,
                     bool stage) const;
  // False on any failure, git missing included.
  bool IsWorkTree(const base::Context& ctx) const;
  // The checked-out branch, "HEAD" when detached, the unborn branch's name in
  // a repository without commits; empty on failure.
  std::string CurrentBranch(const base::Context& ctx) const;
  // False without an error in a repository without commits.
  base::Result<bool> HasCommits(const base::Context& ctx) const;
  base::Result<std::string> StatusPorcelain(const base::Context& ctx) const;
  base::Result<std::string> WorktreeList(const base::Context& ctx) const;
  // One page of the log in the NUL-field format; count >= 1, skip >= 0.
  base::Result<std::string> LogHistoryScope(const base::Context& ctx, int64_t count, int64_t skip,
                                            bool all) const;
  base::Result<std::string> AllRefs(const base::Context& ctx) const;
  // The 0x1E-separated shortstat records of full object ids.
  base::Result<std::string> CommitShortstats(const base::Context& ctx,
                                             const std::vector<std::string>& oids) const;
  // "--cached"/"--staged" or non-option arguments only.
  base::Result<std::string> DiffNumstat(const base::Context& ctx,
                                        const std::vector<std::string>& extra) const;
  base::Result<std::string> DiffDeletedNames(const base::Context& ctx, const std::string& path,
                                             bool cached) const;
  // The two patches and an object's content, each read no further than
  // `cap` bytes (see CappedOutput): a caller with a size limit stops git at
  // it instead of holding what it would throw away.
  base::Result<CappedOutput> DiffPatch(const base::Context& ctx, const std::string& path,
                                       bool cached, size_t cap) const;
  base::Result<CappedOutput> DiffNewFilePatch(const base::Context& ctx, const std::string& path,
                                              size_t cap) const;
  base::Result<CappedOutput> Show(const base::Context& ctx, const std::string& object,
                                  size_t cap) const;
  base::Result<std::string> CheckAttrBinary(const base::Context& ctx,
                                            const std::string& path) const;

  // The metadata and changed files of one commit. ErrCommitUnavailable when
  // the id names no commit here.
  base::Result<CommitReview> ReviewCommit(const base::Context& ctx, const std::string& oid) const;
  // Both sides of one path of one commit; blobs are read only when their
  // sizes fit together. ErrFileNotChangedByCommit for a path it did not
  // change (a rename is found under its new path only).
  base::Result<CommitFileDiff> ReviewFileDiff(const base::Context& ctx, const std::string& oid,
                                              const std::string& path) const;

  // Replaces the per-command limit (tests and benchmarks).
  void set_timeout(std::chrono::nanoseconds t) { timeout_ = t; }

 private:
  friend base::Result<Repository> NewRepository(std::string_view root);

  base::Result<std::string> run(const base::Context& ctx, std::vector<std::string> args) const;
  base::Result<std::string> read(const base::Context& ctx, std::vector<std::string> args,
                                 std::vector<int> accepted = {}) const;
  base::Result<CappedOutput> readCapped(const base::Context& ctx, std::vector<std::string> args,
                                        std::vector<int> accepted, size_t cap) const;
  base::Result<std::string> historyRead(const base::Context& ctx, const std::string& commit,
                                        std::vector<std::string> args, size_t cap) const;

  std::string root_;
  std::chrono::nanoseconds timeout_ = kCommandTimeout;
};

// Trims the root, makes it absolute and clean; ErrRepositoryRootRequired
// when blank.
base::Result<Repository> NewRepository(std::string_view root);

// Each path trimmed and cleaned; absolute, empty, NUL-holding and climbing
// paths (and an empty list) fail with ErrInvalidGitPath. Duplicates after
// cleaning are dropped, first occurrence kept.
base::Result<std::vector<std::string>> NormalizeMutationPaths(
    const std::vector<std::string>& paths);

// The validators; each fails with ErrInvalidGitPath.
base::Status ValidateGitObjectRef(std::string_view object);
base::Status ValidateGitObjectID(std::string_view oid);
base::Status ValidateDiffNumstatArgs(const std::vector<std::string>& args);

// The argument list every git child starts with: the program and the
// settings that make its output independent of the user's configuration.
std::vector<std::string> GitBaseArgs();
// The environment of every git child (see the header comment).
std::vector<std::string> GitEnvironment(const std::vector<std::string>& extra = {});

}  // namespace velmora::workspacegit
