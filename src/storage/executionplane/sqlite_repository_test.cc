/*
 * Runs SQLiteRepository against a test database through RepositoryFixture, whose clock reads
 * 2026-03-01T10:00:00Z and stands still until a test advances it, so stored times compare exactly.
 * A test puts environments and runners in place, changes one aspect, calls the repository and
 * reads the rows back, with raw SQL where the stored text itself matters or a column has to be
 * damaged. The case tables build a fresh fixture per case, except the runner marks, which rewrite
 * one runner row before each case. The last two tests go through the gateway's and turn pipeline's
 * interfaces instead, because callers there depend on the repository's exact errors.
 */
#include "storage/executionplane/sqlite_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_lifecycle_observer.h"
#include "api/serving/execution_plane_ports.h"
#include "base/strings.h"
#include "executionplane/repository_testing.h"

namespace velmora::executionplane {
namespace {

using testing::MessageOf;
using testing::RepositoryFixture;
using namespace std::chrono_literals;

TEST(ExecutionPlaneRepositoryTest, StoredTimesHaveNineFractionDigitsAndAnyFormReadsBack) {
  // A zero first argument falls back to the second, and whole seconds still get all nine zeros.
  EXPECT_EQ(encodeTime(TimePoint{}, *base::ParseTimeText("2026-03-01T10:00:05Z")),
            "2026-03-01T10:00:05.000000000Z");
  // The nullable form has no fallback: zero means "not set" and becomes SQL NULL, so a missing
  // lease is never turned into one that ends now.
  EXPECT_EQ(encodeNullableTime(TimePoint{}), std::nullopt);
  // Half a second after the time it is ordered against below. In stored form the two texts first
  // differ at the tenths digit, '0' against '5', so plain string comparison puts them in time
  // order.
  const TimePoint half = *base::ParseTimeText("2026-03-01T10:00:05.5Z");
  EXPECT_EQ(encodeNullableTime(half), "2026-03-01T10:00:05.500000000Z");
  // Text order is time order only with a fixed fraction.
  EXPECT_LT(encodeTime(*base::ParseTimeText("2026-03-01T10:00:05Z"), {}), encodeTime(half, {}));
  // Each text is read on its own. 11:00:05.5 at +01:00 is 10:00:05.5 UTC, hence the same instant
  // as `half`. Unreadable and empty text both give the zero time rather than an error, so a reader
  // of the result cannot tell them from a time that was never set.
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"2026-03-01T10:00:05.5Z", half},
      {"  2026-03-01T10:00:05.500000000Z ", half},
      {"2026-03-01T11:00:05.5+01:00", half},
      {"not a time", TimePoint{}},
      {"", TimePoint{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDBTime(c.text), c.want) << c.text;
}

TEST(ExecutionPlaneRepositoryTest, UpsertKeepsTheFirstCreationAndStoresZeroTimesAsNow) {
  RepositoryFixture f;
  EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
  env.status = "starting";
  // Three zero times with two meanings: creation and update are filled from the clock, while the
  // lease stays unset.
  env.created_at = {};
  env.updated_at = {};
  env.lease_expires_at = {};
  ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, env));
  // Read with SQL because GetEnvironment accepts any RFC 3339 form and would hide a wrongly
  // formatted text.
  EXPECT_EQ(
      f.Column("SELECT created_at FROM execution_environment_instances WHERE id = ?", "env_1"),
      "2026-03-01T10:00:00.000000000Z");
  EXPECT_EQ(f.Column("SELECT lease_expires_at FROM execution_environment_instances WHERE id = ?",
                     "env_1"),
            "<null>");

