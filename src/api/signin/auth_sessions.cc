/*
 * Serves the HTTP side of sign-in sessions: it finds the caller's credential, decides whether the
 * request's origin may use it, calls the session service and turns the outcome into JSON, cookies
 * or a redirect. Exchange and Start create sessions from an identity, while Restore and Refresh
 * share one path that passes a per-token rate limiter before reaching the service. Cookies matter
 * only to browser clients; a native client sends its token in a header and skips the origin check.
 * The limiter's table is the state that changes between requests, and it is guarded by its own
 * mutex. The factory at the end wires everything from configuration and leaves absent parts null,
 * which the handlers check for.
 */
#include "api/signin/auth_sessions.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "api/serving/address.h"
#include "api/serving/json_writer.h"
#include "api/serving/middleware.h"
#include "api/signin/auth_sign_in_settings.h"
#include "auth/access_token_adapter.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
constexpr std::chrono::seconds kRateWindow{60};
// The trailing space is part of the match, so a longer scheme name that merely begins the same way
// is not accepted. The comparison is case-sensitive.
constexpr std::string_view kNativeScheme = "Velmora-Session ";

// Both fields are empty when the request carries no usable credential. The source later decides
// whether the origin is checked and whether cookies are cleared.
struct Credential {
  std::string token;
  std::string source;  // "native", "cookie" or ""
};

