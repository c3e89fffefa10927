// The setup of a new worktree: the include copy and the setup script.
//
// ".worktreeinclude" (in ".velmora/" first, else at the project root) names
// git-ignored files and folders to copy from the main checkout into the new
// worktree; only entries that ".gitignore" lists as the same path are copied.
// On the source side every entry must resolve (links followed) inside the
// checkout; on the destination side no link is ever followed: each folder is
// opened with O_NOFOLLOW relative to the worktree, so a committed link
// cannot carry a write outside it.
//
// ".worktreesetup" is run with `sh` in the new worktree on a background task,
// with our environment minus our secrets, under its own deadline; at the
// deadline the script's whole process group is killed.
//
//   VM_ASSIGN_OR_RETURN(auto copied, RunWorktreeFileCopy(repo, worktree));
//   runner.Start(repo, worktree, [](const SetupOutcome& o) { ...report... });
//
// Thread-safety: the functions are thread-safe; a SetupRunner may start
// scripts from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace velmora::worktrees {

inline constexpr std::chrono::seconds kSetupScriptTimeout{300};
// Output in setup events is cut to this many bytes, then marked.
inline constexpr size_t kSetupEventOutputLimit = 2000;

// The first of "<dir>/.velmora/<name>" and "<dir>/<name>" that exists; "".
std::string findConfigFile(std::string_view dir, std::string_view name);

// Pattern lines of a text: trimmed, without blanks, "#" and "!" lines; a line
// longer than 64 KiB ends the reading.
std::vector<std::string> parsePatternLines(std::istream& in);

// A pattern without trailing "/", cleaned; nullopt for empty, NUL, anchored
// ("/..."), "." and climbing ("..", "../...") ones.
std::optional<std::string> normalizePattern(std::string_view pattern);

// The include patterns, in order, whose normal form is also an ignore
// pattern's normal form; each in its normal form.
std::vector<std::string> intersectWithGitignore(const std::vector<std::string>& include,
                                                const std::vector<std::string>& ignore);

// Copies the selected entries from `source` into `target`; gives the entries
// copied. Fails only when an include or ignore file exists but cannot be
// opened ("parse <file>: <cause>", "parse .gitignore: <cause>"); a single
// entry that cannot be copied is skipped.
base::Result<std::vector<std::string>> RunWorktreeFileCopy(std::string_view source,
                                                           std::string_view target);

// `output` cut to kSetupEventOutputLimit bytes on a UTF-8 boundary, then
// "\n... (truncated)"; unchanged when short enough.
std::string TruncateSetupOutput(std::string_view output);

struct SetupOutcome {
  std::string worktree;
  bool ok = false;
  std::string error;   // ".worktreesetup timed out after 5m0s" or the exit text
  std::string output;  // the whole output, trimmed
};

// Starts setup scripts on background tasks it owns. Closing (or destroying)
// it kills the scripts still running and waits for their tasks.
class SetupRunner {
 public:
  explicit SetupRunner(std::chrono::nanoseconds timeout = kSetupScriptTimeout)
      : timeout_(timeout) {}
  ~SetupRunner() { Close(); }

  // Finds ".worktreesetup" in `source` and runs it in `target`; `done` gets
  // the outcome on the script's task. False when there is no script.
  bool Start(std::string_view source, std::string_view target,
             std::function<void(const SetupOutcome&)> done);

  void Close() { tasks_.Join(); }

 private:
  std::chrono::nanoseconds timeout_;
  base::TaskGroup tasks_;
};

}  // namespace velmora::worktrees
