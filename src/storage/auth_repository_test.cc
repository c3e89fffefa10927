/*
 * Runs an auth repository against a temporary database and checks sign-in, read steps, server
 * installations, sessions and refresh tokens, reading columns back with raw SQL where the returned
 * records do not show enough. The fixture is built anew for each test, so row counts start from
 * nothing. The session tests sign an identity in, open a session for the resulting user and
 * account, and then rotate, replay or revoke its token. Repository calls that record a time take
 * it as text, so expected values are exact and do not depend on the clock.
 */
#include "storage/auth_repository.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/hash.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using base::Context;

// Three instants one minute apart. The tests compare them as text, so a stored time has to come
// back in exactly the form it was passed in.
constexpr const char* kT0 = "2025-01-01T00:00:00Z";
constexpr const char* kT1 = "2025-01-01T00:01:00Z";
constexpr const char* kT2 = "2025-01-01T00:02:00Z";

// Helpers that return a value fall back to an empty record or a marker text on failure. The test
// then runs on and fails at its next comparison instead of dereferencing an error.
class AuthRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewAuthRepository(tdb_.db(), tdb_.rdb()); }

  // ASSERT_TRUE needs a void function and returns from this helper alone, so a failed statement
  // marks the test as failed but does not stop it.
  void exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = tdb_.db()->Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The first column of the first row, "<null>" for NULL, "<none>" without a row.
  std::string scalar(std::string_view sql, std::initializer_list<Param> params = {}) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    auto st = tdb_.rdb()->Query(ctx_, sql, params);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return "<error>";
    auto row = st->Step();
    EXPECT_TRUE(row);
    // A failed step and a result without rows both end here; the EXPECT above tells them apart by
    // failing for the first.
    if (!row || !*row) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }
  std::string tokenField(const std::string& token, const std::string& column) {
    return scalar("SELECT " + column + " FROM auth_session_refresh_tokens WHERE token_hash = ?",
                  {base::Sha256Hex(token)});
  }
  // Signs in at kT0 unless told otherwise, so a later call for the same identity has to pass a
  // later time if the test is to see timestamps move.
  ResolvedAuthAccount signIn(const std::string& provider, const std::string& subject,
                             const std::string& email, const std::string& name = "",
                             const std::string& avatar = "", const std::string& now = kT0) {
    auto r = repo_->ResolveAuthIdentity(ctx_, provider, subject, email, name, avatar, now);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ResolvedAuthAccount{};
  }
  // The subject comes from the resolved identity while the provider is given by the caller, who
  // repeats the one used for the sign-in.
  CreatedAuthSession newSession(const ResolvedAuthAccount& who, const std::string& provider,
                                const std::string& now = kT0) {
    auto r = repo_->CreateAuthSession(ctx_, who.user_id, who.account_id, provider,
                                      who.auth_identity.provider_subject, "web", "laptop", now);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CreatedAuthSession{};
  }

  // Declared before repo_, so it is destroyed after it: the repository goes first, while the
  // database it was built on still exists.
  testing::TempDatabase tdb_;
  Context ctx_;
  std::unique_ptr<AuthRepository> repo_;
};

// Goes by the error's identity, not its text, so context added to the message does not matter.
bool isNotFound(const base::Error& e) { return base::Is(e, ErrNotFound); }

