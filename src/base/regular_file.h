// Bounded reads of files that arrive by path from a workspace or a user.
//
// Anything can sit at such a path: a named pipe (whose blocking open waits
// for a writer for ever), a socket, a device, a link, or a file that keeps
// growing. The open here never blocks and never follows a final link, the
// opened descriptor must be a regular file, and a read takes at most its cap
// plus one byte, so a file that grew past the cap is caught without reading
// it whole.
//
//   auto text = base::ReadRegularFile(path, 1 << 20);
//   if (!text && text.error().kind == base::FileFault::kTooLarge) ...
//
// Thread-safety: pure functions over the file system; a RegularFile is
// owned by one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::base {

enum class FileFault {
  kSystem,      // the system refused: `err` holds errno (ELOOP for a final link)
  kNotRegular,  // a directory, pipe, socket, device or other non-regular entry
  kTooLarge,    // more bytes than the cap allowed
};

struct FileReadError {
  FileFault kind = FileFault::kSystem;
  int err = 0;

  // "not a regular file", "file too large" or the system's text.
  std::string Text() const;
};

// An open regular file with the status of what was opened.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// Opens `path` (relative to `dir_fd` when it is not absolute) read-only,
// without blocking and without following a final link, and checks that the
// descriptor is a regular file.
std::expected<RegularFile, FileReadError> OpenRegularFile(std::string_view path,
                                                          int dir_fd = AT_FDCWD);

// Reads the file from offset 0; more than `cap` bytes fail with kTooLarge
// (at most `cap` + 1 bytes are ever read, whatever the file's size).
std::expected<std::string, FileReadError> ReadAtMost(const RegularFile& f, int64_t cap);

// OpenRegularFile, a size check on the status, then ReadAtMost.
std::expected<std::string, FileReadError> ReadRegularFile(std::string_view path, int64_t cap,
                                                          int dir_fd = AT_FDCWD);

}  // namespace velmora::base