  // The second write asks for a creation time of 11:00:00. The row must keep 10:00:00 from the
  // first write, yet take the new update time and template.
  env.created_at = f.Now() + 1h;
  env.updated_at = f.Now() + 1h;
  env.template_id = "tpl_2";
  ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, env));
  // Padding around the id is trimmed before the lookup.
  auto got = f.repo->GetEnvironment(f.ctx, " env_1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->created_at, f.Now());
  EXPECT_EQ(got->updated_at, f.Now() + 1h);
  EXPECT_EQ(got->template_id, "tpl_2");
  EXPECT_EQ(got->lease_expires_at, TimePoint{});
  EXPECT_TRUE(got->materialized_repo_is_repo);

  // Validation runs first: nothing is written.
  env.id = "env_bad";
  // The id was changed as well, so the lookup of env_bad below would find a row if anything had
  // been written before the provider check.
  env.provider = "aws";
  EXPECT_EQ(MessageOf(f.repo->UpsertEnvironment(f.ctx, env)),
            "environment instance provider \"aws\" is not supported");
  // Blank ids answer like an unknown id, so callers have one not-found error to handle.
  for (const char* id : {"env_bad", "", "  "}) {
    auto missing = f.repo->GetEnvironment(f.ctx, id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().SameAs(ErrEnvironmentNotFound)) << id;
  }
  // A database refusal is wrapped with the operation and key.
  env = f.ReadyEnvironment("env_2", "runner_2", "wp_missing");
  // Only the prefix is compared; what follows is the cause's own text.
  EXPECT_TRUE(MessageOf(f.repo->UpsertEnvironment(f.ctx, env))
                  .starts_with("executionplane.UpsertEnvironment(env_2): "));
}

// A change has to pass two checks, the transition from the stored status and the fields the new
// status requires. "resuming" to "ready" passes the first but fails the second when
// materialized_at is unset. Repeating a final status, "stopped" to "stopped", is accepted.
TEST(ExecutionPlaneRepositoryTest, UpdateEnvironmentStatus) {
  struct Case {
    std::string name;
    std::string from;
    bool materialized;
    std::string to;
    std::string code, message;
    std::string want_error;  // empty: the change is stored
  } cases[] = {
      {"paused cannot become ready", "paused", true, "ready", "", "",
       "environment status transition \"paused\" -> \"ready\" is not allowed"},
      {"ready needs its materialized time", "resuming", false, "ready", "", "",
       "ready environment instance missing required fields: materialized_at"},
      {"resuming back to ready clears the failure", "resuming", true, "ready", "", "", ""},
      {"failure trimmed", "ready", true, "failed", " sandbox_gone ", " gone\n", ""},
      {"same final status allowed", "stopped", true, "stopped", "", "", ""},
      {"unknown target status", "ready", true, "Ready", "", "",
       "to status \"Ready\" is not supported"},
  };
  for (const Case& c : cases) {
    RepositoryFixture f;
    EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
    env.status = c.from;
    // Old failure texts are stored first, so a change with empty code and message has something to
    // clear and a refused change has something to preserve.
    env.failure_code = "old_code";
    env.failure_message = "old failure";
    if (!c.materialized) env.materialized_at = {};
    ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, env)) << c.name;
    // Moves the clock to 10:00:01. The update passes a zero time, so updated_at must come from the
    // clock and differ from the 10:00:00 written by the upsert.
    f.Advance(1s);
    const base::Status st =
        f.repo->UpdateEnvironmentStatus(f.ctx, "env_1", c.to, c.code, c.message, {});
    // MessageOf gives an empty string on success, which lets one comparison cover both outcomes.
    EXPECT_EQ(MessageOf(st), c.want_error) << c.name;
    auto got = f.repo->GetEnvironment(f.ctx, "env_1");
    ASSERT_TRUE(got) << c.name;
    if (c.want_error.empty()) {
      EXPECT_EQ(got->status, c.to) << c.name;
      // " sandbox_gone " is stored as "sandbox_gone"; the surrounding whitespace, including the
      // newline in the message, is dropped.
      EXPECT_EQ(got->failure_code, base::Trimmed(c.code)) << c.name;
      EXPECT_EQ(got->failure_message, base::Trimmed(c.message)) << c.name;
      EXPECT_EQ(got->updated_at, f.Now()) << c.name;
    } else {
      // Compares the whole record, so the old failure texts and updated_at must survive a refusal
      // too.
      EXPECT_EQ(*got, env) << c.name << ": left unchanged";
    }
  }
  RepositoryFixture f;
  auto missing = f.repo->UpdateEnvironmentStatus(f.ctx, "env_none", "ready", "", "", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrEnvironmentNotFound));
}

