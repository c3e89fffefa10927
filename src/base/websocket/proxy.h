// Which HTTP proxy a WebSocket dial goes through, from the environment.
//
// The usual variables decide: `HTTPS_PROXY`/`https_proxy` for wss://,
// `HTTP_PROXY`/`http_proxy` for ws:// (the upper-case name wins when both are
// set), and `NO_PROXY`/`no_proxy` lists what goes direct. Loopback addresses
// and "localhost" never go through a proxy. A dial through a proxy opens a
// tunnel with HTTP CONNECT; the proxy never sees inside a wss:// tunnel.
//
//   VM_ASSIGN_OR_RETURN(std::optional<Proxy> proxy,
//                       ProxyFor("wss", "engine.example", 443, EnvLookup{}));
//   if (proxy) ... connect to proxy->host:proxy->port, then CONNECT engine.example:443 ...
//
// NO_PROXY entries are separated by commas: "*" (everything goes direct), an
// IP address or CIDR block ("10.0.0.0/8"), or a domain, each optionally with
// ":port". "example.com" matches that host and its subdomains,
// ".example.com" and "*.example.com" only the subdomains.
//
// Thread-safety: pure functions (the default lookup reads the process
// environment, which nothing may change meanwhile).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::websocket {

// Looks up one environment variable; "" when unset. An empty function means
// the process environment.
using EnvLookup = std::function<std::string(const std::string& name)>;

// An HTTP proxy to tunnel through.
struct Proxy {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  // "Basic ..." from the proxy URL's user and password; "" without them.
  std::string authorization;

  bool operator==(const Proxy&) const = default;
};

// The proxy for a dial of `scheme` ("ws" or "wss") to `host`:`port`, or
// nullopt for a direct connection. A proxy setting without a scheme is taken
// as http://; one that does not parse, or names a scheme other than http, is
// an error naming the variable.
base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                            uint16_t port, const EnvLookup& env);

}  // namespace velmora::websocket
