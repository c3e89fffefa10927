/*
 * Keeps accounts, sign-in identities, server installations and login sessions, writing through db_
 * and doing plain reads through rdb_. A login session has a family of refresh tokens, stored as
 * digests: creation adds the first active token, and rotation marks it rotated and adds its
 * successor. Presenting a rotated token to the rotation or the refresh lookup revokes the whole
 * family. Lookup and update share one write transaction, so the state a decision rests on cannot
 * change before it is written. Internal helpers report a missing row as ErrAuthNoRows, and callers
 * pass in the current time as text.
 */
#include "storage/auth_repository.h"

#include <array>
#include <chrono>

#include "base/base64.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Part of the hashed text, but not checked when a token is presented. Changing it would therefore
// alter new tokens and leave stored ones usable.
constexpr std::string_view kTokenPrefix = "vlm_";
// Ends up in revoked_reason of the family's sessions, except where a reason is already set.
constexpr std::string_view kReuseRevocationReason = "refresh_token_reuse";

// ---- identities -------------------------------------------------------------

constexpr std::string_view kInstallationColumns =
    "id, account_id, server_kind, display_name, created_at, updated_at, last_seen_at";

// Reads in the order of kInstallationColumns and fills the struct by position as well, so the
// column list, the indexes and the field order must agree. Most of these are strings, so a mix-up
// would still compile.
ServerInstallation scanInstallation(const Statement& st) {
  return ServerInstallation{st.Text(0), st.Text(1), st.Text(2),   st.Text(3),
                            st.Text(4), st.Text(5), st.OptText(6)};
}

// Reads the identity (provider, subject) through any executor (a transaction
// or a connection); no row is ErrAuthNoRows itself.
base::Result<AuthIdentity> getAuthIdentityQueryer(Executor& q, std::string_view provider,
                                                  std::string_view provider_subject) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      q.Query("SELECT id, user_id, provider, provider_subject, email, created_at, updated_at "
              "FROM auth_identities WHERE provider = ? AND provider_subject = ?",
              {provider, provider_subject}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // ResolveAuthIdentity tests for this sentinel to tell a first sign-in from a failed read, so it
  // must stay recognisable.
  if (!row) return base::Fail(ErrAuthNoRows);
  return AuthIdentity{st.Text(0), st.Text(1), st.Text(2), st.Text(3),
                      st.Text(4), st.Text(5), st.Text(6)};
}