// Start uses this for an unknown provider, a disallowed host and a missing identity alike, so the
// three answers cannot be told apart.
void writeNotFoundText(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

// The status is 200 even for "invalidated" or "temporarily_unavailable"; clients must read
// session_state. failure_class is left out when empty.
void writeSessionState(http::ResponseWriter& w, std::string_view state,
                       std::string_view failure_class = "") {
  nlohmann::ordered_json body{{"session_state", state}};
  if (!failure_class.empty()) body["failure_class"] = failure_class;
  writeJSON(w, 200, body);
}

// Formats in UTC, as the literal GMT suffix requires: the epoch becomes "Thu, 01 Jan 1970 00:00:00
// GMT". Day and month names follow the process's C locale, and the cookie format needs the English
// ones.
std::string httpDate(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A wildcard is not an address a browser can name as an origin. Empty counts as one, so default
// options add no origin for the bound address.
bool isWildcardAddress(std::string_view addr) {
  return addr.empty() || addr == "0.0.0.0" || addr == "::" || addr == "[::]";
}

std::string originFor(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  std::string origin = "http://" + h;
  if (port > 0) origin += ":" + std::to_string(port);
  return origin;
}

}  // namespace

// Setting, reading and clearing all go through this name, so a blank configured value falls back
// to the same default everywhere.
std::string AuthSessionsHandler::cookieName() const {
  std::string name(base::TrimSpace(cookie_name));
  return name.empty() ? std::string(kDefaultAuthCookieName) : name;
}

TimePoint AuthSessionsHandler::currentTime() const {
  return now ? now() : std::chrono::system_clock::now();
}

namespace {

// The header wins over the cookie, but a header with an empty token falls through to the cookies.
// Only the first cookie of the given name is considered: if it is blank the search stops, even if
// a duplicate follows.
Credential credentialOf(const http::Request& r, const std::string& cookie_name) {
  std::string auth(base::TrimSpace(r.headers.Get("Authorization")));
  if (auth.starts_with(kNativeScheme)) {
    std::string token(base::TrimSpace(std::string_view(auth).substr(kNativeScheme.size())));
    if (!token.empty()) return {std::move(token), "native"};
  }
  for (const auto& [name, value] : r.Cookies()) {
    if (name != cookie_name) continue;
    std::string token(base::TrimSpace(value));
    if (!token.empty()) return {std::move(token), "cookie"};
    break;
  }
  return {};
}

}  // namespace

bool AuthSessionsHandler::browserOriginAllowed(const http::Request& r) const {
  // Browsers set this header themselves and page scripts cannot change it, so "same-origin" is
  // enough even when no Origin is sent.
  if (base::EqualFoldASCII(base::TrimSpace(r.headers.Get("Sec-Fetch-Site")), "same-origin"))
    return true;
  const std::string origin(base::TrimSpace(r.headers.Get("Origin")));
  // With neither header there is nothing to judge by, so the request is refused. A client that is
  // not a browser has to use the native scheme for restore, refresh and logout.
  if (origin.empty()) return false;
  std::optional<std::string> normalized = normalizeHTTPOrigin(origin);
  if (!normalized) return false;
  // Only our own and configured origins: the Host a request names is not
  // proof of anything, and another local port is another program.
  for (const auto& allowed : allowed_origins) {
    // Both sides are normalised on each call, so allowed_origins may hold entries exactly as
    // configured.
    if (auto n = normalizeHTTPOrigin(allowed); n && *n == *normalized) return true;
  }
  if (allow_loopback_origins) {
    // Only the host is looked at, so with the option on, a page on any loopback port passes.
    return IsLoopbackHost(normalizedHTTPOriginHost(*normalized));
  }
  return false;
}

// Looser than browserOriginAllowed in one respect: a request without an Origin passes here, where
// the other would refuse it unless it was marked same-origin.
bool AuthSessionsHandler::cookieSignInStartAllowed(const http::Request& r) const {
  // A navigation carries no Origin, so only what the browser does say can
  // refuse: that the request comes from another site, or from an origin we
  // do not trust.
  if (base::EqualFoldASCII(base::TrimSpace(r.headers.Get("Sec-Fetch-Site")), "cross-site"))
    return false;
  if (!base::TrimSpace(r.headers.Get("Origin")).empty()) return browserOriginAllowed(r);
  return true;
}

// The caller must hold rate_mu_. Attempts are appended at the back, so the last one decides
// whether a key still matters.
void AuthSessionsHandler::pruneRateTableLocked(TimePoint cutoff) {
  std::erase_if(rate_, [cutoff](const auto& entry) {
    return entry.second.empty() || entry.second.back() <= cutoff;
  });
}

// A sliding window rather than a counter reset each minute. With a limit of 60 and 60 attempts at
// 12:00:00, another at 12:00:30 is refused; at 12:01:00 the cutoff equals the old timestamps, they
// are dropped, and the attempt is allowed.
bool AuthSessionsHandler::allowRefreshAttempt(std::string_view token) {
  // Zero or a negative setting means the default, not "unlimited". The limit is therefore at least
  // 1, which the table handling below depends on.
  const size_t limit = rate_limit_per_minute > 0 ? static_cast<size_t>(rate_limit_per_minute)
                                                 : kDefaultAuthRefreshRateLimitPerMinute;
  // Keyed by digest so the table does not hold usable session tokens.
  const std::string key = base::Sha256Hex(token);
  const TimePoint at = currentTime();
  const TimePoint cutoff = at - kRateWindow;

  std::lock_guard lock(rate_mu_);
  // Keys whose attempts have all left the window say nothing any more.
  if (at - last_prune_ >= kRateWindow) {
    pruneRateTableLocked(cutoff);
    // Full sweeps run at most once per window, so their cost is not paid on every request. The
    // field starts at the epoch, which makes the first call sweep an empty table.
    last_prune_ = at;
  }
  // May create the entry. As the limit is at least 1, an empty deque always passes the check below
  // and gets a timestamp, so no empty deque remains once the lock is released.
  auto& times = rate_[key];
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  // Returns without recording, so a client that keeps retrying is not locked out for longer; it
  // gets through once its counted attempts age out.
  if (times.size() >= limit) return false;
  times.push_back(at);

  if (rate_.size() > kAuthRefreshRateLimitMaxKeys) {
    // The current key has just been given a timestamp newer than the cutoff, so this sweep cannot
    // remove it.
    pruneRateTableLocked(cutoff);
    if (rate_.size() > kAuthRefreshRateLimitMaxKeys) {
      // A flood of distinct tokens: forget the quietest quarter at once, so
      // the work is spread over many requests. The current key stays.
      std::vector<std::pair<TimePoint, std::string>> by_last;
      by_last.reserve(rate_.size());
      // Calling back() is valid here because each tracked key holds at least one attempt.
      for (const auto& [k, v] : rate_)
        if (k != key) by_last.emplace_back(v.back(), k);
      // Shrinks the table to three quarters of the maximum, 49152 keys. At 65537 keys that drops
      // 16385, and as many new ones must arrive before this costly step can run again.
      size_t drop = rate_.size() - kAuthRefreshRateLimitMaxKeys * 3 / 4;
      // by_last leaves out the current key, so the count is clamped to keep the iterator below in
      // range.
      drop = std::min(drop, by_last.size());
      // Only a split is needed: the first `drop` entries are the oldest, in no particular order.
      // This takes linear time on average, where a full sort would hold the lock for longer.
      std::nth_element(by_last.begin(), by_last.begin() + static_cast<std::ptrdiff_t>(drop),
                       by_last.end());
      for (size_t i = 0; i < drop; ++i) rate_.erase(by_last[i].second);
    }
  }
  return true;
}

// Counts expired keys too until a sweep removes them.
size_t AuthSessionsHandler::rateLimitKeyCount() {
  std::lock_guard lock(rate_mu_);
  return rate_.size();
}

void AuthSessionsHandler::setRefreshCookie(http::ResponseWriter& w, const http::Request& r,
                                           std::string_view token) {
  // A Max-Age of zero or less would make the browser delete the cookie at once, so such settings
  // use the default.
  long long max_age =
      cookie_max_age.count() > 0 ? cookie_max_age.count() : kDefaultAuthCookieMaxAge.count();
  std::string line = cookieName() + "=" + std::string(token) + "; Path=/; Expires=" +
                     httpDate(currentTime() + std::chrono::seconds(max_age)) +
                     "; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  // Added only for HTTPS requests, since browsers may refuse to store a Secure cookie that arrives
  // over plain HTTP.
  if (requestIsHTTPS(r)) line += "; Secure";
  line += "; SameSite=Lax";
  // Add rather than Set, so other cookies on the same response are kept.
  w.Header().Add("Set-Cookie", line);
}

void AuthSessionsHandler::writeAuthenticated(http::ResponseWriter& w, const http::Request& r,
                                             std::string_view client_kind,
                                             const AuthSessionResult& result) {
  // The cookie is a header, so it must be written before writeJSON sends the status and body.
  if (client_kind == "web") setRefreshCookie(w, r, result.session_token);
  nlohmann::ordered_json user{{"id", result.user.id},
                              {"email", result.user.email},
                              {"display_name", result.user.display_name},
                              {"avatar_url", result.user.avatar_url}};
  nlohmann::ordered_json body{{"session_state", "authenticated"}};
  if (!result.session_token.empty()) body["session_token"] = result.session_token;
  body["user"] = std::move(user);
  writeJSON(w, 200, body);
}

// Called for new sessions only, from Exchange and Start, once the session exists. Identifiers and
// the time come from the stored session, so the event agrees with that record; email and display
// name come from the identity. Without a recorder it does nothing.
void AuthSessionsHandler::recordSignIn(const http::Request& r, const AuthSessionResult& result,
                                       const auth::ValidatedIdentity& identity) {
  if (!login_audit_recorder) return;
  const persistence::AuthSession& s = result.session;
  AuthLoginAuditEvent event{.action = std::string(kAuthLoginAuditAction),
                            .provider = s.provider,
                            .provider_subject = s.provider_subject,
                            .velmora_user_id = s.user_id,
                            .velmora_account_id = s.account_id,
                            .auth_session_id = s.id,
                            .client_kind = s.client_kind,
                            .device_label = s.device_label,
                            .occurred_at = s.created_at,
                            .location = AuthLoginAuditLocation(r.remote_addr),
                            .user_agent = std::string(base::TrimSpace(r.headers.Get("User-Agent"))),
                            .email = identity.email,
                            .display_name = identity.display_name};
  ReportAuthLogin(r.context, login_audit_recorder.get(), event, logger);
}

// Checks run from cheap to costly: body shape, origin, configured services, a non-empty token, and
// only then the provider. A request refused early causes no provider call and creates no session.
void AuthSessionsHandler::Exchange(http::ResponseWriter& w, http::Request& r) {
  auto parsed = base::ParseJSON(r.body);
  if (!parsed || !parsed->is_object())
    return writeError(w, 400, "invalid auth session exchange request");
  // Separates three cases: a missing or null field reads as "", a string is returned as is, and
  // any other type gives nullopt, which becomes a 400. So {"client_kind": null} is accepted and
  // {"client_kind": 5} is not.
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access_token = field("provider_access_token");
  auto kind = field("client_kind");
  auto device_label = field("device_label");
  if (!access_token || !kind || !device_label)
    return writeError(w, 400, "invalid auth session exchange request");

  // A request that omits client_kind becomes "web" and must pass the origin check; a native client
  // has to name its kind.
  std::string client_kind = normalizeAuthClientKind(*kind);
  if (client_kind == "web" && !browserOriginAllowed(r))
    return writeError(w, 403, "auth origin rejected");
  if (!provider_adapter || !auth_sessions)
    return writeError(w, 503, "auth session service unavailable");
  std::string token(base::TrimSpace(*access_token));
  if (token.empty()) return writeError(w, 400, "provider_access_token is required");

  auto identity = provider_adapter->Validate(r.context, auth::Credential{.bearer_token = token});
  // Any validation failure gets the same fixed 401 text; the adapter's own error is not passed on.
  if (!identity) return writeError(w, 401, "provider token rejected");
  auto result = auth_sessions->CreateSessionFromValidatedIdentity(r.context, client_kind,
                                                                  *device_label, *identity);
  if (!result) return writeError(w, 500, result.error().message());
  recordSignIn(r, *result, *identity);
  writeAuthenticated(w, r, client_kind, *result);
}

// Answers a browser with the cookie and a redirect, and other kinds with the JSON that Exchange
// gives. The provider name is trimmed and compared without regard to case.
void AuthSessionsHandler::Start(http::ResponseWriter& w, http::Request& r) {
  if (base::ToLowerASCII(base::TrimSpace(r.Query("provider"))) != "local_dev")
    return writeNotFoundText(w);
  if (!auth_sessions) return writeError(w, 503, "auth session service unavailable");
  // Hands out a session without a credential: only for this machine's own
  // loopback Host (a DNS-rebinding page names its own host).
  if (!localDevSignInAllowed(r)) return writeNotFoundText(w);
  auto identity = localDevValidatedIdentity(r.context, auth_repository.get());
  if (!identity) {
    if (base::Is(identity.error(), api::ErrMissingRequestIdentity)) return writeNotFoundText(w);
    return writeError(w, 500, identity.error().message());
  }
  std::string client_kind = normalizeAuthClientKind(r.Query("client_kind"));
  // Must stay ahead of session creation, so a refused request leaves no session behind.
  if (client_kind == "web" && !cookieSignInStartAllowed(r))
    return writeError(w, 403, "auth origin rejected");
  auto result = auth_sessions->CreateSessionFromValidatedIdentity(r.context, client_kind,
                                                                  "Local development", *identity);
  if (!result) return writeError(w, 500, result.error().message());
  recordSignIn(r, *result, *identity);
  if (client_kind != "web") return writeAuthenticated(w, r, client_kind, *result);
  setRefreshCookie(w, r, result->session_token);
  // The caller chooses returnTo, so it goes through safeAuthReturnTo before it reaches the
  // Location header. Both headers have to be set before WriteHeader sends the response.
  w.Header().Set("Location", safeAuthReturnTo(r.Query("returnTo")));
  w.WriteHeader(302);
}

// The steps are ordered so that each refusal happens before the next resource is used: origin,
// presence of a token, service, rate limit, then the store. Only the origin and service refusals
// use an error status.
void AuthSessionsHandler::restoreOrRefresh(http::ResponseWriter& w, http::Request& r,
                                           Operation op) {
  const std::string name = cookieName();
  Credential cred = credentialOf(r, name);
  // A request with no credential has an empty source, so it is checked as well; "anonymous" is
  // only reported to an allowed origin.
  if (cred.source != "native" && !browserOriginAllowed(r))
    return writeError(w, 403, "auth origin rejected");
  if (cred.token.empty()) return writeSessionState(w, "anonymous");
  if (!auth_sessions) return writeError(w, 503, "auth session service unavailable");

  // Records where the credential came from and how it ended, but not the token.
  auto logOutcome = [&](std::string_view state, std::string_view failure_class) {
    logger.Info("auth session restore outcome",
                {log::String("credential_source", cred.source), log::String("session_state", state),
                 log::String("failure_class", failure_class)});
  };
  if (!allowRefreshAttempt(cred.token)) {
    logOutcome("temporarily_unavailable", "rate_limited");
    return writeSessionState(w, "temporarily_unavailable", "rate_limited");
  }
  auto result = op == Operation::kRestore ? auth_sessions->RestoreSession(r.context, cred.token)
                                          : auth_sessions->RefreshSession(r.context, cred.token);
  if (!result) {
    const base::Error& err = result.error();
    // An expired or revoked token arrives as ErrNotFound. Neither error can be cured by retrying,
    // so the cookie is removed and the browser stops sending a dead token; a native client must
    // discard its own copy.
    if (base::Is(err, persistence::ErrNotFound) ||
        base::Is(err, persistence::ErrAuthSessionRefreshTokenReused)) {
      if (cred.source == "cookie") clearAuthCookie(w, r, name, "/");
      logOutcome("invalidated", "invalidated");
      return writeSessionState(w, "invalidated", "invalidated");
    }
    // Other errors may pass, so the cookie stays. Clearing it here would sign users out over a
    // brief storage failure.
    logOutcome("temporarily_unavailable", "transient");
    return writeSessionState(w, "temporarily_unavailable", "transient");
  }
  logOutcome("authenticated", "");
  // The kind only selects whether a cookie is written. "desktop" stands for every native client
  // here, a mobile one included, and the stored session's kind is not touched.
  writeAuthenticated(w, r, cred.source == "native" ? "desktop" : "web", *result);
}

void AuthSessionsHandler::Restore(http::ResponseWriter& w, http::Request& r) {
  restoreOrRefresh(w, r, Operation::kRestore);
}

void AuthSessionsHandler::Refresh(http::ResponseWriter& w, http::Request& r) {
  restoreOrRefresh(w, r, Operation::kRefresh);
}

void AuthSessionsHandler::Logout(http::ResponseWriter& w, http::Request& r) {
  const std::string name = cookieName();
  Credential cred = credentialOf(r, name);
  // Checked before anything is revoked; otherwise a page elsewhere could sign the user out.
  if (cred.source != "native" && !browserOriginAllowed(r))
    return writeError(w, 403, "auth origin rejected");
  if (!cred.token.empty() && auth_sessions) {
    // Logout always completes; an unknown or dead token has nothing to end.
    (void)auth_sessions->RevokeRefreshToken(r.context, cred.token, "logout");
  }
  // Runs even when no token was found, which also removes blank or outdated cookies. The path must
  // match the "/" used when the cookie was set, as browsers identify a cookie by name, domain and
  // path.
  if (cred.source != "native") {
    clearAuthCookie(w, r, name, "/");
    clearAuthCookie(w, r, kLegacyServerSessionCookie, "/");
    clearAuthCookie(w, r, kLegacySessionCookie, "/");
  }
  writeSessionState(w, "anonymous");
}

std::map<std::string, http::Handler> AuthSessionsHandler::Handlers() {
  // Captures the member pointer by value, since the parameter is gone by the time the returned
  // handler runs. A new endpoint needs its own entry in the map below.
  auto bind = [this](void (AuthSessionsHandler::*method)(http::ResponseWriter&, http::Request&)) {
    return http::Handler(
        [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); });
  };
  return {{"Start", bind(&AuthSessionsHandler::Start)},
          {"Exchange", bind(&AuthSessionsHandler::Exchange)},
          {"Restore", bind(&AuthSessionsHandler::Restore)},
          {"Refresh", bind(&AuthSessionsHandler::Refresh)},
          {"Logout", bind(&AuthSessionsHandler::Logout)}};
}

