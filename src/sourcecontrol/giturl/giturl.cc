#include "sourcecontrol/giturl/giturl.h"

#include "base/strings.h"

namespace velmora::giturl {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// user@host:path, matched from the start like an anchored pattern.
bool isScpLike(std::string_view r) {
  size_t i = 0;
  while (i < r.size() &&
         (isAlnum(r[i]) || std::string_view("._%+-").find(r[i]) != std::string_view::npos))
    ++i;
  if (i == 0 || i >= r.size() || r[i] != '@') return false;
  const size_t host_start = ++i;
  while (i < r.size() && (isAlnum(r[i]) || r[i] == '.' || r[i] == '-')) ++i;
  if (i == host_start || i >= r.size() || r[i] != ':') return false;
  return i + 1 < r.size();
}

bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool IsCloneableRemote(std::string_view remote) {
  std::string_view r = base::TrimSpace(remote);
  // An option-like address would reach git's argument list as a flag.
  if (r.empty() || r.front() == '-') return false;
  for (unsigned char c : r) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (isScpLike(r)) return true;
  const size_t scheme_end = r.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = r.substr(0, scheme_end);
  if (!validScheme(scheme)) return false;
  const std::string lower = base::ToLowerASCII(scheme);
  if (lower != "ssh" && lower != "https") return false;
  std::string_view rest = r.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

bool LooksLikeRemoteName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace velmora::giturl
