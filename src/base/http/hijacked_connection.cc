/*
 * Reads hand out the buffered bytes before touching the socket, and fd_ doubles as the mark of
 * ownership. Once Close or Release has set it to -1, Write and socket reads fail, and the
 * destructor has nothing to close.
 */
#include "base/http/hijacked_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::http {

HijackedConnection::HijackedConnection(int fd, std::string buffered, std::string remote_addr)
    : fd_(fd), buffered_(std::move(buffered)), remote_addr_(std::move(remote_addr)) {}

HijackedConnection::~HijackedConnection() { Close(); }

std::string HijackedConnection::TakeBuffered() { return std::exchange(buffered_, std::string()); }

base::Result<size_t> HijackedConnection::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (!buffered_.empty()) {
    // A short count is normal: with 3 bytes buffered and n = 10 this gives 3 rather than going on
    // to a recv that could block.
    size_t take = std::min(n, buffered_.size());
    std::memcpy(buf, buffered_.data(), take);
    buffered_.erase(0, take);
    return take;
  }
  // Tested after the buffer, so leftover bytes can still be read once the socket is closed or
  // released.
  if (fd_ < 0) return base::Fail(base::Error::New("use of closed network connection"));
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::Error::New(std::strerror(errno)));
  }
}

base::Status HijackedConnection::Write(std::string_view data) {
  if (fd_ < 0) return base::Fail(base::Error::New("use of closed network connection"));
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return base::Ok();
}

void HijackedConnection::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void HijackedConnection::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

int HijackedConnection::Release() { return std::exchange(fd_, -1); }

}  // namespace velmora::http