TEST_F(AuthRepositoryTest, FirstAndReturningSignIn) {
  ResolvedAuthAccount first = signIn("github", "42", "Ann@x.io");
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "has this prefix". The next check adds the 5 characters of "user_" to the 36 that follow.
  EXPECT_EQ(first.user_id.rfind("user_", 0), 0u);
  EXPECT_EQ(first.user_id.size(), 5u + 36u);
  EXPECT_EQ(first.account_id.rfind("acct_", 0), 0u);
  EXPECT_EQ(first.auth_identity.id.rfind("auth_", 0), 0u);
  EXPECT_EQ(first.account_kind, "personal");
  EXPECT_EQ(first.account_role, "owner");
  auto account = repo_->GetAccount(ctx_, first.account_id);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->name, "Ann@x.io");  // no display name: named after the e-mail
  auto user = repo_->GetUser(ctx_, first.user_id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->display_name, "");
  EXPECT_FALSE(user->disabled_at.has_value());
  EXPECT_EQ(repo_->GetAccountMembership(ctx_, first.account_id, first.user_id)->role, "owner");

  // Returning: the e-mail is replaced (even by a case change), empty names keep.
  exec("UPDATE users SET display_name = 'Ann', avatar_url = 'a.png' WHERE id = ?", {first.user_id});
  // The direct update gave the user a name and an avatar that this sign-in does not carry. Using
  // kT1 separates the two timestamps of the identity: created_at has to stay at kT0 while
  // updated_at moves.
  ResolvedAuthAccount back = signIn("github", "42", "ann@x.io", "", "", kT1);
  EXPECT_EQ(back.user_id, first.user_id);
  EXPECT_EQ(back.account_id, first.account_id);
  EXPECT_EQ(back.email, "ann@x.io");
  EXPECT_EQ(back.auth_identity.id, first.auth_identity.id);
  EXPECT_EQ(back.auth_identity.email, "ann@x.io");
  EXPECT_EQ(back.auth_identity.created_at, kT0);
  EXPECT_EQ(back.auth_identity.updated_at, kT1);
  user = repo_->GetUser(ctx_, first.user_id);
  EXPECT_EQ(user->email, "ann@x.io");
  EXPECT_EQ(user->display_name, "Ann");
  EXPECT_EQ(user->avatar_url, "a.png");
  // Reads the identity row itself, since the e-mail is held both there and in users and both have
  // to change.
  EXPECT_EQ(scalar("SELECT email FROM auth_identities WHERE id = ?", {first.auth_identity.id}),
            "ann@x.io");

  // The oldest membership decides the account and the role.
  exec(
      "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
      "VALUES ('acct_team', 'T', 'team', ?, ?)",
      {kT0, kT0});
  // The personal membership is moved to 10 seconds past the minute and the team one goes in at 5
  // seconds. The row inserted last is therefore the oldest by created_at, which proves that the
  // column decides and not the order of insertion.
  exec("UPDATE account_memberships SET created_at = '2025-01-01T00:00:10Z' WHERE user_id = ?",
       {first.user_id});
  exec(
      "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
      "VALUES ('acct_team', ?, 'member', '2025-01-01T00:00:05Z', ?)",
      {first.user_id, kT0});
  ResolvedAuthAccount team = signIn("github", "42", "ann@x.io", "", "", kT2);
  EXPECT_EQ(team.account_id, "acct_team");
  EXPECT_EQ(team.account_kind, "team");
  EXPECT_EQ(team.account_role, "member");

  // The same subject under another provider is another person.
  ResolvedAuthAccount other = signIn("google", "42", "ann@x.io", "Ann G");
  EXPECT_NE(other.user_id, first.user_id);
  EXPECT_EQ(repo_->GetAccount(ctx_, other.account_id)->name, "Ann G");

  // error() is taken without testing the results first, as each of these lookups is expected to
  // fail.
  for (auto r : {repo_->GetUser(ctx_, "nope").error(), repo_->GetAccount(ctx_, "nope").error(),
                 repo_->GetAccountMembership(ctx_, "a", "u").error(),
                 repo_->GetServerInstallation(ctx_, "").error()}) {
    EXPECT_TRUE(isNotFound(r)) << r.message();
  }
}

