#include "providers/llm/url_parts.h"

#include <cctype>

#include "base/strings.h"

namespace velmora::llm {

std::optional<URLParts> SplitURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return URLParts{.scheme = std::string(scheme), .host = std::string(authority)};
}

bool IsLoopbackURL(std::string_view url) {
  std::optional<URLParts> parts = SplitURL(url);
  if (!parts) return false;
  std::string host = base::ToLowerASCII(parts->host);
  if (host.starts_with("[")) {
    return host.starts_with("[::1]") && (host.size() == 5 || host[5] == ':');
  }
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  // Only a dotted IPv4 address counts, not a name that merely starts so.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace velmora::llm
