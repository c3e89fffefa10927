/*
 * Tests the life of an environment operation lease in the SQLite repository: started, refreshed,
 * then completed or expired by a sweep. The fixture stores one ready environment with its
 * connected runner and builds valid requests for it. Time comes from the fixture's clock, which
 * moves only when a test advances it, so expiries can be checked exactly. The last test runs
 * completions and sweeps on two threads to show that each lease ends in a single state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "executionplane/repository_testing.h"
#include "storage/executionplane/sqlite_repository.h"

namespace velmora::executionplane {
namespace {

using testing::MessageOf;
using testing::RepositoryFixture;
using namespace std::chrono_literals;

class EnvironmentOperationLeasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = f_.ReadyEnvironment("env_1", "runner_1");
    // Stores the environment together with its runner's row; a request that names a runner without
    // a row is refused.
    f_.Put(env_, f_.ConnectedRunner(env_));
  }
  // A request that passes every check, so each case needs to change only what it tests. `now` is
  // left unset, which makes the lease start at the fixture's current time.
  EnvironmentOperationLeaseRequest Request(std::string id = "lease_1") const {
    return {.id = std::move(id),
            .account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wp_1",
            .environment_id = "env_1",
            .runner_id = "runner_1",
            .chat_id = "chat_1",
            .turn_id = "turn_1",
            .source = "turn",
            .reason = "agent turn",
            .lease_ttl = 5min};
  }
  // An empty `at` asks about the current time. Callers dereference the result directly and so
  // expect the query itself to succeed.
  base::Result<bool> Active(TimePoint at = {}) {
    return f_.repo->HasActiveEnvironmentOperationLease(f_.ctx, "env_1", at);
  }

  RepositoryFixture f_;
  EnvironmentInstance env_;
};

TEST_F(EnvironmentOperationLeasesTest, StartChecksRequestAndScope) {
  // env_2 names runner_2; runner_3's row belongs to env_3 in another project.
  EnvironmentInstance e2 = f_.ReadyEnvironment("env_2", "runner_2");
  // Only the environment is stored here, without a runner row, for the last case of the table.
  ASSERT_TRUE(f_.repo->UpsertEnvironment(f_.ctx, e2));
  EnvironmentInstance e3 = f_.ReadyEnvironment("env_3", "runner_3", "wp_2");
  f_.Put(e3, f_.ConnectedRunner(e3));
  using Change = std::function<void(EnvironmentOperationLeaseRequest&)>;
  struct Case {
    std::string name;
    Change change;
    // When set, the error must be this very sentinel and `message` is not looked at.
    const base::Error* sentinel;
    std::string message;  // when no sentinel; empty: success
  } cases[] = {
      {"complete request", [](EnvironmentOperationLeaseRequest&) {}, nullptr, ""},
      {"empty runner on an environment that names one",
       [](EnvironmentOperationLeaseRequest& r) { r.runner_id = " "; }, nullptr, ""},
      {"required fields in order",
       [](EnvironmentOperationLeaseRequest& r) {
         // Four fields are bad but the message names three: the ttl is checked only once the
         // required fields are present. A blank environment_id counts as missing.
         r.id = "";
         r.environment_id = " ";
         r.source = "";
         r.lease_ttl = 0s;
       },
       nullptr,
       "environment operation lease request missing required fields: id, environment_id, source"},
      {"ttl after the required fields",
       [](EnvironmentOperationLeaseRequest& r) { r.lease_ttl = 0s; }, nullptr,
       "environment operation lease ttl must be positive"},
      {"negative ttl", [](EnvironmentOperationLeaseRequest& r) { r.lease_ttl = -1s; }, nullptr,
       "environment operation lease ttl must be positive"},
      {"runner other than the environment's",
       [](EnvironmentOperationLeaseRequest& r) { r.runner_id = "runner_3"; },
       &ErrEnvironmentScopeMismatch, ""},
      {"another project",
       [](EnvironmentOperationLeaseRequest& r) { r.workspace_project_id = "wp_2"; },
       &ErrEnvironmentScopeMismatch, ""},
      {"missing environment",
       [](EnvironmentOperationLeaseRequest& r) { r.environment_id = "env_9"; },
       &ErrEnvironmentNotFound, ""},
      {"named runner without a row",
       [](EnvironmentOperationLeaseRequest& r) {
         // runner_2 is the runner env_2 names, so the scope matches and only the absent row can
         // cause the refusal.
         r.environment_id = "env_2";
         r.runner_id = "runner_2";
       },
       &ErrEnvironmentNotFound, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id per case keeps a duplicate id from being the reason for a refusal. The complete
    // request comes first and becomes lease_0, which is read back below.
    EnvironmentOperationLeaseRequest r = Request("lease_" + std::to_string(n++));
    c.change(r);
    auto got = f_.repo->StartEnvironmentOperationLease(f_.ctx, r);
    if (c.sentinel) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.sentinel)) << c.name << ": " << got.error().message();
    } else {
      // Success is turned into an empty string, so one comparison covers the accepted cases and
      // the expected messages.
      EXPECT_EQ(got ? std::string() : got.error().message(), c.message) << c.name;
    }
  }
  auto first = f_.repo->GetEnvironmentOperationLease(f_.ctx, " lease_0 ");
  ASSERT_TRUE(first);
  // Compares the whole record, so the fields not named here, completed_at among them, must still
  // be at their defaults. The lookup trims the padded id.
  EXPECT_EQ(*first, (EnvironmentOperationLease{.id = "lease_0",
                                               .account_id = "acc_1",
                                               .workspace_id = "ws_1",
                                               .workspace_project_id = "wp_1",
                                               .environment_id = "env_1",
                                               .runner_id = "runner_1",
                                               .chat_id = "chat_1",
                                               .turn_id = "turn_1",
                                               .source = "turn",
                                               .reason = "agent turn",
                                               .status = "active",
                                               .started_at = f_.Now(),
                                               .last_refreshed_at = f_.Now(),
                                               .expires_at = f_.Now() + 5min}));
  // A lease may start on an environment in any status; a second start of an
  // id is the wrapped database error.
  ASSERT_TRUE(f_.repo->UpdateEnvironmentStatus(f_.ctx, "env_1", "paused", "", "", {}));
  auto again = f_.repo->StartEnvironmentOperationLease(f_.ctx, Request("lease_0"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      "executionplane.StartEnvironmentOperationLease(lease_0): "))
      << again.error().message();
  EXPECT_TRUE(f_.repo->StartEnvironmentOperationLease(f_.ctx, Request("lease_paused")));
}

TEST_F(EnvironmentOperationLeasesTest, AStartInThePastIsAlreadyExpired) {
  EnvironmentOperationLeaseRequest r = Request();
  // Started 10 minutes ago with a ttl of 5 minutes, the lease ran out 5 minutes ago.
  r.now = f_.Now() - 10min;
  auto got = f_.repo->StartEnvironmentOperationLease(f_.ctx, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_at, f_.Now() - 5min);
  EXPECT_FALSE(*Active());
  // Asked about a moment one minute before the expiry, the same lease counts as active: the answer
  // depends on the time given, not on the clock.
  EXPECT_TRUE(*Active(f_.Now() - 6min));
  // Until now the row still said active although its time was over; the sweep is what changes the
  // status.
  EXPECT_EQ(*f_.repo->ReleaseExpiredEnvironmentOperationLeases(f_.ctx, {}), 1);
  auto swept = f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_1");
  EXPECT_EQ(swept->status, "expired");
  // The end is stamped with the time of the sweep, not with the expiry 5 minutes earlier.
  EXPECT_EQ(swept->completed_at, f_.Now());
  auto blank = f_.repo->HasActiveEnvironmentOperationLease(f_.ctx, "", {});
  // A blank environment id is an error here, not a plain "no active lease".
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameAs(ErrEnvironmentNotFound));
}

TEST_F(EnvironmentOperationLeasesTest, RefreshCompleteAndSweep) {
  // The three leases start together and expire at minute 5. lease_1 will be refreshed, lease_2
  // completed and lease_3 left to the sweep.
  ASSERT_TRUE(f_.repo->StartEnvironmentOperationLease(f_.ctx, Request("lease_1")));
  ASSERT_TRUE(f_.repo->StartEnvironmentOperationLease(f_.ctx, Request("lease_2")));
  ASSERT_TRUE(f_.repo->StartEnvironmentOperationLease(f_.ctx, Request("lease_3")));

  // Past its expiry but not swept: a refresh revives it, also to an earlier time.
  f_.Advance(6min);
  EXPECT_FALSE(*Active());
  auto refreshed = f_.repo->RefreshEnvironmentOperationLease(f_.ctx, "lease_1", {}, 1min);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->last_refreshed_at, f_.Now());
  // The new expiry counts from the refresh: minute 6 plus 1 is minute 7.
  EXPECT_EQ(refreshed->expires_at, f_.Now() + 1min);
  EXPECT_TRUE(*Active());
  // lease_1 is active at this point, so the zero ttl alone is what gets refused.
  EXPECT_EQ(MessageOf(f_.repo->RefreshEnvironmentOperationLease(f_.ctx, "lease_1", {}, 0s)),
            "environment operation lease ttl must be positive");

  // Completion is final and idempotent; the sweep takes only the active
  // leases past their expiry and reports what it changed.
  ASSERT_TRUE(f_.repo->CompleteEnvironmentOperationLease(f_.ctx, "lease_2", {}));
  const TimePoint completed = f_.Now();
  // The clock moves so that a second completion writing its own time would show up in the check
  // below.
  f_.Advance(1s);
  ASSERT_TRUE(f_.repo->CompleteEnvironmentOperationLease(f_.ctx, "lease_2", {}));
  EXPECT_EQ(f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_2")->completed_at, completed);
  // At 6 minutes and 1 second lease_1 still has 59 seconds left and lease_2 is completed, which
  // leaves one lease to sweep.
  EXPECT_EQ(*f_.repo->ReleaseExpiredEnvironmentOperationLeases(f_.ctx, {}), 1);  // lease_3
  EXPECT_EQ(f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_2")->status, "completed");
  EXPECT_EQ(f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_3")->status, "expired");
  EXPECT_EQ(f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_1")->status, "active");
  // Completing an expired lease succeeds without change.
  ASSERT_TRUE(f_.repo->CompleteEnvironmentOperationLease(f_.ctx, "lease_3", {}));
  EXPECT_EQ(f_.repo->GetEnvironmentOperationLease(f_.ctx, "lease_3")->status, "expired");

  // Calls that must all report the environment-not-found sentinel, even where it is the lease that
  // is absent, blank or already ended.
  struct Case {
    std::string name;
    std::function<base::Status()> call;
  } not_found[] = {
      {"refresh completed",
       [&] {
         auto r = f_.repo->RefreshEnvironmentOperationLease(f_.ctx, "lease_2", {}, 1min);
         // Drops the returned lease and keeps only success or the error, so that calls with
         // different results fit one table.
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
      {"refresh expired",
       [&] {
         // Unlike lease_1, which was refreshed after its expiry but before a sweep, a lease
         // already marked expired cannot be revived.
         auto r = f_.repo->RefreshEnvironmentOperationLease(f_.ctx, "lease_3", {}, 1min);
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
      {"refresh blank",
       [&] {
         auto r = f_.repo->RefreshEnvironmentOperationLease(f_.ctx, " ", {}, 1min);
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
      {"complete missing",
       [&] { return f_.repo->CompleteEnvironmentOperationLease(f_.ctx, "x", {}); }},
      {"get missing",
       [&] {
         auto r = f_.repo->GetEnvironmentOperationLease(f_.ctx, "x");
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
  };
  for (const Case& c : not_found) {
    const base::Status st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().SameAs(ErrEnvironmentNotFound))
        << c.name << ": " << st.error().message();
  }
}

// A completion racing a sweep leaves one end state, whichever came first,
// and a later refresh changes nothing.
TEST_F(EnvironmentOperationLeasesTest, CompletionRacingASweepLeavesOneEndState) {
  constexpr int kLeases = 20;
  for (int i = 0; i < kLeases; ++i) {
    EnvironmentOperationLeaseRequest r = Request("lease_" + std::to_string(i));
    // One second of ttl against the two-second advance below makes every lease due for the sweep
    // before either thread begins.
    r.lease_ttl = 1s;
    ASSERT_TRUE(f_.repo->StartEnvironmentOperationLease(f_.ctx, r));
  }
  f_.Advance(2s);
  // Written only by the sweeper and read after join(), so it needs no lock or atomic.
  int64_t swept = 0;
  std::thread sweeper([&] {
    // Repeated sweeps give the completions several chances to interleave. Each counts only the
    // leases it changed itself, so the sum counts a lease once.
    for (int i = 0; i < 5; ++i)
      swept += *f_.repo->ReleaseExpiredEnvironmentOperationLeases(f_.ctx, {});
  });
  for (int i = 0; i < kLeases; ++i) {
    // Must succeed whichever side came first: completing a lease that was already swept is
    // accepted and changes nothing.
    ASSERT_TRUE(
        f_.repo->CompleteEnvironmentOperationLease(f_.ctx, "lease_" + std::to_string(i), {}));
  }
  sweeper.join();
  int completed = 0, expired = 0;
  for (int i = 0; i < kLeases; ++i) {
    const std::string id = "lease_" + std::to_string(i);
    auto lease = f_.repo->GetEnvironmentOperationLease(f_.ctx, id);
    ASSERT_TRUE(lease);
    if (lease->status == "completed") ++completed;
    if (lease->status == "expired") ++expired;
    // The clock stands still during the race, so both ways of ending a lease stamp the same time.
    EXPECT_EQ(lease->completed_at, f_.Now()) << id;
    auto refresh = f_.repo->RefreshEnvironmentOperationLease(f_.ctx, id, {}, 1min);
    ASSERT_FALSE(refresh);
    EXPECT_TRUE(refresh.error().SameAs(ErrEnvironmentNotFound));
  }
  // Every lease must have ended one way or the other, with none left active.
  EXPECT_EQ(completed + expired, kLeases);
  // Had a completion overwritten a swept lease, `expired` would fall below the number the sweeps
  // reported.
  EXPECT_EQ(expired, swept);
}

}  // namespace
}  // namespace velmora::executionplane