// The read step the port hands out holds one read connection and one
// snapshot for its reads until it ends, also after the lease is moved; a
// commit made elsewhere meanwhile is seen only after the end.
TEST_F(AuthRepositoryTest, ReadStepHoldsOneConnectionAndSnapshotUntilItEnds) {
  ResolvedAuthAccount who = signIn("github", "sub_step", "step@example.com", "Before");
  persistence::AuthRepository& port = *repo_;
  const auto& rdb = tdb_.rdb();
  persistence::ReadStepLease step = port.ReadStep(ctx_);
  // Passing step.context() instead of ctx_ is what makes the read part of the step. It runs before
  // the update below, so the snapshot holds "Before".
  auto first = port.GetUser(step.context(), who.user_id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->display_name, "Before");
  EXPECT_EQ(rdb->Stats().in_use, 1);

  // join() waits until the update has finished. The next read therefore comes after it for
  // certain, and still seeing "Before" is due to the snapshot and not to timing.
  std::thread([&] {
    auto r = tdb_.db()->Exec(Context::Background(),
                             "UPDATE users SET display_name = 'After' WHERE id = ?", {who.user_id});
    EXPECT_TRUE(r) << r.error().message();
  }).join();

  // The move hands over the connection and the snapshot without releasing either, so the count
  // stays at 1 and the old name is still read.
  persistence::ReadStepLease moved = std::move(step);
  auto again = port.GetUser(moved.context(), who.user_id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->display_name, "Before");
  EXPECT_EQ(rdb->Stats().in_use, 1);

  // Ending the step gives the connection back at once, without waiting for the lease to go out of
  // scope.
  moved.End();
  EXPECT_EQ(rdb->Stats().in_use, 0);
  auto after = port.GetUser(ctx_, who.user_id);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->display_name, "After");
  moved.End();  // idempotent
}

TEST_F(AuthRepositoryTest, ReturningIdentityWithoutMembershipRollsBack) {
  ResolvedAuthAccount first = signIn("github", "7", "a@x");
  // The identity row stays, so the next sign-in is recognised as returning but finds no account to
  // resolve.
  exec("DELETE FROM account_memberships WHERE user_id = ?", {first.user_id});
  auto r = repo_->ResolveAuthIdentity(ctx_, "github", "7", "new@x", "New", "", kT1);
  ASSERT_FALSE(r);
  // The missing membership must not look like an ordinary missing record, so ErrNotFound is ruled
  // out and ErrAuthNoRows is expected beneath the added context.
  EXPECT_FALSE(isNotFound(r.error()));
  EXPECT_TRUE(base::Is(r.error(), ErrAuthNoRows));
  EXPECT_EQ(r.error().message(),
            "auth.ResolveAuthIdentity resolve account: sql: no rows in result set");
  // The call was given "new@x" and then failed; the old address shows that nothing of it was kept.
  EXPECT_EQ(repo_->GetUser(ctx_, first.user_id)->email, "a@x");
}

TEST_F(AuthRepositoryTest, ConcurrentFirstSignInsCreateOneUser) {
  constexpr int kThreads = 6;
  std::vector<std::string> users(kThreads);
  {
    // A jthread joins in its destructor, so the end of this block waits for all six before users
    // is read. Each thread writes its own element, and the vector is not resized meanwhile, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto r = repo_->ResolveAuthIdentity(ctx_, "github", "race", "r@x", "", "", kT0);
        if (r) users[i] = r->user_id;
      });
    }
  }
  // A failed call leaves its element empty, which would add a second value to the set. Six
  // failures would again give one value, the empty one, which is why users[0] is checked as well.
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()).size(), 1u);
  EXPECT_FALSE(users[0].empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts"), "1");
}

