#include "providers/llm/url_parts.h"

#include "base/http/url.h"

namespace velmora::llm {

std::optional<URLParts> SplitURL(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return std::nullopt;
  // The scheme as written: ParseURL lower-cases it, and it is the text's prefix.
  return URLParts{.scheme = std::string(url.substr(0, u->scheme.size())), .host = u->HostAndPort()};
}

bool IsLoopbackURL(std::string_view url) { return http::IsLoopbackURL(url); }

}  // namespace velmora::llm
