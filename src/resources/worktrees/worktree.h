// Numbered linked worktrees beside a project: names, sequences, the
// baseline commit, creation and removal.
//
// A session's worktree with sequence n of the project at P lives at
// "P.worktrees/<name prefix><n>" (a sibling of P) on the branch
// "<branch prefix><name prefix><n>". A sequence is taken when its directory
// or its branch exists; creation then fails with an error that is
// recognisable as ErrWorktreeSequenceConflict, and the caller retries with a
// higher number.
//
//   VM_ASSIGN_OR_RETURN(Layout l, ComputeLayout("/src/app", 3, "", ""));
//   auto made = CreateWorktree(ctx, {.repo = "/src/app", .sequence = 3});
//   if (!made && base::Is(made.error(), ErrWorktreeSequenceConflict)) { ...retry... }
//
// Thread-safety: thread-safe; nothing is shared between calls. Two creations
// of the same number race only until git refuses the second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::worktrees {

inline const base::Error ErrWorktreeSequenceConflict =
    base::Error::New("worktree sequence conflict");
// Causes that let a caller tell a failure's kind.
inline const base::Error ErrInvalidWorktreeName = base::Error::New("invalid worktree name");
inline const base::Error ErrMkdirFailed = base::Error::New("mkdir failed");
inline const base::Error ErrStatFailed = base::Error::New("stat failed");

inline constexpr std::string_view kDefaultNamePrefix = "worktree-session-";
inline constexpr std::string_view kDefaultBranchPrefix = "velmora/worktrees/";
inline constexpr std::string_view kBaselineHead = "head";
inline constexpr std::string_view kBaselineDefaultBranch = "default_branch";

struct Layout {
  std::string root;      // "<repo>.worktrees"
  std::string dir_name;  // "<name prefix><n>"
  std::string path;      // root joined with dir_name
  std::string branch;    // "<branch prefix><dir_name>"
};

// The layout for a cleaned repository path. Blank prefixes take the
// defaults. Refused (ErrInvalidWorktreeName): a name prefix with "/" or
// "..", a branch prefix with "..", a name or branch that begins with "-".
base::Result<Layout> ComputeLayout(std::string_view repo, int64_t sequence,
                                   std::string_view name_prefix, std::string_view branch_prefix);

// Sequence numbers read back from names; 0 when the text holds none.
int64_t parseWorktreeSequenceName(std::string_view name);
int64_t parseWorktreeSequenceFromName(std::string_view session_name);
int64_t parseWorktreeSequenceFromBranch(std::string_view branch);
int64_t parseWorktreeSequenceFromPath(std::string_view path);

// What one session claims.
struct SequenceClaim {
  int64_t sequence = 0;
  std::string name;
  std::string branch;
  std::string path;
};

// The highest sequence claimed by the sessions and, when `repo` is not
// blank, by the entries of its worktrees root and its branches under
// "refs/heads/velmora/worktrees/".
base::Result<int64_t> highestClaimedWorktreeSequence(const base::Context& ctx,
                                                     std::string_view repo,
                                                     const std::vector<SequenceClaim>& claims);

// Branch names under "refs/heads/velmora/worktrees/".
base::Result<std::vector<std::string>> listVelmoraWorktreeBranches(const base::Context& ctx,
                                                                   std::string_view dir);

// Whether the local branch exists: git's exit 0 is true, 1 false, anything
// else "check branch <b>: <cause>".
base::Result<bool> gitBranchExists(const base::Context& ctx, std::string_view dir,
                                   std::string_view branch);

// origin/HEAD (without "origin/"), then "main", then "master", then the
// checked-out branch; else "resolve default branch: detached HEAD with no
// fallback branch".
base::Result<std::string> resolveDefaultBranchName(const base::Context& ctx, std::string_view dir);

// The commit id for the mode ("head" or anything else for the default
// branch).
base::Result<std::string> resolveBaselineCommit(const base::Context& ctx, std::string_view dir,
                                                std::string_view mode);

// "head" or "default_branch" (the trimmed value when accepted, else the
// default branch).
std::string NormalizeWorktreeBaseline(std::string_view value);

// True for ErrWorktreeSequenceConflict (or an error wrapping it) and for
// git's own texts of a taken name.
bool isWorktreeSequenceConflictError(const base::Error& err);

// Whether a path exists (links followed); an error other than "does not
// exist" is "stat path <p>: <cause>" with ErrStatFailed attached.
base::Result<bool> pathExists(std::string_view path);

// True when `git rev-parse --is-inside-work-tree` answers "true" in `dir`.
bool isGitRepo(const base::Context& ctx, std::string_view dir);

struct CreateRequest {
  std::string repo{};  // cleaned absolute path of the main checkout
  int64_t sequence = 0;
  std::string baseline_mode{};  // "head" or "default_branch"
  std::string name_prefix{};
  std::string branch_prefix{};
};

struct CreateResult {
  int64_t sequence = 0;
  std::string worktree_path;
  std::string branch;
  std::string baseline;  // the mode
};

// Makes the worktrees root, checks that the number is free, resolves the
// baseline and runs `git worktree add -b <branch> -- <path> <commit>`. A
// taken number fails with a message wrapping ErrWorktreeSequenceConflict
// whose text is the detail alone ("worktree path already exists: <p>",
// "branch already exists: <b>", "create linked worktree failed (path=<p>,
// branch=<b>)"); a root that cannot be made carries ErrMkdirFailed; a stat
// failure ErrStatFailed; an invalid name ErrInvalidWorktreeName; anything
// else is git's failure text.
base::Result<CreateResult> CreateWorktree(const base::Context& ctx, const CreateRequest& req);

struct RemoveResult {
  bool removed_worktree = false;
  bool removed_branch = false;
  std::optional<base::Error> error;  // the failure, with the flags as far as it got
};

// `git worktree remove -- <path>` (without force, so a worktree with changes
// stays), then `git branch -D -- <branch>` when asked and the branch is not
// blank.
RemoveResult RemoveWorktree(const base::Context& ctx, std::string_view repo,
                            std::string_view worktree_path, std::string_view branch,
                            bool remove_branch);

}  // namespace velmora::worktrees
