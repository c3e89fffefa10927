// Sign-in pieces shared by the session endpoints and the bootstrap endpoint:
// the development sign-in (its settings, where it may run, the identity it
// signs in as), the safe return target of a browser sign-in, the sign-in
// provider settings, the HTTPS rule and the clearing of sign-in cookies.
//
//   if (!localDevSignInAllowed(r)) return notFound(w);
//   VM_ASSIGN_OR_RETURN(auth::ValidatedIdentity who, localDevValidatedIdentity(ctx, repo));
//   ...
//   redirect(w, safeAuthReturnTo(r.Query("returnTo")));
//   clearAuthCookie(w, r, "velmora_refresh", "/");
//
// The development sign-in hands out a session without any credential, so it
// runs only when three things hold: VELMORA_ENV is "development" or "test",
// VELMORA_LOCAL_AUTH_ENABLED is switched on, and (per request) the Host names
// this machine's loopback interface, which a remote page cannot make a
// browser send.
//
// Settings are read from the environment on every use.
//
// Thread-safety: functions only; each call reads the environment afresh.
#pragma once

#include <string>
#include <string_view>

#include "auth/auth_adapter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "persistence/auth_repository.h"

namespace velmora::api {

// Provider name of the configured development identity.
inline constexpr std::string_view kLocalDevProvider = "velmora_local_dev";
// E-mail of the configured development identity when none is set.
inline constexpr std::string_view kDefaultLocalDevEmail = "dev@velmora.localhost";
inline constexpr std::string_view kDefaultLocalDevDisplayName = "Velmora Dev";
inline constexpr std::string_view kDefaultLocalDevSubject = "local-dev";
inline constexpr std::string_view kLocalDevIdentitySourceConfigured = "configured";
inline constexpr std::string_view kLocalDevIdentitySourceLatestOrConfigured =
    "latest_or_configured";

// Sign-in cookies of earlier versions, cleared at logout (Path "/").
inline constexpr std::string_view kLegacyServerSessionCookie = "velmora_server_session";
inline constexpr std::string_view kLegacySessionCookie = "velmora_session";

// The development sign-in settings (each value trimmed).
struct LocalDevAuthSettings {
  // VELMORA_ENV is "development"/"test" and VELMORA_LOCAL_AUTH_ENABLED is on.
  bool enabled = false;
  std::string email;         // VELMORA_LOCAL_AUTH_EMAIL, default kDefaultLocalDevEmail
  std::string display_name;  // VELMORA_LOCAL_AUTH_DISPLAY_NAME, default "Velmora Dev"
  std::string subject;       // VELMORA_LOCAL_AUTH_SUBJECT, default "local-dev"
  // VELMORA_LOCAL_AUTH_IDENTITY_SOURCE lower-cased: "configured", or
  // "latest_or_configured" for anything else (empty included).
  std::string identity_source;
};

// The settings as the environment gives them now.
LocalDevAuthSettings LocalDevAuthSettingsFromEnv();

// True when the environment switches the development sign-in on (the
// environment and the enabling variable; no request involved).
bool localDevAuthEnabled();

// True when `r`'s Host names localhost (or a name under ".localhost") or a
// loopback IP address, with or without a port. An absent Host is refused.
bool requestHostIsLoopback(const http::Request& r);

// The development sign-in may serve `r`: localDevAuthEnabled() and
// requestHostIsLoopback(r). Both the start endpoint and the sign-in choices
// of the bootstrap use this, so a choice is offered only where it works.
bool localDevSignInAllowed(const http::Request& r);

// The identity the development sign-in signs in as. Not enabled: the
// missing-request-identity error. With source "latest_or_configured" and a
// repository: the identity of the most recently used login session whose
// provider is not kLocalDevProvider and whose user's e-mail is not the
// configured one (ignoring case); a repository failure other than not-found
// is returned. Otherwise the configured identity (provider
// kLocalDevProvider, configured subject, e-mail and display name, no
// avatar). The caller gates on the request (localDevSignInAllowed).
base::Result<auth::ValidatedIdentity> localDevValidatedIdentity(
    const base::Context& ctx, persistence::AuthRepository* repository);

// The target to redirect a browser to after sign-in: the path and query of
// `return_to` when it is a relative reference with an absolute path (no
// scheme, no host, not starting with "//"; fragment dropped; path kept in
// escaped form); otherwise "/".
std::string safeAuthReturnTo(std::string_view return_to);

// Sign-in provider settings from WORKOS_CLIENT_ID, WORKOS_JWKS_URL and
// WORKOS_ISSUER, each trimmed and empty when unset. There is no built-in
// client id: an empty client_id means no provider sign-in is configured.
struct WorkOSAuthConfig {
  std::string client_id;
  std::string jwks_url;
  std::string issuer;
};
WorkOSAuthConfig WorkOSAuthConfigFromEnv();

// True when the "X-Forwarded-Proto" header, trimmed, equals "https" ignoring
// case (this server speaks plain HTTP itself, so TLS is only ever ahead of
// it).
bool requestIsHTTPS(const http::Request& r);

// Adds a Set-Cookie that deletes cookie `name` at `path`: empty value,
// HttpOnly, Secure when requestIsHTTPS(r), SameSite=Lax, Max-Age=0.
void clearAuthCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                     std::string_view path);

// GET "/api/auth/logout" of earlier clients: clears the two legacy cookies
// and answers 204 with no body. Revokes nothing; the refresh cookie stays.
void AuthLogoutHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::api
