// The sign-in bootstrap: one answer to "where does the user stand?" and the
// claim of local data made before anyone signed in.
//
// GET "/api/auth/bootstrap" reports whether the caller is signed in (and why
// not), who the user, account and installation are, the sign-in choices, what
// the local database holds and whether the workspaces of no account still
// have to be claimed. POST "/api/auth/local-claim" gives those workspaces to
// the caller's account.
//
//   AuthBootstrapHandler boot(ports.auth_bootstrap, resolver, available, logger);
//   router.Handle("GET /api/auth/bootstrap", boot.GetHandler());
//   router.Handle("POST /api/auth/local-claim",
//                 RequireRequestIdentity(resolver)(boot.ClaimLocalDataHandler()));
//
// Thread-safety: thread-safe; the handler keeps no state of its own and reads
// the environment and the store afresh on every request. The ports must
// outlive the handlers (they are the store's, closed after the server stops).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "api/serving/request_identity.h"
#include "api/signin/auth_sessions.h"
#include "api/store/auth_bootstrap_store.h"
#include "base/http/handler.h"
#include "base/log/log.h"

namespace velmora::api {

// The caller's standing when no identity could be used.
struct AuthBootstrapFailure {
  std::string state;   // "unauthenticated", "session_expired", "auth_service_unavailable"
  std::string detail;  // "" or a reason such as "workos_token_expired"
};

// Classifies a resolver error: none, or the missing-request-identity error,
// is "unauthenticated" without detail; otherwise the lower-cased text picks
// the first matching reason ("token expired" → "session_expired" /
// "workos_token_expired", "jwks" → "auth_service_unavailable" /
// "workos_remote_unavailable", ...; anything else "credential_rejected").
AuthBootstrapFailure bootstrapAuthFailureForResolveError(const base::Error* err);

// The claim state of the bootstrap from the latest checkpoint (null: none),
// the caller's access counts, the inventory and whether the caller is signed
// in: "none_found", "needs_claim", "claiming", "claimed", "blocked_conflict"
// or "failed_recoverable".
std::string deriveLocalDataClaimState(const persistence::LocalClaimCheckpoint* checkpoint,
                                      const AuthBootstrapWorkspaceAccessSummary& access,
                                      const persistence::LocalDatabaseInventorySummary& inventory,
                                      bool has_identity);

// Which sign-in paths can finish on this server. A client shown a choice
// whose path cannot finish would send the person into an error page.
struct AuthSignInAvailability {
  // A provider client id is configured, so the token exchange exists.
  bool provider_exchange = false;
  // The store can open login sessions, so the development start does not
  // answer 503 (the in-memory store cannot).
  bool login_sessions = false;
};

// What the sign-in session endpoints of `sessions` can do.
AuthSignInAvailability SignInAvailabilityOf(const AuthSessionsHandler& sessions);

// The sign-in choices for `r`: "local_dev" while the development sign-in may
// serve the request and login sessions can be opened, then "authkit" when the
// provider exchange exists. A JSON array, possibly empty.
nlohmann::ordered_json configuredAuthLaunchOptions(const http::Request& r,
                                                   const AuthSignInAvailability& available);

// Handlers of the two routes. Thread-safety: see the header comment.
class AuthBootstrapHandler {
 public:
  // A null port of `ports` leaves its part of the answer at zero (a null
  // `claim`: the claim answers 503); `resolver` may be null (then every
  // caller is "auth_not_configured"). `available` decides the sign-in
  // choices offered.
  AuthBootstrapHandler(AuthBootstrapStorePorts ports,
                       std::shared_ptr<RequestIdentityResolver> resolver,
                       AuthSignInAvailability available, log::Logger logger = log::Default());

  // GET "/api/auth/bootstrap": 200 with the response; 500 {"error": text}
  // when a store read fails. A rejected credential is a 200 with its state.
  void Get(http::ResponseWriter& w, http::Request& r) const;

  // POST "/api/auth/local-claim" behind the identity guard: 401 without an
  // identity, 503 "local data claim is unavailable" without the capability;
  // then the bootstrap response, 200 after a claim and 500 with
  // "local_data_claim_state" "failed_recoverable" after a failed one.
  void ClaimLocalData(http::ResponseWriter& w, http::Request& r) const;

  // Handlers holding their own copy of this handler (it may be destroyed).
  http::Handler GetHandler() const;
  http::Handler ClaimLocalDataHandler() const;

 private:
  // The response's JSON text for a caller with `state`, `detail` and maybe an
  // identity; a non-empty `claim_state_override` replaces the derived
  // "local_data_claim_state".
  base::Result<std::string> buildResponse(const base::Context& ctx, const http::Request& r,
                                          const std::string& state, const std::string& detail,
                                          const RequestIdentity* identity,
                                          std::string_view claim_state_override = {}) const;

  AuthBootstrapStorePorts ports_;
  std::shared_ptr<RequestIdentityResolver> resolver_;
  AuthSignInAvailability available_;
  log::Logger logger_;
};

}  // namespace velmora::api