// A status change made from a read taken before a lease extension commits
// must not put the old lease back: the environment would then look expired.
TEST(ExecutionPlaneRepositoryTest, StatusChangesNeverUndoALeaseExtension) {
  RepositoryFixture f;
  const EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
  f.Put(env, f.ConnectedRunner(env));
  // Fixture leases end one hour after the clock, at 11:00:00. Every extension adds to this base,
  // so each is later than the stored lease.
  const TimePoint base_lease = f.Now() + 1h;
  // Keep this a multiple of three. The last flip has i = 59, and 59 % 3 = 2 selects "ready";
  // another count would leave a different final status.
  constexpr int kRounds = 60;
  // Set from both threads and read after the joins, hence atomic.
  std::atomic<bool> failed{false};
  // The only writer of the lease. Its values rise to base + 60 minutes, 12:00:00, so any smaller
  // final value means a status write put an older lease back.
  std::thread extender([&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (!f.repo->UpdateEnvironmentAndRunnerLease(f.ctx, "env_1", "runner_1",
                                                   base_lease + std::chrono::minutes(i), {})) {
        failed = true;
      }
    }
  });
  // The only writer of the status, so the status it was checked against cannot change under it and
  // no step may fail. The cycle starts from the stored "ready" and uses allowed transitions only.
  std::thread flipper([&] {
    const char* cycle[] = {"paused", "resuming", "ready"};
    for (int i = 0; i < kRounds; ++i) {
      if (!f.repo->UpdateEnvironmentStatus(f.ctx, "env_1", cycle[i % 3], "", "", {})) {
        failed = true;
      }
    }
  });
  extender.join();
  flipper.join();
  EXPECT_FALSE(failed);
  auto got = f.repo->GetEnvironment(f.ctx, "env_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lease_expires_at, base_lease + std::chrono::minutes(kRounds));
  EXPECT_EQ(got->status, "ready");  // 60 steps of the three-step cycle
}

// The update needs an environment that names the runner and a runner row that belongs to that
// environment. The env_3 case meets the first condition and fails the second, so it shows that the
// environment half is not kept when the runner half is refused.
TEST(ExecutionPlaneRepositoryTest, EnvironmentAndRunnerLeaseChangeTogetherOrNotAtAll) {
  struct Case {
    std::string name;
    std::string env_id, runner_id;
    bool zero_lease;
    bool ok;
  } cases[] = {
      {"both rows", "env_1", "runner_1", false, true},
      {"trimmed ids", " env_1 ", " runner_1\t", false, true},
      {"runner the environment does not name", "env_1", "runner_2", false, false},
      {"runner row of another environment", "env_3", "runner_2", false, false},
      {"blank environment", " ", "runner_1", false, false},
      {"blank runner", "env_1", "", false, false},
      {"zero lease", "env_1", "runner_1", true, false},
  };
  for (const Case& c : cases) {
    RepositoryFixture f;
    const EnvironmentInstance e1 = f.ReadyEnvironment("env_1", "runner_1");
    const EnvironmentInstance e2 = f.ReadyEnvironment("env_2", "runner_2");
    f.Put(e1, f.ConnectedRunner(e1));
    f.Put(e2, f.ConnectedRunner(e2));
    // env_3 names runner_2, whose row belongs to env_2.
    EnvironmentInstance e3 = f.ReadyEnvironment("env_3", "runner_2");
    // Only the environment is written. Putting a runner as well would hand the runner_2 row to
    // env_3 and make the case valid.
    ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, e3));
    // Three hours differs from the fixture's one-hour leases, so a changed row and an untouched
    // one cannot look alike.
    const TimePoint lease = c.zero_lease ? TimePoint{} : f.Now() + 3h;
    const TimePoint at = f.Now() + 1s;
    const base::Status st =
        f.repo->UpdateEnvironmentAndRunnerLease(f.ctx, c.env_id, c.runner_id, lease, at);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(st.error().SameAs(ErrEnvironmentNotFound))
          << c.name << ": " << st.error().message();
    }
    // Checks every environment, not just the addressed one, since a refused pair names rows that
    // exist and could have been touched.
    for (const char* id : {"env_1", "env_2", "env_3"}) {
      auto env = f.repo->GetEnvironment(f.ctx, id);
      ASSERT_TRUE(env);
      const bool changed = c.ok && std::string(id) == "env_1";
      EXPECT_EQ(env->lease_expires_at, changed ? lease : f.Now() + 1h) << c.name << " " << id;
      EXPECT_EQ(env->updated_at, changed ? at : f.Now()) << c.name << " " << id;
    }
    for (const char* id : {"runner_1", "runner_2"}) {
      auto runner = f.repo->GetRunner(f.ctx, id);
      ASSERT_TRUE(runner);
      const bool changed = c.ok && std::string(id) == "runner_1";
      EXPECT_EQ(runner->lease_expires_at, changed ? lease : f.Now() + 1h) << c.name << " " << id;
    }
  }
}

