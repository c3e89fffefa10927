// The server's own login sessions: opening one for a person the sign-in
// provider (or the development sign-in) vouched for, restoring it, refreshing
// it with token rotation, revoking it, and checking its token as the bearer
// credential of every other call.
//
//   AuthSessionService sessions(repo, AuthSessionConfig{});
//   VM_ASSIGN_OR_RETURN(AuthSessionResult s,
//                       sessions.CreateSessionFromValidatedIdentity(ctx, "web", "", who));
//   auto next = sessions.RefreshSession(ctx, s.session_token);  // new token
//   if (!next && base::Is(next.error(), persistence::ErrAuthSessionRefreshTokenReused)) {
//     // the old token was presented twice: every session of its family is revoked
//   }
//
// One token is both the refresh credential and the bearer credential. A
// session ends at logout, on reuse of a rotated token (the whole family), or
// when it outlives its lifetimes: it is refused once it has not been restored
// or refreshed for `idle_lifetime`, and in any case `absolute_lifetime` after
// it was opened. An expired session is refused with the store's not-found
// error, like any other dead token.
//
// Thread-safety: thread-safe; every token-changing step is one transaction on
// the store's single writer, so two refreshes of one token are ordered.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/serving/request_identity.h"
#include "auth/auth_adapter.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/auth_repository.h"

namespace velmora::api {

inline const base::Error ErrAuthSessionServiceRequiresRepository =
    base::Error::New("auth session service requires repository");

inline constexpr std::string_view kDefaultAuthCookieName = "velmora_refresh";
inline constexpr std::chrono::seconds kDefaultAuthCookieMaxAge{315360000};  // 3650 days
// Generous: a client that opens at least once a month stays signed in for a
// year; after that the person signs in again.
inline constexpr std::chrono::seconds kDefaultAuthSessionIdleLifetime{30LL * 24 * 3600};
inline constexpr std::chrono::seconds kDefaultAuthSessionAbsoluteLifetime{365LL * 24 * 3600};

// Settings of the session service.
struct AuthSessionConfig {
  std::string browser_cookie_name{kDefaultAuthCookieName};
  std::chrono::seconds browser_cookie_max_age = kDefaultAuthCookieMaxAge;
  // Longest time between two restores or refreshes of a session.
  std::chrono::seconds idle_lifetime = kDefaultAuthSessionIdleLifetime;
  // Longest life of a session, counted from its creation.
  std::chrono::seconds absolute_lifetime = kDefaultAuthSessionAbsoluteLifetime;
};

// The lifetimes from VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS and
// VELMORA_AUTH_SESSION_ABSOLUTE_LIFETIME_SECONDS (whole seconds); a missing,
// unparsable or non-positive value keeps the default. Other fields of `base`
// are kept.
AuthSessionConfig AuthSessionLifetimesFromEnv(AuthSessionConfig base);

// "id", "email", "display_name", "avatar_url" of the signed-in user.
struct AuthSessionUser {
  std::string id;
  std::string email;
  std::string display_name;
  std::string avatar_url;
};

struct AuthSessionResult {
  persistence::AuthSession session;
  AuthSessionUser user;
  // The token the client keeps: the same after a restore, the new one after
  // a refresh.
  std::string session_token;
};

// "mobile" and "desktop" (after trimming and lower-casing) stay; anything
// else is "web".
std::string normalizeAuthClientKind(std::string_view kind);

class AuthSessionService : public SessionTokenValidator {
 public:
  // A null repository makes every operation fail with
  // ErrAuthSessionServiceRequiresRepository; a null clock is UTCClock.
  AuthSessionService(std::shared_ptr<persistence::AuthRepository> repository,
                     AuthSessionConfig config, std::shared_ptr<IdentityClock> clock = nullptr);

  // Signs the identity in (creating user and account at a first sign-in) and
  // opens a session. "validated identity missing %s" names the blank ones of
  // provider, provider_subject and email; store errors come back unchanged.
  base::Result<AuthSessionResult> CreateSessionFromValidatedIdentity(
      const base::Context& ctx, std::string_view client_kind, std::string_view device_label,
      const auth::ValidatedIdentity& identity);
  // The session of an active token, with the same token; marks it used. A
  // rotated token is only not found here (no reuse handling).
  base::Result<AuthSessionResult> RestoreSession(const base::Context& ctx, std::string_view token);
  // Rotates the token and returns the session with its new token. A rotated
  // token is reuse: the family is revoked and
  // persistence::ErrAuthSessionRefreshTokenReused returned.
  base::Result<AuthSessionResult> RefreshSession(const base::Context& ctx, std::string_view token);
  // Revokes a live session; the first revocation's time and reason stay.
  base::Status RevokeSession(const base::Context& ctx, std::string_view session_id,
                             std::string_view reason);
  // Revokes the session of `token` (a rotated token triggers reuse handling
  // and fails).
  base::Status RevokeRefreshToken(const base::Context& ctx, std::string_view token,
                                  std::string_view reason);
  // The live, unexpired session of an active token; reads only. Not found for
  // anything else, an empty token included.
  base::Result<persistence::AuthSession> ValidateSessionToken(const base::Context& ctx,
                                                              std::string_view token) override;

  const AuthSessionConfig& config() const { return config_; }

 private:
  // Not found when `session` has outlived a lifetime at `now`.
  base::Status checkLifetime(const persistence::AuthSession& session, std::string_view now) const;
  // Refuses an active token whose session has expired, before a write marks
  // the session used again.
  base::Status refuseExpiredToken(const base::Context& ctx, std::string_view token,
                                  std::string_view now);
  base::Result<AuthSessionResult> withUser(const base::Context& ctx,
                                           persistence::AuthSession session, std::string token);

  std::shared_ptr<persistence::AuthRepository> repo_;
  AuthSessionConfig config_;
  std::shared_ptr<IdentityClock> clock_;
};

}  // namespace velmora::api
