// Which page origins may open a terminal socket. The server-wide CORS layer
// has already refused origins it does not accept; this rule applies on top,
// before the upgrade, so a terminal is never opened from another site's page
// on the strength of a ticket alone.
//
//   if (!IsTerminalWebSocketOriginAllowed(r, allowed, /*trust_forwarded=*/false)) ... 403
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"

namespace velmora::api {

// No Origin: allowed (not a browser). Otherwise an http(s) origin with a
// host that is the request's own (forwarded headers count only with
// `trust_forwarded_headers`), one of `allowed_origins` (scheme and host,
// ignoring case; no wildcards), or a loopback origin for a request addressed
// to a loopback host, whatever the ports.
bool IsTerminalWebSocketOriginAllowed(const http::Request& r,
                                      const std::vector<std::string>& allowed_origins,
                                      bool trust_forwarded_headers);

// The scheme the client used, lower case: X-Forwarded-Proto, then a
// Forwarded proto pair (with `trust_forwarded_headers`), then the request
// target's own scheme, else "http".
std::string TerminalRequestScheme(const http::Request& r, bool trust_forwarded_headers);
// The host (with port) the client addressed: X-Forwarded-Host, then a
// Forwarded host pair (with `trust_forwarded_headers`), then the Host.
std::string TerminalRequestHost(const http::Request& r, bool trust_forwarded_headers);
// "localhost" or a loopback address, brackets allowed.
bool TerminalHostIsLoopback(std::string_view host);
// The host without its port and brackets.
std::string HostnameWithoutPort(std::string_view host);

}  // namespace velmora::api
