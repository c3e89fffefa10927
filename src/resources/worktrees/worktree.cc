/*
 * Turns a sequence number into a directory and a branch, reads numbers back out of such names, and
 * drives git to make and remove the linked worktree. CreateWorktree runs its stages in a fixed
 * order: layout, git's check of the branch name, the root directory, the checks for a free number,
 * the baseline commit, then `git worktree add`. A refusal before that last step leaves at most the
 * root directory behind. Nothing is kept between calls, as the file system and the repository are
 * the record of taken numbers. A number can therefore be lost between check and add, which is why
 * git's failure text is classified as well.
 */
#include "resources/worktrees/worktree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/lexical_path.h"
#include "base/strings.h"
#include "resources/worktrees/git.h"
#include "resources/worktrees/path_text.h"

namespace velmora::worktrees {

namespace {

// The trimming also applies to a value that is kept: " x- " gives "x-", and " " gives the
// fallback.
std::string prefixOr(std::string_view value, std::string_view fallback) {
  std::string_view v = base::TrimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

base::Error invalidName(std::string text) {
  return base::Error::WithCause(std::move(text), ErrInvalidWorktreeName);
}

// The detail is the message and the sentinel is the cause, so callers match with base::Is and not
// by comparing text.
base::Error conflict(std::string detail) {
  return base::Error::WithCause(std::move(detail), ErrWorktreeSequenceConflict);
}

}  // namespace

base::Result<Layout> ComputeLayout(std::string_view repo, int64_t sequence,
                                   std::string_view name_prefix, std::string_view branch_prefix) {
  std::string name = prefixOr(name_prefix, kDefaultNamePrefix);
  std::string bprefix = prefixOr(branch_prefix, kDefaultBranchPrefix);
  // The name prefix becomes part of one directory name under the root: a "/" would nest it and
  // ".." could climb out. A branch prefix may hold "/", as the default one does. A NUL would cut
  // the path short once it is passed on as a C string.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Fail(invalidName("worktree name prefix may not contain \"/\" or \"..\""));
  }
  if (bprefix.find("..") != std::string::npos || bprefix.find('\0') != std::string::npos) {
    return base::Fail(invalidName("worktree branch prefix may not contain \"..\""));
  }
  Layout l;
  l.dir_name = name + std::to_string(sequence);
  l.branch = bprefix + l.dir_name;
  // Tested on the joined strings because each can fail alone: the name prefix "-x" gives the
  // directory "-x1" while the branch still begins with "velmora/". A leading "-" could be read as
  // an option on a git command line.
  if (l.dir_name.starts_with("-") || l.branch.starts_with("-")) {
    return base::Fail(invalidName("worktree name or branch may not begin with \"-\""));
  }
  // Cleaning drops a trailing slash, so "/work/app/" gives "/work/app.worktrees", a sibling, and
  // not a ".worktrees" directory inside the checkout.
  std::string cleaned = base::CleanPath(repo);
  l.root = cleaned + ".worktrees";
  l.path = Join(l.root, l.dir_name);
  return l;
}

// Only the default prefix is recognised, so a worktree made with the prefix "x-" reads as 0. Valid
// numbers start at 1, which lets 0 mean "none" and drop out of a maximum.
int64_t parseWorktreeSequenceName(std::string_view name) {
  if (!name.starts_with(kDefaultNamePrefix)) return 0;
  std::string_view rest = name.substr(kDefaultNamePrefix.size());
  if (rest.empty()) return 0;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The end pointer rejects trailing text ("3a" stops after the 3), the error code rejects a
  // missing or overflowing number, and the last test rejects "0" and "-2", which from_chars does
  // parse.
  if (ec != std::errc() || ptr != rest.data() + rest.size() || n <= 0) return 0;
  return n;
}

int64_t parseWorktreeSequenceFromName(std::string_view session_name) {
  return parseWorktreeSequenceName(base::TrimSpace(session_name));
}

int64_t parseWorktreeSequenceFromBranch(std::string_view branch) {
  std::string_view b = base::TrimSpace(branch);
  if (!b.starts_with(kDefaultBranchPrefix)) return 0;
  return parseWorktreeSequenceName(b.substr(kDefaultBranchPrefix.size()));
}

int64_t parseWorktreeSequenceFromPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return 0;
  return parseWorktreeSequenceName(Base(p));
}

// The short ref format drops "refs/heads/", which leaves the form parseWorktreeSequenceFromBranch
// expects.
base::Result<std::vector<std::string>> listVelmoraWorktreeBranches(const base::Context& ctx,
                                                                   std::string_view dir) {
  auto out =
      RunGit(ctx, {.dir = std::string(dir),
                   .args = {"for-each-ref", "--format=%(refname:short)",
                            std::string("refs/heads/") + std::string(kDefaultBranchPrefix)}});
  if (!out) return base::Fail(base::Wrap(out.error(), "list velmora worktree branches"));
  std::vector<std::string> branches;
  // No matching branch is an ordinary result; returning here keeps a blank name out of the list.
  if (out->empty()) return branches;
  for (std::string_view line : base::SplitLines(*out)) branches.emplace_back(line);
  return branches;
}