// Each case spoils one condition of an otherwise eligible pair. The environment's status and lease
// count, as do the runner's status, hello, bootstrap mark, capabilities, lease and sandbox.
TEST(ExecutionPlaneRepositoryTest, ReadyEnvironmentForProjectNeedsAReadyRunner) {
  using Change = std::function<void(EnvironmentInstance&, RunnerInstance&, TimePoint)>;
  struct Case {
    std::string name;
    Change change;
    bool found;
  } cases[] = {
      {"ready pair", [](EnvironmentInstance&, RunnerInstance&, TimePoint) {}, true},
      {"no leases at all",
       [](EnvironmentInstance& e, RunnerInstance& r, TimePoint) {
         // Zero leases are stored as NULL, and an unset lease means no expiry, not an expired one.
         e.lease_expires_at = {};
         r.lease_expires_at = {};
       },
       true},
      {"runner disconnected",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint) { r.status = "disconnected"; },
       false},
      {"empty capability array",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint) { r.accepted_capabilities = {}; },
       false},
      {"no bootstrap mark",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint) { r.bootstrap_ready_at = {}; },
       false},
      {"no hello",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint) { r.hello_accepted_at = {}; }, false},
      {"environment lease past",
       [](EnvironmentInstance& e, RunnerInstance&, TimePoint now) { e.lease_expires_at = now; },
       false},
      {"runner lease past",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint now) {
         // One nanosecond before the clock, 09:59:59.999999999, the smallest step the stored form
         // can express. The environment case above uses the clock's own value, so a lease ending
         // exactly now is already past.
         r.lease_expires_at = now - 1ns;
       },
       false},
      {"environment paused",
       [](EnvironmentInstance& e, RunnerInstance&, TimePoint) { e.status = "paused"; }, false},
      {"runner of another sandbox",
       [](EnvironmentInstance&, RunnerInstance& r, TimePoint) { r.sandbox_id = "sb_other"; },
       false},
      {"another project",
       [](EnvironmentInstance& e, RunnerInstance&, TimePoint) { e.workspace_project_id = "wp_2"; },
       false},
  };
  for (const Case& c : cases) {
    RepositoryFixture f;
    EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
    RunnerInstance runner = f.ConnectedRunner(env);
    // The change is made in memory before Put, so both rows are stored in their altered state from
    // the start.
    c.change(env, runner, f.Now());
    f.Put(env, runner);
    // Padding around the scope ids is trimmed here as well.
    auto got = f.repo->GetReadyEnvironmentForProject(f.ctx, " acc_1", "ws_1 ", "wp_1");
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(*got, env) << c.name;
    } else {
      EXPECT_TRUE(got.error().SameAs(ErrEnvironmentNotFound)) << c.name;
    }
  }

  // A damaged capability column makes that runner ineligible, not the query fail.
  RepositoryFixture f;
  const EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
  f.Put(env, f.ConnectedRunner(env));
  // GetRunner reports a damaged column as an error. This lookup must not, or one bad runner row
  // could hide other eligible environments of the project.
  ASSERT_TRUE(f.tdb.db()->Exec(
      f.ctx, "UPDATE execution_runner_instances SET accepted_capabilities_json = '{not json'"));
  auto got = f.repo->GetReadyEnvironmentForProject(f.ctx, "acc_1", "ws_1", "wp_1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrEnvironmentNotFound)) << got.error().message();
}

