/*
 * Runs upkeep passes over cloud environments, either singly through ReconcileOnce or from a
 * background loop. A pass releases expired admissions and operation leases, lists the environments
 * and then the sandboxes, and hands each environment to reconcileEnvironment, which takes the
 * first step that applies. Errors met before that walk end the pass; errors of single environments
 * are collected. StartPeriodic, Shutdown and the destructor share `loop_` under `mu_`, while each
 * loop's own mutex guards its `done` flag, so waiting for a loop does not hold `mu_`.
 */
#include "executionplane/reconciler.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "base/strings.h"

namespace velmora::executionplane {
namespace {

using namespace std::chrono_literals;

// An expired deadline counts as a cancellation too, so the periodic loop hands neither to
// `on_error`.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

class BackendView : public ReconcilerSandboxBackend {
 public:
  explicit BackendView(std::shared_ptr<SandboxBackend> b) : b_(std::move(b)) {}
  base::Result<std::vector<ReconcilerSandbox>> ListSandboxes(const base::Context& ctx) override {
    // The filter is left at its defaults: a sandbox missing from this list is taken as gone, and
    // reconcileEnvironment would mark its environment stopped or orphaned.
    VM_ASSIGN_OR_RETURN(std::vector<SandboxInstance> listed, b_->List(ctx, SandboxListFilter{}));
    std::vector<ReconcilerSandbox> out;
    out.reserve(listed.size());
    for (const SandboxInstance& s : listed)
      out.push_back({.id = s.id, .lease_expires_at = s.lease_expires_at});
    return out;
  }
  base::Result<ReconcilerSandbox> ExtendLease(const base::Context& ctx,
                                              const std::string& sandbox_id,
                                              std::chrono::nanoseconds span) override {
    VM_ASSIGN_OR_RETURN(SandboxInstance s, b_->ExtendLease(ctx, sandbox_id, span));
    return ReconcilerSandbox{.id = s.id, .lease_expires_at = s.lease_expires_at};
  }
  base::Status Pause(const base::Context& ctx, const std::string& sandbox_id) override {
    return b_->Pause(ctx, sandbox_id);
  }

 private:
  std::shared_ptr<SandboxBackend> b_;
};

}  // namespace

std::shared_ptr<ReconcilerSandboxBackend> ReconcilerBackendOver(
    std::shared_ptr<SandboxBackend> backend) {
  // ReconcileOnce decides by this pointer whether to do the sandbox steps. A view over a null
  // backend would pass that test and then dereference null.
  if (!backend) return nullptr;
  return std::make_shared<BackendView>(std::move(backend));
}

Reconciler::Reconciler(ReconcilerOptions options) : o_(std::move(options)) {
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
  // The extension should stay well above the refresh window. With the defaults, a lease of 30
  // minutes is left alone until 5 remain; an extension no longer than the window would be renewed
  // on each pass.
  if (o_.active_lease_extension <= 0ns) o_.active_lease_extension = 30min;
  if (o_.active_lease_refresh_before <= 0ns) o_.active_lease_refresh_before = 5min;
}

// The task captures `this`, so it has to end before the members go. Cancelling comes first, as
// Join would otherwise wait for a loop that nobody stops.
Reconciler::~Reconciler() {
  {
    std::lock_guard l(mu_);
    if (loop_) loop_->cancel();
  }
  tasks_.Join();
}

void Reconciler::StartPeriodic(const base::Context& parent, std::chrono::nanoseconds interval,
                               std::function<void(const base::Error&)> on_error) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  auto loop = std::make_shared<Loop>();
  loop->cancel = cancel;
  {
    // Held until the task is started, so two concurrent calls cannot both find `loop_` empty and
    // start a loop each.
    std::lock_guard l(mu_);
    if (loop_) {
      cancel();
      return;
    }
    loop_ = loop;
    if (interval <= 0ns) interval = 30s;
    // Its own loop rather than TaskGroup::Every: the first pass runs at once,
    // a missed tick runs late rather than not at all, and the caller's
    // context ends it.
    tasks_.Go("env-reconciler",
              [this, ctx, loop, interval, on_error = std::move(on_error)](std::stop_token) {
                auto next = std::chrono::steady_clock::now();
                while (!ctx.Done()) {
                  ReconcileOutcome out = ReconcileOnce(ctx);
                  if (out.error && on_error && !isCancellation(*out.error) && !ctx.Done())
                    on_error(*out.error);
                  // Counted from the previous due time, not from the end of the pass, so the
                  // length of a pass does not shift the schedule. At 30 seconds, a pass of 10
                  // seconds is followed by a wait of 20; after one of 70 seconds the next starts
                  // at once, and the schedule goes on from there.
                  next += interval;
                  const auto now = std::chrono::steady_clock::now();
                  // One missed tick runs at once; the ones beyond it are dropped.
                  if (next < now) next = now;
                  if (ctx.WaitFor(next - now)) break;
                }
                // Setting `done` under the lock keeps the wakeup from falling between Shutdown's
                // check and its wait. The task's own shared pointer keeps the Loop alive even if
                // Shutdown has given up.
                std::lock_guard dl(loop->mu);
                loop->done = true;
                loop->cv.notify_all();
              });
  }
}