base::Result<int64_t> highestClaimedWorktreeSequence(const base::Context& ctx,
                                                     std::string_view repo,
                                                     const std::vector<SequenceClaim>& claims) {
  int64_t best = 0;
  for (const SequenceClaim& c : claims) {
    // Any field may raise the result, and text without a number adds 0: a claim with sequence 2
    // and a path ending in "worktree-session-5" counts as 5.
    best = std::max({best, c.sequence, parseWorktreeSequenceFromName(c.name),
                     parseWorktreeSequenceFromBranch(c.branch),
                     parseWorktreeSequenceFromPath(c.path)});
  }
  if (base::TrimSpace(repo).empty()) return best;
  std::string root = base::CleanPath(base::TrimSpace(repo)) + ".worktrees";
  // Entries are judged by name alone, so ".", ".." and unrelated files give 0. A root that does
  // not exist is normal before the first worktree is made.
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) best = std::max(best, parseWorktreeSequenceName(e->d_name));
    ::closedir(d);
  } else if (errno != ENOENT) {
    // An unreadable root is an error, since a maximum without its entries could lead the caller to
    // a number already in use.
    return base::Fail(base::Errorf("read worktrees root {}: {}", root, std::strerror(errno)));
  }
  // Branches are counted too because one can outlive its directory: RemoveWorktree keeps the
  // branch unless asked to delete it.
  VM_ASSIGN_OR_RETURN(std::vector<std::string> branches,
                      listVelmoraWorktreeBranches(ctx, base::TrimSpace(repo)));
  for (const std::string& b : branches) best = std::max(best, parseWorktreeSequenceFromBranch(b));
  return best;
}

base::Result<bool> gitBranchExists(const base::Context& ctx, std::string_view dir,
                                   std::string_view branch) {
  // ExecGit hands back the exit status, which is needed here because exit 1 is an answer and not a
  // failure.
  auto r = ExecGit(
      ctx, {.dir = std::string(dir),
            .args = {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)}});
  if (!r) return base::Fail(base::Wrap(r.error(), "check branch {}", branch));
  // The signal is tested along with the code so that a killed git does not pass for "exists".
  if (r->status.code == 0 && r->status.signal == 0) return true;
  if (r->status.code == 1) return false;
  return base::Fail(base::Errorf("check branch {}: {}", branch, ExitText(r->status)));
}

base::Result<std::string> resolveDefaultBranchName(const base::Context& ctx, std::string_view dir) {
  std::string d(dir);
  // A failure here, such as a repository without origin/HEAD, is not reported; the search moves on
  // to the local names.
  if (auto origin = RunGit(
          ctx,
          {.dir = d, .args = {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}})) {
    std::string name = base::Trimmed(*origin);
    // Seven is the length of "origin/": "origin/develop" becomes "develop".
    if (name.starts_with("origin/")) name.erase(0, 7);
    if (!name.empty()) return name;
  }
  for (std::string_view candidate : {"main", "master"}) {
    // Unlike the origin step, a git failure here ends the search; an absent branch just moves it
    // on.
    VM_ASSIGN_OR_RETURN(bool exists, gitBranchExists(ctx, dir, candidate));
    if (exists) return std::string(candidate);
  }
  auto head = RunGit(ctx, {.dir = d, .args = {"rev-parse", "--abbrev-ref", "HEAD"}});
  if (!head) return base::Fail(base::Wrap(head.error(), "resolve default branch"));
  std::string name = base::Trimmed(*head);
  // With a detached HEAD, git prints the word "HEAD" itself, which names no branch.
  if (!name.empty() && name != "HEAD") return name;
  return base::Fail(
      base::Error::New("resolve default branch: detached HEAD with no fallback branch"));
}

base::Result<std::string> resolveBaselineCommit(const base::Context& ctx, std::string_view dir,
                                                std::string_view mode) {
  std::string d(dir);
  // The comparison is exact and any other text means the default branch, so CreateWorktree
  // normalises the mode first.
  if (mode == kBaselineHead) {
    auto r = RunGit(ctx, {.dir = d, .args = {"rev-parse", "--verify", "HEAD"}});
    if (!r) return base::Fail(base::Wrap(r.error(), "resolve HEAD baseline commit"));
    return base::Trimmed(*r);
  }
  VM_ASSIGN_OR_RETURN(std::string branch, resolveDefaultBranchName(ctx, dir));
  if (branch.starts_with("-")) {
    return base::Fail(
        base::Errorf("resolve default branch baseline commit ({}): invalid name", branch));
  }
  // `--verify` demands exactly one object, and `--end-of-options` keeps the name from being read
  // as a switch.
  auto r = RunGit(ctx, {.dir = d, .args = {"rev-parse", "--verify", "--end-of-options", branch}});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "resolve default branch baseline commit ({})", branch));
  }
  return base::Trimmed(*r);
}

// Case matters: " head " is accepted after trimming, but "HEAD" falls to the default branch.
std::string NormalizeWorktreeBaseline(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v == kBaselineHead) return std::string(kBaselineHead);
  return std::string(kBaselineDefaultBranch);
}

