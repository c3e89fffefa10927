/*
 * Delivers log bytes to a file descriptor or an in-memory string, each writer holding its own
 * mutex for the whole call, so a reader of the string sees only complete appends.
 */
#include "base/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::log {

base::Result<size_t> FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(*failed_);
  size_t done = 0;
  while (done < bytes.size()) {
    // Resumes after a short write: if 4 of 10 bytes went out, the next call offers the 6 from
    // offset 4.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // Saved at once, since the formatting calls below may change errno.
    const int err = errno;
    if (err == EINTR) continue;
    base::Error e = base::Errorf("write fd {}: {}", fd_, std::strerror(err));
    // A reader that is only behind keeps the next records.
    if (err != EAGAIN && err != EWOULDBLOCK) failed_ = e;
    return base::Fail(std::move(e));
  }
  return done;
}

Writer& StderrWriter() {
  static FdWriter* writer = new FdWriter(2);  // never destroyed: used until exit
  return *writer;
}

base::Result<size_t> StringWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  return bytes.size();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> StringWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb" gives "a", "", "b"; after a final newline start equals the size, so no empty line is
  // added.
  while (start < buf_.size()) {
    size_t end = buf_.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(buf_.substr(start));
      break;
    }
    lines.push_back(buf_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace velmora::log
