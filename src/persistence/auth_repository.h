// Identities, login sessions and server installations as the sign-in code
// sees them: the records, the reuse sentinel, and the port the SQLite
// repository (storage/auth_repository.h) implements.
//
// Login sessions carry a refresh token that is handed out once; a refresh
// rotates it, and presenting a rotated token again is reuse: the whole family
// is revoked and committed, and then ErrAuthSessionRefreshTokenReused is
// returned.
//
//   VM_ASSIGN_OR_RETURN(ResolvedAuthAccount who,
//                       auth->ResolveAuthIdentity(ctx, "github", sub, email, name, avatar, now));
//   auto next = auth->RotateAuthSessionRefreshToken(ctx, session_id, token, now);
//   if (!next && base::Is(next.error(), ErrAuthSessionRefreshTokenReused)) { /* signed out */ }
//
// Times are text handed in by the caller as `now`; nothing here reads the clock.
//
// Thread-safety: the records are values; implementations of the port are
// thread-safe. A ReadStepLease belongs to the thread that took it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

// A rotated refresh token was presented again; its family is revoked by then.
inline const base::Error ErrAuthSessionRefreshTokenReused =
    base::Error::New("auth session refresh token reused");

struct User {
  std::string id;
  std::string email;
  std::string display_name;
  std::string avatar_url;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> disabled_at;
};

struct AuthIdentity {
  std::string id;
  std::string user_id;
  std::string provider;
  std::string provider_subject;
  std::string email;
  std::string created_at;
  std::string updated_at;
};

struct ServerInstallation {
  std::string id;
  std::string account_id;
  std::string server_kind;
  std::string display_name;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_seen_at;
};

struct ResolvedAuthAccount {
  std::string user_id;
  std::string account_id;
  std::string email;
  std::string account_kind;
  std::string account_role;
  AuthIdentity auth_identity;
};

struct AuthSession {
  std::string id;
  std::string user_id;
  std::string account_id;
  std::string provider;
  std::string provider_subject;
  std::string refresh_token_family_id;
  std::string current_refresh_token_hash;
  std::string client_kind;
  std::string device_label;
  std::string created_at;
  std::string last_used_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> revoked_reason;
};

// "active", "rotated", "reused" or "revoked".
using AuthSessionRefreshTokenStatus = std::string;

struct AuthSessionRefreshLookup {
  AuthSession session;
  std::string token_hash;
  AuthSessionRefreshTokenStatus token_status;
  std::string refresh_token_family_id;  // the token row's family
};

struct LatestAuthSessionIdentity {
  std::string provider;
  std::string provider_subject;
  std::string email;
  std::string display_name;
  std::string avatar_url;
};

// A new login session and its plain refresh token (shown to the client once).
struct CreatedAuthSession {
  AuthSession session;
  std::string refresh_token;
};

// A read step as a port hands it out: the reads made with context() share
// one read connection and one read snapshot until the step ends (End or the
// destructor). What holds the step is the driver's own; code above the
// driver sees only the context. Move-only.
class ReadStepLease {
 public:
  // `ctx` is the step's context; `hold` keeps the step until this ends.
  ReadStepLease(base::Context ctx, std::shared_ptr<void> hold)
      : ctx_(std::move(ctx)), hold_(std::move(hold)) {}
  ReadStepLease(ReadStepLease&&) noexcept = default;
  ReadStepLease& operator=(ReadStepLease&&) noexcept = default;
  ReadStepLease(const ReadStepLease&) = delete;
  ReadStepLease& operator=(const ReadStepLease&) = delete;
  ~ReadStepLease() = default;

  // The context to hand to the step's reads.
  const base::Context& context() const { return ctx_; }
  // Ends the step now. Idempotent.
  void End() { hold_.reset(); }

 private:
  base::Context ctx_;
  std::shared_ptr<void> hold_;
};

// Identities, installations and login sessions: what the sign-in services,
// the login-session resolver and the sign-in settings need of the database.
class AuthRepository {
 public:
  virtual ~AuthRepository() = default;

  // --- Identities and installations ---

