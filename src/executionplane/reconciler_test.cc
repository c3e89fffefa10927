/*
 * Runs Reconciler passes over a repository fixture and an in-memory backend, then checks the
 * stored rows, the outcome counts and the error text. A test stores environments with Put, scripts
 * the backend's fields, builds a reconciler and calls ReconcileOnce, which reads and changes both
 * sides. Backend, repository fixture and reconciler share the fixture's clock, moved with Advance,
 * so expiries can be compared exactly. The periodic loop test is different: it uses real threads
 * and short real waits, with the backend's gate holding a pass in a known place.
 */
#include "executionplane/reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "executionplane/repository_testing.h"

namespace velmora::executionplane {
namespace {

using namespace std::chrono_literals;

// The sandboxes a backend would list, with scripted failures and an
// optional gate that holds ListSandboxes until it opens.
class MemoryBackend : public ReconcilerSandboxBackend {
 public:
  explicit MemoryBackend(std::function<TimePoint()> now) : now_(std::move(now)) {}

  base::Result<std::vector<ReconcilerSandbox>> ListSandboxes(const base::Context& ctx) override {
    std::unique_lock l(mu);
    // Counted before the gate, so WaitLists can see a pass that is still held inside this call.
    ++lists;
    cv.notify_all();
    // The wait releases mu while it sleeps. Cancelling ctx does not signal cv, so a held call
    // notices the cancellation when Open or another call notifies.
    cv.wait(l, [&] { return !gated || ctx.Done(); });
    // Checked again because the wait can also end through an open gate. A cancelled call must
    // return an error: an empty list would read as every sandbox being gone.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::vector<ReconcilerSandbox> out;
    for (const std::string& id : live) out.push_back({.id = id});
    return out;
  }
  base::Result<ReconcilerSandbox> ExtendLease(const base::Context&, const std::string& id,
                                              std::chrono::nanoseconds span) override {
    std::lock_guard l(mu);
    // Recorded before the scripted failure, so the map holds each id that was asked for, not just
    // those extended.
    extended[id] = span;
    if (fail_extend.contains(id)) return base::Fail(base::Error::New("service said 500"));
    // Success with lease_expires_at left at zero, the answer a caller has to refuse.
    if (zero_expiry) return ReconcilerSandbox{.id = id};
    return ReconcilerSandbox{.id = id, .lease_expires_at = now_() + span};
  }
  base::Status Pause(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    paused.insert(id);
    return base::Ok();
  }
  void Open() {
    std::lock_guard l(mu);
    gated = false;
    cv.notify_all();
  }
  // Waits up to two real seconds and returns false on timeout. The count runs from the backend's
  // construction, so a restarted loop is awaited with the next higher n.
  bool WaitLists(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 2s, [&] { return lists >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> live;
  std::set<std::string> fail_extend;
  std::map<std::string, std::chrono::nanoseconds> extended;
  std::set<std::string> paused;
  bool zero_expiry = false;
  bool gated = false;
  int lists = 0;

 private:
  std::function<TimePoint()> now_;
};

class ExecutionReconcilerTest : public ::testing::Test {
 protected:
  ExecutionReconcilerTest()
      : backend_(std::make_shared<MemoryBackend>([this] { return f_.Now(); })) {}

  // A ready environment with its runner; `left` of sandbox lease and, when
  // `busy`, an active operation lease.
  EnvironmentInstance Put(const std::string& id, std::chrono::minutes left, bool busy,
                          std::string status = "ready") {
    EnvironmentInstance env = f_.ReadyEnvironment(id, "runner_" + id);
    // Measured before the Advance below, so each Put, this one included, takes one second off the
    // lease seen by a later pass.
    env.lease_expires_at = f_.Now() + left;
    env.status = status;
    f_.Put(env, f_.ConnectedRunner(env));
    backend_->live.insert(env.sandbox_id);
    // The operation lease lasts an hour on the fixture's clock. Tests that advance time must stay
    // below that for the environment to remain busy.
    if (busy) {
      auto lease = f_.repo->StartEnvironmentOperationLease(f_.ctx, {.id = "lease_" + id,
                                                                    .account_id = "acc_1",
                                                                    .workspace_id = "ws_1",
                                                                    .workspace_project_id = "wp_1",
                                                                    .environment_id = id,
                                                                    .runner_id = env.runner_id,
                                                                    .source = "turn",
                                                                    .lease_ttl = 1h});
      EXPECT_TRUE(lease) << lease.error().message();
    }
    f_.Advance(1s);  // listed oldest update first
    return env;
  }
  // The reaper is a plain pointer into f_.repo, so the reconciler must not outlive the fixture.
  Reconciler Make(bool with_backend = true) {
    return Reconciler({.repo = f_.repo,
                       .backend = with_backend ? backend_ : nullptr,
                       .admission_reaper = f_.repo.get(),
                       .now = [this] { return f_.Now(); }});
  }
  // Reads the row afresh, so assertions see what the pass stored and not the copy Put returned.
  // The id must exist, as the result is dereferenced unchecked.
  EnvironmentInstance Env(const std::string& id) { return *f_.repo->GetEnvironment(f_.ctx, id); }

  testing::RepositoryFixture f_;
  std::shared_ptr<MemoryBackend> backend_;
};

TEST_F(ExecutionReconcilerTest, MissingSandboxesAreOrphanedWhenPausedElseStopped) {
  Put("env_ready", 60min, false);
  Put("env_paused", 60min, false, "paused");
  Put("env_kept", 60min, false);
  // Replaces the ids Put added, which makes the other two sandboxes missing. Sandbox ids here are
  // "sb_" plus the runner id, so env_kept has sb_runner_env_kept.
  backend_->live = {"sb_runner_env_kept"};
  Reconciler r = Make();
  ReconcileOutcome out = r.ReconcileOnce(f_.ctx);
  ASSERT_FALSE(out.error) << out.error->message();
  // Two sandboxes are missing but one is counted: the paused environment becomes orphaned, and the
  // transition table has no step from paused to stopped.
  EXPECT_EQ(out.counts.stopped_missing, 1);
  EXPECT_EQ(Env("env_ready").status, "stopped");
  EXPECT_EQ(Env("env_ready").failure_code, "sandbox_missing");
  EXPECT_EQ(Env("env_ready").failure_message, "sandbox no longer exists in backend");
  EXPECT_EQ(Env("env_paused").status, "orphaned");
  EXPECT_EQ(Env("env_kept").status, "ready");

  // Without a backend nothing is known missing.
  backend_->live.clear();
  EXPECT_EQ(Make(false).ReconcileOnce(f_.ctx).counts.stopped_missing, 0);
  EXPECT_EQ(Env("env_kept").status, "ready");
}

TEST_F(ExecutionReconcilerTest, ActiveEnvironmentsNearExpiryAreExtendedOnBothRows) {
  Put("env_far", 10min, true);
  Put("env_near", 4min, true);
  Put("env_idle", 4min, false);
  Reconciler r = Make();
  // Taken after the last Put. The clock stands still during the pass, so the new expiry is exactly
  // this time plus 30 minutes.
  const TimePoint pass = f_.Now();
  ReconcileOutcome out = r.ReconcileOnce(f_.ctx);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.counts.leases_extended, 1);
  // Since attempts are recorded too, a size of one shows the backend was never asked about env_far
  // or env_idle.
  EXPECT_EQ(backend_->extended.size(), 1u);
  EXPECT_EQ(backend_->extended["sb_runner_env_near"], 30min);
  EXPECT_EQ(Env("env_near").lease_expires_at, pass + 30min);
  EXPECT_EQ(f_.repo->GetRunner(f_.ctx, "runner_env_near")->lease_expires_at, pass + 30min);
  // env_far was stored three Puts ago, so 10min less 3s, or 9min 57s, was left at the pass.
  EXPECT_EQ(Env("env_far").lease_expires_at, pass - 1s * 3 + 10min);  // untouched
  EXPECT_TRUE(backend_->paused.empty());                              // idle policy off
}

TEST_F(ExecutionReconcilerTest, AFailingEnvironmentDoesNotStopThePass) {
  Put("env_a", 4min, true);
  Put("env_b", 4min, true);
  Put("env_c", 4min, true);
  backend_->fail_extend = {"sb_runner_env_a"};
  f_.repo->MarkRunnerDisconnected(f_.ctx, "runner_env_c").value();
  Reconciler r = Make();
  ReconcileOutcome out = r.ReconcileOnce(f_.ctx);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "extend active sandbox lease sb_runner_env_a: service said 500");
  EXPECT_EQ(out.counts.leases_extended,
            2);  // b and c (a busy env is extended, not counted as disconnected)
  // The original lease had under 4 minutes left, so passing 20 proves env_b was extended after
  // env_a failed.
  EXPECT_GT(Env("env_b").lease_expires_at, f_.Now() + 20min);

