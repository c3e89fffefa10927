#include "api/serving/bearer_token.h"

#include <string_view>

#include "base/strings.h"

namespace velmora::api {

std::optional<std::string> BearerToken(const http::Request& r) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string header = r.headers.Get("Authorization");
  if (!header.starts_with(kScheme)) return std::nullopt;
  std::string token = base::Trimmed(std::string_view(header).substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace velmora::api
