/*
 * Opens, restores, refreshes, revokes and checks login sessions by combining repository calls with
 * two age limits that are applied here. The repository holds the sessions and tokens; the service
 * itself keeps just its repository, settings and clock. Restore and refresh first refuse an
 * expired session, then make the repository call that changes it, and finally load the user to
 * build the result. Bearer checks take a shorter path: look up the token, test the age limits,
 * return the session.
 */
#include "api/signin/auth_session_service.h"

#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

// Wraps ErrNotFound so that callers testing with base::Is treat an expired session like an unknown
// token, while the text still tells the two apart.
base::Error expiredError() { return base::Wrap(persistence::ErrNotFound, "auth session expired"); }

}  // namespace

AuthSessionConfig AuthSessionLifetimesFromEnv(AuthSessionConfig config) {
  // The value already in `config` is the fallback, so a caller's own lifetime survives when the
  // variable is not set. The variable cannot switch a limit off, because a non-positive value also
  // falls back.
  config.idle_lifetime =
      base::EnvSeconds("VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS", config.idle_lifetime);
  config.absolute_lifetime =
      base::EnvSeconds("VELMORA_AUTH_SESSION_ABSOLUTE_LIFETIME_SECONDS", config.absolute_lifetime);
  return config;
}

// For example, " Desktop " gives "desktop", while "tablet" and an empty string both give "web".
std::string normalizeAuthClientKind(std::string_view kind) {
  std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  if (k == "mobile" || k == "desktop") return k;
  return "web";
}

AuthSessionService::AuthSessionService(std::shared_ptr<persistence::AuthRepository> repository,
                                       AuthSessionConfig config,
                                       std::shared_ptr<IdentityClock> clock)
    : repo_(std::move(repository)), config_(std::move(config)), clock_(std::move(clock)) {
  // Tests the member, not the parameter: `clock` has already been moved from by the time the body
  // runs.
  if (!clock_) clock_ = std::make_shared<UTCClock>();
}

base::Status AuthSessionService::checkLifetime(const persistence::AuthSession& session,
                                               std::string_view now) const {
  auto at = base::ParseTimeText(now);
  auto created = base::ParseTimeText(session.created_at);
  // A session with no recorded use counts its idle time from its creation.
  auto used =
      base::ParseTimeText(session.last_used_at.empty() ? session.created_at : session.last_used_at);
  // A session whose times cannot be read is not trusted to be young.
  if (!at || !created || !used) return base::Fail(expiredError());
  // A limit of zero or less is switched off. The comparison is inclusive, so a session is refused
  // at exactly its limit. With the defaults, one created on day 0 and last used on day 350 is
  // refused here on day 365, although it has been idle for only 15 days.
  if (config_.absolute_lifetime.count() > 0 && *at - *created >= config_.absolute_lifetime)
    return base::Fail(expiredError());
  if (config_.idle_lifetime.count() > 0 && *at - *used >= config_.idle_lifetime)
    return base::Fail(expiredError());
  return base::Ok();
}

// Ok means only that no expired active session was found, not that the token is good. The caller
// must still pass the token to the repository, which makes that decision.
base::Status AuthSessionService::refuseExpiredToken(const base::Context& ctx,
                                                    std::string_view token, std::string_view now) {
  auto live = repo_->LookupActiveAuthSession(ctx, token);
  if (live) return checkLifetime(*live, now);
  // Not an active token: the store's own rules (reuse included) decide.
  if (base::Is(live.error(), persistence::ErrNotFound)) return base::Ok();
  // Any other lookup failure stops the caller before it changes the session, since the age could
  // not be checked.
  return base::Fail(live.error());
}

base::Result<AuthSessionResult> AuthSessionService::withUser(const base::Context& ctx,
                                                             persistence::AuthSession session,
                                                             std::string token) {
  VM_ASSIGN_OR_RETURN(persistence::User user, repo_->GetUser(ctx, session.user_id));
  return AuthSessionResult{.session = std::move(session),
                           .user = AuthSessionUser{.id = user.id,
                                                   .email = user.email,
                                                   .display_name = user.display_name,
                                                   .avatar_url = user.avatar_url},
                           .session_token = std::move(token)};
}