base::Status Reconciler::Shutdown(const base::Context& ctx) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard l(mu_);
    // Taking the loop out under the lock means one caller waits for it; a second Shutdown finds
    // nothing and returns at once.
    loop = std::move(loop_);
    loop_.reset();
  }
  if (!loop) return base::Ok();
  loop->cancel();
  // The waiter wakes when the loop ends or `ctx` does.
  base::ContextCallback wake = ctx.OnDone([loop] {
    std::lock_guard l(loop->mu);
    loop->cv.notify_all();
  });
  // Locked only after the callback is registered, since the callback takes the same mutex. Being
  // declared later, this lock is also released before `wake` is destroyed.
  std::unique_lock l(loop->mu);
  loop->cv.wait(l, [&] { return loop->done || ctx.Done(); });
  // When the loop has ended and `ctx` has too, the finished loop wins and the result is success.
  if (!loop->done) return ctx.Err();
  return base::Ok();
}

ReconcileOutcome Reconciler::ReconcileOnce(const base::Context& ctx) {
  ReconcileOutcome out;
  // Returns a copy of `out`, so counts gathered before the failure survive: three admissions
  // released stay counted when releasing the leases then fails.
  auto fail = [&](base::Error err) {
    out.error = std::move(err);
    return out;
  };
  if (!o_.repo) return fail(base::Error::New("execution reconciler repository is required"));
  // Read once, so that all environments of a pass are judged against the same moment.
  const TimePoint now = o_.now();
  if (o_.admission_reaper != nullptr) {
    auto n = o_.admission_reaper->ReleaseExpiredRunnerAdmissions(ctx, now);
    if (!n) return fail(base::Wrap(n.error(), "release expired runner admissions"));
    out.counts.admissions_released = *n;
  }
  auto leases = o_.repo->ReleaseExpiredEnvironmentOperationLeases(ctx, now);
  if (!leases)
    return fail(base::Wrap(leases.error(), "release expired environment operation leases"));
  out.counts.operation_leases_released = *leases;
  // Listed before the sandboxes. In the other order, a sandbox created between the two calls would
  // be absent from the list while its environment is present, and would look gone.
  auto envs = o_.repo->ListEnvironmentsForReconciliation(ctx);
  if (!envs) return fail(envs.error());
  // No value means there is no backend and nothing can be said about sandboxes; an empty list
  // means the backend has none, so each environment that names one has lost it.
  std::optional<std::vector<std::string>> sandboxes;
  if (o_.backend) {
    auto listed = o_.backend->ListSandboxes(ctx);
    if (!listed) return fail(base::Wrap(listed.error(), "list sandboxes for reconciliation"));
    sandboxes.emplace();
    for (const ReconcilerSandbox& s : *listed) {
      if (!s.id.empty()) sandboxes->push_back(s.id);
    }
    // reconcileEnvironment looks ids up with a binary search, which needs this order.
    std::sort(sandboxes->begin(), sandboxes->end());
  }
  std::vector<base::Error> errors;
  for (const EnvironmentInstance& env : *envs) {
    if (auto st = reconcileEnvironment(ctx, env, sandboxes, now, out.counts); !st) {
      errors.push_back(st.error());
      // A cancelled pass stops: every later call would fail the same way.
      if (ctx.Done()) break;
    }
  }
  if (errors.size() == 1) out.error = errors.front();
  if (errors.size() > 1) out.error = base::Error::Join(errors);
  return out;
}