bool isWorktreeSequenceConflictError(const base::Error& err) {
  if (base::Is(err, ErrWorktreeSequenceConflict)) return true;
  // The fallback matches git's English wording, so it depends on git running with untranslated
  // messages. "pathspec" alone is not enough, as it also appears in errors about paths that match
  // nothing.
  const std::string& text = err.message();
  if (text.find("already exists") != std::string::npos) return true;
  if (text.find("is already checked out") != std::string::npos) return true;
  return text.find("pathspec") != std::string::npos && text.find("exists") != std::string::npos;
}

base::Result<bool> pathExists(std::string_view path) {
  struct stat st;
  std::string p(path);
  if (::stat(p.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::Fail(base::Error::WithCause(
      fmt::format("stat path {}: stat {}: {}", p, p, std::strerror(errno)), ErrStatFailed));
}

bool isGitRepo(const base::Context& ctx, std::string_view dir) {
  auto r = RunGit(ctx, {.dir = std::string(dir), .args = {"rev-parse", "--is-inside-work-tree"}});
  // Any git failure counts as false, and so does a bare repository, where git succeeds but prints
  // "false".
  return r && *r == "true";
}

base::Result<CreateResult> CreateWorktree(const base::Context& ctx, const CreateRequest& req) {
  VM_ASSIGN_OR_RETURN(Layout l,
                      ComputeLayout(req.repo, req.sequence, req.name_prefix, req.branch_prefix));
  // git's own rules for a branch name (no spaces, no "@{", no ".lock"...).
  // Asked in the repository: from the server's own directory git would give
  // up when that directory sits in a broken checkout.
  auto ref_ok = ExecGit(ctx, {.dir = req.repo, .args = {"check-ref-format", "--branch", l.branch}});
  if (!ref_ok || !ref_ok->status.Success()) {
    return base::Fail(invalidName("invalid worktree branch name: " + l.branch));
  }
  std::error_code ec;
  std::filesystem::create_directories(l.root, ec);
  if (ec) {
    return base::Fail(base::Error::WithCause(
        fmt::format("create worktrees root {}: mkdir {}: {}", l.root, l.root, ec.message()),
        ErrMkdirFailed));
  }
  // create_directories keeps an existing root's mode; a new one gets 0755.
  VM_ASSIGN_OR_RETURN(bool path_taken, pathExists(l.path));
  // This check is more than a nicer message: `git worktree add` accepts an existing empty
  // directory, so a leftover one would otherwise be reused.
  if (path_taken) return base::Fail(conflict("worktree path already exists: " + l.path));
  VM_ASSIGN_OR_RETURN(bool branch_taken, gitBranchExists(ctx, req.repo, l.branch));
  if (branch_taken) return base::Fail(conflict("branch already exists: " + l.branch));

  std::string mode = NormalizeWorktreeBaseline(req.baseline_mode);
  // Resolved before the add, so a missing baseline fails while neither branch nor worktree exists
  // yet.
  VM_ASSIGN_OR_RETURN(std::string commit, resolveBaselineCommit(ctx, req.repo, mode));

  auto added = RunGit(
      ctx, {.dir = req.repo, .args = {"worktree", "add", "-b", l.branch, "--", l.path, commit}});
  if (!added) {
    // Another creator may take the number after the checks above. Git then refuses, and the caller
    // gets the same retryable conflict as from the checks; other failures keep git's error.
    if (isWorktreeSequenceConflictError(added.error())) {
      return base::Fail(conflict(
          fmt::format("create linked worktree failed (path={}, branch={})", l.path, l.branch)));
    }
    return base::Fail(base::Wrap(added.error(),
                                 "create linked worktree failed (path={}, branch={}, baseline={})",
                                 l.path, l.branch, mode));
  }
  return CreateResult{req.sequence, l.path, l.branch, mode};
}

RemoveResult RemoveWorktree(const base::Context& ctx, std::string_view repo,
                            std::string_view worktree_path, std::string_view branch,
                            bool remove_branch) {
  RemoveResult out;
  std::string dir(repo);
  // The worktree has to go first, because git refuses to delete a branch that is checked out in
  // one.
  auto removed =
      RunGit(ctx, {.dir = dir, .args = {"worktree", "remove", "--", std::string(worktree_path)}});
  if (!removed) {
    out.error = removed.error();
    return out;
  }
  out.removed_worktree = true;
  std::string b = base::Trimmed(branch);
  // Leaving the branch alone is a success: removed_branch stays false and no error is set.
  if (!remove_branch || b.empty()) return out;
  if (b.starts_with("-")) {
    out.error = base::Errorf("invalid branch name: {}", b);
    return out;
  }
  // `-D` deletes the branch even when its commits are unmerged, so commits held by no other ref
  // lose their name here.
  auto deleted = RunGit(ctx, {.dir = dir, .args = {"branch", "-D", "--", b}});
  if (!deleted) {
    out.error = deleted.error();
    return out;
  }
  out.removed_branch = true;
  return out;
}

}  // namespace velmora::worktrees
