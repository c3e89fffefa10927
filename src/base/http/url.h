// Absolute URLs with an authority ("scheme://[userinfo@]host[:port][/path]
// [?query][#fragment]"), read by Boost.URL: the one place a URL is split,
// so every reader agrees on where the host ends.
//
//   auto u = http::ParseURL("https://user@[::1]:8443/v1?x=1");
//   u->scheme == "https"; u->host == "::1"; u->port == "8443";
//   u->HostAndPort() == "[::1]:8443"; u->path == "/v1"; u->query == "x=1";
//   http::ParseURL("localhost:8080");              // nullopt: no "//" authority
//   http::ParseURL("http://127.0.0.1.evil.com/");  // nullopt (see ParseURL)
//   http::IsLoopbackURL("http://localhost:3000/"); // true
//
// Every part is kept as written (percent-encoding included, so
// "%6cocalhost" is not "localhost"); only the scheme is lower-cased.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

struct URL {
  std::string scheme;  // lower-cased
  bool has_userinfo = false;
  std::string userinfo;    // before the "@", as written
  std::string host;        // as written; an IPv6 literal without its brackets
  bool ipv6_host = false;  // the host was written in brackets
  bool has_port = false;   // a ":" follows the host, digits or not
  std::string port;        // the digits after ":", as written
  std::string authority;   // userinfo, host and port as written
  std::string path;        // "" or starting with "/"
  bool has_query = false;
  std::string query;  // after the "?"
  bool has_fragment = false;
  std::string fragment;  // after the "#"

  // The host (an IPv6 literal in brackets) with ":port" when a port is given.
  std::string HostAndPort() const;
};

// The parts of `text` when it is an absolute URL with an authority, by
// RFC 3986; nullopt otherwise: no scheme or no "//", characters no URL
// carries unencoded (controls, spaces, `"<>\^{|}`, non-ASCII), a malformed
// percent-encoding, host or port, or more than one "@". A name that starts
// with a dotted-quad ("127.0.0.1.example.com") is refused too: Boost.URL
// reads it as an address followed by junk, and no caller needs such a host.
// The host may be empty ("file:///x"); callers that need one check it.
std::optional<URL> ParseURL(std::string_view text);

// Whether `text` parses (ParseURL) with a host that is loopback by
// IsLoopbackHost (base/http/loopback.h), whatever the scheme.
bool IsLoopbackURL(std::string_view text);

// An IP address read from its literal text, strictly: dotted-quad IPv4 or
// IPv6 (no brackets, no zone). For the checks that ask whether a host is an
// address and which one, beside the loopback rule.
struct IPAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any
  // other address unchanged.
  IPAddress Unmapped() const;
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1 (mapped forms: Unmapped first)
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool operator==(const IPAddress&) const = default;
  // The canonical text ("10.0.0.1", "fe80::1").
  std::string ToString() const;
};

std::optional<IPAddress> ParseIPAddress(std::string_view text);

}  // namespace velmora::http
