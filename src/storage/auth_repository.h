// Identities, accounts, server installations and login sessions.
//
// Sign-in: the first sign-in of an identity creates a user, a personal account,
// an owner membership and the identity in one transaction; later sign-ins
// refresh the user and resolve the account of the user's oldest membership.
// Login sessions carry a refresh token ("vlm_" and 43 URL-safe base64
// characters) that is handed out once and stored only as its SHA-256 hex
// digest. A refresh rotates the token; presenting a rotated token again is
// reuse: the whole family is revoked and committed, and then
// ErrAuthSessionRefreshTokenReused is returned.
//
//   auto auth = NewAuthRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(ResolvedAuthAccount who,
//                       auth->ResolveAuthIdentity(ctx, "github", sub, email, name, avatar, now));
//   VM_ASSIGN_OR_RETURN(CreatedAuthSession s, auth->CreateAuthSession(
//       ctx, who.user_id, who.account_id, "github", sub, "web", "", now));
//   auto next = auth->RotateAuthSessionRefreshToken(ctx, s.session.id, s.refresh_token, now);
//   if (!next && base::Is(next.error(), ErrAuthSessionRefreshTokenReused)) { /* signed out */ }
//
// Times are text handed in by the caller as `now`; nothing here reads the clock.
//
// Thread-safety: thread-safe. Every token-presenting write reads its token
// inside a write transaction on the single write connection, so operations on
// one token are serialised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/auth_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records, the reuse sentinel and the port are the persisted ones
// (persistence/auth_repository.h).
using persistence::AuthIdentity;
using persistence::AuthSession;
using persistence::AuthSessionRefreshLookup;
using persistence::AuthSessionRefreshTokenStatus;
using persistence::CreatedAuthSession;
using persistence::ErrAuthSessionRefreshTokenReused;
using persistence::LatestAuthSessionIdentity;
using persistence::ResolvedAuthAccount;
using persistence::ServerInstallation;
using persistence::User;

// The lookup of a single row found none (the database layer's own no-row
// error, distinct from ErrNotFound: a returning identity whose user has no
// membership fails with it wrapped).
inline const base::Error ErrAuthNoRows = base::Error::New("sql: no rows in result set");

struct Account {
  std::string id;
  std::string name;
  std::string kind;
  std::string created_at;
  std::string updated_at;
};

struct AccountMembership {
  std::string account_id;
  std::string user_id;
  std::string role;
  std::string created_at;
  std::string updated_at;
};

// The minimum time between two refreshes of an installation's last_seen_at.
inline constexpr int kServerInstallationLastSeenIntervalSeconds = 60;

// True when an installation last seen at `last_seen_at` should be refreshed at
// `now`: no or blank last-seen time, either time unparsable, or 60 s or more
// between them. A last-seen time after now never asks for a refresh.
bool shouldRefreshServerInstallationLastSeen(const std::optional<std::string>& last_seen_at,
                                             std::string_view now);

// The SQLite repository behind the persistence port.
class AuthRepository final : public persistence::AuthRepository {
 public:
  // Both pools are required.
  AuthRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // --- Identities, accounts and installations ---

  // Signs an identity in (see the header comment), all in one write
  // transaction: nothing of a failed attempt remains, and two concurrent first
  // sign-ins of one identity create one user.
  base::Result<ResolvedAuthAccount> ResolveAuthIdentity(
      const base::Context& ctx, std::string_view provider, std::string_view provider_subject,
      std::string_view email, std::string_view display_name, std::string_view avatar_url,
      std::string_view now) override;
  // A read step over this repository's read pool: its reads made with the
  // step's context share one connection and one read snapshot (see
  // StepLease); a write made in it ends the snapshot.
  persistence::ReadStepLease ReadStep(const base::Context& ctx) const override;

  // ErrNotFound when absent, for each of the four getters.
  base::Result<Account> GetAccount(const base::Context& ctx, std::string_view account_id);
  base::Result<User> GetUser(const base::Context& ctx, std::string_view user_id) override;
  base::Result<AccountMembership> GetAccountMembership(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view user_id);
  base::Result<ServerInstallation> GetServerInstallation(const base::Context& ctx,
                                                         std::string_view installation_id) override;
  // The installation of (account, kind, display name), created when missing.
  // A stored row is returned without a write unless its last-seen time is due
  // for a refresh (at most once a minute), then updated_at and last_seen_at
  // move to `now` and id and created_at stay.
  base::Result<ServerInstallation> EnsureServerInstallation(const base::Context& ctx,
                                                            std::string_view account_id,
                                                            std::string_view server_kind,
                                                            std::string_view display_name,
                                                            std::string_view now) override;

  // --- Login sessions ---

  // A new live session with its own token family and its first token.
  base::Result<CreatedAuthSession> CreateAuthSession(
      const base::Context& ctx, std::string_view user_id, std::string_view account_id,
      std::string_view provider, std::string_view provider_subject, std::string_view client_kind,
      std::string_view device_label, std::string_view now) override;
  // Retires `token` (which must belong to `session_id`) and returns its
  // successor. ErrNotFound for an unknown, foreign, revoked or reused token or
  // a revoked session; ErrAuthSessionRefreshTokenReused, after the family was
  // revoked and committed, for a token already rotated.
  base::Result<std::string> RotateAuthSessionRefreshToken(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view token,
                                                          std::string_view now) override;
  // The live session of an active token, its last_used_at set to now. A
  // rotated token is reuse (as in the rotation); anything else ErrNotFound.
  base::Result<AuthSessionRefreshLookup> GetAuthSessionByRefreshToken(
      const base::Context& ctx, std::string_view token, std::string_view now) override;
  // As GetAuthSessionByRefreshToken, but a rotated token is merely not found.
  base::Result<AuthSession> ValidateAuthSessionRefreshToken(const base::Context& ctx,
                                                            std::string_view token,
                                                            std::string_view now) override;
  // Revokes a live session with `reason`; an unknown or revoked one is left as
  // it is and that is no error.
  base::Status RevokeAuthSession(const base::Context& ctx, std::string_view session_id,
                                 std::string_view reason, std::string_view now) override;
  // ErrNotFound when absent.
  base::Result<AuthSession> GetAuthSession(const base::Context& ctx,
                                           std::string_view session_id) override;
  // The live session owning the active token `token`, read without a write;
  // ErrNotFound otherwise.
  base::Result<AuthSession> LookupActiveAuthSession(const base::Context& ctx,
                                                    std::string_view token) override;
  // The identity of the most recently used session (revoked ones included)
  // whose provider is not `exclude_provider` and whose user's e-mail is not
  // `exclude_email` up to ASCII case; an empty exclusion excludes nothing.
  // ErrNotFound when no session qualifies.
  base::Result<LatestAuthSessionIdentity> LatestAuthSessionIdentityExcluding(
      const base::Context& ctx, std::string_view exclude_provider,
      std::string_view exclude_email) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// `step` as the persistence port hands a read step out.
persistence::ReadStepLease HoldReadStep(StepLease step);

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<AuthRepository> NewAuthRepository(std::shared_ptr<ConnectionPool> db,
                                                  std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