// The e-mail is always replaced; an empty display name or avatar keeps the
// stored one.
base::Status updateResolvedUserTx(Executor& tx, std::string_view user_id, std::string_view email,
                                  std::string_view display_name, std::string_view avatar_url,
                                  std::string_view now) {
  // Numbered parameters let one value serve as both the test and the new content. With "Ann"
  // stored, an empty display name keeps "Ann" and "Anna" replaces it. A user id that matches no
  // row changes nothing and is not reported here.
  auto r = tx.Exec(
      "UPDATE users SET email = ?1, "
      "display_name = CASE WHEN ?2 = '' THEN display_name ELSE ?2 END, "
      "avatar_url = CASE WHEN ?3 = '' THEN avatar_url ELSE ?3 END, "
      "updated_at = ?4 WHERE id = ?5",
      {email, display_name, avatar_url, now, user_id});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status updateAuthIdentityEmailTx(Executor& tx, std::string_view identity_id,
                                       std::string_view email, std::string_view now) {
  auto r = tx.Exec("UPDATE auth_identities SET email = ?, updated_at = ? WHERE id = ?",
                   {email, now, identity_id});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The account of the user's oldest membership; a user without any gives
// ErrAuthNoRows (a broken identity, not a missing one).
base::Result<ResolvedAuthAccount> resolveExistingAccountTx(Executor& tx, std::string_view user_id) {
  // The inner joins leave out a membership whose account row does not exist. With memberships
  // created in March and May, the sort and the limit pick the one from March.
  VM_ASSIGN_OR_RETURN(Statement st,
                      tx.Query("SELECT u.id, m.account_id, u.email, a.kind, m.role FROM users u "
                               "JOIN account_memberships m ON m.user_id = u.id "
                               "JOIN accounts a ON a.id = m.account_id "
                               "WHERE u.id = ? ORDER BY m.created_at ASC LIMIT 1",
                               {user_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrAuthNoRows);
  // The auth_identity field is left unset here; ResolveAuthIdentity fills it in after its commit.
  ResolvedAuthAccount out;
  out.user_id = st.Text(0);
  out.account_id = st.Text(1);
  out.email = st.Text(2);
  out.account_kind = st.Text(3);
  out.account_role = st.Text(4);
  return out;
}

base::Result<ServerInstallation> getServerInstallationByNaturalKey(const base::Context& ctx,
                                                                   ConnectionPool& rdb,
                                                                   std::string_view account_id,
                                                                   std::string_view server_kind,
                                                                   std::string_view display_name) {
  // Every authenticated request reads it: kept until the database changes.
  std::string key = "auth.installation\x1f";
  // The separator keeps different triples from sharing a key: without it, kind "ab" with name "c"
  // and kind "a" with name "bc" would both end in "abc", and one installation would be answered
  // with the other.
  key.append(account_id).append("\x1f").append(server_kind).append("\x1f").append(display_name);
  auto got = rdb.Remembered<ServerInstallation>(
      ctx, key, [&](const base::Context& c) -> base::Result<ServerInstallation> {
        VM_ASSIGN_OR_RETURN(
            Statement st,
            rdb.Query(c,
                      "SELECT " + std::string(kInstallationColumns) +
                          " FROM server_installations WHERE account_id = ? AND server_kind = ? "
                          "AND display_name = ?",
                      {account_id, server_kind, display_name}));
        VM_ASSIGN_OR_RETURN(bool row, st.Step());
        // Here a missing row is an error of the callback and not a remembered empty value, unlike
        // in LookupActiveAuthSession.
        if (!row) return base::Fail(ErrAuthNoRows);
        return scanInstallation(st);
      });
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.getServerInstallationByNaturalKey"));
  return std::move(*got);
}

// ---- login sessions ---------------------------------------------------------

constexpr std::string_view kSessionColumns =
    "s.id, s.user_id, s.account_id, s.provider, s.provider_subject, s.refresh_token_family_id, "
    "s.current_refresh_token_hash, s.client_kind, s.device_label, s.created_at, s.last_used_at, "
    "s.revoked_at, s.revoked_reason";

// Positions 0 to 12 follow kSessionColumns. That list is qualified with "s.", so a query using it
// must alias auth_sessions as s. Columns a query adds of its own must come after the list, as in
// the token lookup, where they start at 13.
AuthSession scanAuthSession(const Statement& st) {
  AuthSession s;
  s.id = st.Text(0);
  s.user_id = st.Text(1);
  s.account_id = st.Text(2);
  s.provider = st.Text(3);
  s.provider_subject = st.Text(4);
  s.refresh_token_family_id = st.Text(5);
  s.current_refresh_token_hash = st.Text(6);
  s.client_kind = st.Text(7);
  s.device_label = st.Text(8);
  s.created_at = st.Text(9);
  s.last_used_at = st.Text(10);
  s.revoked_at = st.OptText(11);
  s.revoked_reason = st.OptText(12);
  return s;
}

// The stored form of a token: the SHA-256 of its exact text, in hex.
std::string hashAuthSessionRefreshToken(std::string_view token) { return base::Sha256Hex(token); }

// The plain text has to reach the caller, because the database gets just the digest and the text
// cannot be computed back from it.
struct NewToken {
  std::string token;
  std::string hash;
};

// The random source aborts rather than fail on this platform, so the
// "random" failure of token making cannot happen here.
NewToken newAuthSessionRefreshToken() {
  // Gives 256 random bits. The URL form of base64 writes them without plus or slash, so the token
  // needs no escaping for those in a URL.
  std::array<unsigned char, 32> raw{};
  base::RandomBytes(raw);
  std::string token(kTokenPrefix);
  token += base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Computed after the prefix is added, since a presented token is hashed as a whole. A digest of
  // the encoded part alone would match no later lookup.
  std::string hash = hashAuthSessionRefreshToken(token);
  return NewToken{std::move(token), std::move(hash)};
}

// The token row of `token_hash` joined with its session; ErrAuthNoRows when
// there is none.
base::Result<AuthSessionRefreshLookup> getAuthSessionByRefreshTokenTx(Executor& tx,
                                                                      std::string_view token_hash) {
  // The query does not filter on status or revocation, so rotated, reused and revoked tokens come
  // back too. Callers must check token_status and session.revoked_at before they accept the token.
  // Filtering here would make a rotated token look unknown, and reuse could no longer be noticed.
  VM_ASSIGN_OR_RETURN(
      Statement st,
      tx.Query("SELECT " + std::string(kSessionColumns) +
                   ", t.token_hash, t.status, t.refresh_token_family_id "
                   "FROM auth_session_refresh_tokens t "
                   "JOIN auth_sessions s ON s.id = t.session_id WHERE t.token_hash = ?",
               {token_hash}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrAuthNoRows);
  AuthSessionRefreshLookup out;
  out.session = scanAuthSession(st);
  out.token_hash = st.Text(13);
  out.token_status = st.Text(14);
  // This family id comes from the token row, while the one inside out.session comes from the
  // session row. The reuse handling revokes by this one.
  out.refresh_token_family_id = st.Text(15);
  // The index found the row by digest; confirm it without an early exit.
  if (!base::ConstantTimeEqual(out.token_hash, token_hash)) return base::Fail(ErrAuthNoRows);
  return out;
}

base::Status revokeAuthSessionFamilyTx(Executor& tx, std::string_view family_id,
                                       std::string_view reason, std::string_view now) {
  // A revocation time and reason, once set, never change.
  auto sessions = tx.Exec(
      "UPDATE auth_sessions SET revoked_at = COALESCE(revoked_at, ?), "
      "revoked_reason = COALESCE(revoked_reason, ?) WHERE refresh_token_family_id = ?",
      {now, reason, family_id});
  if (!sessions) {
    return base::Fail(base::Wrap(sessions.error(), "auth.revokeAuthSessionFamily update sessions"));
  }
  // Keeping 'reused' preserves which token set off the revocation. If A was rotated to B and A is
  // presented again, A ends as reused and B as revoked.
  auto tokens = tx.Exec(
      "UPDATE auth_session_refresh_tokens SET "
      "status = CASE WHEN status = 'reused' THEN 'reused' ELSE 'revoked' END, "
      "revoked_at = COALESCE(revoked_at, ?) WHERE refresh_token_family_id = ?",
      {now, family_id});
  if (!tokens) {
    return base::Fail(base::Wrap(tokens.error(), "auth.revokeAuthSessionFamily update tokens"));
  }
  return base::Ok();
}

base::Status markRefreshTokenReusedAndRevokeFamilyTx(Executor& tx, std::string_view token_hash,
                                                     std::string_view family_id,
                                                     std::string_view now) {
  // The family update that follows leaves this mark in place and turns the other tokens of the
  // family to 'revoked'. Both run in the caller's transaction, and neither takes effect until the
  // caller commits.
  auto r = tx.Exec(
      "UPDATE auth_session_refresh_tokens SET status = 'reused', reused_at = ? "
      "WHERE token_hash = ?",
      {now, token_hash});
  if (!r) return base::Fail(base::Wrap(r.error(), "auth.markRefreshTokenReused update token"));
  return revokeAuthSessionFamilyTx(tx, family_id, kReuseRevocationReason, now);
}

// Runs the reuse handling and commits it, so a reported reuse has taken effect.
base::Status handleReuseAndCommit(Transaction& tx, const AuthSessionRefreshLookup& row,
                                  std::string_view op, std::string_view now) {
  // If marking or revoking fails, that error is returned in place of the reuse error and no commit
  // is made.
  VM_RETURN_IF_ERROR(markRefreshTokenReusedAndRevokeFamilyTx(tx, row.token_hash,
                                                             row.refresh_token_family_id, now));
  if (auto c = tx.Commit(); !c) return base::Fail(base::Wrap(c.error(), "{} commit reuse", op));
  // Success ends in an error as well, so this function does not return Ok. Both callers rely on
  // that and read s.error() without testing the status first.
  return base::Fail(ErrAuthSessionRefreshTokenReused);
}

// The shared path of the refresh lookup and the validation: an active token of
// a live session is used (last_used_at := now); a rotated one is reuse when
// `detect_reuse` is set; anything else is not found.
base::Result<AuthSessionRefreshLookup> useRefreshToken(const base::Context& ctx, ConnectionPool& db,
                                                       std::string_view op, std::string_view token,
                                                       std::string_view now, bool detect_reuse) {
  // Done before the transaction begins, so the hashing does not lengthen the time the write
  // transaction is open.
  const std::string hash = hashAuthSessionRefreshToken(token);
  auto tx = db.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "{} begin", op));
  auto row = getAuthSessionByRefreshTokenTx(*tx, hash);
  if (!row) {
    // An unknown token gets the same answer as a revoked one below, so the caller learns nothing
    // about why it was refused.
    if (base::Is(row.error(), ErrAuthNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "{} lookup", op));
  }
  // Both tests are needed. RevokeAuthSession sets revoked_at on the session and leaves its token
  // rows as they are, so a token can still read 'active' after its session has ended.
  if (row->token_status == "active" && !row->session.revoked_at) {
    auto upd =
        tx->Exec("UPDATE auth_sessions SET last_used_at = ? WHERE id = ?", {now, row->session.id});
    if (!upd) return base::Fail(base::Wrap(upd.error(), "{} update last used", op));
    if (auto c = tx->Commit(); !c) return base::Fail(base::Wrap(c.error(), "{} commit", op));
    // The row was read before the update, so the returned copy is given the new time by hand.
    row->session.last_used_at = std::string(now);
    return std::move(*row);
  }
  // This also applies when the session is already revoked; its first revocation time and reason
  // are kept. The handling changes the status from 'rotated' to 'reused', so presenting the same
  // token a second time ends in ErrNotFound below.
  if (detect_reuse && row->token_status == "rotated") {
    auto s = handleReuseAndCommit(*tx, *row, op, now);
    return base::Fail(s.error());
  }
  // Nothing was written on the way here, so there is nothing to commit.
  return base::Fail(ErrNotFound);
}

// Steps once and so reads the first row at most. A failed step is an error, no row is an empty
// optional. The scanner is a plain function pointer, so a lambda passed in must not capture, and
// callers passing one have to name T because it cannot be deduced from a lambda.
template <typename T>
base::Result<std::optional<T>> readOptional(Statement& st, T (*scan)(const Statement&)) {
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::nullopt;
  return scan(st);
}

}  // namespace

bool shouldRefreshServerInstallationLastSeen(const std::optional<std::string>& last_seen_at,
                                             std::string_view now) {
  // A time that is missing, blank or unreadable counts as due. The write that follows then
  // replaces it with a proper one, where answering false would leave it in place for good.
  if (!last_seen_at) return true;
  std::string_view last = base::TrimSpace(*last_seen_at);
  if (last.empty()) return true;
  auto seen = base::ParseTimeText(last);
  if (!seen) return true;
  auto current = base::ParseTimeText(now);
  // An unreadable current time also counts as due.
  if (!current) return true;
  // An age equal to the interval is due: for an interval of N seconds, N refreshes and N - 1 does
  // not. A stored time later than now gives a negative age and is not due.
  return *current - *seen >= std::chrono::seconds(kServerInstallationLastSeenIntervalSeconds);
}

AuthRepository::AuthRepository(std::shared_ptr<ConnectionPool> db,
                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "NewAuthRepository");
}

std::unique_ptr<AuthRepository> NewAuthRepository(std::shared_ptr<ConnectionPool> db,
                                                  std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<AuthRepository>(std::move(db), std::move(rdb));
}

persistence::ReadStepLease HoldReadStep(StepLease step) {
  // The lease moves to shared ownership so that the returned object can keep it alive for as long
  // as the caller holds that object.
  auto held = std::make_shared<StepLease>(std::move(step));
  // Taken from the held lease, since `step` has been moved from, and before `held` is itself moved
  // away in the return.
  base::Context ctx = held->context();
  return persistence::ReadStepLease(std::move(ctx), std::move(held));
}

persistence::ReadStepLease AuthRepository::ReadStep(const base::Context& ctx) const {
  return HoldReadStep(StepLease(ctx, rdb_, StepReads::kOneSnapshot));
}

// ---- identities -------------------------------------------------------------

base::Result<ResolvedAuthAccount> AuthRepository::ResolveAuthIdentity(
    const base::Context& ctx, std::string_view provider, std::string_view provider_subject,
    std::string_view email, std::string_view display_name, std::string_view avatar_url,
    std::string_view now) {
  // One write transaction from the identity read to the commit: two first
  // sign-ins of one identity serialise and the second takes the returning path.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "auth.ResolveAuthIdentity begin"));

  auto identity = getAuthIdentityQueryer(*tx, provider, provider_subject);
  // Just the sentinel may lead on to the creation of a user. Without this test, a read that failed
  // for another reason would be taken for a first sign-in and would try to add a second user and
  // account.
  if (!identity && !base::Is(identity.error(), ErrAuthNoRows)) {
    return base::Fail(base::Wrap(identity.error(), "auth.ResolveAuthIdentity lookup identity"));
  }

  if (!identity) {
    // The membership row names both the account and the user, and the identity row names the user,
    // so the user and account are inserted before them.
    const std::string user_id = "user_" + base::NewUUIDv4();
    const std::string account_id = "acct_" + base::NewUUIDv4();
    const std::string identity_id = "auth_" + base::NewUUIDv4();
    auto r = tx->Exec(
        "INSERT INTO users (id, email, display_name, avatar_url, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {user_id, email, display_name, avatar_url, now, now});
    if (!r) return base::Fail(base::Wrap(r.error(), "auth.ResolveAuthIdentity insert user"));
    // The account takes the e-mail as its name when there is no display name. The user row above
    // keeps the empty display name, so a later sign-in can still fill it.
    r = tx->Exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
        "VALUES (?, ?, 'personal', ?, ?)",
        {account_id, display_name.empty() ? email : display_name, now, now});
    if (!r) return base::Fail(base::Wrap(r.error(), "auth.ResolveAuthIdentity insert account"));
    r = tx->Exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES (?, ?, 'owner', ?, ?)",
        {account_id, user_id, now, now});
    if (!r) return base::Fail(base::Wrap(r.error(), "auth.ResolveAuthIdentity insert membership"));
    r = tx->Exec(
        "INSERT INTO auth_identities (id, user_id, provider, provider_subject, email, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {identity_id, user_id, provider, provider_subject, email, now, now});
    if (!r) return base::Fail(base::Wrap(r.error(), "auth.ResolveAuthIdentity insert identity"));
    // The four rows appear together or not at all. An identity whose user had no membership would
    // send each later sign-in down the returning path, where resolving the account fails.
    if (auto c = tx->Commit(); !c) {
      return base::Fail(base::Wrap(c.error(), "auth.ResolveAuthIdentity commit new"));
    }
    // Built from the values just written, without reading them back.
    ResolvedAuthAccount out;
    out.user_id = user_id;
    out.account_id = account_id;
    out.email = std::string(email);
    out.account_kind = "personal";
    out.account_role = "owner";
    out.auth_identity = AuthIdentity{
        identity_id,        user_id,          std::string(provider), std::string(provider_subject),
        std::string(email), std::string(now), std::string(now)};
    return out;
  }

  // The user row and the identity row each hold a copy of the e-mail, so the returning path
  // updates both in the same transaction.
  if (auto s = updateResolvedUserTx(*tx, identity->user_id, email, display_name, avatar_url, now);
      !s) {
    return base::Fail(base::Wrap(s.error(), "auth.ResolveAuthIdentity update user"));
  }
  if (auto s = updateAuthIdentityEmailTx(*tx, identity->id, email, now); !s) {
    return base::Fail(base::Wrap(s.error(), "auth.ResolveAuthIdentity update identity"));
  }
  // Runs after the user update, because it reads the e-mail from the users table and should return
  // the new one. A user without a membership fails here, before the commit, so the updates above
  // are not committed either.
  auto resolved = resolveExistingAccountTx(*tx, identity->user_id);
  if (!resolved) {
    return base::Fail(base::Wrap(resolved.error(), "auth.ResolveAuthIdentity resolve account"));
  }
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "auth.ResolveAuthIdentity commit existing"));
  }
  // The identity was read before the updates, so its e-mail and update time are set to what was
  // written. Its created_at remains that of the first sign-in.
  resolved->auth_identity = std::move(*identity);
  resolved->auth_identity.email = std::string(email);
  resolved->auth_identity.updated_at = std::string(now);
  return std::move(*resolved);
}

