// Root-confined file access: the one place that decides whether a path stays
// inside a project directory.
//
// Two resolutions: `ReadTextFile` (through resolveExisting) takes relative
// paths only and checks the path after every link in it is resolved;
// `ResolveWritablePath` also takes absolute paths under the root (spelled
// through either the resolved or the lexical root), need not find the path,
// checks it through its nearest existing ancestor, and refuses a final
// component that is itself a link. Neither ever creates anything.
//
//   VM_ASSIGN_OR_RETURN(ScopedFS fs, NewScopedFS(workdir));
//   VM_ASSIGN_OR_RETURN(std::string abs, fs.ResolveWritablePath("src/new.cc"));
//
// Thread-safety: immutable after construction; share freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lexical_path.h"

namespace velmora::workspacefs {

inline const base::Error ErrRootRequired = base::Error::New("workspace root is required");
inline const base::Error ErrPathRequired = base::Error::New("workspace path is required");
inline const base::Error ErrPathNotRelative = base::Error::New("workspace path must be relative");
inline const base::Error ErrPathOutsideRoot = base::Error::New("workspace path is outside root");

// The cause of every platform error that says a path does not exist.
inline const base::Error ErrNotExist = base::Error::New("file does not exist");
// What sits at the path is a pipe, socket, device or directory.
inline const base::Error ErrNotRegularFile = base::Error::New("not a regular file");
// The file holds more bytes than the reader's cap.
inline const base::Error ErrFileTooLarge = base::Error::New("file too large");

// "<op> <path>: <strerror>", with ErrNotExist in the chain for ENOENT.
base::Error SysError(std::string_view op, std::string_view path, int err);

// The lexical clean every path here goes through.
using base::CleanPath;
// CleanPath of `a` + "/" + `b` (or of the non-empty one).
std::string JoinPath(std::string_view a, std::string_view b);
// The lexical path from `base` to `target` such that JoinPath(base, result)
// is CleanPath(target); fails when one is absolute and the other is not or
// when `base` climbs further than `target` can follow.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);
// The directory part: everything before the last separator, cleaned.
std::string DirPath(std::string_view path);
// The absolute form of `path` against the process's working directory, cleaned.
base::Result<std::string> AbsPath(std::string_view path);
// Every link of `path` resolved (realpath); a missing component fails with a
// not-found error.
base::Result<std::string> EvalSymlinks(std::string_view path);
// True when `path` is `root` or below it, lexically.
bool IsWithinRoot(std::string_view root, std::string_view path);

class ScopedFS {
 public:
  // The zero value: every resolution fails with ErrRootRequired.
  ScopedFS() = default;

  const std::string& root() const { return root_; }
  const std::string& lexical_root() const { return lexical_root_; }

  // The whole content of an existing regular file inside the root; relative
  // paths only. Anything else at the path fails at once with
  // ErrNotRegularFile (a pipe is never waited on), more than `max_bytes`
  // bytes with ErrFileTooLarge (also when the file grows while read).
  base::Result<std::string> ReadTextFile(std::string_view path, int64_t max_bytes) const;

  // The resolved absolute path ReadTextFile would open, under the same
  // checks: for callers that stream a file instead of holding it whole.
  base::Result<std::string> ResolveReadablePath(std::string_view path) const {
    return resolveExisting(path);
  }

  // The absolute path under the root at which the caller may create, write or
  // run in; links in the middle are checked but kept in the result.
  base::Result<std::string> ResolveWritablePath(std::string_view path) const;

 private:
  friend base::Result<ScopedFS> NewScopedFS(std::string_view root);

  base::Result<std::string> resolveLexical(std::string_view path) const;
  base::Result<std::string> resolveExisting(std::string_view path) const;
  base::Result<std::string> resolveLexicalAllowAbsolute(std::string_view path) const;
  base::Result<std::string> existingAncestor(std::string_view start) const;
  bool hasRoot() const;

  std::string root_;
  std::string lexical_root_;
};

// Fails with ErrRootRequired for a blank root; a root that does not exist is
// accepted unresolved.
base::Result<ScopedFS> NewScopedFS(std::string_view root);

}  // namespace velmora::workspacefs
