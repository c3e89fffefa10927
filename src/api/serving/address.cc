/*
 * Recognises IP literals and reduces a host with an optional port to a comparable host name.
 */
#include "api/serving/address.h"

#include <algorithm>

#include "base/http/url.h"
#include "base/strings.h"

namespace velmora::api {

bool IsIPLiteral(std::string_view host) { return http::ParseIPAddress(host).has_value(); }

std::string HostWithoutPort(std::string_view hostport) {
  std::string_view h = base::TrimSpace(hostport);
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    // Several colons without brackets mean bare IPv6, kept whole: "::1" stays "::1", while
    // "Example.com.:80" gives "example.com".
    h = h.substr(0, h.find(':'));
  }
  std::string out = base::ToLowerASCII(h);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace velmora::api
