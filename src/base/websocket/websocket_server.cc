// The server's end: the opening checks and the takeover of a hijacked HTTP
// connection, over a stream that first hands out the bytes the HTTP server
// read ahead.
#include <sys/socket.h>

#include "base/base64.h"
#include "base/http/hijacked_connection.h"
#include "base/websocket/websocket_impl.h"

namespace velmora::websocket {
namespace internal {

template class ConnImpl<PrefixedStream>;

}  // namespace internal

// The shared parts of this package, by their short names.
using namespace internal;

namespace {

// True when the comma-separated header values of `name` hold `token`.
bool hasToken(const http::Headers& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    for (const std::string& part : base::Split(v, ",")) {
      if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

base::Error refuse(http::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (status == 426) w.Header().Set("Sec-WebSocket-Version", "13");
  if (status == 405) w.Header().Set("Allow", "GET");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
  return base::Error::New(std::move(text));
}

// The checks Beast's accept would make, answered here so that a bad request
// gets an HTTP answer before the connection is taken over.
base::Status checkOpening(http::ResponseWriter& w, const http::Request& r) {
  constexpr std::string_view kNotWS = "websocket: the client is not using the websocket protocol: ";
  if (r.method != "GET") {
    return base::Fail(refuse(w, 405, std::string(kNotWS) + "request method is not GET"));
  }
  if (!hasToken(r.headers, "Connection", "upgrade")) {
    return base::Fail(
        refuse(w, 400, std::string(kNotWS) + "'upgrade' token not found in 'Connection' header"));
  }
  if (!hasToken(r.headers, "Upgrade", "websocket")) {
    return base::Fail(
        refuse(w, 400, std::string(kNotWS) + "'websocket' token not found in 'Upgrade' header"));
  }
  if (!hasToken(r.headers, "Sec-WebSocket-Version", "13")) {
    return base::Fail(refuse(
        w, 426, "websocket: unsupported version: 13 not found in 'Sec-WebSocket-Version' header"));
  }
  const std::string key_header = r.headers.Get("Sec-WebSocket-Key");
  std::string_view key = base::TrimSpace(key_header);
  auto raw = base::Base64Decode(key);
  if (key.size() != 24 || !raw || raw->size() != 16) {
    return base::Fail(refuse(w, 400,
                             "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
                             "must be the Base64 encoding of 16 bytes"));
  }
  if (r.host.empty()) return base::Fail(refuse(w, 400, "websocket: missing Host header"));
  return base::Ok();
}

}  // namespace

bool IsUpgradeRequest(const http::Request& r) {
  return hasToken(r.headers, "Connection", "upgrade") &&
         hasToken(r.headers, "Upgrade", "websocket");
}

base::Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                           const Options& options) {
  return Accept(w, r, options, nullptr);
}

base::Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                           const Options& options,
                                           const OriginPredicate& origin_allowed) {
  VM_RETURN_IF_ERROR(checkOpening(w, r));
  if (origin_allowed && !origin_allowed(r)) {
    return base::Fail(refuse(w, 403, "websocket: request origin not allowed"));
  }
  http::Hijacker* hijacker = w.Capabilities().hijacker;
  if (hijacker == nullptr) {
    return base::Fail(refuse(w, 500, "websocket: the response cannot take over the connection"));
  }
  auto hijacked = hijacker->Hijack();
  if (!hijacked) return base::Fail(base::Wrap(hijacked.error(), "websocket: hijack"));
  std::string buffered = (*hijacked)->TakeBuffered();
  std::string remote = (*hijacked)->remote_addr();
  int fd = (*hijacked)->fd();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::Error::New("websocket: hijacked connection has no socket"));
  }

  auto conn = std::make_unique<ConnImpl<PrefixedStream>>(options, nullptr);
  conn->set_remote_addr(remote);
  beast::error_code ec;
  conn->tcp().socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return base::Fail(base::Errorf("websocket: adopt socket: {}", ec.message()));
  (void)(*hijacked)->Release();  // the socket belongs to the connection now
  conn->tcp().socket().set_option(tcp::no_delay(true), ec);
  conn->base().SetPrefix(std::move(buffered));

  // Beast writes the 101 with the computed Sec-WebSocket-Accept; the request
  // carries only what it checks, all of which checkOpening has vouched for.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, r.target.empty() ? "/" : r.target, 11};
  req.set(bhttp::field::host, r.host);
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  const std::string key = r.headers.Get("Sec-WebSocket-Key");
  req.set(bhttp::field::sec_websocket_key, base::TrimSpace(key));
  req.set(bhttp::field::sec_websocket_version, "13");
  conn->ws().set_option(bws::stream_base::decorator(
      [](bws::response_type& res) { res.set(bhttp::field::server, "velmora"); }));
  // Writing the 101 must not hang on a peer that stopped reading.
  conn->tcp().expires_after(std::chrono::seconds(10));
  beast::error_code accept_ec;
  bool accepted = false;
  conn->ws().async_accept(req, [&](beast::error_code e) {
    accept_ec = e;
    accepted = true;
  });
  while (!accepted) conn->ioc().run_one();
  conn->ioc().restart();
  if (accept_ec) {
    return base::Fail(base::Errorf("websocket: opening handshake: {}", accept_ec.message()));
  }
  conn->Opened();
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace velmora::websocket
