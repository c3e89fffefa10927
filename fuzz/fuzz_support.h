// What the harnesses of fuzz/ share: a property check that stops the run
// with a message, and a reader that splits one fuzz input into parts.
//
//   FuzzReader in(data, size);
//   uint8_t mode = in.Byte();
//   std::string_view pattern = in.Part();  // up to the next "\0\1" separator
//   FUZZ_CHECK(result.size() <= limit, "result of {} bytes", result.size());
//
// A failed FUZZ_CHECK aborts, so libFuzzer saves the input as a crash.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "property failed: %s (%s:%d): %s\n", #cond, __FILE__, __LINE__, \
                   ::fmt::format(__VA_ARGS__).c_str());                                    \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace velmora::fuzz {

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The bytes up to the next separator "\0\1" (dropped), or all the rest.
  std::string_view Part() {
    size_t at = rest_.find(std::string_view("\0\1", 2));
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 2);
    return out;
  }

  // Up to `n` bytes.
  std::string_view Take(size_t n) {
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A blocking TCP connection to 127.0.0.1:port. libFuzzer's time-out alarm
// interrupts system calls, so an interrupted connect is waited out.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FUZZ_CHECK(errno == EINTR || errno == EINPROGRESS, "connect: {}", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    FUZZ_CHECK(err == 0, "connect: {}", std::strerror(err));
  }
  return fd;
}

// Descriptors open in this process.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Ends a harness's connection with a reset instead of a closing handshake,
// which leaves no TIME-WAIT behind (millions of connections would otherwise
// use up the local ports), then checks that the server under test does not
// keep a descriptor per connection that ended. A descriptor may still be on
// its way to being closed, so the bound only catches one kept per connection.
inline void ResetAndCheckDescriptors(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  static const size_t baseline = OpenDescriptors();
  FUZZ_CHECK(OpenDescriptors() < baseline + 64, "{} descriptors open, {} at the start",
             OpenDescriptors(), baseline);
}

}  // namespace velmora::fuzz
