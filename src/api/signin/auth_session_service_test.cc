/*
 * Drives AuthSessionService through a repository opened on a temporary database, with time
 * supplied by a clock that moves only when a test advances it. The fixture signs one fixed
 * identity in, and the tests then follow the returned token through validation, restore, refresh
 * and revocation. Where the service would only say "not found", they read the stored session from
 * the repository to learn why it ended. The closing tests need no fixture: they check the lifetime
 * settings read from the environment and the client kind names.
 */
#include "api/signin/auth_session_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time_text.h"
#include "storage/auth_repository.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using std::chrono::hours;

// A clock the test moves by hand.
class ManualClock : public IdentityClock {
 public:
  // The lock lets service calls on several threads read the time while a test advances it.
  std::string Now() const override {
    std::lock_guard lock(mu_);
    return base::FormatTimeText(now_);
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  base::TimePoint now_ = *base::ParseTimeText("2026-01-01T00:00:00Z");
};

const auth::ValidatedIdentity kAda{.provider = "workos",
                                   .provider_subject = "user_ada",
                                   .email = "ada@example.com",
                                   .display_name = "Ada",
                                   .avatar_url = "https://img.example.com/ada.png"};

class AuthSessionServiceTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tdb_ must stay above repo_, and repo_ and clock_
  // above service_, which is given both. Destruction runs the other way, ending the service before
  // the database.
  AuthSessionServiceTest()
      : repo_(storage::NewAuthRepository(tdb_.db(), tdb_.rdb())),
        clock_(std::make_shared<ManualClock>()),
        service_(
            repo_,
            AuthSessionConfig{.idle_lifetime = hours(24 * 30), .absolute_lifetime = hours(24 * 90)},
            clock_) {}

  // A failed sign-in is recorded with EXPECT and yields an empty result, because ASSERT cannot be
  // used in a function that returns a value.
  AuthSessionResult signIn(std::string_view kind = "web") {
    auto r = service_.CreateSessionFromValidatedIdentity(ctx_, kind, "laptop", kAda);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : AuthSessionResult{};
  }
  // Only validates; the expiry test relies on this call not counting as activity that restarts the
  // idle period.
  bool authenticates(const std::string& token) {
    return service_.ValidateSessionToken(ctx_, token).has_value();
  }

  base::Context ctx_;
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<storage::AuthRepository> repo_;
  std::shared_ptr<ManualClock> clock_;
  AuthSessionService service_;
};

TEST_F(AuthSessionServiceTest, CreateOpensSessionForTheIdentity) {
  AuthSessionResult s = signIn("desktop");
  // The four characters of "vlm_" plus 43 more.
  EXPECT_EQ(s.session_token.size(), 47u);
  EXPECT_TRUE(s.session_token.starts_with("vlm_"));
  EXPECT_EQ(s.session.client_kind, "desktop");
  EXPECT_EQ(s.session.device_label, "laptop");
  EXPECT_EQ(s.session.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.user.email, "ada@example.com");
  EXPECT_EQ(s.user.avatar_url, "https://img.example.com/ada.png");
  EXPECT_TRUE(authenticates(s.session_token));
  EXPECT_FALSE(authenticates(""));
}

