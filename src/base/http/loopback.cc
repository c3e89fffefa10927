#include "base/http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/strings.h"

namespace velmora::http {
namespace {

// The forms inet_aton reads: one to four numbers (decimal, octal or hex)
// joined by dots. Anything else (white space, which inet_aton stops at, a
// name, an empty part) is not an IPv4 literal.
bool ipv4Loopback(const std::string& h) {
  if (h.empty() || h.front() == '.' || h.back() == '.') return false;
  for (char c : h) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' ||
              (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  if (h.find("..") != std::string::npos) return false;
  in_addr v4{};
  return ::inet_aton(h.c_str(), &v4) != 0 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool IsLoopbackIP(std::string_view host) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::string h(host);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return !bracketed && ipv4Loopback(h);
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLoopbackIP(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::EqualFoldASCII(host, "localhost");
}

}  // namespace velmora::http