// Within one second the later write must win: with trimmed fractions
// "...:00Z" would sort after "...:00.5Z".
TEST(ExecutionPlaneRepositoryTest, RowsWrittenInTheSameSecondKeepTimeOrder) {
  RepositoryFixture f;
  EnvironmentInstance whole = f.ReadyEnvironment("env_b", "runner_b");
  EnvironmentInstance later = f.ReadyEnvironment("env_a", "runner_a");
  // Updated at 10:00:00.5 against 10:00:00.0 for env_b. Both pairs are eligible and the most
  // recently updated one is returned.
  later.updated_at = whole.updated_at + 500ms;
  f.Put(whole, f.ConnectedRunner(whole));
  f.Put(later, f.ConnectedRunner(later));
  auto got = f.repo->GetReadyEnvironmentForProject(f.ctx, "acc_1", "ws_1", "wp_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "env_a");

  // Reconciliation lists oldest first, skipping the final statuses.
  EnvironmentInstance stopped = f.ReadyEnvironment("env_c", "runner_c");
  stopped.status = "stopped";
  // The oldest of all at 09:59:59, so it would head the reconciliation list if "stopped" were not
  // skipped.
  stopped.updated_at = whole.updated_at - 1s;
  ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, stopped));
  EnvironmentInstance starting = f.ReadyEnvironment("env_d", "");
  starting.status = "starting";
  // Falls between the other two at 10:00:00.1, which checks the order inside a single second. It
  // names no runner at all.
  starting.updated_at = whole.updated_at + 100ms;
  ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, starting));
  auto listed = f.repo->ListEnvironmentsForReconciliation(f.ctx);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"env_b", "env_d", "env_a"}));

  // Diagnostics: newest first, every status, runner attached when its row exists.
  ASSERT_TRUE(
      f.tdb.db()->Exec(f.ctx, "DELETE FROM execution_runner_instances WHERE id = ?", {"runner_b"}));
  // The runner can be absent in three ways: env_b's row was just deleted, env_c names a runner
  // that was never stored, and env_d names none. All three environments must still be listed.
  auto diag = f.repo->ListEnvironmentDiagnostics(f.ctx);
  ASSERT_TRUE(diag);
  ids.clear();
  for (const auto& d : *diag) {
    ids.push_back(d.environment.id + (d.has_runner ? "+" + d.runner.id : ""));
  }
  // Update times descend .5, .1, .0 and then 09:59:59. Only env_a carries a runner suffix.
  EXPECT_EQ(ids, (std::vector<std::string>{"env_a+runner_a", "env_d", "env_b", "env_c"}));
}

