// Root-confined file access.
#include "resources/workspacefs/scoped_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/regular_file.h"
#include "base/strings.h"

namespace velmora::workspacefs {

// ENOENT alone gets ErrNotExist as its cause. ResolveWritablePath relies on that to tell a missing
// path from a real failure.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return base::Error::WithCause(std::move(text), ErrNotExist);
  return base::Error::New(std::move(text));
}

// An absolute `b` does not replace `a`: "/r" and "/x" give "/r/x". A ".." in `b` can climb above
// `a`, so ScopedFS checks the result with IsWithinRoot.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

// Works on the text alone, without touching the disk. From "/a/b/c" to "/a/d" the common part ends
// after "/a/"; the rest "b/c" has one slash and gives "../..", then "d" is added for "../../d".
base::Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // An empty base matches no element, so a relative target comes back whole.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::Fail(base::Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  };
  // Relating an absolute path to a relative one would need the working directory.
  if (base_slashed != targ_slashed) return cannot();
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Compares whole elements, so "/root" is no prefix of "/rootx". b0 and t0 mark where the first
  // differing elements start. The loop ends because equal paths have already returned.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back down from ".." would need the name of the directory that was left, which the text
  // does not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (tl != t0) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

// The slash is kept before cleaning, so the parent of "/a" is "/" and not an empty path. "/" is
// its own parent, which existingAncestor uses to stop climbing.
std::string DirPath(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, i + 1));
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(SysError("getwd", "", errno));
  return JoinPath(buf, path);
}