base::Result<Account> AuthRepository::GetAccount(const base::Context& ctx,
                                                 std::string_view account_id) {
  // The getters below share this shape: an error means the query failed and is wrapped with the
  // ids, while an empty optional means no row and becomes the bare ErrNotFound.
  auto run = [&]() -> base::Result<std::optional<Account>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT id, name, kind, created_at, updated_at FROM accounts "
                                    "WHERE id = ?",
                                    {account_id}));
    return readOptional<Account>(st, [](const Statement& s) {
      return Account{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)};
    });
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.GetAccount({})", account_id));
  if (!*got) return base::Fail(ErrNotFound);
  // One star reaches the optional and two reach the account, which is moved out because `got` ends
  // here.
  return std::move(**got);
}

base::Result<User> AuthRepository::GetUser(const base::Context& ctx, std::string_view user_id) {
  auto run = [&]() -> base::Result<std::optional<User>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx,
                    "SELECT id, email, display_name, avatar_url, created_at, updated_at, "
                    "disabled_at FROM users WHERE id = ?",
                    {user_id}));
    // A disabled user is returned like any other, with disabled_at set; it is for the caller to
    // look at that field.
    return readOptional<User>(st, [](const Statement& s) {
      return User{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.OptText(6)};
    });
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.GetUser({})", user_id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<AccountMembership> AuthRepository::GetAccountMembership(const base::Context& ctx,
                                                                     std::string_view account_id,
                                                                     std::string_view user_id) {
  auto run = [&]() -> base::Result<std::optional<AccountMembership>> {
    // Both ids are string views, so swapping them compiles and merely finds no row. The order is
    // account first, then user, in the parameters, the condition and the error text alike.
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT account_id, user_id, role, created_at, updated_at "
                                    "FROM account_memberships WHERE account_id = ? AND user_id = ?",
                                    {account_id, user_id}));
    return readOptional<AccountMembership>(st, [](const Statement& s) {
      return AccountMembership{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)};
    });
  };
  auto got = run();
  if (!got) {
    return base::Fail(
        base::Wrap(got.error(), "auth.GetAccountMembership({},{})", account_id, user_id));
  }
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<ServerInstallation> AuthRepository::GetServerInstallation(
    const base::Context& ctx, std::string_view installation_id) {
  auto run = [&]() -> base::Result<std::optional<ServerInstallation>> {
    // Reads the table directly, without the remembered copy that the lookup by account, kind and
    // name goes through.
    VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx,
                                                  "SELECT " + std::string(kInstallationColumns) +
                                                      " FROM server_installations WHERE id = ?",
                                                  {installation_id}));
    return readOptional<ServerInstallation>(st, scanInstallation);
  };
  auto got = run();
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "auth.GetServerInstallation({})", installation_id));
  }
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<ServerInstallation> AuthRepository::EnsureServerInstallation(
    const base::Context& ctx, std::string_view account_id, std::string_view server_kind,
    std::string_view display_name, std::string_view now) {
  // Runs on every authenticated request: almost always one indexed read. A
  // failed read is not reported; the upsert below decides the outcome.
  auto existing =
      getServerInstallationByNaturalKey(ctx, *rdb_, account_id, server_kind, display_name);
  // The stored row is returned unchanged, so last_seen_at may lag behind now by less than the
  // refresh interval. This spares a write on most calls.
  if (existing && !shouldRefreshServerInstallationLastSeen(existing->last_seen_at, now)) {
    return std::move(*existing);
  }

  auto run = [&]() -> base::Result<ServerInstallation> {
    // One statement covers a new installation, a stale one and two first calls at the same time,
    // where the later call updates the row of the earlier. On a conflict the freshly made id is
    // dropped, and RETURNING gives the stored id and the original created_at.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        db_->Query(
            ctx,
            "INSERT INTO server_installations (id, account_id, server_kind, display_name, "
            "created_at, updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (account_id, server_kind, display_name) DO UPDATE SET "
            "updated_at = excluded.updated_at, last_seen_at = excluded.last_seen_at "
            "RETURNING " +
                std::string(kInstallationColumns),
            {"srv_" + base::NewUUIDv4(), account_id, server_kind, display_name, now, now, now}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::Fail(ErrAuthNoRows);
    // The values are copied out before the next step, which moves the statement past this row.
    ServerInstallation out = scanInstallation(st);
    // Step to the end so the statement's own commit is checked.
    VM_ASSIGN_OR_RETURN(bool more, st.Step());
    (void)more;
    return out;
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.EnsureServerInstallation upsert"));
  return std::move(*got);
}

// ---- login sessions ---------------------------------------------------------

base::Result<CreatedAuthSession> AuthRepository::CreateAuthSession(
    const base::Context& ctx, std::string_view user_id, std::string_view account_id,
    std::string_view provider, std::string_view provider_subject, std::string_view client_kind,
    std::string_view device_label, std::string_view now) {
  NewToken token = newAuthSessionRefreshToken();
  AuthSession s;
  s.id = "auth_sess_" + base::NewUUIDv4();
  s.user_id = std::string(user_id);
  s.account_id = std::string(account_id);
  s.provider = std::string(provider);
  s.provider_subject = std::string(provider_subject);
  // Each login starts its own family. Reuse revokes by family, so a replayed token ends the one
  // login it belongs to and leaves the user's other logins alone.
  s.refresh_token_family_id = "auth_rt_family_" + base::NewUUIDv4();
  // The session row and the token row carry the same digest; rotation has to move both on
  // together.
  s.current_refresh_token_hash = token.hash;
  s.client_kind = std::string(client_kind);
  s.device_label = std::string(device_label);
  s.created_at = std::string(now);
  s.last_used_at = std::string(now);

  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "auth.CreateAuthSession begin"));
  auto r = tx->Exec(
      "INSERT INTO auth_sessions (id, user_id, account_id, provider, provider_subject, "
      "refresh_token_family_id, current_refresh_token_hash, client_kind, device_label, "
      "created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.id, s.user_id, s.account_id, s.provider, s.provider_subject, s.refresh_token_family_id,
       s.current_refresh_token_hash, s.client_kind, s.device_label, s.created_at, s.last_used_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "auth.CreateAuthSession insert session"));
  // Shares the transaction with the session row because the token lookups start from this table: a
  // session without its token row could not be found by its token.
  r = tx->Exec(
      "INSERT INTO auth_session_refresh_tokens (token_hash, session_id, refresh_token_family_id, "
      "status, created_at) VALUES (?, ?, ?, 'active', ?)",
      {token.hash, s.id, s.refresh_token_family_id, now});
  if (!r) return base::Fail(base::Wrap(r.error(), "auth.CreateAuthSession insert refresh token"));
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "auth.CreateAuthSession commit"));
  }
  // The plain token is handed out after the commit, so the caller does not receive one that was
  // not stored.
  return CreatedAuthSession{std::move(s), std::move(token.token)};
}

