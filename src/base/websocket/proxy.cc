/*
 * Turns the proxy environment variables into one decision for a dial: go direct, go through a
 * proxy, or fail. `ProxyFor` normalises the host, lets local hosts through at once, picks the
 * variable by scheme, tests the exclusion list and only then parses the proxy address. Host names
 * are compared as text and IP addresses as bytes, so two spellings of one address match. Nothing
 * is cached: the environment is read again on each call that gets past the local-host checks.
 */
#include "base/websocket/proxy.h"

#include <netinet/in.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/http/url.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::websocket {
namespace {

std::string lookup(const EnvLookup& env, const std::string& name) {
  if (env) return env(name);
  return base::Getenv(name);
}

// The upper-case name wins, as other tools on the machine read them.
std::pair<std::string, std::string> firstSet(const EnvLookup& env, const std::string& upper,
                                             const std::string& lower) {
  // An upper-case variable set to "" counts as unset and the lower-case one is tried. The name is
  // returned with the value so that a parse error can say which variable to correct.
  std::string v = lookup(env, upper);
  if (!v.empty()) return {v, upper};
  return {lookup(env, lower), lower};
}

// For AF_INET only the first four bytes take part in comparisons; `ipLen` gives the number that
// count.
struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

// An IPv4-mapped address is the IPv4 address.
std::optional<IP> parseIP(std::string_view text) {
  auto parsed = http::ParseIPAddress(text);
  if (!parsed) return std::nullopt;
  const http::IPAddress ip = parsed->Unmapped();
  return IP{.family = ip.v6 ? AF_INET6 : AF_INET, .bytes = ip.bytes};
}

size_t ipLen(const IP& ip) { return ip.family == AF_INET ? 4 : 16; }

bool sameIP(const IP& a, const IP& b) {
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), ipLen(a)) == 0;
}

bool isLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

struct CIDR {
  IP net;
  int bits = 0;
  bool contains(const IP& ip) const {
    if (ip.family != net.family) return false;
    int full = bits / 8;
    if (std::memcmp(ip.bytes.data(), net.bytes.data(), static_cast<size_t>(full)) != 0) {
      return false;
    }
    int rest = bits % 8;
    // Whole-byte prefixes must stop here: for a /128, `full` is 16 and the read below would run
    // past the array.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (ip.bytes[static_cast<size_t>(full)] & mask) ==
           (net.bytes[static_cast<size_t>(full)] & mask);
  }
};

std::optional<CIDR> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view b = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (ec != std::errc() || p != b.data() + b.size()) return std::nullopt;
  // At most 32 for IPv4 and 128 for IPv6, which keeps the byte counts in `contains` within the
  // address.
  if (bits < 0 || bits > static_cast<int>(ipLen(*ip) * 8)) return std::nullopt;
  return CIDR{*ip, bits};
}

// "host:port" or "[v6]:port" into its parts; nullopt when there is no port
// (or the text is ambiguous, like a bare IPv6 address).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// True when NO_PROXY sends `host`:`port` direct.
bool excluded(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<IP> host_ip = parseIP(host);
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    std::string p = base::ToLowerASCII(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCIDR(p)) {
      if (host_ip && cidr->contains(*host_ip)) return true;
      // A block that does not cover the host is finished with; it is never tried as a domain name.
      continue;
    }
    std::string phost = p, pport;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue;  // ":80" names no host
      phost = hp->first;
      pport = hp->second;
    }
    // "[::1]" without a port is not split above, so its brackets are still on and `parseIP` needs
    // them gone.
    if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') {
      phost = phost.substr(1, phost.size() - 2);
    }
    bool port_ok = pport.empty() || pport == port;
    if (auto pip = parseIP(phost)) {
      if (host_ip && sameIP(*pip, *host_ip) && port_ok) return true;
      continue;
    }
    // From here a leading dot means subdomains only: "*.example.com" becomes ".example.com".
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    // A plain "example.com" also gets the dot, so "badexample.com" does not match by suffix;
    // `match_host` remembers that the bare name itself counts.
    if (phost.front() != '.') {
      match_host = true;
      phost.insert(0, ".");
    }
    bool name_ok =
        host.ends_with(phost) || (match_host && std::string_view(host) == phost.substr(1));
    if (name_ok && port_ok) return true;
  }
  return false;
}

base::Result<Proxy> parseProxy(const std::string& setting, const std::string& var) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Errorf("websocket: invalid proxy address {} in {}: {}",
                                   base::Quote(setting), var, why));
  };
  auto parsed = boost::urls::parse_uri(setting);
  // Declared outside the block because the parsed URL is a view into this text and is read until
  // the function returns.
  std::string with_scheme;
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    // "proxy.local:3128" parses as scheme "proxy.local"; read it as http://.
    with_scheme = "http://" + setting;
    parsed = boost::urls::parse_uri(with_scheme);
    if (!parsed) return invalid(parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  if (!base::EqualFoldASCII(u.scheme(), "http")) {
    return invalid("only http:// proxies are supported");
  }
  Proxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return invalid("no host");
  if (u.has_port()) {
    uint16_t port = 0;
    std::string_view ps = u.port();
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // Refuses an empty port, trailing characters, 0, and values such as 70000 that overflow 16
    // bits.
    if (ec != std::errc() || p != ps.data() + ps.size() || port == 0) return invalid("bad port");
    proxy.port = port;
  } else {
    proxy.port = 80;
  }
  if (u.has_userinfo()) {
    // Both parts come back percent-decoded, so "%40" in a password is encoded as "@". User "a"
    // with password "b" gives "Basic YTpi"; a missing password leaves "a:".
    std::string user = u.user();
    std::string password = u.password();
    proxy.authorization = "Basic " + base::Base64Encode(user + ":" + password);
  }
  return proxy;
}

}  // namespace

base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host_in,
                                            uint16_t port, const EnvLookup& env) {
  // Lower case is needed because the exclusion entries are lowered too and the suffix test is
  // case-sensitive.
  std::string host = base::ToLowerASCII(base::TrimSpace(host_in));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") return std::optional<Proxy>();
  if (auto ip = parseIP(host); ip && isLoopback(*ip)) return std::optional<Proxy>();

  bool secure = base::EqualFoldASCII(scheme, "wss") || base::EqualFoldASCII(scheme, "https");
  auto [setting, var] = secure ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                               : firstSet(env, "HTTP_PROXY", "http_proxy");
  setting = std::string(base::TrimSpace(setting));
  if (setting.empty()) return std::optional<Proxy>();

  std::string no_proxy = firstSet(env, "NO_PROXY", "no_proxy").first;
  // Tested before the proxy address is parsed, so a malformed setting does not fail a dial that
  // goes direct anyway.
  if (excluded(no_proxy, host, std::to_string(port))) return std::optional<Proxy>();

  auto proxy = parseProxy(setting, var);
  if (!proxy) return base::Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace velmora::websocket