TEST(ExecutionPlaneRepositoryTest, RunnerMarks) {
  RepositoryFixture f;
  const EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
  RunnerInstance runner = f.ConnectedRunner(env);
  // A failed runner with failure texts, a connection time and a bootstrap mark gives the hello
  // something to reset and something to keep.
  runner.status = "failed";
  runner.failure_code = "crashed";
  runner.failure_message = "it crashed";
  const TimePoint first_connect = runner.connected_at;
  f.Put(env, runner);

  // Hello from any status: connected, failure and bootstrap cleared, first
  // connection time kept.
  f.Advance(1min);
  // A zero time means the clock, now 10:01:00. The given capabilities replace the stored list
  // instead of adding to it.
  ASSERT_TRUE(f.repo->MarkRunnerHelloAccepted(f.ctx, " runner_1 ", {"git.clone"}, {}));
  auto got = f.repo->GetRunner(f.ctx, "runner_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "connected");
  EXPECT_EQ(got->accepted_capabilities, std::vector<std::string>{"git.clone"});
  EXPECT_EQ(got->connected_at, first_connect);
  EXPECT_EQ(got->hello_accepted_at, f.Now());
  // A new hello withdraws the earlier bootstrap mark, so GetReadyEnvironmentForProject will not
  // offer this runner until MarkRunnerBootstrapReady is called again.
  EXPECT_EQ(got->bootstrap_ready_at, TimePoint{});
  EXPECT_EQ(got->failure_code, "");
  EXPECT_EQ(got->failure_message, "");

  ASSERT_TRUE(f.repo->MarkRunnerBootstrapReady(f.ctx, "runner_1", {}));
  EXPECT_EQ(f.repo->GetRunner(f.ctx, "runner_1")->bootstrap_ready_at, f.Now());
  ASSERT_TRUE(f.repo->MarkRunnerDisconnected(f.ctx, "runner_1"));
  EXPECT_EQ(f.repo->GetRunner(f.ctx, "runner_1")->status, "disconnected");

  struct Case {
    std::string name;
    std::string status;
    std::vector<std::string> caps;
    std::function<base::Status()> call;
    // Points at the shared error value itself, which outlives the table.
    const base::Error* want;  // null: success
    std::string status_after;
  };
  // Puts runner_1 back into a known state without a bootstrap mark. A failing ASSERT in here
  // leaves only the lambda, so the case would go on with the previous row.
  auto prepare = [&](const std::string& status, std::vector<std::string> caps) {
    RunnerInstance r = f.ConnectedRunner(env);
    r.status = status;
    r.accepted_capabilities = std::move(caps);
    r.bootstrap_ready_at = {};
    ASSERT_TRUE(f.repo->UpsertRunner(f.ctx, r));
  };
  // The calls capture the fixture by reference and run only after `prepare` has written the row.
  // Disconnecting leaves a "failed" status alone, so the failure is not masked. Bootstrap needs a
  // connected runner with capabilities, and a missing row gives not-found instead of not-ready.
  std::vector<Case> cases = {
      {"disconnect a failed runner changes nothing",
       "failed",
       {"a"},
       [&] { return f.repo->MarkRunnerDisconnected(f.ctx, "runner_1"); },
       nullptr,
       "failed"},
      {"disconnect a connecting runner",
       "connecting",
       {"a"},
       [&] { return f.repo->MarkRunnerDisconnected(f.ctx, "runner_1"); },
       nullptr,
       "disconnected"},
      {"disconnect a missing runner",
       "connected",
       {"a"},
       [&] { return f.repo->MarkRunnerDisconnected(f.ctx, "runner_none"); },
       &ErrEnvironmentNotFound,
       "connected"},
      {"bootstrap a connecting runner",
       "connecting",
       {"a"},
       [&] { return f.repo->MarkRunnerBootstrapReady(f.ctx, "runner_1", {}); },
       &ErrRunnerNotReady,
       "connecting"},
      {"bootstrap without capabilities",
       "connected",
       {},
       [&] { return f.repo->MarkRunnerBootstrapReady(f.ctx, "runner_1", {}); },
       &ErrRunnerNotReady,
       "connected"},
      {"bootstrap a missing runner",
       "connected",
       {"a"},
       [&] { return f.repo->MarkRunnerBootstrapReady(f.ctx, "runner_none", {}); },
       &ErrEnvironmentNotFound,
       "connected"},
      {"hello of a runner without a row",
       "connected",
       {"a"},
       [&] { return f.repo->MarkRunnerHelloAccepted(f.ctx, "local", {"a"}, {}); },
       &ErrEnvironmentNotFound,
       "connected"},
      {"blank id",
       "connected",
       {"a"},
       [&] { return f.repo->MarkRunnerDisconnected(f.ctx, "  "); },
       &ErrEnvironmentNotFound,
       "connected"},
  };
  for (const Case& c : cases) {
    prepare(c.status, c.caps);
    const base::Status st = c.call();
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().SameAs(*c.want)) << c.name << ": " << st.error().message();
    } else {
      EXPECT_TRUE(st) << c.name << ": " << MessageOf(st);
    }
    // Also read when the call named another runner or a blank id, to show that runner_1 was not
    // changed by mistake.
    EXPECT_EQ(f.repo->GetRunner(f.ctx, "runner_1")->status, c.status_after) << c.name;
  }

  // No capabilities: stored as "[]", read back as an empty list.
  prepare("connected", {});
  EXPECT_EQ(f.Column("SELECT accepted_capabilities_json FROM execution_runner_instances WHERE "
                     "id = ?",
                     "runner_1"),
            "[]");
  EXPECT_TRUE(f.repo->GetRunner(f.ctx, "runner_1")->accepted_capabilities.empty());
  // A damaged column fails the read, named.
  // Deep nesting is refused by the guarded parser, not followed down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Four kinds of damage: JSON that is not an array, an array whose element is not a string, text
  // that is not JSON, and brackets nested 100000 deep. The last is well-formed, so it has to be
  // refused for its depth.
  for (const std::string& damaged :
       {std::string("{\"a\":1}"), std::string("[1]"), std::string("nope"), deep}) {
    ASSERT_TRUE(f.tdb.db()->Exec(
        f.ctx, "UPDATE execution_runner_instances SET accepted_capabilities_json = ?", {damaged}));
    auto bad = f.repo->GetRunner(f.ctx, "runner_1");
    ASSERT_FALSE(bad) << damaged.substr(0, 20);
    // The outer part names the operation and key, the inner part the column that failed to decode.
    EXPECT_TRUE(bad.error().message().starts_with(
        "executionplane.GetRunner(runner_1): decode accepted capabilities for runner runner_1: "))
        << bad.error().message();
  }
}

