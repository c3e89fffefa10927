#include "resources/workspacefs/beneath.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <vector>

namespace velmora::workspacefs {

namespace {

std::vector<std::string_view> elements(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

FdResult failed(int err) { return FdResult{UniqueFd(), err}; }

FdResult walk(int dir, std::string_view rel, int flags, mode_t mode, bool create_dirs,
              mode_t dir_mode) {
  std::vector<std::string_view> parts = elements(rel);
  for (auto part : parts) {
    if (part == "..") return failed(EXDEV);  // never above the directory
  }
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return failed(errno);
  if (parts.empty()) {
    if (create_dirs) return FdResult{std::move(cur), 0};
    // The directory itself, opened afresh with the caller's flags.
    int fd = ::openat(cur.get(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    return FdResult{UniqueFd(fd), 0};
  }
  const size_t dirs = create_dirs ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < dirs; ++i) {
    std::string name(parts[i]);
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create_dirs) {
      if (::mkdirat(cur.get(), name.c_str(), dir_mode) != 0 && errno != EEXIST) {
        return failed(errno);
      }
      fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      // O_DIRECTORY with O_NOFOLLOW reports a link as "not a directory";
      // callers tell a link on the way from a file in the way.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return failed(ELOOP);
      }
      return failed(err);
    }
    cur.reset(fd);
  }
  if (create_dirs) return FdResult{std::move(cur), 0};
  std::string last(parts.back());
  int fd = ::openat(cur.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  return FdResult{UniqueFd(fd), 0};
}

}  // namespace

bool HaveOpenat2() {
  static const bool have = [] {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how));
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // ENOSYS: an old kernel; EPERM: a seccomp filter that refuses it.
    return errno != ENOSYS && errno != EPERM;
  }();
  return have;
}

FdResult OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  return FdResult{UniqueFd(fd), 0};
}

FdResult OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  if (HaveOpenat2()) {
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return FdResult{UniqueFd(static_cast<int>(fd)), 0};
    // EAGAIN: a concurrent rename elsewhere on the system; the walk below
    // is just as strict and does not retry-loop in the kernel.
    if (errno != EAGAIN) return failed(errno);
  }
  return walk(dir, rel, flags, mode, false, 0);
}

FdResult OpenBeneathByWalk(int dir, std::string_view rel, int flags, mode_t mode) {
  return walk(dir, rel, flags, mode, false, 0);
}

FdResult MkdirAllBeneath(int dir, std::string_view rel, mode_t mode) {
  return walk(dir, rel, 0, 0, true, mode);
}

}  // namespace velmora::workspacefs