base::Result<AuthSessionResult> AuthSessionService::CreateSessionFromValidatedIdentity(
    const base::Context& ctx, std::string_view client_kind, std::string_view device_label,
    const auth::ValidatedIdentity& identity) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  // Gathers every blank field before failing, so one error names them all: a blank provider and
  // email give "validated identity missing provider, email".
  std::vector<std::string> missing;
  if (base::TrimSpace(identity.provider).empty()) missing.push_back("provider");
  if (base::TrimSpace(identity.provider_subject).empty()) missing.push_back("provider_subject");
  if (base::TrimSpace(identity.email).empty()) missing.push_back("email");
  if (!missing.empty())
    return base::Fail(
        base::Errorf("validated identity missing {}", base::JoinStrings(missing, ", ")));

  // One reading serves both calls below, so the sign-in and the new session carry the same time.
  std::string now = clock_->Now();
  VM_ASSIGN_OR_RETURN(
      persistence::ResolvedAuthAccount who,
      repo_->ResolveAuthIdentity(ctx, identity.provider, identity.provider_subject, identity.email,
                                 identity.display_name, identity.avatar_url, now));
  VM_ASSIGN_OR_RETURN(
      persistence::CreatedAuthSession created,
      repo_->CreateAuthSession(ctx, who.user_id, who.account_id, identity.provider,
                               identity.provider_subject, client_kind, device_label, now));
  return withUser(ctx, std::move(created.session), std::move(created.refresh_token));
}

base::Result<AuthSessionResult> AuthSessionService::RestoreSession(const base::Context& ctx,
                                                                   std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  std::string now = clock_->Now();
  // Must run before the validation below, which marks the session used. In the other order an idle
  // session would get a fresh last-used time and never appear expired.
  VM_RETURN_IF_ERROR(refuseExpiredToken(ctx, token, now));
  VM_ASSIGN_OR_RETURN(persistence::AuthSession session,
                      repo_->ValidateAuthSessionRefreshToken(ctx, token, now));
  return withUser(ctx, std::move(session), std::string(token));
}

base::Result<AuthSessionResult> AuthSessionService::RefreshSession(const base::Context& ctx,
                                                                   std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  std::string now = clock_->Now();
  VM_RETURN_IF_ERROR(refuseExpiredToken(ctx, token, now));
  // A rotated token is no longer active, so it passes the expiry check above and reaches this
  // lookup, where reuse is detected and the family revoked. The error returns from here, before
  // any rotation.
  VM_ASSIGN_OR_RETURN(persistence::AuthSessionRefreshLookup found,
                      repo_->GetAuthSessionByRefreshToken(ctx, token, now));
  VM_ASSIGN_OR_RETURN(std::string next,
                      repo_->RotateAuthSessionRefreshToken(ctx, found.session.id, token, now));
  // Reads the session again because `found.session` was fetched before the rotation and may not
  // show what it changed.
  VM_ASSIGN_OR_RETURN(persistence::AuthSession session,
                      repo_->GetAuthSession(ctx, found.session.id));
  return withUser(ctx, std::move(session), std::move(next));
}

base::Status AuthSessionService::RevokeSession(const base::Context& ctx,
                                               std::string_view session_id,
                                               std::string_view reason) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  return repo_->RevokeAuthSession(ctx, session_id, reason, clock_->Now());
}

base::Status AuthSessionService::RevokeRefreshToken(const base::Context& ctx,
                                                    std::string_view token,
                                                    std::string_view reason) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  // The lookup turns the token into a session id, and also fails on a rotated token. The age
  // limits are not tested on this path.
  VM_ASSIGN_OR_RETURN(persistence::AuthSessionRefreshLookup found,
                      repo_->GetAuthSessionByRefreshToken(ctx, token, clock_->Now()));
  return RevokeSession(ctx, found.session.id, reason);
}

base::Result<persistence::AuthSession> AuthSessionService::ValidateSessionToken(
    const base::Context& ctx, std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  if (token.empty()) return base::Fail(persistence::ErrNotFound);
  VM_ASSIGN_OR_RETURN(persistence::AuthSession session, repo_->LookupActiveAuthSession(ctx, token));
  // Nothing here records a use, so bearer calls do not extend the idle time. With the default
  // limits, a client that makes such calls daily but does not restore or refresh for 30 days is
  // refused.
  VM_RETURN_IF_ERROR(checkLifetime(session, clock_->Now()));
  return session;
}

}  // namespace velmora::api
