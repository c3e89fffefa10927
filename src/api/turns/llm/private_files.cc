/*
 * Creates directory chains with a chosen mode and writes whole buffers to a descriptor, returning
 * system errors as statuses.
 */
#include "api/turns/llm/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::api {

base::Status createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Fail(base::Error::New("mkdir: empty path"));
  // Walk from the root so each missing parent gets the same mode.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    // For "/a/b" the parts are "/a" and then "/a/b"; at the end `at` is npos and substr gives the
    // whole path.
    std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("mkdir {}: {}", part, std::strerror(errno)));
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST was accepted above even for a regular file, so the final path is checked to be a
  // directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("mkdir {}: not a directory", path));
  }
  return base::Ok();
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace velmora::api