// The gateway's observer over the real repository: the local child has no
// row and must not be refused; a cloud runner's hello and end are recorded.
TEST(ExecutionPlaneRepositoryTest, LifecycleObserverRecordsCloudRunnersAndPassesTheLocalOne) {
  RepositoryFixture f;
  const EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
  RunnerInstance runner = f.ConnectedRunner(env);
  // Starts as connecting with no capabilities, so the values read after the hello can only come
  // from the observer's call.
  runner.status = "connecting";
  runner.accepted_capabilities = {};
  f.Put(env, runner);
  auto observer = api::NewExecutionPlaneRunnerLifecycleObserver(f.repo);
  // The repository itself answers not-found for "local", as the runner marks test shows. The
  // observer is what turns that into success.
  EXPECT_TRUE(observer->RunnerHelloAccepted(
      f.ctx, {.runner_id = "local", .accepted_capabilities = {"fs.read"}}));
  EXPECT_TRUE(observer->RunnerDisconnected(f.ctx, {.runner_id = "local"}));
  ASSERT_TRUE(observer->RunnerHelloAccepted(
      f.ctx, {.runner_id = "runner_1", .accepted_capabilities = {"fs.read", "git.clone"}}));
  auto got = f.repo->GetRunner(f.ctx, "runner_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "connected");
  EXPECT_EQ(got->accepted_capabilities, (std::vector<std::string>{"fs.read", "git.clone"}));
  ASSERT_TRUE(observer->RunnerDisconnected(f.ctx, {.runner_id = "runner_1"}));
  EXPECT_EQ(f.repo->GetRunner(f.ctx, "runner_1")->status, "disconnected");
}

// The turn pipeline holds the repository as its target resolver and finds
// the intent and binding lookups by dynamic_cast; the gateway holds it as its
// admission verifier. Their errors are the repository's own values.
TEST(ExecutionPlaneRepositoryTest, ServesThePipelinesAndTheGatewaysPorts) {
  // No environment, intent, binding or lease is stored, so every call below must fail, each with
  // the error its caller expects.
  RepositoryFixture f;
  std::shared_ptr<api::ExecutionTargetResolver> resolver = f.repo;
  // A cross-cast from one interface to a sibling. It compiles even if the repository no longer
  // implements the port and then gives null, so only the checks below would reveal the loss.
  auto* intents = dynamic_cast<api::ExecutionTargetIntentResolver*>(resolver.get());
  auto* bindings = dynamic_cast<api::ExecutionEnvironmentBindingResolver*>(resolver.get());
  ASSERT_NE(intents, nullptr);
  ASSERT_NE(bindings, nullptr);
  auto intent =
      intents->GetExecutionTargetIntentForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_1");
  ASSERT_FALSE(intent);
  // Matches through the api name, not the repository's. If the two names stopped denoting the same
  // error, callers testing for the api one would no longer recognise it.
  EXPECT_TRUE(base::Is(intent.error(), api::ErrExecutionTargetIntentMissing));
  auto binding =
      bindings->GetEnvironmentBindingForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_1");
  ASSERT_FALSE(binding);
  EXPECT_TRUE(base::Is(binding.error(), api::ErrExecutionEnvironmentNotFound));
  // Account and workspace alone do not identify a target. The selector is reported as incomplete,
  // not as an environment that was not found.
  auto target = resolver->ResolveTarget(f.ctx, {.account_id = "acc_1", .workspace_id = "ws_1"});
  ASSERT_FALSE(target);
  EXPECT_TRUE(base::Is(target.error(), api::ErrExecutionTargetSelectorIncomplete));

  std::shared_ptr<api::RunnerAdmissionVerifier> verifier = f.repo;
  // An unknown admission is rejected with its own error instead of not-found.
  auto admitted = verifier->AuthenticateRunnerAdmission(f.ctx, "runner_1", "rat_x", {});
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(base::Is(admitted.error(), api::ErrRunnerAdmissionRejected));
  std::shared_ptr<api::EnvironmentOperationLeaseStore> leases = f.repo;
  // A missing lease gives the environment not-found error; leases have no separate one here.
  auto refreshed = leases->RefreshEnvironmentOperationLease(f.ctx, "lease_x", {}, 1min);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(base::Is(refreshed.error(), api::ErrExecutionEnvironmentNotFound));
}

}  // namespace
}  // namespace velmora::executionplane
