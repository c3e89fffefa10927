/*
 * Drives the runner admission calls of the SQLite repository against a fixture database: minting a
 * token, letting a runner in with it, revoking by environment and reaping what has run out. The
 * shared setup stores env_1 and its connected runner_1, because minting is refused unless both
 * rows exist and name each other. Time moves through f_.Advance, so the expiry checks can stand on
 * exact instants. Some tests also read the token table directly, to check the stored digest, the
 * kept revocation time and that refusals leave no row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "executionplane/repository_testing.h"
#include "storage/executionplane/sqlite_repository.h"

namespace velmora::executionplane {
namespace {

using testing::MessageOf;
using testing::RepositoryFixture;
using namespace std::chrono_literals;

class RunnerAdmissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = f_.ReadyEnvironment("env_1", "runner_1");
    f_.Put(env_, f_.ConnectedRunner(env_));
  }
  // Matches the rows stored by SetUp, so a case that changes one field is refused because of that
  // field. The default one-hour lease lies beyond the ten-minute token limit, so such a token ends
  // by the limit and not by its lease.
  RunnerAdmissionRequest Request(TimePoint::duration lease = std::chrono::hours(1)) const {
    return {.account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wp_1",
            .environment_id = "env_1",
            .runner_id = "runner_1",
            .sandbox_id = env_.sandbox_id,
            .lease_expires_at = f_.Now() + lease};
  }
  // A failed mint is reported but does not stop the test, since EXPECT carries on; the empty
  // string returned then makes a later Check a rejection.
  std::string Mint(RunnerAdmissionRequest r) {
    auto grant = f_.repo->MintRunnerAdmission(f_.ctx, r);
    EXPECT_TRUE(grant) << grant.error().message();
    return grant ? grant->token : "";
  }
  // The empty time argument makes the repository read its own clock, so the result depends on how
  // far the test has advanced it.
  base::Result<RunnerAdmissionRecord> Check(std::string_view token,
                                            std::string_view runner = "runner_1") {
    return f_.repo->AuthenticateRunnerAdmission(f_.ctx, runner, token, {});
  }
  // Compares with the one sentinel, so a storage failure does not pass for a rejection.
  static bool Rejected(const base::Result<RunnerAdmissionRecord>& r) {
    return !r && r.error().SameAs(ErrRunnerAdmissionRejected);
  }

  RepositoryFixture f_;
  EnvironmentInstance env_;
};

TEST_F(RunnerAdmissionsTest, TokenExpiresWithTheEarlierOfLeaseAndTenMinutes) {
  const TimePoint minted = f_.Now();
  auto short_lease = f_.repo->MintRunnerAdmission(f_.ctx, Request(std::chrono::minutes(3)));
  ASSERT_TRUE(short_lease);
  EXPECT_EQ(short_lease->expires_at, minted + std::chrono::minutes(3));
  EXPECT_EQ(short_lease->lease_expires_at, minted + std::chrono::minutes(3));

  auto long_lease = f_.repo->MintRunnerAdmission(f_.ctx, Request(std::chrono::hours(2)));
  ASSERT_TRUE(long_lease);
  EXPECT_EQ(long_lease->expires_at, minted + std::chrono::minutes(10));
  EXPECT_EQ(long_lease->lease_expires_at, minted + std::chrono::hours(2));

  // "rat_" and 43 URL-safe characters; only the digest is stored.
  const std::string& token = long_lease->token;
  // 32 random bytes are 256 bits; at 6 bits a character that takes 43 characters without padding,
  // and the 4-character prefix makes 47.
  ASSERT_EQ(token.size(), 47u);
  EXPECT_TRUE(token.starts_with("rat_"));
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_NE(token, short_lease->token);
  EXPECT_EQ(f_.Column("SELECT COUNT(*) FROM runner_admission_tokens WHERE token_hash = ?",
                      base::Sha256Hex(token)),
            "1");
  // Looks for the plain token and for its prefix anywhere in the column. A hex digest has no 'r',
  // 't' or '_', so it cannot match by chance.
  EXPECT_EQ(f_.Column("SELECT COUNT(*) FROM runner_admission_tokens WHERE token_hash = ?1 OR "
                      "instr(token_hash, 'rat_') > 0",
                      token),
            "0");

  // The 2-hour token stops at 10 minutes although its lease runs on.
  const std::string reusable = token;
  // One nanosecond before the end the token passes, at the end it fails, since expires_at must be
  // later than the time of the check. The default policies allow reuse, so the second rejection
  // comes from time and not from the earlier use.
  f_.Advance(std::chrono::minutes(10) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Check(reusable));
  f_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(Rejected(Check(reusable)));
  EXPECT_TRUE(Rejected(Check(short_lease->token)));
}

TEST_F(RunnerAdmissionsTest, MintRefusals) {
  // env_2 names runner_x, which has no row; env_3 names runner_1 of env_1.
  EnvironmentInstance no_runner = f_.ReadyEnvironment("env_2", "runner_x");
  ASSERT_TRUE(f_.repo->UpsertEnvironment(f_.ctx, no_runner));
  EnvironmentInstance foreign = f_.ReadyEnvironment("env_3", "runner_1");
  // With the sandbox of env_1 the env_3 row matches the request, so the refusal has to come from
  // the runner row, which names env_1.
  foreign.sandbox_id = env_.sandbox_id;
  ASSERT_TRUE(f_.repo->UpsertEnvironment(f_.ctx, foreign));
  using Change = std::function<void(RunnerAdmissionRequest&)>;
  // A null want_sentinel means the message is compared word for word; otherwise the error's
  // identity counts. The first case also sets an unsupported reuse policy, which shows that
  // missing fields are reported before policies are judged.
  struct Case {
    std::string name;
    Change change;
    const base::Error* want_sentinel;
    std::string want_message;
  } cases[] = {
      {"everything missing", [](RunnerAdmissionRequest& r) { r = {.reuse_policy = "x"}; }, nullptr,
       "runner admission request missing required fields: account_id, workspace_id, "
       "workspace_project_id, environment_id, runner_id, sandbox_id, lease_expires_at"},
      {"blank sandbox", [](RunnerAdmissionRequest& r) { r.sandbox_id = " \n"; }, nullptr,
       "runner admission request missing required fields: sandbox_id"},
      {"lease already over", [this](RunnerAdmissionRequest& r) { r.lease_expires_at = f_.Now(); },
       &ErrRunnerAdmissionRejected, ""},
      {"unknown reuse policy", [](RunnerAdmissionRequest& r) { r.reuse_policy = "forever"; },
       nullptr, "runner admission reuse policy \"forever\" is not supported"},
      {"unknown reconnect policy", [](RunnerAdmissionRequest& r) { r.reconnect_policy = "Once"; },
       nullptr, "runner reconnect policy \"Once\" is not supported"},
      {"unknown replacement policy",
       [](RunnerAdmissionRequest& r) { r.replacement_policy = "always"; }, nullptr,
       "runner replacement policy \"always\" is not supported"},
      {"environment names another runner",
       [](RunnerAdmissionRequest& r) { r.runner_id = "runner_x"; }, &ErrEnvironmentScopeMismatch,
       ""},
      {"another workspace project",
       [](RunnerAdmissionRequest& r) { r.workspace_project_id = "wp_2"; },
       &ErrEnvironmentScopeMismatch, ""},
      {"runner row of another environment",
       [](RunnerAdmissionRequest& r) { r.environment_id = "env_3"; }, &ErrEnvironmentScopeMismatch,
       ""},
      {"runner without a row",
       [](RunnerAdmissionRequest& r) {
         // These three change together so that env_2 itself matches. A leftover sandbox id would
         // be refused as a scope mismatch before the runner is looked up.
         r.environment_id = "env_2";
         r.runner_id = "runner_x";
         r.sandbox_id = "sb_runner_x";
       },
       &ErrEnvironmentNotFound, ""},
      {"environment without a row", [](RunnerAdmissionRequest& r) { r.environment_id = "env_9"; },
       &ErrEnvironmentNotFound, ""},
  };
  for (const Case& c : cases) {
    RunnerAdmissionRequest r = Request();
    c.change(r);
    auto got = f_.repo->MintRunnerAdmission(f_.ctx, r);
    ASSERT_FALSE(got) << c.name;
    if (c.want_sentinel) {
      EXPECT_TRUE(got.error().SameAs(*c.want_sentinel)) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want_message) << c.name;
    }
  }
  // A runner row naming another sandbox than the request.
  RunnerInstance moved = f_.ConnectedRunner(env_);
  // Overwrites the stored runner_1, so it has to come after the table of cases. The environment
  // row still matches; the runner row is what differs.
  moved.sandbox_id = "sb_elsewhere";
  ASSERT_TRUE(f_.repo->UpsertRunner(f_.ctx, moved));
  auto got = f_.repo->MintRunnerAdmission(f_.ctx, Request());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrEnvironmentScopeMismatch));
  // No refusal wrote a row.
  EXPECT_EQ(f_.Column("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id <> ?", ""),
            "0");
}

TEST_F(RunnerAdmissionsTest, UsePolicies) {
  // Empty policies stand for the defaults. Either one-time setting is enough to refuse the second
  // use, so each is tried with the other left reusable.
  struct Case {
    std::string name;
    std::string reuse, reconnect;
    bool second_accepted;
  } cases[] = {
      {"reusable", "", "", true},
      {"single use", "single_use", "", false},
      {"reconnect none", "same_runner_until_lease_expires", "none", false},
  };
  for (const Case& c : cases) {
    RunnerAdmissionRequest r = Request();
    r.reuse_policy = c.reuse;
    r.reconnect_policy = c.reconnect;
    // Padded on purpose: the record read back below must hold the trimmed name.
    r.replacement_policy = " replace_disconnected_same_environment ";
    const std::string token = Mint(r);
    const TimePoint first_use = f_.Now();
    auto first = Check("  " + token + "\n");
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    EXPECT_EQ(first->used_at, first_use) << c.name;
    EXPECT_EQ(first->runner_id, "runner_1");
    EXPECT_EQ(first->sandbox_id, env_.sandbox_id);
    EXPECT_EQ(first->replacement_policy, "replace_disconnected_same_environment");
    EXPECT_EQ(first->expires_at, first_use + std::chrono::minutes(10));
    // Without this step a second use that overwrote used_at would leave the same time and go
    // unnoticed.
    f_.Advance(std::chrono::seconds(5));
    auto second = Check(token);
    EXPECT_EQ(second.has_value(), c.second_accepted) << c.name;
    if (second) {
      EXPECT_EQ(second->used_at, first_use) << c.name << ": the first use is kept";
    } else {
      EXPECT_TRUE(Rejected(second)) << c.name;
    }
  }
}

TEST_F(RunnerAdmissionsTest, EveryUnacceptableTokenIsTheOneRejection) {
  const std::string token = Mint(Request(std::chrono::minutes(3)));
  // The "%" case would match if the lookup used LIKE, and the digest case would pass if the given
  // text were compared without hashing it first. The other cases vary one part of a pair that
  // would otherwise be let in.
  struct Case {
    std::string name;
    std::string token, runner;
  } cases[] = {
      {"blank token", "  ", "runner_1"},
      {"blank runner", token, " "},
      {"another runner id", token, "runner_2"},
      {"never minted", "rat_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "runner_1"},
      {"changed case", "RAT_" + token.substr(4), "runner_1"},
      {"hash given as the token", base::Sha256Hex(token), "runner_1"},
      {"pattern characters", "%", "%"},
  };
  for (const Case& c : cases) {
    auto got = Check(c.token, c.runner);
    EXPECT_TRUE(Rejected(got)) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), "runner admission rejected") << c.name;
    }
  }
  // The lease ends after 3 minutes and takes the token with it.
  f_.Advance(std::chrono::minutes(3));
  EXPECT_TRUE(Rejected(Check(token)));
}

TEST_F(RunnerAdmissionsTest, RevocationAndReaping) {
  const std::string a = Mint(Request());
  const std::string b = Mint(Request());
  ASSERT_TRUE(Check(a));
  auto revoked = f_.repo->RevokeRunnerAdmissionsForEnvironment(f_.ctx, " env_1 ", {});
  ASSERT_TRUE(revoked);
  // Counts the used token a as well as the unused b. The next call finds no unrevoked row and
  // reports 0.
  EXPECT_EQ(*revoked, 2);
  EXPECT_EQ(*f_.repo->RevokeRunnerAdmissionsForEnvironment(f_.ctx, "env_1", {}), 0);
  EXPECT_TRUE(Rejected(Check(a)));
  EXPECT_TRUE(Rejected(Check(b)));
  auto blank = f_.repo->RevokeRunnerAdmissionsForEnvironment(f_.ctx, " ", {});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameAs(ErrEnvironmentNotFound));

  // Reaping: used or not, once either expiry passed; revoked rows keep
  // their first revocation time.
  const std::string revoked_at = f_.Column(
      "SELECT revoked_at FROM runner_admission_tokens WHERE token_hash = ?", base::Sha256Hex(a));
  const std::string used = Mint(Request(std::chrono::minutes(2)));
  ASSERT_TRUE(Check(used));
  const std::string unused = Mint(Request(std::chrono::minutes(2)));
  const std::string fresh_later = Mint(Request(std::chrono::hours(1)));
  f_.Advance(std::chrono::minutes(2));
  auto reaped = f_.repo->ReleaseExpiredRunnerAdmissions(f_.ctx, {});
  ASSERT_TRUE(reaped);
  // The two-minute leases end exactly now, and the boundary counts as expired. The tokens a and b
  // were revoked earlier and are not counted again.
  EXPECT_EQ(*reaped, 2);
  EXPECT_TRUE(Check(fresh_later));
  EXPECT_EQ(f_.Column("SELECT revoked_at FROM runner_admission_tokens WHERE token_hash = ?",
                      base::Sha256Hex(a)),
            revoked_at);
  // 2 + 8 minutes reach the ten-minute limit of fresh_later, although its lease has 50 minutes
  // left.
  f_.Advance(std::chrono::minutes(8));
  EXPECT_EQ(*f_.repo->ReleaseExpiredRunnerAdmissions(f_.ctx, {}), 1);
  EXPECT_EQ(*f_.repo->ReleaseExpiredRunnerAdmissions(f_.ctx, {}), 0);
}

// Simultaneous first uses of a single-use token: the conditional mark lets
// exactly one connection in.
TEST_F(RunnerAdmissionsTest, SixteenConnectionsShareOneSingleUseToken) {
  RunnerAdmissionRequest r = Request();
  r.reuse_policy = "single_use";
  const std::string token = Mint(r);
  constexpr int kConnections = 16;
  // The threads only count outcomes; the expectations run after the join. A separate count for
  // other errors keeps, say, a busy database from being taken for a rejection.
  std::atomic<int> ready{0}, admitted{0}, rejected{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&] {
      // Holds every thread until all 16 have started, so that the first uses overlap instead of
      // running one after another.
      ready.fetch_add(1);
      while (ready.load() < kConnections) std::this_thread::yield();
      auto got = Check(token);
      if (got) {
        admitted.fetch_add(1);
      } else if (got.error().SameAs(ErrRunnerAdmissionRejected)) {
        rejected.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(rejected.load(), kConnections - 1);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace velmora::executionplane