  // A zero expiry from the backend is refused for each environment, joined.
  backend_->fail_extend.clear();
  backend_->zero_expiry = true;
  // Brings all three due again: b and c have 3 of their 30 minutes left, and a, never extended,
  // ran out about 23 minutes ago. The one-hour operation leases still run, so all stay busy.
  f_.Advance(27min);
  out = r.ReconcileOnce(f_.ctx);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "extend active sandbox lease sb_runner_env_a returned invalid expiry\n"
            "extend active sandbox lease sb_runner_env_b returned invalid expiry\n"
            "extend active sandbox lease sb_runner_env_c returned invalid expiry");
}

TEST_F(ExecutionReconcilerTest, DisconnectedRunnersAreCountedAndLeftAlone) {
  Put("env_1", 60min, false);
  f_.repo->MarkRunnerDisconnected(f_.ctx, "runner_env_1").value();
  ReconcileOutcome out = Make().ReconcileOnce(f_.ctx);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.counts.disconnected_runners, 1);
  EXPECT_EQ(Env("env_1").status, "ready");
}

TEST_F(ExecutionReconcilerTest, OneLoopHoweverOftenStartedAndShutdownWithACancelledContext) {
  Put("env_1", 60min, false);
  Reconciler r = Make();
  // Set before the loop starts, so its first pass is certain to stop in ListSandboxes.
  backend_->gated = true;
  // Atomic because the callbacks run on the loop's thread while the test reads the count.
  std::atomic<int> errors = 0;
  r.StartPeriodic(f_.ctx, 1h, [&](const base::Error&) { ++errors; });
  r.StartPeriodic(f_.ctx, 1h, [&](const base::Error&) { ++errors; });
  ASSERT_TRUE(backend_->WaitLists(1));
  // Gives a second loop, had one been started, time to list. With a one-hour interval the first
  // loop cannot cause another call itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend_->lists, 1);

  // The pass is held inside the backend; a cancelled context does not wait.
  auto [done, cancel] = base::Context::WithCancel(f_.ctx);
  cancel();
  auto st = r.Shutdown(done);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(r.Shutdown(done));  // nothing left to stop
  // Lets the held pass wake, see its cancelled context and end before errors is read.
  backend_->Open();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(errors.load(), 0);  // the cancelled pass is not reported

  // A stopped reconciler starts again.
  r.StartPeriodic(f_.ctx, 1h, nullptr);
  // The first call was the gated pass; the second must be the new loop's immediate first pass, as
  // its next is an hour away.
  ASSERT_TRUE(backend_->WaitLists(2));
  EXPECT_TRUE(r.Shutdown(f_.ctx));
}

