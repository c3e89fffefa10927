// The outbound HTTP client: the one place that drives libcurl.
//
// `Client::Do` sends one request and returns as soon as the response head has
// arrived; the body is then pulled with `Response::Read` on the caller's own
// thread, chunk by chunk as the network delivers it, so a streaming answer
// (server-sent events from a model API) is parsed while it arrives without a
// thread hand-off per chunk. The request's `Context` aborts the transfer at
// once, also while `Read` blocks; connect and idle-read time-outs bound a
// silent peer; certificate checks stay on; gzip is decoded; proxies come from
// the environment (`https_proxy`, `no_proxy`, ...), except for loopback hosts.
//
//   http::Client client;
//   auto resp = client.Do(ctx, {.method = "POST", .url = url,
//                               .headers = {{"Content-Type", "application/json"}},
//                               .body = payload});
//   if (!resp) return resp.error();                 // transport failure, cancellation
//   if (auto st = (*resp)->CheckStatus(); !st) ...  // "429 Too Many Requests: {...}"
//   while (true) {
//     auto chunk = (*resp)->Read();
//     if (!chunk) return chunk.error();             // broken stream, idle time-out
//     if (chunk->empty()) break;                    // clean end of body
//     parser.Feed(*chunk);
//   }
//
// A short exchange whose whole answer fits in memory (a key set, a report)
// uses `Fetch`, which reads the body up to a cap:
//
//   http::Client client({.timeout = std::chrono::seconds(10), .follow_redirects = true});
//   auto got = client.Fetch(ctx, {.url = url}, 1 << 20);
//   if (!got) return got.error();                   // transport failure, body over the cap
//   if (got->status != 200) ...
//
// Every failure of a transfer reads "<Method> <quoted url>: <reason>" and
// keeps the bare reason (or the context's error) as its one cause, so a
// caller that names the request in its own words can take just the reason.
//
// Thread-safety: a Client is immutable after construction and may serve
// several threads at once (every `Do` is its own transfer). A Response is used
// by one thread at a time; only the cancellation of its context comes from
// elsewhere.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"

namespace velmora::http {

struct ClientOptions {
  // Time to set up the connection (DNS, TCP, TLS); 0 leaves libcurl's default.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest silence while waiting for the response head or for the next body
  // bytes; 0 means none (only the context bounds the call).
  std::chrono::milliseconds idle_read_timeout{0};
  // Longest whole exchange, from connecting to the last body byte; 0 means
  // none. Passing it fails the transfer with "... timeout after 2s".
  std::chrono::milliseconds timeout{0};
  // How much of an error answer's body `CheckStatus` keeps for its text.
  size_t max_error_body_bytes = 64 * 1024;
  // Redirects are followed only when asked for: API calls never expect one.
  bool follow_redirects = false;
  // A followed redirect may lead only to an https address (for downloads
  // checked to start on https, so a hop cannot drop to plain http).
  bool https_redirects_only = false;
  std::string user_agent = "velmora";
  // When set, every address a connection is about to be opened to (each
  // redirect hop and each address tried) is shown to it first; a refused one
  // is never connected to and the transfer fails with "connect: address
  // <ip> refused" (ErrAddressRefused in its chain). Proxies are then not
  // used, so the check sees the real peer.
  std::function<bool(const sockaddr* addr)> allow_address{};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is when not empty (or always, for POST/PUT/PATCH)
};

// The answer to one request, with its body still to be read. Destroying it
// (or `Close`) ends the transfer and frees the connection.
class Response {
 public:
  virtual ~Response() = default;

  int status() const { return status_; }
  // The reason phrase of the status line, or the standard phrase of the code
  // when the server sent none (HTTP/2 has none).
  const std::string& reason() const { return reason_; }
  const Headers& headers() const { return headers_; }

  // The next body bytes as the network delivered them; the view stays valid
  // until the next call. Empty at the clean end of the body (and every call
  // after it). Fails on a broken transfer, an idle time-out (text "... idle
  // read timeout after 30s") and once the request's context has ended (the
  // context's error in the chain).
  virtual base::Result<std::string_view> Read() = 0;

  // Reads the rest of the body, failing when it passes `max_bytes`.
  base::Result<std::string> ReadAll(size_t max_bytes);

  // Ok for a 2xx status. Otherwise reads up to the client's error-body cap,
  // ends the transfer and returns "<status> <reason>: <body>" (for example
  // "429 Too Many Requests: {\"error\":...}"), the text that the model
  // adapters classify.
  base::Status CheckStatus();

  // Ends the transfer; Read then returns an empty view. Idempotent.
  virtual void Close() = 0;

 protected:
  Response() = default;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  size_t max_error_body_bytes_ = 0;
};

// The whole answer to one request, as `Client::Fetch` gives it.
struct FetchedResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// In the chain of a transfer that `allow_address` stopped: the caller's own
// rule refused the peer, no network or peer failed.
inline const base::Error ErrAddressRefused = base::Error::New("address refused");

// The standard reason phrase of an HTTP status code ("Too Many Requests"), ""
// for an unknown code.
std::string_view StatusText(int status);

// "<status> <reason>: <body>", or "<status> <reason>" for an empty body.
base::Error HTTPStatusError(int status, std::string_view reason, std::string_view body);

// Ok when `url` is an absolute http or https address a request can be sent
// to; otherwise "parse <quoted url>: <reason>" (for example "parse \"ftp://x\":
// unsupported protocol scheme \"ftp\"").
base::Status CheckRequestURL(const std::string& url);

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and waits for the response head. Fails when the request
  // cannot be sent or no head arrives: the text starts with the method and the
  // quoted URL ("Post \"https://...\": connect: connection refused"); a host
  // that does not resolve reads "... no such host"; an ended context gives its
  // error ("... context canceled"); a head over 256 KiB is refused. Any status
  // is a response: call `CheckStatus` to turn an error status into an error.
  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx,
                                             const ClientRequest& request) const;

  // Sends the request and reads the whole body. Fails as Do does, and when
  // the body passes `max_body_bytes` ("Get \"https://...\": response body
  // larger than 1048576 bytes", read no further). Any status is an answer.
  base::Result<FetchedResponse> Fetch(const base::Context& ctx, const ClientRequest& request,
                                      size_t max_body_bytes) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace velmora::http
