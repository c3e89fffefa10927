#include "api/signin/auth_session_service.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

std::chrono::seconds envSeconds(const char* name, std::chrono::seconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text = base::TrimSpace(raw);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return fallback;
  return std::chrono::seconds(v);
}

base::Error expiredError() { return base::Wrap(storage::ErrNotFound, "auth session expired"); }

}  // namespace

AuthSessionConfig AuthSessionLifetimesFromEnv(AuthSessionConfig base) {
  base.IdleLifetime = envSeconds("VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS", base.IdleLifetime);
  base.AbsoluteLifetime =
      envSeconds("VELMORA_AUTH_SESSION_ABSOLUTE_LIFETIME_SECONDS", base.AbsoluteLifetime);
  return base;
}

std::string normalizeAuthClientKind(std::string_view kind) {
  std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  if (k == "mobile" || k == "desktop") return k;
  return "web";
}

AuthSessionService::AuthSessionService(std::shared_ptr<storage::AuthRepository> repository,
                                       AuthSessionConfig config,
                                       std::shared_ptr<IdentityClock> clock)
    : repo_(std::move(repository)), config_(std::move(config)), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<UTCClock>();
}

base::Status AuthSessionService::checkLifetime(const storage::AuthSession& session,
                                               std::string_view now) const {
  auto at = base::ParseTimeText(now);
  auto created = base::ParseTimeText(session.created_at);
  auto used = base::ParseTimeText(session.last_used_at.empty() ? session.created_at
                                                                : session.last_used_at);
  // A session whose times cannot be read is not trusted to be young.
  if (!at || !created || !used) return base::Fail(expiredError());
  if (config_.AbsoluteLifetime.count() > 0 && *at - *created >= config_.AbsoluteLifetime)
    return base::Fail(expiredError());
  if (config_.IdleLifetime.count() > 0 && *at - *used >= config_.IdleLifetime)
    return base::Fail(expiredError());
  return base::Ok();
}

base::Status AuthSessionService::refuseExpiredToken(const base::Context& ctx,
                                                    std::string_view token, std::string_view now) {
  auto live = repo_->LookupActiveAuthSession(ctx, token);
  if (live) return checkLifetime(*live, now);
  // Not an active token: the store's own rules (reuse included) decide.
  if (base::Is(live.error(), storage::ErrNotFound)) return base::Ok();
  return base::Fail(live.error());
}

base::Result<AuthSessionResult> AuthSessionService::withUser(const base::Context& ctx,
                                                             storage::AuthSession session,
                                                             std::string token) {
  VM_ASSIGN_OR_RETURN(storage::User user, repo_->GetUser(ctx, session.user_id));
  return AuthSessionResult{.Session = std::move(session),
                           .User = AuthSessionUser{.ID = user.id,
                                                   .Email = user.email,
                                                   .DisplayName = user.display_name,
                                                   .AvatarURL = user.avatar_url},
                           .SessionToken = std::move(token)};
}

base::Result<AuthSessionResult> AuthSessionService::CreateSessionFromValidatedIdentity(
    const base::Context& ctx, std::string_view client_kind, std::string_view device_label,
    const auth::ValidatedIdentity& identity) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  std::vector<std::string> missing;
  if (base::TrimSpace(identity.Provider).empty()) missing.push_back("provider");
  if (base::TrimSpace(identity.ProviderSubject).empty()) missing.push_back("provider_subject");
  if (base::TrimSpace(identity.Email).empty()) missing.push_back("email");
  if (!missing.empty())
    return base::Fail(
        base::Errorf("validated identity missing {}", base::JoinStrings(missing, ", ")));

  std::string now = clock_->Now();
  VM_ASSIGN_OR_RETURN(
      storage::ResolvedAuthAccount who,
      repo_->ResolveAuthIdentity(ctx, identity.Provider, identity.ProviderSubject, identity.Email,
                                 identity.DisplayName, identity.AvatarURL, now));
  VM_ASSIGN_OR_RETURN(
      storage::CreatedAuthSession created,
      repo_->CreateAuthSession(ctx, who.user_id, who.account_id, identity.Provider,
                               identity.ProviderSubject, client_kind, device_label, now));
  return withUser(ctx, std::move(created.session), std::move(created.refresh_token));
}

base::Result<AuthSessionResult> AuthSessionService::RestoreSession(const base::Context& ctx,
                                                                   std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  std::string now = clock_->Now();
  VM_RETURN_IF_ERROR(refuseExpiredToken(ctx, token, now));
  VM_ASSIGN_OR_RETURN(storage::AuthSession session,
                      repo_->ValidateAuthSessionRefreshToken(ctx, token, now));
  return withUser(ctx, std::move(session), std::string(token));
}

base::Result<AuthSessionResult> AuthSessionService::RefreshSession(const base::Context& ctx,
                                                                   std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  std::string now = clock_->Now();
  VM_RETURN_IF_ERROR(refuseExpiredToken(ctx, token, now));
  VM_ASSIGN_OR_RETURN(storage::AuthSessionRefreshLookup found,
                      repo_->GetAuthSessionByRefreshToken(ctx, token, now));
  VM_ASSIGN_OR_RETURN(std::string next,
                      repo_->RotateAuthSessionRefreshToken(ctx, found.session.id, token, now));
  VM_ASSIGN_OR_RETURN(storage::AuthSession session, repo_->GetAuthSession(ctx, found.session.id));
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
  VM_ASSIGN_OR_RETURN(storage::AuthSessionRefreshLookup found,
                      repo_->GetAuthSessionByRefreshToken(ctx, token, clock_->Now()));
  return RevokeSession(ctx, found.session.id, reason);
}

base::Result<storage::AuthSession> AuthSessionService::ValidateSessionToken(
    const base::Context& ctx, std::string_view token) {
  if (!repo_) return base::Fail(ErrAuthSessionServiceRequiresRepository);
  if (token.empty()) return base::Fail(storage::ErrNotFound);
  VM_ASSIGN_OR_RETURN(storage::AuthSession session, repo_->LookupActiveAuthSession(ctx, token));
  VM_RETURN_IF_ERROR(checkLifetime(session, clock_->Now()));
  return session;
}

}  // namespace velmora::api
