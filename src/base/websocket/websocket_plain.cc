// The client's dial: the URL and header checks, and the connection over a
// plain socket.
#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "base/websocket/websocket_impl.h"

namespace velmora::websocket {
namespace internal {

template class ConnImpl<beast::tcp_stream>;
template class Dialer<beast::tcp_stream>;

base::Result<std::unique_ptr<Conn>> DialPlain(const base::Context& ctx, Target t,
                                              std::optional<Proxy> proxy, const DialOptions& o) {
  return dialWith<beast::tcp_stream>(ctx, std::move(t), std::move(proxy), o, nullptr);
}

}  // namespace internal

// The shared parts of this package, by their short names.
using namespace internal;

namespace {

base::Result<Target> parseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // Boost.URL 1.81 ends an IPv4 host at its fourth number and reads the rest
  // as a path ("ws://127.0.0.1.example/"); after a host a path starts with "/".
  if (u && !u->encoded_path().empty() && !u->encoded_path().starts_with('/')) {
    u = boost::urls::error::illegal_reserved_char;
  }
  if (!u) {
    return base::Fail(
        base::Errorf("websocket: malformed URL {}: {}", base::Quote(url), u.error().message()));
  }
  Target t;
  std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return base::Fail(base::Errorf("websocket: bad scheme {} in URL {}: want ws or wss",
                                   base::Quote(scheme), base::Quote(url)));
  }
  t.host = u->host_address();
  if (t.host.empty())
    return base::Fail(base::Errorf("websocket: no host in URL {}", base::Quote(url)));
  t.port = t.tls ? 443 : 80;
  if (u->has_port()) {
    std::string_view ps = u->port();
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), t.port);
    if (ec != std::errc() || p != ps.data() + ps.size() || t.port == 0) {
      return base::Fail(base::Errorf("websocket: bad port in URL {}", base::Quote(url)));
    }
  }
  t.host_header = u->encoded_host_and_port();
  t.target = u->encoded_path();
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

// Header names Dial sets itself.
bool reservedHeader(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"Host",
                                                   "Upgrade",
                                                   "Connection",
                                                   "Sec-WebSocket-Key",
                                                   "Sec-WebSocket-Version",
                                                   "Sec-WebSocket-Extensions",
                                                   "Sec-WebSocket-Accept",
                                                   "Content-Length",
                                                   "Transfer-Encoding"};
  for (std::string_view r : kReserved) {
    if (base::EqualFoldASCII(name, r)) return true;
  }
  return false;
}

bool validHeaderText(std::string_view s, bool is_name) {
  if (is_name && s.empty()) return false;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (is_name && (c <= ' ' || c == ':' || c >= 0x7f)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                         const DialOptions& options) {
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  VM_ASSIGN_OR_RETURN(Target t, parseURL(url));
  for (const auto& [name, value] : options.headers) {
    if (!validHeaderText(name, true) || !validHeaderText(value, false)) {
      return base::Fail(base::Errorf("websocket: invalid request header {}", base::Quote(name)));
    }
    if (reservedHeader(name)) {
      return base::Fail(
          base::Errorf("websocket: request header {} is set by the dial", base::Quote(name)));
    }
  }
  VM_ASSIGN_OR_RETURN(std::optional<Proxy> proxy,
                      ProxyFor(t.tls ? "wss" : "ws", t.host, t.port, options.env));
  if (t.tls) return DialTLS(ctx, std::move(t), std::move(proxy), options);
  return DialPlain(ctx, std::move(t), std::move(proxy), options);
}

}  // namespace velmora::websocket
