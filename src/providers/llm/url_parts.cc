#include "providers/llm/url_parts.h"

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/http/loopback.h"

namespace velmora::llm {
namespace {

// An absolute URL with an authority. Boost.URL 1.81 ends an IPv4 host at its
// fourth number and reads the rest as a path ("http://127.0.0.1.evil.example/"
// as host 127.0.0.1, path ".evil.example/"); after an authority a path must
// start with "/", so such a URL is refused.
boost::system::result<boost::urls::url_view> parseWithAuthority(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (u && (!u->has_authority() ||
            (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')))) {
    return boost::urls::error::illegal_reserved_char;
  }
  return u;
}

}  // namespace

std::optional<URLParts> SplitURL(std::string_view url) {
  auto u = parseWithAuthority(url);
  if (!u) return std::nullopt;
  return URLParts{.scheme = std::string(u->scheme()),
                  .host = std::string(u->encoded_host_and_port())};
}

bool IsLoopbackURL(std::string_view url) {
  auto u = parseWithAuthority(url);
  if (!u) return false;
  return http::IsLoopbackHost(u->host_address());
}

}  // namespace velmora::llm
