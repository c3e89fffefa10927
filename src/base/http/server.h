// The HTTP/1.1 server every API handler runs under.
//
// `Server::Listen` binds a TCP listener; `Serve` starts answering requests on
// it with a `Handler`. A handler runs on one of the server's threads and may
// block as long as it needs (an event stream, a long runner call) without
// holding up any other connection: a request that runs for more than a
// moment gets that thread to itself. Connections waiting between requests
// hold no thread.
//
//   auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
//   if (!server) return base::Wrap(server.error(), "failed to bind to {}", addr);
//   (*server)->Serve(router.AsHandler());
//   ...
//   base::Status st = (*server)->Shutdown(std::chrono::seconds(5));
//
// Every request carries a Context that ends when the client goes away, when
// its handler returns, or when the server begins to stop, so streaming
// handlers end promptly at shutdown.
//
// Thread-safety: thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"

namespace velmora::http {

// A route's own body limit and the answer to a body past it (instead of
// the server's plain 413).
struct BodyLimit {
  int64_t max_bytes = 0;
  int status = 413;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // When set, the server neither reads a body past the limit nor answers
  // it: the handler runs with `Request::body_over_limit` and an empty body,
  // so the route's own checks (sign-in, access) answer before the size
  // does, and the connection closes after that answer.
  bool handler_answers = false;
};

// Limits of a server. Defaults suit a local API server.
struct ServerOptions {
  std::chrono::seconds first_byte_timeout{5};  // a new connection's wait for its first request
  std::chrono::seconds header_timeout{5};      // a request's first byte to the end of its head
  std::chrono::seconds read_timeout{30};       // whole request head+body
  std::chrono::seconds idle_timeout{120};      // keep-alive wait for the next request
  int64_t max_body_bytes = 32 << 20;           // larger bodies get 413
  // A response whose peer, while a write of it waits, takes fewer than
  // min_write_bytes_per_second over this long (no byte at all, or a
  // trickle) fails, and the connection with it: a stream whose reader
  // stopped or all but stopped reading is closed, while one with nothing to
  // send stays open however long it waits. Only the time writes wait counts.
  std::chrono::seconds write_stall_timeout{60};
  int64_t min_write_bytes_per_second = 1024;
  // Asked once a request's head is read (decoded path): a limit for this
  // request below max_body_bytes. A declared length over it is refused
  // before any body byte is read; a chunked body is counted as it arrives.
  std::function<std::optional<BodyLimit>(std::string_view method, std::string_view path)>
      body_limit;
  // Connections open at once. A new one beyond it closes the connection that
  // has waited longest for a request (idle keep-alive ones first); only when
  // none waits is the newcomer closed.
  int max_connections = 4096;
};
// A zero time-out means none.

// See the header comment. Thread-safety: thread-safe.
class Server {
 public:
  // Binds host:port (host may be an IPv6 literal without brackets, a name,
  // "0.0.0.0" or "::"; port 0 = any free port). The error text is the OS
  // message (the caller wraps it as "failed to bind to <addr>: <cause>").
  // Connections queue in the listen backlog until Serve.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                      ServerOptions options);

  // Closes everything (as Close) and waits for every connection thread. A
  // handler that ignores its cancelled Context keeps this waiting.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int port() const;
  // The bound IP as text, e.g. "127.0.0.1", "::1", "0.0.0.0".
  std::string bound_address() const;

  // Starts serving on the server's own threads and returns at once. Only the
  // first call counts; calls after Shutdown or Close do nothing.
  void Serve(Handler handler);

  // Graceful stop: stops accepting, closes idle connections, cancels the
  // Context of every in-flight request (so streaming handlers end) and waits
  // up to `grace` for in-flight requests to finish. Gives an error (text
  // "context deadline exceeded") when they did not finish in time, after
  // cutting the rest off. Idempotent; concurrent calls each return after the
  // stop finished, with the same result. Hijacked connections belong to
  // their handlers and are not waited for.
  base::Status Shutdown(std::chrono::nanoseconds grace);

  // Closes the listener and every connection at once, without waiting for
  // handlers (their Contexts are cancelled).
  base::Status Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