base::Status Reconciler::reconcileEnvironment(
    const base::Context& ctx, const EnvironmentInstance& listed,
    const std::optional<std::vector<std::string>>& sandboxes, TimePoint now,
    ReconcileCounts& counts) {
  EnvironmentInstance env = listed;
  if (sandboxes && !env.sandbox_id.empty() && env.status != kEnvironmentStatusStopped &&
      env.status != kEnvironmentStatusFailed &&
      !std::binary_search(sandboxes->begin(), sandboxes->end(), env.sandbox_id)) {
    // A paused environment becomes orphaned and is not counted; any other that gets here becomes
    // stopped and is counted in `stopped_missing`.
    const bool paused = env.status == kEnvironmentStatusPaused;
    const std::string_view to = paused ? kEnvironmentStatusOrphaned : kEnvironmentStatusStopped;
    VM_RETURN_IF_ERROR(o_.repo->UpdateEnvironmentStatus(
        ctx, env.id, to, "sandbox_missing", "sandbox no longer exists in backend", now));
    if (!paused) {
      ++counts.stopped_missing;
      return base::Ok();
    }
    // Orphaned: the later steps act only on a ready environment.
    return base::Ok();
  }
  if (env.status != kEnvironmentStatusReady) return base::Ok();

  if (!base::TrimSpace(env.sandbox_id).empty()) {
    VM_ASSIGN_OR_RETURN(bool active, o_.repo->HasActiveEnvironmentOperationLease(ctx, env.id, now));
    // Both ways out of this branch return, so an environment with an active operation lease does
    // not reach the idle pause below. With the default window, an expiry 6 minutes away is left
    // alone and one exactly 5 minutes away is extended.
    if (active) {
      if (!o_.backend || env.lease_expires_at > now + o_.active_lease_refresh_before)
        return base::Ok();
      auto extended = o_.backend->ExtendLease(ctx, env.sandbox_id, o_.active_lease_extension);
      if (!extended) {
        return base::Fail(
            base::Wrap(extended.error(), "extend active sandbox lease {}", env.sandbox_id));
      }
      // Checked before the write, so an unset or past expiry never replaces the stored one.
      if (extended->lease_expires_at == TimePoint{} || extended->lease_expires_at <= now) {
        return base::Fail(
            base::Errorf("extend active sandbox lease {} returned invalid expiry", env.sandbox_id));
      }
      VM_RETURN_IF_ERROR(o_.repo->UpdateEnvironmentAndRunnerLease(ctx, env.id, env.runner_id,
                                                                  extended->lease_expires_at, now));
      log::Default().Info(
          "execution environment lease extended",
          {log::String("environment_id", env.id), log::String("sandbox_id", env.sandbox_id),
           log::String("runner_id", env.runner_id),
           log::Time("lease_expires_at", extended->lease_expires_at),
           log::String("active_reason", "turn_dispatch")});
      ++counts.leases_extended;
      return base::Ok();
    }
  }

  if (!env.runner_id.empty()) {
    auto runner = o_.repo->GetRunner(ctx, env.runner_id);
    // A runner that is not found is no error here: the environment goes on to the idle check. Any
    // other lookup failure ends the step before anything is paused.
    if (!runner && !base::Is(runner.error(), ErrEnvironmentNotFound))
      return base::Fail(runner.error());
    if (runner && runner->status == kRunnerStatusDisconnected) {
      ++counts.disconnected_runners;
      return base::Ok();
    }
  }

  // An unset `updated_at` is not read as idle since the epoch. The limit is inclusive: with one
  // hour, an environment last updated exactly an hour ago is paused.
  if (o_.allow_idle_pause && o_.idle_pause_after > 0ns && o_.backend &&
      env.updated_at != TimePoint{} && env.updated_at <= now - o_.idle_pause_after) {
    // The sandbox is paused before the status is written, so a refused pause leaves the
    // environment ready instead of recorded as paused.
    if (auto st = o_.backend->Pause(ctx, env.sandbox_id); !st) {
      return base::Fail(base::Wrap(st.error(), "pause idle sandbox {}", env.sandbox_id));
    }
    VM_RETURN_IF_ERROR(o_.repo->UpdateEnvironmentStatus(ctx, env.id, kEnvironmentStatusPaused,
                                                        "idle_pause",
                                                        "environment paused by idle policy", now));
    ++counts.idle_paused;
  }
  return base::Ok();
}

}  // namespace velmora::executionplane