TEST_F(AuthRepositoryTest, ServerInstallationLastSeenRule) {
  ResolvedAuthAccount who = signIn("github", "1", "a@x");
  auto created = repo_->EnsureServerInstallation(ctx_, who.account_id, "local",
                                                 "Local Velmora server", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id.rfind("srv_", 0), 0u);
  EXPECT_EQ(created->last_seen_at, std::optional<std::string>("2025-01-01T00:00:00Z"));

  // Account, kind and display name stay fixed and the time alone varies, so each call is meant to
  // reach the row created above.
  auto ensure = [&](const std::string& now) {
    auto r =
        repo_->EnsureServerInstallation(ctx_, who.account_id, "local", "Local Velmora server", now);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ServerInstallation{};
  };
  // The limit is one minute and includes its end: 59 seconds after the last sighting the row is
  // left alone, at 60 seconds it is refreshed.
  ServerInstallation at59 = ensure("2025-01-01T00:00:59Z");
  EXPECT_EQ(at59.updated_at, "2025-01-01T00:00:00Z");
  ServerInstallation at60 = ensure("2025-01-01T00:01:00Z");
  EXPECT_EQ(at60.id, created->id);
  EXPECT_EQ(at60.created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(at60.updated_at, "2025-01-01T00:01:00Z");
  EXPECT_EQ(at60.last_seen_at, std::optional<std::string>("2025-01-01T00:01:00Z"));

  // Unusable last-seen values are refreshed; one in the future is left alone.
  struct Case {
    // Each case is judged at 00:02:00. The stored 00:01:30.5 is then 29.5 seconds old and stays,
    // which also shows that a fraction and a +00:00 offset are understood. An absent value is
    // stored as NULL.
    std::optional<std::string> stored;
    bool refreshed;
  } cases[] = {{std::nullopt, true},
               {"  ", true},
               {"yesterday", true},
               {"2025-01-01T00:01:30.5+00:00", false},
               {"2030-01-01T00:00:00Z", false}};
  for (const Case& c : cases) {
    // 'old' cannot equal a time passed to ensure, so updated_at shows whether this round rewrote
    // the row.
    exec("UPDATE server_installations SET last_seen_at = ?, updated_at = 'old' WHERE id = ?",
         {c.stored, created->id});
    ServerInstallation got = ensure("2025-01-01T00:02:00Z");
    EXPECT_EQ(got.updated_at == "2025-01-01T00:02:00Z", c.refreshed)
        << (c.stored ? *c.stored : "NULL");
    EXPECT_EQ(got.id, created->id);
  }
  // An unreadable second argument also calls for a refresh, even though the first one is a valid
  // time.
  EXPECT_TRUE(shouldRefreshServerInstallationLastSeen("2025-01-01T00:00:00Z", "not a time"));

  // Display names are compared exactly: a case change is another row.
  auto upper =
      repo_->EnsureServerInstallation(ctx_, who.account_id, "local", "LOCAL VELMORA SERVER", kT0);
  ASSERT_TRUE(upper);
  EXPECT_NE(upper->id, created->id);
  EXPECT_EQ(repo_->GetServerInstallation(ctx_, upper->id)->display_name, "LOCAL VELMORA SERVER");

  // The kind is refused by a CHECK constraint of the table. The comparison stops after that word,
  // as the rest of the text comes from the database.
  auto badKind = repo_->EnsureServerInstallation(ctx_, who.account_id, "mainframe", "x", kT0);
  ASSERT_FALSE(badKind);
  EXPECT_EQ(badKind.error().message().rfind("auth.EnsureServerInstallation upsert: CHECK", 0), 0u)
      << badKind.error().message();
}

TEST_F(AuthRepositoryTest, SessionTokensRotateAndReuseRevokesTheFamily) {
  ResolvedAuthAccount who = signIn("github", "1", "a@x");
  CreatedAuthSession s = newSession(who, "github");
  // The prefix "vlm_" takes 4 of the 47 characters, which leaves 43. The characters excluded below
  // are those of standard base64 that have a special meaning in URLs.
  ASSERT_EQ(s.refresh_token.size(), 47u);
  EXPECT_EQ(s.refresh_token.rfind("vlm_", 0), 0u);
  EXPECT_EQ(s.refresh_token.find_first_of("+/="), std::string::npos);
  // This digest links the two tables: the session holds it as its current token, and the token row
  // is looked up by it.
  const std::string digest = base::Sha256Hex(s.refresh_token);
  EXPECT_EQ(s.session.current_refresh_token_hash, digest);
  EXPECT_EQ(tokenField(s.refresh_token, "status"), "active");
  EXPECT_EQ(scalar("SELECT count(*) FROM auth_session_refresh_tokens WHERE token_hash = ?",
                   {s.refresh_token}),
            "0");  // never stored in the clear
  EXPECT_EQ(s.session.id.rfind("auth_sess_", 0), 0u);
  EXPECT_EQ(s.session.refresh_token_family_id.rfind("auth_rt_family_", 0), 0u);

  // Lookup reads without writing; validation records use.
  auto active = repo_->LookupActiveAuthSession(ctx_, s.refresh_token);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, s.session.id);
  EXPECT_EQ(repo_->GetAuthSession(ctx_, s.session.id)->last_used_at, kT0);
  auto valid = repo_->ValidateAuthSessionRefreshToken(ctx_, s.refresh_token, kT1);
  ASSERT_TRUE(valid);
  // The returned record has to carry the new time already; the next line reads the session again
  // to see that it was stored too.
  EXPECT_EQ(valid->last_used_at, kT1);
  EXPECT_EQ(repo_->GetAuthSession(ctx_, s.session.id)->last_used_at, kT1);

  auto next = repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, s.refresh_token, kT2);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(*next, s.refresh_token);
  EXPECT_EQ(tokenField(s.refresh_token, "status"), "rotated");
  EXPECT_EQ(tokenField(s.refresh_token, "rotated_at"), kT2);
  EXPECT_EQ(tokenField(*next, "status"), "active");
  // The successor stays in the family of the token it replaces, which is how a later replay of the
  // old token can reach it.
  EXPECT_EQ(tokenField(*next, "refresh_token_family_id"), s.session.refresh_token_family_id);
  auto stored = repo_->GetAuthSession(ctx_, s.session.id);
  EXPECT_EQ(stored->current_refresh_token_hash, base::Sha256Hex(*next));
  EXPECT_EQ(stored->last_used_at, kT2);

  // The old token: merely not found for validation and lookups, nothing changes.
  auto stale = repo_->ValidateAuthSessionRefreshToken(ctx_, s.refresh_token, kT2);
  // The test for failure comes first, so error() is not called on a result that holds a value.
  EXPECT_TRUE(!stale && isNotFound(stale.error()));
  EXPECT_FALSE(repo_->LookupActiveAuthSession(ctx_, s.refresh_token));
  // Presented to a rotation of another session: not found, no revocation.
  auto foreign =
      repo_->RotateAuthSessionRefreshToken(ctx_, "auth_sess_other", s.refresh_token, kT2);
  EXPECT_TRUE(!foreign && isNotFound(foreign.error()));
  // The token was already rotated, so a status other than "reused" shows that the wrong session id
  // stopped the call before any reuse handling.
  EXPECT_EQ(tokenField(s.refresh_token, "status"), "rotated");

  // Reuse: reported only after the family's revocation was committed.
  auto reuse = repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, s.refresh_token,
                                                    "2025-01-01T00:03:00Z");
  ASSERT_FALSE(reuse);
  EXPECT_TRUE(reuse.error().SameAs(ErrAuthSessionRefreshTokenReused));
  // The replayed token is marked both reused and revoked at the time of the replay, while its
  // successor, active until now, is merely revoked.
  EXPECT_EQ(tokenField(s.refresh_token, "status"), "reused");
  EXPECT_EQ(tokenField(s.refresh_token, "reused_at"), "2025-01-01T00:03:00Z");
  EXPECT_EQ(tokenField(s.refresh_token, "revoked_at"), "2025-01-01T00:03:00Z");
  EXPECT_EQ(tokenField(*next, "status"), "revoked");
  auto revoked = repo_->GetAuthSession(ctx_, s.session.id);
  EXPECT_EQ(revoked->revoked_reason, std::optional<std::string>("refresh_token_reuse"));
  EXPECT_EQ(revoked->revoked_at, std::optional<std::string>("2025-01-01T00:03:00Z"));
  EXPECT_FALSE(repo_->LookupActiveAuthSession(ctx_, *next));
  auto newest = repo_->GetAuthSessionByRefreshToken(ctx_, *next, kT2);
  // The newest token was revoked along with its family but not rotated, so presenting it is a
  // plain miss and not another reuse.
  EXPECT_TRUE(!newest && isNotFound(newest.error()));
}

