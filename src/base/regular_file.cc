#include "base/regular_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::base {

std::string FileReadError::Text() const {
  switch (kind) {
    case FileFault::kNotRegular:
      return "not a regular file";
    case FileFault::kTooLarge:
      return "file too large";
    case FileFault::kSystem:
      break;
  }
  return std::strerror(err);
}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, FileReadError> OpenRegularFile(std::string_view path, int dir_fd) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) {
    return std::unexpected(FileReadError{FileFault::kSystem, ENOENT});
  }
  // Looked at before the open too, so a device node is never opened at all;
  // the descriptor's own status below is what counts.
  struct stat before {};
  if (::fstatat(dir_fd, p.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(before.st_mode) &&
      !S_ISLNK(before.st_mode)) {
    return std::unexpected(FileReadError{FileFault::kNotRegular, 0});
  }
  // O_NONBLOCK only matters for the open itself (a pipe without a writer);
  // reads of a regular file never see it.
  int fd = ::openat(dir_fd, p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A directory opens fine read-only; a socket answers ENXIO.
    if (err == ENXIO) return std::unexpected(FileReadError{FileFault::kNotRegular, 0});
    return std::unexpected(FileReadError{FileFault::kSystem, err});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(FileReadError{FileFault::kSystem, err});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{FileFault::kNotRegular, 0});
  }
  return RegularFile(fd, st);
}

std::expected<std::string, FileReadError> ReadAtMost(const RegularFile& f, int64_t cap) {
  if (cap < 0) cap = 0;
  const size_t limit = static_cast<size_t>(cap) + 1;
  // Sized from the status; a file that grew since only costs a few doublings.
  const int64_t hint = std::max<int64_t>(f.status().st_size, 0);
  std::string out;
  out.resize(
      std::clamp<size_t>(static_cast<size_t>(hint) + 1, 1, std::min<size_t>(limit, 1 << 20)));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    ssize_t n = ::pread(f.fd(), out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{FileFault::kSystem, errno});
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(cap)) {
    return std::unexpected(FileReadError{FileFault::kTooLarge, 0});
  }
  out.resize(have);
  return out;
}

std::expected<std::string, FileReadError> ReadRegularFile(std::string_view path, int64_t cap,
                                                          int dir_fd) {
  auto f = OpenRegularFile(path, dir_fd);
  if (!f) return std::unexpected(f.error());
  if (f->status().st_size > cap) return std::unexpected(FileReadError{FileFault::kTooLarge, 0});
  return ReadAtMost(*f, cap);
}

}  // namespace velmora::base