// realpath needs every element to exist, so a missing one gives ErrNotExist. It allocates the
// result, which is freed here after the copy.
base::Result<std::string> EvalSymlinks(std::string_view path) {
  std::string p(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(SysError("lstat", p, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// With root "/w", the path "/w2" becomes "../w2" and is outside, while a file named "..x" is
// inside. Links are not followed, so a path must be resolved first for the answer to hold on disk.
bool IsWithinRoot(std::string_view root, std::string_view path) {
  auto rel = RelPath(CleanPath(root), CleanPath(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

namespace {

bool ContainsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

base::Result<ScopedFS> NewScopedFS(std::string_view root) {
  std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return base::Fail(ErrRootRequired);
  VM_ASSIGN_OR_RETURN(std::string abs, AbsPath(trimmed));
  ScopedFS fs;
  fs.lexical_root_ = abs;
  // A root that cannot be resolved, for instance because it does not exist yet, is kept as its
  // absolute path and construction still succeeds.
  auto resolved = EvalSymlinks(abs);
  fs.root_ = resolved ? CleanPath(*resolved) : abs;
  return fs;
}

bool ScopedFS::hasRoot() const { return !base::TrimSpace(root_).empty(); }

base::Result<std::string> ScopedFS::resolveLexical(std::string_view path) const {
  if (!hasRoot()) return base::Fail(ErrRootRequired);
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(ErrPathRequired);
  // A NUL would cut the path short at c_str(), so the system would see a different path from the
  // one checked.
  if (ContainsNUL(p) || p[0] == '/') return base::Fail(ErrPathNotRelative);
  std::string candidate = JoinPath(root_, p);
  // With root "/w", "a/../b" becomes "/w/b" and passes, while "a/../../x" becomes "/x" and is
  // refused.
  if (!IsWithinRoot(root_, candidate)) return base::Fail(ErrPathOutsideRoot);
  return candidate;
}

// Checks twice: the text first, then the real location after links. A link that stays inside the
// root is allowed, and the resolved path is returned so the caller opens what was checked.
base::Result<std::string> ScopedFS::resolveExisting(std::string_view path) const {
  VM_ASSIGN_OR_RETURN(std::string candidate, resolveLexical(path));
  VM_ASSIGN_OR_RETURN(std::string resolved, EvalSymlinks(candidate));
  if (!IsWithinRoot(root_, resolved)) return base::Fail(ErrPathOutsideRoot);
  return resolved;
}

base::Result<std::string> ScopedFS::resolveLexicalAllowAbsolute(std::string_view path) const {
  if (!hasRoot()) return base::Fail(ErrRootRequired);
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(ErrPathRequired);
  if (ContainsNUL(p)) return base::Fail(ErrPathOutsideRoot);
  std::string candidate;
  if (p[0] == '/') {
    std::string cleaned = CleanPath(p);
    if (IsWithinRoot(root_, cleaned)) {
      candidate = cleaned;
    } else if (!lexical_root_.empty() && IsWithinRoot(lexical_root_, cleaned)) {
      // Moves a path given under the unresolved root to the resolved one: if "/link" resolves to
      // "/real", "/link/a" becomes "/real/a".
      VM_ASSIGN_OR_RETURN(std::string rel, RelPath(lexical_root_, cleaned));
      candidate = JoinPath(root_, rel);
    } else {
      return base::Fail(ErrPathOutsideRoot);
    }
  } else {
    candidate = JoinPath(root_, p);
  }
  candidate = CleanPath(candidate);
  // The relative branch has not been checked until here, so "../x" is caught by this test.
  if (!IsWithinRoot(root_, candidate)) return base::Fail(ErrPathOutsideRoot);
  return candidate;
}

// Climbs from `start` to the nearest path that exists, without leaving the root.
base::Result<std::string> ScopedFS::existingAncestor(std::string_view start) const {
  std::string current = CleanPath(start);
  const std::string root = CleanPath(root_);
  while (IsWithinRoot(root, current)) {
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) return current;
    if (errno != ENOENT) return base::Fail(SysError("stat", current, errno));
    // A link whose target is missing: where a write through it lands is
    // decided by whatever appears at the target later, maybe outside the
    // root, so it cannot be checked now.
    if (::lstat(current.c_str(), &st) == 0) return base::Fail(ErrPathOutsideRoot);
    // A missing root is returned all the same; the EvalSymlinks call in ResolveWritablePath then
    // reports it.
    if (current == root) return root;
    std::string parent = DirPath(current);
    if (parent == current) return base::Fail(ErrPathOutsideRoot);
    current = std::move(parent);
  }
  return base::Fail(ErrPathOutsideRoot);
}

base::Result<std::string> ScopedFS::ReadTextFile(std::string_view path, int64_t max_bytes) const {
  VM_ASSIGN_OR_RETURN(std::string resolved, resolveExisting(path));
  auto text = base::ReadRegularFile(resolved, max_bytes);
  if (text) return std::move(*text);
  // The first two faults become errors with a fixed cause that callers can test for; a system
  // fault falls through to its errno.
  switch (text.error().kind) {
    case base::FileFault::kNotRegular:
      return base::Fail(base::Error::WithCause(
          fmt::format("read {}: {}", resolved, ErrNotRegularFile.message()), ErrNotRegularFile));
    case base::FileFault::kTooLarge:
      return base::Fail(base::Error::WithCause(
          fmt::format("read {}: {}", resolved, ErrFileTooLarge.message()), ErrFileTooLarge));
    case base::FileFault::kSystem:
      break;
  }
  return base::Fail(SysError("open", resolved, text.error().err));
}

base::Result<std::string> ScopedFS::ResolveWritablePath(std::string_view path) const {
  VM_ASSIGN_OR_RETURN(std::string candidate, resolveLexicalAllowAbsolute(path));
  struct stat st;
  // A link as the last element is refused even when it points inside the root, unlike in
  // resolveExisting. A missing file is fine, as it may be about to be created.
  if (::lstat(candidate.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail(ErrPathOutsideRoot);
  } else if (errno != ENOENT) {
    return base::Fail(SysError("lstat", candidate, errno));
  }
  auto resolved = EvalSymlinks(candidate);
  if (resolved) {
    if (!IsWithinRoot(root_, *resolved)) return base::Fail(ErrPathOutsideRoot);
    // Returns the unresolved path, so links among its parent directories may remain; they were
    // found to lead inside the root.
    return candidate;
  }
  if (!base::Is(resolved.error(), ErrNotExist)) return base::Fail(resolved.error());
  // For "/w/new/f" with only "/w" present, the climb starts at "/w/new" and ends at "/w", whose
  // real location is then checked.
  VM_ASSIGN_OR_RETURN(std::string ancestor, existingAncestor(DirPath(candidate)));
  VM_ASSIGN_OR_RETURN(std::string resolved_ancestor, EvalSymlinks(ancestor));
  if (!IsWithinRoot(root_, resolved_ancestor)) return base::Fail(ErrPathOutsideRoot);
  return candidate;
}

}  // namespace velmora::workspacefs