TEST_F(AuthRepositoryTest, RevokedSessionKeepsItsReasonAndRefusesActiveTokens) {
  ResolvedAuthAccount who = signIn("github", "1", "a@x");
  CreatedAuthSession s = newSession(who, "github");
  // One rotation leaves the session with a rotated token and an active one, which the two halves
  // of this test need.
  auto next = repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, s.refresh_token, kT1);
  ASSERT_TRUE(next);

  ASSERT_TRUE(repo_->RevokeAuthSession(ctx_, s.session.id, "logout", kT1));
  ASSERT_TRUE(repo_->RevokeAuthSession(ctx_, s.session.id, "again", kT2));  // no change
  ASSERT_TRUE(repo_->RevokeAuthSession(ctx_, "auth_sess_unknown", "logout", kT2));
  // Revoking a session does not touch its token rows. The refusals that follow therefore come from
  // the session's own state, not from the token's status.
  EXPECT_EQ(tokenField(*next, "status"), "active");
  EXPECT_TRUE(isNotFound(repo_->LookupActiveAuthSession(ctx_, *next).error()));
  EXPECT_TRUE(isNotFound(repo_->ValidateAuthSessionRefreshToken(ctx_, *next, kT2).error()));
  EXPECT_TRUE(isNotFound(repo_->GetAuthSessionByRefreshToken(ctx_, *next, kT2).error()));
  EXPECT_TRUE(
      isNotFound(repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, *next, kT2).error()));

  // Replaying the rotated token still runs the reuse handling, through the
  // refresh lookup too, but the session keeps its first revocation.
  auto reuse = repo_->GetAuthSessionByRefreshToken(ctx_, s.refresh_token, kT2);
  ASSERT_FALSE(reuse);
  EXPECT_TRUE(reuse.error().SameAs(ErrAuthSessionRefreshTokenReused));
  auto stored = repo_->GetAuthSession(ctx_, s.session.id);
  // The replay came at kT2, yet reason and time remain those of the logout at kT1. The token rows
  // below change all the same.
  EXPECT_EQ(stored->revoked_reason, std::optional<std::string>("logout"));
  EXPECT_EQ(stored->revoked_at, std::optional<std::string>(kT1));
  EXPECT_EQ(tokenField(s.refresh_token, "status"), "reused");
  EXPECT_EQ(tokenField(*next, "status"), "revoked");
}