base::Result<std::string> AuthRepository::RotateAuthSessionRefreshToken(const base::Context& ctx,
                                                                        std::string_view session_id,
                                                                        std::string_view token,
                                                                        std::string_view now) {
  const std::string presented = hashAuthSessionRefreshToken(token);
  // Made before the write transaction begins, and simply discarded if the presented token is
  // refused.
  NewToken next = newAuthSessionRefreshToken();

  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "auth.RotateAuthSessionRefreshToken begin"));
  auto row = getAuthSessionByRefreshTokenTx(*tx, presented);
  if (!row) {
    if (base::Is(row.error(), ErrAuthNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "auth.RotateAuthSessionRefreshToken lookup"));
  }
  // A token of another session is never acted on, not even as reuse.
  if (row->session.id != session_id) return base::Fail(ErrNotFound);

  // Comes before the test for 'active', which would answer plain not found and leave the family
  // alive. If A was rotated to B and A comes back, A is marked reused and B is revoked, so whoever
  // holds B has to sign in again. Which of the two holders is the rightful one cannot be told from
  // the token.
  if (row->token_status == "rotated") {
    auto s = handleReuseAndCommit(*tx, *row, "auth.RotateAuthSessionRefreshToken", now);
    return base::Fail(s.error());
  }
  // Tokens that are reused or revoked end here, and so does an active token whose session was
  // revoked.
  if (row->token_status != "active" || row->session.revoked_at) return base::Fail(ErrNotFound);

  // The old row is marked and not deleted: its digest is what lets a later use of the old token be
  // recognised as reuse. Without the row it would look like an unknown token.
  auto r = tx->Exec(
      "UPDATE auth_session_refresh_tokens SET status = 'rotated', rotated_at = ? "
      "WHERE token_hash = ? AND status = 'active'",
      {now, presented});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "auth.RotateAuthSessionRefreshToken mark rotated"));
  // The successor joins the family of the presented token. A new family id here would put it out
  // of reach of a later family revocation.
  r = tx->Exec(
      "INSERT INTO auth_session_refresh_tokens (token_hash, session_id, refresh_token_family_id, "
      "status, created_at) VALUES (?, ?, ?, 'active', ?)",
      {next.hash, row->session.id, row->refresh_token_family_id, now});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "auth.RotateAuthSessionRefreshToken insert new token"));
  }
  // Points the session at the token that has just become active. It belongs to the same commit as
  // the two token changes, or the session could name a token that is no longer the active one.
  r = tx->Exec(
      "UPDATE auth_sessions SET current_refresh_token_hash = ?, last_used_at = ? "
      "WHERE id = ? AND revoked_at IS NULL",
      {next.hash, now, row->session.id});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "auth.RotateAuthSessionRefreshToken update session"));
  }
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "auth.RotateAuthSessionRefreshToken commit"));
  }
  return std::move(next.token);
}

