// Confinement of every path a file or command tool receives, and the
// process-wide per-path lock that keeps two changes of one file apart.
//
// A relative path is taken against the workspace root, an absolute one only
// when it lies inside; links may not lead out, and a final component that is
// a link is refused. The refusals of the root-confined access become the
// tools' own texts ("path traversal not allowed", "path is required").
//
//   PathValidator v = NewPathValidator(workdir);
//   VM_ASSIGN_OR_RETURN(std::string abs, v.ValidateFile(input.path));
//   return WithFileMutationQueue(abs, [&] { return rewrite(abs); });
//
// Thread-safety: a validator is thread-safe (its lazily made root access is
// filled once); the lock table is process-wide and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/registry.h"
#include "resources/workspacefs/scoped_fs.h"

namespace velmora::tools {

inline const base::Error ErrPathTraversal = base::Error::New("path traversal not allowed");
inline const base::Error ErrPathRequired = base::Error::New("path is required");
inline const base::Error ErrFileNotFound = base::Error::New("file not found");
inline const base::Error ErrNotAFile = base::Error::New("path is not a file");
inline const base::Error ErrNotADirectory = base::Error::New("path is not a directory");
inline const base::Error ErrFileTooLarge = base::Error::New("file exceeds size limit");

// Files above this many bytes are refused by reads and edits and skipped by
// searches.
inline constexpr int64_t kMaxFileSize = 10 * 1024 * 1024;

class PathValidator {
 public:
  // An empty path is the workspace root itself. Otherwise the absolute path
  // inside the root (lexically joined; links checked, not substituted; need
  // not exist), or "path traversal not allowed", "path is required", or an
  // other error of the resolution unchanged.
  base::Result<std::string> Validate(std::string_view path) const;
  // Validate, then "file not found" when nothing is there (links followed).
  base::Result<std::string> ValidateExists(std::string_view path) const;
  // ValidateExists, then "path is not a file" for a directory.
  base::Result<std::string> ValidateFile(std::string_view path) const;
  // ValidateExists, then "path is not a directory" for anything else.
  base::Result<std::string> ValidateDirectory(std::string_view path) const;

  // The path relative to the root ("." for the root, ".." steps outside),
  // or the path unchanged when there is no relative form.
  std::string RelativePath(std::string_view abs) const;
  const std::string& WorkspacePath() const { return state_->workspace_path; }

 private:
  friend PathValidator NewPathValidator(std::string_view workspace);
  struct State {
    std::string workspace_path;
    std::once_flag once;
    std::optional<workspacefs::ScopedFS> fs;
  };
  workspacefs::ScopedFS scopedFS() const;

  std::shared_ptr<State> state_;
};

// Never fails: an unusable root makes every later resolution fail instead.
PathValidator NewPathValidator(std::string_view workspace);

// Runs `op` under the lock of the cleaned `path`, shared by every validator
// and tool set of the process. Entries exist only while someone holds or
// waits for them.
base::Result<mcp::ToolResult> WithFileMutationQueue(
    std::string_view path, const std::function<base::Result<mcp::ToolResult>()>& op);

// The number of paths with a holder or waiter right now (for tests).
size_t FileMutationQueueSize();

}  // namespace velmora::tools