  // Signs an identity in, all in one write transaction: the first sign-in of
  // an identity creates a user, a personal account, an owner membership and
  // the identity; later ones refresh the user and resolve the account of the
  // user's oldest membership. Nothing of a failed attempt remains, and two
  // concurrent first sign-ins of one identity create one user.
  virtual base::Result<ResolvedAuthAccount> ResolveAuthIdentity(
      const base::Context& ctx, std::string_view provider, std::string_view provider_subject,
      std::string_view email, std::string_view display_name, std::string_view avatar_url,
      std::string_view now) = 0;
  // A read step over the repository's reads: those made with the step's
  // context share one connection and one read snapshot; a write made in it
  // ends the snapshot.
  virtual ReadStepLease ReadStep(const base::Context& ctx) const = 0;

  // ErrNotFound when absent, for both getters.
  virtual base::Result<User> GetUser(const base::Context& ctx, std::string_view user_id) = 0;
  virtual base::Result<ServerInstallation> GetServerInstallation(
      const base::Context& ctx, std::string_view installation_id) = 0;
  // The installation of (account, kind, display name), created when missing.
  // A stored row is returned without a write unless its last-seen time is due
  // for a refresh (at most once a minute), then updated_at and last_seen_at
  // move to `now` and id and created_at stay.
  virtual base::Result<ServerInstallation> EnsureServerInstallation(const base::Context& ctx,
                                                                    std::string_view account_id,
                                                                    std::string_view server_kind,
                                                                    std::string_view display_name,
                                                                    std::string_view now) = 0;

  // --- Login sessions ---

  // A new live session with its own token family and its first token.
  virtual base::Result<CreatedAuthSession> CreateAuthSession(
      const base::Context& ctx, std::string_view user_id, std::string_view account_id,
      std::string_view provider, std::string_view provider_subject, std::string_view client_kind,
      std::string_view device_label, std::string_view now) = 0;
  // Retires `token` (which must belong to `session_id`) and returns its
  // successor. ErrNotFound for an unknown, foreign, revoked or reused token or
  // a revoked session; ErrAuthSessionRefreshTokenReused, after the family was
  // revoked and committed, for a token already rotated.
  virtual base::Result<std::string> RotateAuthSessionRefreshToken(const base::Context& ctx,
                                                                  std::string_view session_id,
                                                                  std::string_view token,
                                                                  std::string_view now) = 0;
  // The live session of an active token, its last_used_at set to now. A
  // rotated token is reuse (as in the rotation); anything else ErrNotFound.
  virtual base::Result<AuthSessionRefreshLookup> GetAuthSessionByRefreshToken(
      const base::Context& ctx, std::string_view token, std::string_view now) = 0;
  // As GetAuthSessionByRefreshToken, but a rotated token is merely not found.
  virtual base::Result<AuthSession> ValidateAuthSessionRefreshToken(const base::Context& ctx,
                                                                    std::string_view token,
                                                                    std::string_view now) = 0;
  // Revokes a live session with `reason`; an unknown or revoked one is left as
  // it is and that is no error.
  virtual base::Status RevokeAuthSession(const base::Context& ctx, std::string_view session_id,
                                         std::string_view reason, std::string_view now) = 0;
  // ErrNotFound when absent.
  virtual base::Result<AuthSession> GetAuthSession(const base::Context& ctx,
                                                   std::string_view session_id) = 0;
  // The live session owning the active token `token`, read without a write;
  // ErrNotFound otherwise.
  virtual base::Result<AuthSession> LookupActiveAuthSession(const base::Context& ctx,
                                                            std::string_view token) = 0;
  // The identity of the most recently used session (revoked ones included)
  // whose provider is not `exclude_provider` and whose user's e-mail is not
  // `exclude_email` up to ASCII case; an empty exclusion excludes nothing.
  // ErrNotFound when no session qualifies.
  virtual base::Result<LatestAuthSessionIdentity> LatestAuthSessionIdentityExcluding(
      const base::Context& ctx, std::string_view exclude_provider,
      std::string_view exclude_email) = 0;
};

}  // namespace velmora::persistence