base::Result<AuthSessionRefreshLookup> AuthRepository::GetAuthSessionByRefreshToken(
    const base::Context& ctx, std::string_view token, std::string_view now) {
  // Not a plain read, hence the write pool: an active token updates last_used_at, and a rotated
  // one revokes its family and returns ErrAuthSessionRefreshTokenReused.
  return useRefreshToken(ctx, *db_, "auth.GetAuthSessionByRefreshToken", token, now,
                         /*detect_reuse=*/true);
}

base::Result<AuthSession> AuthRepository::ValidateAuthSessionRefreshToken(const base::Context& ctx,
                                                                          std::string_view token,
                                                                          std::string_view now) {
  // With detection off, a rotated token is just not found and its family stays as it is, so
  // checking an old token does not end the login. An active token still gets its last_used_at
  // updated.
  auto got = useRefreshToken(ctx, *db_, "auth.ValidateAuthSessionRefreshToken", token, now,
                             /*detect_reuse=*/false);
  if (!got) return base::Fail(got.error());
  return std::move(got->session);
}

base::Status AuthRepository::RevokeAuthSession(const base::Context& ctx,
                                               std::string_view session_id, std::string_view reason,
                                               std::string_view now) {
  // The token rows keep their status; the lookups refuse them because of revoked_at on the
  // session. The IS NULL test preserves the first time and reason. An id that is unknown or
  // already revoked changes nothing and still gives Ok.
  auto r = db_->Exec(ctx,
                     "UPDATE auth_sessions SET revoked_at = ?, revoked_reason = ? "
                     "WHERE id = ? AND revoked_at IS NULL",
                     {now, reason, session_id});
  if (!r) return base::Fail(base::Wrap(r.error(), "auth.RevokeAuthSession"));
  return base::Ok();
}

