// Running git for worktree and project work, the same way everywhere.
//
// git runs as an argument list (never through a shell) in its own process
// group with stdin on /dev/null, and its whole group is killed at the
// deadline. Every call carries "-c color.ui=never -c core.quotePath=true" and
// LC_ALL=C, so a user's configuration or locale cannot change what we parse
// (conflicts are recognised from git's English messages). The environment is
// ours without our secrets, without any "*_API_KEY" and without the variables
// that aim git at another repository (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE
// and the like); GIT_LITERAL_PATHSPECS=1 makes every path we pass name
// exactly one path. Every git child of both programs gets this environment.
//
// Values come from standard output only; standard error joins the text only
// in error messages, so a git warning cannot become part of a path.
//
//   VM_ASSIGN_OR_RETURN(std::string top,
//                       RunGit(ctx, {.dir = repo, .args = {"rev-parse", "--show-toplevel"}}));
//
// Thread-safety: thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"

namespace velmora::worktrees {

// The limit of one git command.
inline constexpr std::chrono::seconds kGitTimeout{20};
// The limit of a clone, which for any real repository takes longer.
inline constexpr std::chrono::minutes kCloneTimeout{10};

struct GitCommand {
  std::string dir{};                     // working directory; empty keeps ours
  std::vector<std::string> args{};       // after "git" and the fixed settings
  std::vector<std::string> extra_env{};  // "K=V" entries added last
  std::vector<std::string> secrets{};    // replaced by "[REDACTED]" in error texts
  std::chrono::nanoseconds timeout = kGitTimeout;
};

struct GitOutput {
  base::ExitStatus status;
  std::string out;  // standard output as written
  std::string err;  // standard error as written
};

// Runs the command to its end. An error only when git could not start or
// the deadline or `ctx` ended it (the group is killed then).
base::Result<GitOutput> ExecGit(const base::Context& ctx, const GitCommand& cmd);

// Runs the command and gives its trimmed standard output. A failure reads
// "git <args>: <process error> (<output>)" (or without the parenthesis when
// git printed nothing), with every secret redacted.
base::Result<std::string> RunGit(const base::Context& ctx, const GitCommand& cmd);

// The environment a git child gets (see the header comment), then `extra`.
std::vector<std::string> GitChildEnvironment(const std::vector<std::string>& extra = {});

// `text` with every trimmed, non-empty secret replaced by "[REDACTED]", in
// the order given.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

// "exit status 3" or "signal: killed".
std::string ExitText(const base::ExitStatus& status);

}  // namespace velmora::worktrees
