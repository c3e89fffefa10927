/*
 * Decides whether a development sign-in may run and as whom, reduces a return target to its path
 * and query, and writes the cookie lines that end a sign-in. The environment and the request's
 * host are checked separately: localDevValidatedIdentity() repeats the environment check but knows
 * nothing of the request, so its caller must have tested the host. The escaping helpers at the top
 * serve safeAuthReturnTo(), which has to check escapes before it decodes them. Nothing is
 * remembered between calls.
 */
#include "api/signin/auth_sign_in_settings.h"

#include <optional>

#include "api/serving/address.h"
#include "api/store/request_identity.h"
#include "base/env.h"
#include "base/strings.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex() accepts; anything else yields a meaningless number. Both cases
// of a letter agree: 'f' and 'F' give 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every "%" starts a complete two-digit escape.
bool escapesWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Tests the length first, so the two reads after it stay inside the string. In "%4" the index
    // 0 + 2 reaches the size 2 and the text is refused; "%41" has size 3 and passes.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Does not check the digits, so escapesWellFormed() must have accepted the text. One pass only:
// "%2541" becomes "%41" and is not decoded again. A "+" stays a plus sign, as is right for a path.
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
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters a path keeps unescaped when it is written out.
bool pathKeeps(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// A raw path that can be sent as it is.
bool pathValidEncoded(std::string_view s) {
  static constexpr std::string_view kAlsoAllowed = "!$&'()*+,;=:@[]";
  for (unsigned char c : s) {
    // "%" passes without a look at what follows it, so this answer counts only for text whose
    // escapes were already checked.
    if (c == '%' || pathKeeps(c) ||
        kAlsoAllowed.find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// Takes decoded text; an existing "%" would be escaped again as "%25". The loop variable is
// unsigned so that bytes from 0x80 up give table indexes within 0 to 15: 0xC3 splits into 12 and 3
// and is written "%C3".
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

// Max-Age=0 makes the browser drop the cookie at once, but only if name and path match those it
// was set with. Both are inserted unescaped, so they must already be valid cookie text.
std::string cookieLine(std::string_view name, std::string_view path, bool secure) {
  std::string line = std::string(name) + "=; Path=" + std::string(path) + "; Max-Age=0; HttpOnly";
  if (secure) line += "; Secure";
  line += "; SameSite=Lax";
  return line;
}

}  // namespace

bool localDevAuthEnabled() {
  std::string env = base::ToLowerASCII(base::EnvTrimmed("VELMORA_ENV"));
  // An unset or unknown environment counts as not allowed, so the enabling flag alone never
  // switches the sign-in on.
  if (env != "development" && env != "test") return false;
  return base::EnvFlag("VELMORA_LOCAL_AUTH_ENABLED");
}

LocalDevAuthSettings LocalDevAuthSettingsFromEnv() {
  LocalDevAuthSettings s;
  s.enabled = localDevAuthEnabled();
  s.email = base::EnvOr("VELMORA_LOCAL_AUTH_EMAIL", kDefaultLocalDevEmail);
  s.display_name = base::EnvOr("VELMORA_LOCAL_AUTH_DISPLAY_NAME", kDefaultLocalDevDisplayName);
  s.subject = base::EnvOr("VELMORA_LOCAL_AUTH_SUBJECT", kDefaultLocalDevSubject);
  std::string source = base::ToLowerASCII(base::EnvTrimmed("VELMORA_LOCAL_AUTH_IDENTITY_SOURCE"));
  s.identity_source = source == kLocalDevIdentitySourceConfigured
                          ? std::string(kLocalDevIdentitySourceConfigured)
                          : std::string(kLocalDevIdentitySourceLatestOrConfigured);
  return s;
}

bool requestHostIsLoopback(const http::Request& r) {
  std::string raw = r.host.empty() ? r.headers.Get("Host") : r.host;
  std::string host = HostWithoutPort(base::TrimSpace(raw));
  if (IsLoopbackHost(host)) return true;
  // A browser resolves names under "localhost" to this machine itself.
  constexpr std::string_view kSuffix = ".localhost";
  // The leading dot demands a real label boundary: "dev.localhost" passes, "notlocalhost" does
  // not. The size comparison also rejects the bare suffix with no name in front of it.
  return host.size() > kSuffix.size() && host.ends_with(kSuffix);
}

bool localDevSignInAllowed(const http::Request& r) {
  return localDevAuthEnabled() && requestHostIsLoopback(r);
}

base::Result<auth::ValidatedIdentity> localDevValidatedIdentity(
    const base::Context& ctx, persistence::AuthRepository* repository) {
  LocalDevAuthSettings s = LocalDevAuthSettingsFromEnv();
  if (!s.enabled) return base::Fail(api::ErrMissingRequestIdentity);
  if (s.identity_source == kLocalDevIdentitySourceLatestOrConfigured && repository != nullptr) {
    auto latest = repository->LatestAuthSessionIdentityExcluding(ctx, kLocalDevProvider, s.email);
    if (latest) {
      return auth::ValidatedIdentity{.provider = latest->provider,
                                     .provider_subject = latest->provider_subject,
                                     .email = latest->email,
                                     .display_name = latest->display_name,
                                     .avatar_url = latest->avatar_url};
    }
    // Only "not found" leads on to the configured identity. Any other failure is passed up, so
    // that a database error does not quietly sign the developer in as somebody else.
    if (!base::Is(latest.error(), persistence::ErrNotFound)) return base::Fail(latest.error());
  }
  return auth::ValidatedIdentity{.provider = std::string(kLocalDevProvider),
                                 .provider_subject = s.subject,
                                 .email = s.email,
                                 .display_name = s.display_name,
                                 .avatar_url = ""};
}

std::string safeAuthReturnTo(std::string_view return_to) {
  std::string_view s = base::TrimSpace(return_to);
  if (s.empty()) return "/";
  // Only an absolute path on this server: no scheme, no authority ("//host").
  if (s[0] != '/' || s.starts_with("//")) return "/";
  // Line breaks could end the Location header early, and browsers drop tabs and line breaks from a
  // URL, which would turn a slash, a tab and a slash into "//".
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  std::string_view fragment;
  // The fragment is cut off before the query is sought, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has the path "/a" and no query.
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
  // A broken escape in the fragment also gives "/", although the fragment is dropped afterwards.
  // The query is not examined here and is later copied unchanged.
  if (!escapesWellFormed(path) || !escapesWellFormed(fragment)) return "/";
  // Browsers read "\" as "/" in a redirect target, so "/\host" would leave
  // this server; no return target of ours needs a backslash.
  if (path.find('\\') != std::string_view::npos) return "/";
  std::string out = pathValidEncoded(path) ? std::string(path) : escapePath(percentDecode(path));
  // A "?" with nothing after it is dropped, so "/a?" becomes "/a".
  if (has_query && !query.empty()) {
    out += "?";
    out += query;
  }
  return out;
}

WorkOSAuthConfig WorkOSAuthConfigFromEnv() {
  return WorkOSAuthConfig{.client_id = base::EnvTrimmed("WORKOS_CLIENT_ID"),
                          .jwks_url = base::EnvTrimmed("WORKOS_JWKS_URL"),
                          .issuer = base::EnvTrimmed("WORKOS_ISSUER")};
}

bool requestIsHTTPS(const http::Request& r) {
  // The whole header value is compared, so a list such as "https, http" does not count as HTTPS.
  return base::EqualFoldASCII(base::TrimSpace(r.headers.Get("X-Forwarded-Proto")), "https");
}

void clearAuthCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                     std::string_view path) {
  // Add rather than replace: a response may clear several cookies, each needing a Set-Cookie line
  // of its own.
  w.Header().Add("Set-Cookie", cookieLine(name, path, requestIsHTTPS(r)));
}

void AuthLogoutHandler(http::ResponseWriter& w, http::Request& r) {
  // Both cookies are added before the status is written, so that they are part of the response
  // head.
  clearAuthCookie(w, r, kLegacyServerSessionCookie, "/");
  clearAuthCookie(w, r, kLegacySessionCookie, "/");
  w.WriteHeader(204);
}

}  // namespace velmora::api
