// The raw connection a handler takes over from the HTTP server.
//
// `Hijacker::Hijack` gives one of these for a WebSocket upgrade or any other
// protocol switch: the connected socket plus the bytes the client already
// sent past the request (a pipelined first frame, say), which the server had
// read into its buffer. Read those first: `Read` does it for you.
//
//   auto conn = w.Capabilities().hijacker->Hijack();  // after checking it is there
//   if (!conn) return;
//   (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n...\r\n\r\n");
//   char buf[4096];
//   auto n = (*conn)->Read(buf, sizeof buf);  // 0 once the peer closed
//
// A default-constructed connection has no socket (a placeholder for tests).
// Destroying the object closes the socket unless it was released.
//
// Thread-safety: owned by the handler that took it over; one thread at a
// time, except Interrupt, which any thread may call while the owner blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::http {

class HijackedConnection {
 public:
  HijackedConnection() = default;
  // Takes ownership of the connected socket `fd`; `buffered` are bytes read
  // from it that belong to whoever reads next.
  HijackedConnection(int fd, std::string buffered, std::string remote_addr);
  virtual ~HijackedConnection();

  HijackedConnection(const HijackedConnection&) = delete;
  HijackedConnection& operator=(const HijackedConnection&) = delete;

  // The socket, or -1 (none, released or closed). The socket is blocking.
  int fd() const { return fd_; }
  // "ip:port" of the peer.
  const std::string& remote_addr() const { return remote_addr_; }

  // The bytes already read past the request that Read has not handed out yet.
  const std::string& buffered() const { return buffered_; }
  // Hands out the buffered bytes and forgets them (for callers that read the
  // socket themselves).
  std::string TakeBuffered();

  // Reads up to `n` bytes: buffered bytes first, then from the socket
  // (blocking). Gives 0 when the peer closed its side, or the socket error.
  base::Result<size_t> Read(char* buf, size_t n);

  // Writes all of `data` (blocking; no time-out), or gives the socket error.
  base::Status Write(std::string_view data);

  // Shuts the socket down both ways, waking a Read or Write blocked on
  // another thread. The descriptor stays open until Close or destruction.
  void Interrupt();

  // Closes the socket. Idempotent.
  void Close();

  // Gives up ownership: returns the socket (the caller must close it) and
  // leaves this object without one.
  int Release();

 private:
  int fd_ = -1;
  std::string buffered_;
  std::string remote_addr_;
};

}  // namespace velmora::http
