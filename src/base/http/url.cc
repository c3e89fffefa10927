/*
 * Splits absolute URLs into owned strings and converts IP addresses between text and bytes.
 * ParseURL leaves the grammar to Boost.URL, adds its own check on the path and copies the parts
 * out; IsLoopbackURL builds on it. An IPAddress holds IPv4 in its first 4 bytes and IPv6 in 16,
 * with v6 telling which applies.
 */
#include "base/http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "base/http/loopback.h"
#include "base/strings.h"

namespace velmora::http {

std::string URL::HostAndPort() const {
  // The host is stored without brackets; left so, "::1" and port 80 would join to "::1:80", itself
  // a valid address.
  std::string out = ipv6_host ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // Relative references do not parse here, and forms like "mailto:a" have no authority.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // Boost.URL 1.81 ends an IPv4 host at its fourth number, or a port at its
  // last digit, and reads the rest as the path ("http://127.0.0.1.evil.com/"
  // as host 127.0.0.1, path ".evil.com/"). After an authority a path starts
  // with "/", so the authority must run to the first "/", "?" or "#".
  const std::string_view path = u.encoded_path();
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  // The parts are copied, since the view points into the caller's text; percent escapes stay as
  // written.
  URL out;
  out.scheme = base::ToLowerASCII(u.scheme());
  out.has_userinfo = u.has_userinfo();
  out.userinfo = std::string(u.encoded_userinfo());
  // IPvFuture hosts are written in brackets too, so HostAndPort must treat them alike.
  out.ipv6_host = u.host_type() == boost::urls::host_type::ipv6 ||
                  u.host_type() == boost::urls::host_type::ipvfuture;
  out.host = std::string(u.encoded_host_address());
  out.has_port = u.has_port();
  out.port = std::string(u.port());
  out.authority = std::string(u.encoded_authority());
  out.path = std::string(path);
  out.has_query = u.has_query();
  out.query = std::string(u.encoded_query());
  out.has_fragment = u.has_fragment();
  out.fragment = std::string(u.encoded_fragment());
  return out;
}

bool IsLoopbackURL(std::string_view text) {
  auto u = ParseURL(text);
  return u && IsLoopbackHost(u->host);
}

IPAddress IPAddress::Unmapped() const {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IPAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

bool IPAddress::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes.data(), kOne, 16) == 0;
}

bool IPAddress::IsUnspecified() const {
  const size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view may lack.
  const std::string s(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

}  // namespace velmora::http
