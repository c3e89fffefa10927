/*
 * Decides whether the page behind a WebSocket handshake may open a terminal, by comparing its
 * Origin header with what the client addressed. Origins, configured entries and the request target
 * go through one parser, so they are compared in the same form. The request's own scheme and host
 * come from forwarded headers when those are trusted, and from the request otherwise. A loopback
 * origin that matches neither the request nor the list gets a last test against the request's
 * host. Nothing is kept between calls.
 */
#include "api/terminal/terminal_origin.h"

#include <optional>

#include "base/http/loopback.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

struct SchemeHost {
  std::string scheme;  // lower case
  std::string host;    // lower case, with port
};

// The scheme and the host with its port of an origin or a configured entry
// ("scheme://host[:port][/...]"); nullopt without scheme or host, or with
// user information, which no origin carries.
std::optional<SchemeHost> parseOrigin(std::string_view text) {
  auto u = http::ParseURL(base::TrimSpace(text));
  if (!u || u->authority.empty() || u->has_userinfo) return std::nullopt;
  return SchemeHost{u->scheme, base::ToLowerASCII(u->authority)};
}

std::string_view unquote(std::string_view v) {
  v = base::TrimSpace(v);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The value of the first `name=` pair of a Forwarded header that passes
// `accept`, unquoted.
std::string forwardedPair(const http::Request& r, std::string_view name,
                          bool (*accept)(std::string_view)) {
  const std::string header = base::Trimmed(r.headers.Get("Forwarded"));
  if (header.empty()) return {};
  for (const std::string& part : base::Split(header, ";")) {
    std::string_view p = base::TrimSpace(part);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(p.substr(0, eq)), name)) continue;
    std::string_view value = unquote(p.substr(eq + 1));
    // A refused value does not end the search: "proto=ws;proto=https" yields "https".
    if (accept(value)) return std::string(value);
  }
  return {};
}

bool httpScheme(std::string_view s) { return s == "http" || s == "https"; }

std::string stripBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

}  // namespace

std::string TerminalRequestScheme(const http::Request& r, bool trust_forwarded_headers) {
  if (trust_forwarded_headers) {
    const std::string xfp = base::Trimmed(r.headers.Get("X-Forwarded-Proto"));
    if (!xfp.empty()) {
      // Of a list such as "https, http" the first value counts. If it is neither http nor https,
      // the Forwarded header is tried next.
      std::string first = base::ToLowerASCII(base::TrimSpace(xfp.substr(0, xfp.find(','))));
      if (httpScheme(first)) return first;
    }
    std::string fwd = base::ToLowerASCII(forwardedPair(
        r, "proto", [](std::string_view v) { return httpScheme(base::ToLowerASCII(v)); }));
    if (!fwd.empty()) return fwd;
  }
  if (auto target = parseOrigin(r.target); target && httpScheme(target->scheme)) {
    return target->scheme;
  }
  // A target that is a bare path ends here, so an https page matches its own host only through
  // trusted forwarded headers.
  return "http";
}

std::string TerminalRequestHost(const http::Request& r, bool trust_forwarded_headers) {
  if (trust_forwarded_headers) {
    const std::string xfh = base::Trimmed(r.headers.Get("X-Forwarded-Host"));
    // Unlike the scheme, the first value is not checked, so Forwarded is read only when this
    // header is blank.
    if (!xfh.empty()) return base::Trimmed(std::string_view(xfh).substr(0, xfh.find(',')));
    std::string fwd = forwardedPair(r, "host", [](std::string_view v) { return !v.empty(); });
    if (!fwd.empty()) return fwd;
  }
  return base::Trimmed(r.host);
}

// A port is not removed here; the origin check first passes its hosts through HostnameWithoutPort.
bool TerminalHostIsLoopback(std::string_view host) {
  return http::IsLoopbackHost(stripBrackets(base::TrimSpace(host)));
}

std::string HostnameWithoutPort(std::string_view host) {
  host = base::TrimSpace(host);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // For "[::1]:8080" the bracket closes at 4, and the three characters from 1 give "::1".
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return stripBrackets(host);
  }
  // The last colon is also the first in "example.test:80" (both at 12), but not in "::1" (1 and
  // 0).
  const size_t colon = host.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, no port.
  if (colon == std::string_view::npos || host.find(':') != colon) return stripBrackets(host);
  return std::string(host.substr(0, colon));
}

bool IsTerminalWebSocketOriginAllowed(const http::Request& r,
                                      const std::vector<std::string>& allowed_origins,
                                      bool trust_forwarded_headers) {
  const std::string origin_header = base::Trimmed(r.headers.Get("Origin"));
  if (origin_header.empty()) return true;
  auto origin = parseOrigin(origin_header);
  // "null" and file origins stop here, before the list, so no configured entry can admit them.
  if (!origin || !httpScheme(origin->scheme)) return false;

  // The origin's host is already lower case, while TerminalRequestHost keeps the case it was sent
  // in.
  const std::string req_host = base::ToLowerASCII(TerminalRequestHost(r, trust_forwarded_headers));
  if (origin->scheme == TerminalRequestScheme(r, trust_forwarded_headers) &&
      origin->host == req_host) {
    return true;
  }
  for (const std::string& entry : allowed_origins) {
    // An entry that does not parse, such as "ide.example", is skipped and the later ones still
    // count.
    auto allowed = parseOrigin(entry);
    if (allowed && allowed->scheme == origin->scheme && allowed->host == origin->host) return true;
  }
  if (TerminalHostIsLoopback(HostnameWithoutPort(origin->host))) {
    return TerminalHostIsLoopback(HostnameWithoutPort(req_host));
  }
  return false;
}

}  // namespace velmora::api