TEST_F(AuthRepositoryTest, RacingRotationsOfOneTokenGiveOneWinnerAndOneReuse) {
  ResolvedAuthAccount who = signIn("github", "1", "a@x");
  CreatedAuthSession s = newSession(who, "github");
  // Both results start as ErrNotFound, so one left unwritten would count neither as the winner nor
  // as a reuse.
  base::Result<std::string> results[2] = {base::Fail(ErrNotFound), base::Fail(ErrNotFound)};
  {
    std::jthread a([&] {
      results[0] = repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, s.refresh_token, kT1);
    });
    std::jthread b([&] {
      results[1] = repo_->RotateAuthSessionRefreshToken(ctx_, s.session.id, s.refresh_token, kT1);
    });
  }
  int ok = 0, reused = 0;
  for (const auto& r : results) {
    if (r) ++ok;
    if (!r && r.error().SameAs(ErrAuthSessionRefreshTokenReused)) ++reused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(reused, 1);
  // Whichever call comes second finds the token already rotated and is treated as a replay. The
  // session ends up revoked even though the other call succeeded, so clients must not refresh
  // twice with one token.
  EXPECT_TRUE(repo_->GetAuthSession(ctx_, s.session.id)->revoked_at.has_value());
}

TEST_F(AuthRepositoryTest, LatestSessionIdentityHonoursExclusions) {
  ResolvedAuthAccount ann = signIn("github", "ann", "Ann@X.io", "Ann", "ann.png");
  ResolvedAuthAccount dev = signIn("local-dev", "dev", "dev@x");
  newSession(ann, "github", "2025-01-01T00:00:01Z");
  // This session starts four seconds after Ann's, so it is the latest as long as its provider is
  // not excluded.
  CreatedAuthSession d = newSession(dev, "local-dev", "2025-01-01T00:00:05Z");
  ASSERT_TRUE(repo_->RevokeAuthSession(ctx_, d.session.id, "logout", kT1));

  auto any = repo_->LatestAuthSessionIdentityExcluding(ctx_, "", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->provider, "local-dev");  // revoked sessions count

  auto real = repo_->LatestAuthSessionIdentityExcluding(ctx_, "local-dev", "");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->provider, "github");
  EXPECT_EQ(real->provider_subject, "ann");
  EXPECT_EQ(real->email, "Ann@X.io");
  EXPECT_EQ(real->display_name, "Ann");
  EXPECT_EQ(real->avatar_url, "ann.png");

  auto none = repo_->LatestAuthSessionIdentityExcluding(ctx_, "local-dev", "ann@x.IO");
  EXPECT_TRUE(!none && isNotFound(none.error()));
}

}  // namespace
}  // namespace velmora::storage