std::unique_ptr<AuthSessionsHandler> NewConfiguredAuthSessionsHandler(
    AuthRepositoryProvider* auth_repositories, const config::SystemConfig* system_config,
    int64_t port, const AuthOriginOptions& origins) {
  auto h = std::make_unique<AuthSessionsHandler>();
  std::vector<std::string> trusted;
  for (std::string_view host : {"localhost", "127.0.0.1", "::1"})
    trusted.push_back(originFor(host, port));
  std::string bind(base::TrimSpace(origins.bind_address));
  if (!isWildcardAddress(bind)) trusted.push_back(originFor(bind, port));
  for (const auto& o : origins.allowed_origins) trusted.push_back(o);
  std::unordered_set<std::string> seen;
  for (auto& o : trusted) {
    if (seen.insert(o).second) h->allowed_origins.push_back(o);
  }
  h->allow_loopback_origins = origins.allow_loopback_origins;

  AuthSessionConfig session_config;
  if (system_config != nullptr) {
    if (!system_config->auth_session.browser_cookie_name.empty())
      h->cookie_name = system_config->auth_session.browser_cookie_name;
    if (system_config->auth_session.browser_cookie_max_age > 0)
      h->cookie_max_age = std::chrono::seconds(system_config->auth_session.browser_cookie_max_age);
    // Copied from the handler after the overrides above, so the service and the handler agree on
    // the cookie. An empty name or a non-positive age leaves the handler's default in both.
    session_config.browser_cookie_name = h->cookie_name;
    session_config.browser_cookie_max_age = h->cookie_max_age;
    session_config = AuthSessionLifetimesFromEnv(session_config);
  }
  h->login_audit_recorder = NewConfiguredWorkOSAuditLogsRecorderFromEnv();

  // No built-in client id: without one there is no provider to trust.
  WorkOSAuthConfig workos = WorkOSAuthConfigFromEnv();
  // Otherwise provider_adapter stays null: Exchange then answers 503, while the other endpoints
  // work without it.
  if (!workos.client_id.empty()) {
    h->provider_adapter = auth::NewWorkOSAccessTokenAdapter(workos.client_id, workos.jwks_url,
                                                            workos.issuer, nullptr, nullptr);
  }

  // If either input is missing, or the provider returns no repository, auth_sessions stays null.
  // When present, the service and the development sign-in share this one repository.
  if (auth_repositories != nullptr && system_config != nullptr) {
    if (std::shared_ptr<persistence::AuthRepository> repo =
            auth_repositories->NewAuthRepository()) {
      h->auth_repository = repo;
      h->auth_sessions = std::make_shared<AuthSessionService>(repo, session_config);
    }
  }
  return h;
}

}  // namespace velmora::api