// With the idle policy on, only an idle environment without work is paused.
TEST_F(ExecutionReconcilerTest, TheIdlePolicyPausesOnlyIdleEnvironmentsWithoutWork) {
  Put("env_busy", 60min, true);
  Put("env_idle", 60min, false);
  // Both environments are now past the 30-minute idle limit, so only the operation lease, with
  // about 15 minutes left, protects env_busy.
  f_.Advance(45min);  // the busy one's operation lease runs an hour
  Reconciler r({.repo = f_.repo,
                .backend = backend_,
                .now = [this] { return f_.Now(); },
                .allow_idle_pause = true,
                .idle_pause_after = 30min});
  ReconcileOutcome out = r.ReconcileOnce(f_.ctx);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.counts.idle_paused, 1);
  EXPECT_EQ(backend_->paused, (std::set<std::string>{"sb_runner_env_idle"}));
  EXPECT_EQ(Env("env_idle").status, "paused");
  EXPECT_EQ(Env("env_idle").failure_code, "idle_pause");
  EXPECT_EQ(Env("env_busy").status, "ready");
}

TEST_F(ExecutionReconcilerTest, RequiresARepository) {
  // Construction accepts empty options; the absent repository is reported by the pass, through its
  // outcome.
  Reconciler r({});
  ReconcileOutcome out = r.ReconcileOnce(f_.ctx);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "execution reconciler repository is required");
}

}  // namespace
}  // namespace velmora::executionplane
