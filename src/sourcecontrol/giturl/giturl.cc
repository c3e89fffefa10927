#include "sourcecontrol/giturl/giturl.h"

#include "base/http/url.h"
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

}  // namespace

bool IsCloneableRemote(std::string_view remote) {
  std::string_view r = base::TrimSpace(remote);
  // An option-like address would reach git's argument list as a flag.
  if (r.empty() || r.front() == '-') return false;
  for (unsigned char c : r) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (isScpLike(r)) return true;
  auto url = http::ParseURL(r);
  if (!url || (url->scheme != "ssh" && url->scheme != "https")) return false;
  // No user information: a credential in the address would end up in
  // git's configuration and logs.
  return !url->has_userinfo && !url->host.empty();
}

bool LooksLikeRemoteName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace velmora::giturl
