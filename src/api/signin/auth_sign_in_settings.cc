#include "api/signin/auth_sign_in_settings.h"

#include <cstdlib>
#include <optional>

#include "api/serving/address.h"
#include "api/store/request_identity.h"
#include "base/strings.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

std::string envTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

std::string envOr(std::string_view name, std::string_view fallback) {
  std::string v = envTrimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every "%" starts a complete two-digit escape.
bool escapesWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path keeps unescaped when it is written out.
bool pathKeeps(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A raw path that can be sent as it is.
bool pathValidEncoded(std::string_view s) {
  static constexpr std::string_view kAlsoAllowed = "!$&'()*+,;=:@[]";
  for (unsigned char c : s) {
    if (c == '%' || pathKeeps(c) || kAlsoAllowed.find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

std::string escapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (pathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cookieLine(std::string_view name, std::string_view path, bool secure) {
  std::string line = std::string(name) + "=; Path=" + std::string(path) + "; Max-Age=0; HttpOnly";
  if (secure) line += "; Secure";
  line += "; SameSite=Lax";
  return line;
}

}  // namespace

bool envBool(std::string_view name) {
  std::string v = base::ToLowerASCII(envTrimmed(name));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool localDevAuthEnabled() {
  std::string env = base::ToLowerASCII(envTrimmed("VELMORA_ENV"));
  if (env != "development" && env != "test") return false;
  return envBool("VELMORA_LOCAL_AUTH_ENABLED");
}

LocalDevAuthSettings LocalDevAuthSettingsFromEnv() {
  LocalDevAuthSettings s;
  s.Enabled = localDevAuthEnabled();
  s.Email = envOr("VELMORA_LOCAL_AUTH_EMAIL", kDefaultLocalDevEmail);
  s.DisplayName = envOr("VELMORA_LOCAL_AUTH_DISPLAY_NAME", kDefaultLocalDevDisplayName);
  s.Subject = envOr("VELMORA_LOCAL_AUTH_SUBJECT", kDefaultLocalDevSubject);
  std::string source = base::ToLowerASCII(envTrimmed("VELMORA_LOCAL_AUTH_IDENTITY_SOURCE"));
  s.IdentitySource = source == kLocalDevIdentitySourceConfigured
                         ? std::string(kLocalDevIdentitySourceConfigured)
                         : std::string(kLocalDevIdentitySourceLatestOrConfigured);
  return s;
}

bool requestHostIsLoopback(const http::Request& r) {
  std::string raw = r.host.empty() ? r.headers.Get("Host") : r.host;
  std::string host = HostWithoutPort(base::TrimSpace(raw));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() > kSuffix.size() && host.ends_with(kSuffix)) return true;
  return IsLoopbackIP(host);
}

bool localDevSignInAllowed(const http::Request& r) {
  return localDevAuthEnabled() && requestHostIsLoopback(r);
}

base::Result<auth::ValidatedIdentity> localDevValidatedIdentity(
    const base::Context& ctx, storage::AuthRepository* repository) {
  LocalDevAuthSettings s = LocalDevAuthSettingsFromEnv();
  if (!s.Enabled) return base::Fail(store_interface::ErrMissingRequestIdentity);
  if (s.IdentitySource == kLocalDevIdentitySourceLatestOrConfigured && repository != nullptr) {
    auto latest = repository->LatestAuthSessionIdentityExcluding(ctx, kLocalDevProvider, s.Email);
    if (latest) {
      return auth::ValidatedIdentity{.Provider = latest->provider,
                                     .ProviderSubject = latest->provider_subject,
                                     .Email = latest->email,
                                     .DisplayName = latest->display_name,
                                     .AvatarURL = latest->avatar_url};
    }
    if (!base::Is(latest.error(), storage::ErrNotFound)) return base::Fail(latest.error());
  }
  return auth::ValidatedIdentity{.Provider = std::string(kLocalDevProvider),
                                 .ProviderSubject = s.Subject,
                                 .Email = s.Email,
                                 .DisplayName = s.DisplayName,
                                 .AvatarURL = ""};
}

std::string safeAuthReturnTo(std::string_view return_to) {
  std::string_view s = base::TrimSpace(return_to);
  if (s.empty()) return "/";
  // Only an absolute path on this server: no scheme, no authority ("//host").
  if (s[0] != '/' || s.starts_with("//")) return "/";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  std::string_view fragment;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  std::string_view path = s;
  std::string_view query;
  bool has_query = false;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    path = s.substr(0, q);
    query = s.substr(q + 1);
    has_query = true;
  }
  if (!escapesWellFormed(path) || !escapesWellFormed(fragment)) return "/";
  // Browsers read "\" as "/" in a redirect target, so "/\host" would leave
  // this server; no return target of ours needs a backslash.
  if (path.find('\\') != std::string_view::npos) return "/";
  std::string out = pathValidEncoded(path) ? std::string(path) : escapePath(percentDecode(path));
  if (has_query && !query.empty()) {
    out += "?";
    out += query;
  }
  return out;
}

WorkOSAuthConfig WorkOSAuthConfigFromEnv() {
  return WorkOSAuthConfig{.ClientID = envTrimmed("WORKOS_CLIENT_ID"),
                          .JWKSURL = envTrimmed("WORKOS_JWKS_URL"),
                          .Issuer = envTrimmed("WORKOS_ISSUER")};
}

bool requestIsHTTPS(const http::Request& r) {
  return base::EqualFoldASCII(base::TrimSpace(r.headers.Get("X-Forwarded-Proto")), "https");
}

void clearAuthCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                     std::string_view path) {
  w.Header().Add("Set-Cookie", cookieLine(name, path, requestIsHTTPS(r)));
}

void AuthLogoutHandler(http::ResponseWriter& w, http::Request& r) {
  clearAuthCookie(w, r, kLegacyServerSessionCookie, "/");
  clearAuthCookie(w, r, kLegacySessionCookie, "/");
  w.WriteHeader(204);
}

}  // namespace velmora::api
