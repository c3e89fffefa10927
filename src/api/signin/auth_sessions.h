// The sign-in session endpoints: the provider-token exchange, the
// development sign-in, restore, refresh and logout.
//
//   auto sessions = NewConfiguredAuthSessionsHandler(ports.auth_repositories, &system_config, port,
//                                                    {.bind_address = "127.0.0.1"});
//   for (auto& [name, handler] : sessions->Handlers()) ...  // "Start", "Exchange", ...
//
// A browser keeps the session token in the HttpOnly refresh cookie; a native
// client presents it as "Authorization: Velmora-Session <token>". Every
// browser call must come from a trusted origin: the server's own (its port
// on the loopback names and the bound address) or a configured one. A page
// on another local port is same-site, so the SameSite=Lax cookie alone does
// not keep it out, and a cookie restore answers the token in its body.
//
// Restore and refresh share a per-token limit of attempts per minute, checked
// before the store is touched; the table is pruned as it is used, so tokens
// made up by a caller cannot make it grow without bound.
//
// Thread-safety: thread-safe once configured; the rate limiter has its own
// lock. Configure the public fields before serving.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/signin/auth_session_service.h"
#include "api/signin/sign_in_audit.h"
#include "api/store/capabilities.h"
#include "auth/auth_adapter.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "config/system_config.h"
#include "persistence/auth_repository.h"

namespace velmora::api {

inline constexpr int kDefaultAuthRefreshRateLimitPerMinute = 60;
// Most distinct tokens the rate limiter tracks at once; past that the
// entries with the oldest last attempts are forgotten first.
inline constexpr size_t kAuthRefreshRateLimitMaxKeys = 65536;

// Where browser calls may come from.
struct AuthOriginOptions {
  // The address the server is bound to; a specific (not wildcard) address
  // adds its own origin.
  std::string bind_address;
  // Further trusted origins (a front end served elsewhere, a proxy's name).
  std::vector<std::string> allowed_origins;
  // Trust every localhost / loopback origin whatever its port (opt-in, as
  // the CORS layer's switch).
  bool allow_loopback_origins = false;
};

class AuthSessionsHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Turns a provider access token into an identity; null: no exchange.
  std::shared_ptr<auth::AuthAdapter> provider_adapter;
  // Null: start, exchange, restore and refresh answer 503; logout only
  // clears cookies.
  std::shared_ptr<AuthSessionService> auth_sessions;
  // Lets the development sign-in continue as the latest real identity.
  std::shared_ptr<persistence::AuthRepository> auth_repository;
  std::string cookie_name{kDefaultAuthCookieName};
  std::chrono::seconds cookie_max_age = kDefaultAuthCookieMaxAge;
  // Trusted browser origins; entries that do not normalise are ignored.
  std::vector<std::string> allowed_origins;
  bool allow_loopback_origins = false;
  int rate_limit_per_minute = kDefaultAuthRefreshRateLimitPerMinute;
  // Optional sign-in reporting.
  std::shared_ptr<AuthLoginAuditRecorder> login_audit_recorder;
  log::Logger logger = log::Default();
  // The present moment for the rate limiter and cookie expiry; empty: the
  // system clock.
  Clock now;

  // GET "/api/auth/start": the development sign-in. For client kind "web",
  // which sets the refresh cookie, a cross-site request ("Sec-Fetch-Site:
  // cross-site") or one whose Origin fails browserOriginAllowed is refused
  // with 403 "auth origin rejected" before any session is made: a page
  // elsewhere could otherwise sign a browser in with an image tag. Top-level
  // navigations ("same-origin", "none", or no such headers) pass.
  void Start(http::ResponseWriter& w, http::Request& r);
  // POST "/api/auth/session/exchange".
  void Exchange(http::ResponseWriter& w, http::Request& r);
  // POST "/api/auth/session/restore".
  void Restore(http::ResponseWriter& w, http::Request& r);
  // POST "/api/auth/session/refresh".
  void Refresh(http::ResponseWriter& w, http::Request& r);
  // POST "/api/auth/logout".
  void Logout(http::ResponseWriter& w, http::Request& r);

  // The five operations by name ("Start", "Exchange", "Restore", "Refresh",
  // "Logout"), each holding this handler; keep it alive while they serve.
  std::map<std::string, http::Handler> Handlers();

  // One restore/refresh attempt with `token` at the present moment: true
  // when fewer than the limit were counted in the last 60 seconds (the
  // attempt is then counted); a refused attempt is not counted.
  bool allowRefreshAttempt(std::string_view token);
  // Distinct tokens currently tracked by the rate limiter.
  size_t rateLimitKeyCount();

  // True when a browser request may be served: "Sec-Fetch-Site" is
  // "same-origin", or "Origin" is a trusted origin.
  bool browserOriginAllowed(const http::Request& r) const;

 private:
  enum class Operation { kRestore, kRefresh };
  bool cookieSignInStartAllowed(const http::Request& r) const;
  void restoreOrRefresh(http::ResponseWriter& w, http::Request& r, Operation op);
  void writeAuthenticated(http::ResponseWriter& w, const http::Request& r,
                          std::string_view client_kind, const AuthSessionResult& result);
  void setRefreshCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token);
  void recordSignIn(const http::Request& r, const AuthSessionResult& result,
                    const auth::ValidatedIdentity& identity);
  std::string cookieName() const;
  std::chrono::system_clock::time_point currentTime() const;
  void pruneRateTableLocked(std::chrono::system_clock::time_point cutoff);

  std::mutex rate_mu_;
  std::unordered_map<std::string, std::deque<std::chrono::system_clock::time_point>> rate_;
  std::chrono::system_clock::time_point last_prune_{};
};

// The handler the server uses. Trusted origins: "http://localhost:<port>",
// "http://127.0.0.1:<port>" and "http://[::1]:<port>" (without the port when
// `port` is not above 0), the bound address's origin, and `origins`. With a
// configuration, cookie name and lifetime come from its auth session section
// and the session lifetimes from AuthSessionLifetimesFromEnv. The provider
// exchange exists only when WORKOS_CLIENT_ID is set; the session service only
// with a configuration and a repository from `auth_repositories` (the SQLite
// driver's port; null for the in-memory one or a closed store).
// The handlers it gives hold it by reference: it must outlive them.
std::unique_ptr<AuthSessionsHandler> NewConfiguredAuthSessionsHandler(
    AuthRepositoryProvider* auth_repositories, const config::SystemConfig* system_config,
    int64_t port, const AuthOriginOptions& origins = {});

}  // namespace velmora::api
