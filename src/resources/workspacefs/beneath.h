// Opening files beneath a directory that was opened once, so a path that was
// checked cannot be redirected afterwards: a directory swapped for a link by
// a concurrent process (an agent, a terminal) makes the open fail instead of
// leaving the root.
//
//   VM_ASSIGN_OR_RETURN(UniqueFd root, OpenDirectory("/src/app"));
//   UniqueFd f = OpenBeneath(root.get(), "src/main.cc", O_RDONLY);
//   if (!f) ... errno-style f.error() (ELOOP or EXDEV for a link on the way)
//
// The kernel's openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS does the work; on kernels without it every element
// is opened in turn with O_NOFOLLOW, which refuses links the same way.
// Callers pass the path after their own link resolution, so refusing every
// link here costs nothing a checked path needs.
//
// Thread-safety: stateless functions; descriptors belong to the caller.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace velmora::workspacefs {

// An owned file descriptor, closed at scope end; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor; the close's own result (0 or errno).
  int reset(int fd = -1) {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = fd;
    return err;
  }

 private:
  int fd_ = -1;
};

// A descriptor, or the errno of the failure.
struct FdResult {
  UniqueFd fd;
  int error = 0;
  explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens an absolute directory path the ordinary way (links followed).
FdResult OpenDirectory(const std::string& path);

// Opens `rel` (relative, cleaned, no ".."; "" or "." for `dir` itself)
// beneath `dir` without following any link. `flags` are open(2) flags.
FdResult OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// OpenBeneath's road for kernels without openat2, callable on any kernel
// (tests).
FdResult OpenBeneathByWalk(int dir, std::string_view rel, int flags, mode_t mode = 0);

// Creates every missing directory of `rel` beneath `dir` with `mode`,
// refusing links; gives the innermost directory opened.
FdResult MkdirAllBeneath(int dir, std::string_view rel, mode_t mode);

// True when this kernel offers openat2 (asked once).
bool HaveOpenat2();

}  // namespace velmora::workspacefs
