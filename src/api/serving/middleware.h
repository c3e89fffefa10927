// The layers every API request passes through, outermost first: request
// logging, JSON compression, panic recovery, the Host check and CORS, then
// the router.
//
//   http::Handler chain = BuildHandlerChain(router_handler, logger, {
//       .allowed_origins = config.http_allowed_origins.value_or({}),
//       .host_check = HostCheckForBindAddress(config.bind_address)});
//
// Each layer is a function from the next handler to a handler, built once at
// start. Every writer a layer wraps is an http::ForwardingWriter, which keeps
// each optional feature of the writer below (flushing, hijacking, keep-alive,
// abort, non-blocking parts), so event streams and WebSocket upgrades work
// under all of them.
//
// Thread-safety: the layers keep no state between requests; the built
// handlers may run on many request threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/log/log.h"

namespace velmora::api {

// The request logging layer: DEBUG "request" for every request, WARN "auth
// request rejected" for a 401 or 403.
http::Middleware Logging(log::Logger logger);

// The gzip layer for JSON answers of at least 1024 bytes under "/api/",
// bypassed by requests that accept "text/event-stream".
http::Middleware compressJSON(log::Logger logger);

// Catches an exception escaping the inner layers: logs it with the stack and
// answers 500 {"error":"internal server error"}.
http::Middleware RecoverPanics(log::Logger logger);

struct CORSOptions {
  // Origins trusted besides the server's own; entries that do not normalize
  // are dropped.
  std::vector<std::string> allowed_origins;
  // Trust any origin on "localhost" or a loopback address, whatever its port.
  // Off by default: a page on another local port is not ours.
  bool allow_loopback_origins = false;
  // Take the request's own origin from X-Forwarded-Host/-Proto and
  // Forwarded. Only behind a proxy that sets them; otherwise any client
  // could claim any origin.
  bool trust_forwarded_headers = false;
};

// The CORS layer: sets the CORS headers for a request without Origin or with
// an allowed one (answering OPTIONS itself), refuses any other with 403
// {"error":"origin not allowed"}. Every answer it passes or gives carries
// "Vary: Origin", refusals and answers to requests without Origin included.
http::Middleware CORS(CORSOptions options);

// Which Host headers a server accepts. Empty `allowed_hosts` with
// `enabled` false accepts every Host.
struct HostCheck {
  bool enabled = false;
  std::vector<std::string> allowed_hosts;  // lower-case host names or IP literals, no port
};

// The check for a server bound to `bind_address`: on a loopback bind the
// Host must name localhost, a loopback address, the bind address itself or
// the host of one of `allowed_origins` (a page of a DNS-rebinding attacker
// names its own host); other binds are not checked here.
HostCheck HostCheckForBindAddress(const std::string& bind_address,
                                  const std::vector<std::string>& allowed_origins);

// The Host layer: refuses a request whose Host the check rejects with 403
// {"error":"host not allowed"}. A request without Host passes (it cannot
// come from a browser).
http::Middleware RequireAllowedHost(HostCheck check);

struct HandlerChainOptions {
  CORSOptions cors;
  HostCheck host_check;
};

// Logging(compressJSON(RecoverPanics(RequireAllowedHost(CORS(inner))))).
http::Handler BuildHandlerChain(http::Handler inner, const log::Logger& logger,
                                HandlerChainOptions options);

// The request's own origin (scheme "://" host, lower case), or nullopt when
// it has no host. Forwarding headers count only when `trust_forwarded_headers`.
std::optional<std::string> requestHTTPOrigin(const http::Request& r, bool trust_forwarded_headers);

// Scheme and host of `origin` lower-cased ("http"/"https" only), or nullopt.
std::optional<std::string> normalizeHTTPOrigin(std::string_view origin);

// The host of a normalizeHTTPOrigin result as HostWithoutPort gives it;
// "" when `normalized` does not parse as a URL.
std::string normalizedHTTPOriginHost(std::string_view normalized);

// "bearer" when the Authorization header carries a bearer token, else "none".
std::string credentialSource(const http::Request& r);

}  // namespace velmora::api