base::Result<AuthSession> AuthRepository::GetAuthSession(const base::Context& ctx,
                                                         std::string_view session_id) {
  auto run = [&]() -> base::Result<std::optional<AuthSession>> {
    // Revoked sessions are returned too, with revoked_at and revoked_reason filled in, unlike in
    // LookupActiveAuthSession.
    VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx,
                                                  "SELECT " + std::string(kSessionColumns) +
                                                      " FROM auth_sessions s WHERE s.id = ?",
                                                  {session_id}));
    return readOptional<AuthSession>(st, scanAuthSession);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.GetAuthSession({})", session_id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<AuthSession> AuthRepository::LookupActiveAuthSession(const base::Context& ctx,
                                                                  std::string_view token) {
  // The digest serves as the search value and as part of the key under which the result is
  // remembered, so the plain token is not put in that key.
  const std::string hash = hashAuthSessionRefreshToken(token);
  // Read on every request of a session: kept until the database changes, so
  // a revoked or rotated token still fails at once.
  auto got = rdb_->Remembered<std::optional<AuthSession>>(
      ctx, "auth.active_session\x1f" + hash,
      [&](const base::Context& c) -> base::Result<std::optional<AuthSession>> {
        // Status and revocation are tested in the query itself, because this path neither updates
        // last_used_at nor handles reuse. A rotated token is no row here, and its family is left
        // as it is.
        VM_ASSIGN_OR_RETURN(Statement st,
                            rdb_->Query(c,
                                        "SELECT " + std::string(kSessionColumns) +
                                            " FROM auth_session_refresh_tokens t "
                                            "JOIN auth_sessions s ON s.id = t.session_id "
                                            "WHERE t.token_hash = ? AND t.status = 'active' AND "
                                            "s.revoked_at IS NULL",
                                        {hash}));
        // No match is an ordinary value of the callback, an empty optional, and turns into
        // ErrNotFound only after the remembered result is unpacked.
        return readOptional<AuthSession>(st, scanAuthSession);
      });
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.LookupActiveAuthSession"));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<LatestAuthSessionIdentity> AuthRepository::LatestAuthSessionIdentityExcluding(
    const base::Context& ctx, std::string_view exclude_provider, std::string_view exclude_email) {
  // lower() of SQLite folds ASCII letters only, which is the comparison wanted.
  auto run = [&]() -> base::Result<std::optional<LatestAuthSessionIdentity>> {
    // An empty argument switches its own condition off. With a provider given and no e-mail, just
    // the sessions of that provider are left out; with both given, a session must differ in
    // provider and in e-mail to be chosen. Revoked sessions count as well, since revoked_at is not
    // tested. Sessions last used at the same time are ordered by the later creation.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx,
                    "SELECT s.provider, s.provider_subject, u.email, u.display_name, u.avatar_url "
                    "FROM auth_sessions s JOIN users u ON u.id = s.user_id "
                    "WHERE (?1 = '' OR s.provider <> ?1) "
                    "AND (?2 = '' OR lower(u.email) <> lower(?2)) "
                    "ORDER BY s.last_used_at DESC, s.created_at DESC LIMIT 1",
                    {exclude_provider, exclude_email}));
    // The fields are filled by position, so their order must match the five selected columns: two
    // from the session, then three from its user.
    return readOptional<LatestAuthSessionIdentity>(st, [](const Statement& s) {
      return LatestAuthSessionIdentity{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)};
    });
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "auth.LatestAuthSessionIdentity"));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

}  // namespace velmora::storage