TEST_F(AuthSessionServiceTest, CreateNamesMissingIdentityFields) {
  // Absent fields are named in a fixed order: provider, provider_subject, email. The first case
  // also lacks a display name and the error does not mention it, so that field is optional.
  struct Case {
    auth::ValidatedIdentity identity;
    std::string error;
  } cases[] = {
      {{.provider = "workos", .provider_subject = "s"}, "validated identity missing email"},
      {{.email = "a@b"}, "validated identity missing provider, provider_subject"},
      {{}, "validated identity missing provider, provider_subject, email"},
  };
  for (const auto& c : cases) {
    auto r = service_.CreateSessionFromValidatedIdentity(ctx_, "web", "", c.identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Construction accepts a null repository; the error appears only when an operation is called.
  AuthSessionService no_repo(nullptr, {});
  auto r = no_repo.RestoreSession(ctx_, "vlm_x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "auth session service requires repository");
}

TEST_F(AuthSessionServiceTest, RefreshRotatesAndReuseRevokesTheFamily) {
  AuthSessionResult first = signIn();
  AuthSessionResult second = *service_.RefreshSession(ctx_, first.session_token);
  EXPECT_NE(second.session_token, first.session_token);
  // Rotation replaces the token but keeps the session row, so all tokens descended from one
  // sign-in share this id. That is what lets one reused token end them all.
  EXPECT_EQ(second.session.id, first.session.id);
  EXPECT_FALSE(authenticates(first.session_token));
  EXPECT_TRUE(authenticates(second.session_token));

  // Restoring with the rotated token is only "not found": nothing is revoked.
  auto restored = service_.RestoreSession(ctx_, first.session_token);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::Is(restored.error(), storage::ErrNotFound));
  EXPECT_TRUE(authenticates(second.session_token));

  // Refreshing with it is reuse: the newest token dies too.
  auto reused = service_.RefreshSession(ctx_, first.session_token);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(base::Is(reused.error(), storage::ErrAuthSessionRefreshTokenReused));
  EXPECT_FALSE(authenticates(second.session_token));
  auto session = repo_->GetAuthSession(ctx_, first.session.id);
  ASSERT_TRUE(session);
  // A session that was never revoked has no reason; value_or turns that into "" so the comparison
  // fails cleanly.
  EXPECT_EQ(session->revoked_reason.value_or(""), "refresh_token_reuse");
}

TEST_F(AuthSessionServiceTest, ConcurrentRefreshesOfOneTokenRevokeTheFamily) {
  // Repeated because the interleaving differs from run to run. Each round needs its own sign-in,
  // as the previous session ends up revoked.
  for (int round = 0; round < 5; ++round) {
    AuthSessionResult s = signIn();
    std::atomic<bool> go{false};
    // Sized before the threads start, so each writes its own element without a lock. A slot left
    // at "unset" would land in the ADD_FAILURE branch below.
    std::vector<base::Result<AuthSessionResult>> results(2, base::Fail(base::Error::New("unset")));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable moves on; everything else is by
      // reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = service_.RefreshSession(ctx_, s.session_token);
      });
    }
    // Releases both waiting threads together, to make their refreshes overlap as far as possible.
    go = true;
    for (auto& t : threads) t.join();

    int won = 0, reused = 0;
    for (const auto& r : results) {
      if (r) {
        ++won;
        // Checked after both joins, so the losing refresh has already been handled as reuse and
        // has revoked the session the winner's token belongs to.
        EXPECT_FALSE(authenticates(r->session_token)) << "the winner's token outlived the reuse";
      } else if (base::Is(r.error(), storage::ErrAuthSessionRefreshTokenReused)) {
        ++reused;
      } else {
        ADD_FAILURE() << r.error().message();
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(reused, 1);
    EXPECT_EQ(repo_->GetAuthSession(ctx_, s.session.id)->revoked_reason.value_or(""),
              "refresh_token_reuse");
  }
}

TEST_F(AuthSessionServiceTest, LogoutRevokesAndKeepsTheFirstReason) {
  AuthSessionResult s = signIn();
  ASSERT_TRUE(service_.RevokeRefreshToken(ctx_, s.session_token, "logout"));
  EXPECT_FALSE(authenticates(s.session_token));
  EXPECT_FALSE(service_.RestoreSession(ctx_, s.session_token));
  // Revoking an already revoked session succeeds, yet leaves the stored reason alone.
  ASSERT_TRUE(service_.RevokeSession(ctx_, s.session.id, "other"));
  EXPECT_EQ(repo_->GetAuthSession(ctx_, s.session.id)->revoked_reason.value_or(""), "logout");
}

TEST_F(AuthSessionServiceTest, SessionsExpireWhenIdleOrTooOld) {
  // Idle: 30 days without a restore or refresh.
  AuthSessionResult idle = signIn();
  clock_->Advance(hours(24 * 20));
  ASSERT_TRUE(service_.RestoreSession(ctx_, idle.session_token));  // resets the idle clock
  // The sign-in is now 45 days old, beyond the 30-day idle limit, so the token can pass only
  // because of the restore on day 20.
  clock_->Advance(hours(24 * 25));
  EXPECT_TRUE(authenticates(idle.session_token));  // 25 days after the restore
  // Day 51 in total, still under the 90-day absolute limit, so the failure that follows is due to
  // idleness alone.
  clock_->Advance(hours(24 * 6));
  EXPECT_FALSE(authenticates(idle.session_token));  // 31 days after it
  auto late = service_.RestoreSession(ctx_, idle.session_token);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), storage::ErrNotFound));
  EXPECT_FALSE(service_.RefreshSession(ctx_, idle.session_token));

  // Absolute: 90 days after creation however often it is refreshed.
  AuthSessionResult busy = signIn();
  std::string token = busy.session_token;
  // Nine refreshes, at session ages 10, 20 and so on up to 90 days. The 10-day gaps never reach
  // the idle limit; the first eight succeed and the one at exactly 90 days fails, so the absolute
  // limit itself is already too late.
  for (int day = 0; day < 89; day += 10) {
    clock_->Advance(hours(24 * 10));
    auto next = service_.RefreshSession(ctx_, token);
    if (day + 10 < 90) {
      ASSERT_TRUE(next) << "day " << day + 10 << ": " << next.error().message();
      token = next->session_token;
    } else {
      ASSERT_FALSE(next) << "day " << day + 10;
      EXPECT_TRUE(base::Is(next.error(), storage::ErrNotFound));
    }
  }
  EXPECT_FALSE(authenticates(token));
}

TEST(AuthSessionLifetimesTest, EnvironmentOverridesOnlyWithPositiveSeconds) {
  struct Case {
    const char* value;
    std::chrono::seconds idle;
  } cases[] = {{"3600", std::chrono::seconds(3600)},
               {" 60 ", std::chrono::seconds(60)},
               {"0", kDefaultAuthSessionIdleLifetime},
               {"-5", kDefaultAuthSessionIdleLifetime},
               {"1h", kDefaultAuthSessionIdleLifetime}};
  for (const auto& c : cases) {
    ::setenv("VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS", c.value, 1);
    // Starts from an empty config. Surrounding spaces are accepted, but zero, negative numbers and
    // text with a unit suffix such as "1h" leave the default in place.
    AuthSessionConfig got = AuthSessionLifetimesFromEnv({});
    EXPECT_EQ(got.idle_lifetime, c.idle) << c.value;
    EXPECT_EQ(got.absolute_lifetime, kDefaultAuthSessionAbsoluteLifetime);
  }
  ::unsetenv("VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS");
}

TEST(AuthClientKindTest, Normalises) {
  EXPECT_EQ(normalizeAuthClientKind("  Desktop "), "desktop");
  EXPECT_EQ(normalizeAuthClientKind("MOBILE"), "mobile");
  // Unknown and empty kinds become "web", the kind for which the session endpoints check the
  // browser's origin.
  EXPECT_EQ(normalizeAuthClientKind("tablet"), "web");
  EXPECT_EQ(normalizeAuthClientKind(""), "web");
}

}  // namespace
}  // namespace velmora::api
