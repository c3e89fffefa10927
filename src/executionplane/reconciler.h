// The periodic upkeep of cloud execution environments: expired admissions
// and operation leases released, environments whose sandbox is gone marked,
// sandbox leases of environments in use extended, disconnected runners
// counted and, when the policy allows, idle environments paused.
//
//   auto r = std::make_shared<Reconciler>(ReconcilerOptions{.repo = repo, .backend = b});
//   r->StartPeriodic(base::Context::Background(), 30s, on_error);
//   ...
//   (void)r->Shutdown(ctx);  // the loop ends; a pass in progress sees a cancelled context
//
// A failing environment does not stop a pass: its error is kept and the
// pass goes on with the next one, so one broken environment cannot leave the
// later ones' sandboxes to expire under running work.
//
// Thread-safety: one loop per reconciler however often it is started;
// StartPeriodic and Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "executionplane/interfaces.h"
#include "executionplane/records.h"
#include "executionplane/repository.h"
#include "executionplane/sandbox_backend.h"

namespace velmora::executionplane {

struct ReconcilerSandbox {
  std::string id;
  TimePoint lease_expires_at{};
};

// What a pass needs of the sandbox service.
class ReconcilerSandboxBackend {
 public:
  virtual ~ReconcilerSandboxBackend() = default;
  // Every sandbox the backend manages.
  virtual base::Result<std::vector<ReconcilerSandbox>> ListSandboxes(const base::Context& ctx) = 0;
  // The sandbox with its new lease expiry.
  virtual base::Result<ReconcilerSandbox> ExtendLease(const base::Context& ctx,
                                                      const std::string& sandbox_id,
                                                      std::chrono::nanoseconds span) = 0;
  virtual base::Status Pause(const base::Context& ctx, const std::string& sandbox_id) = 0;
};

// The reconciler's view of a full sandbox backend (null stays null).
std::shared_ptr<ReconcilerSandboxBackend> ReconcilerBackendOver(
    std::shared_ptr<SandboxBackend> backend);

struct ReconcileCounts {
  int64_t stopped_missing = 0;
  int64_t disconnected_runners = 0;
  int64_t idle_paused = 0;
  int64_t admissions_released = 0;
  int64_t operation_leases_released = 0;
  int64_t leases_extended = 0;
};

struct ReconcileOutcome {
  ReconcileCounts counts;
  // Every environment's failure of the pass, joined in list order; none
  // when the pass went through.
  std::optional<base::Error> error;
};

struct ReconcilerOptions {
  std::shared_ptr<Repository> repo;
  std::shared_ptr<ReconcilerSandboxBackend> backend;  // null: sandbox steps skipped
  AdmissionReaper* admission_reaper = nullptr;        // borrowed; null: none
  std::function<TimePoint()> now;                     // null: the wall clock
  bool allow_idle_pause = false;
  std::chrono::nanoseconds idle_pause_after{0};
  std::chrono::nanoseconds active_lease_extension{0};       // <= 0: 30 minutes
  std::chrono::nanoseconds active_lease_refresh_before{0};  // <= 0: 5 minutes
};

class Reconciler {
 public:
  explicit Reconciler(ReconcilerOptions options);
  ~Reconciler();

  // Starts the loop unless one runs: a pass at once, then one per
  // `interval` (<= 0: 30 seconds), at most one tick waiting during a pass.
  // Each failed pass but a cancelled one is handed to `on_error`.
  void StartPeriodic(const base::Context& ctx, std::chrono::nanoseconds interval,
                     std::function<void(const base::Error&)> on_error);
  // Stops the loop and waits for it, or until `ctx` ends (its error then).
  base::Status Shutdown(const base::Context& ctx);

  ReconcileOutcome ReconcileOnce(const base::Context& ctx);

 private:
  struct Loop {
    base::Context::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  base::Status reconcileEnvironment(const base::Context& ctx, const EnvironmentInstance& env,
                                    const std::optional<std::vector<std::string>>& sandboxes,
                                    TimePoint now, ReconcileCounts& counts);

  ReconcilerOptions o_;
  std::mutex mu_;
  std::shared_ptr<Loop> loop_;
  base::TaskGroup tasks_;  // the loop; joined at destruction
};

}  // namespace velmora::executionplane
