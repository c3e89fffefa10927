// The server graph's cleanup registry: the steps that stop the server's
// long-running services, run once, in a fixed order, when the server shuts
// down.
//
// Steps are registered with a phase (0 to 4) and a name. Cleanup runs the
// phases in ascending order and the steps of a phase in registration order,
// runs every step even after another failed, and joins the failures, one per
// line, as "<name> cleanup: <cause>" (or "phase <p> step <n>" for a step
// without a name). It runs once: later calls, and registrations made after it
// started, do nothing.
//
//   auto lifecycle = std::make_shared<Lifecycle>(LifecycleOptions{.logger = logger});
//   lifecycle->RegisterCleanup(kPhaseStreams, "streams", [&](const base::Context&) {
//     streams.CancelAll();
//     return base::Ok();
//   });
//   lifecycle->EnableRuntime();
//   ...
//   if (auto s = lifecycle->Cleanup(base::Context::Background()); !s) log the joined failures;
//
// All the steps share one overall deadline (30 s by default). A step still
// running when it passes is logged at WARN by name and left behind on its
// own thread, and the steps after it still run, each given a short grace:
// a stuck step must not keep the process alive for ever.
//
// Thread-safety: thread-safe. Steps run one after another on threads of
// their own while the caller of Cleanup waits; no lock is held while a step
// runs, so a step may call back into the lifecycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::servergraph {

// The phase of a cleanup step; only 0 to 4 are ever run.
using CleanupPhase = int;
inline constexpr CleanupPhase kPhaseActiveTurns = 0;
inline constexpr CleanupPhase kPhaseProviders = 1;
inline constexpr CleanupPhase kPhaseStreams = 2;
inline constexpr CleanupPhase kPhaseBackground = 3;
// After every service: what the process itself holds (the store, then the
// delivery of error reports).
inline constexpr CleanupPhase kPhaseProcess = 4;

// A cleanup step: stops one service, giving its failure.
using CleanupFunc = std::function<base::Status(const base::Context&)>;

inline constexpr std::chrono::seconds kDefaultCleanupDeadline{30};
inline constexpr std::chrono::seconds kDefaultLateStepGrace{1};

struct LifecycleOptions {
  // Where a step left behind is reported; the process logger when absent.
  std::optional<log::Logger> logger;
  // The overall deadline of Cleanup, counted from its start.
  std::chrono::nanoseconds deadline = kDefaultCleanupDeadline;
  // How long a step that starts after the deadline has passed is waited for.
  std::chrono::nanoseconds late_step_grace = kDefaultLateStepGrace;
};

class Lifecycle {
 public:
  explicit Lifecycle(LifecycleOptions options = {});
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Adds a step. Ignored without a function or once Cleanup has started.
  // The phase is not checked: a step outside 0 to 4 is never run.
  void RegisterCleanup(CleanupPhase phase, std::string name, CleanupFunc fn);

  // Records that start-up has finished registering (nothing once cleaned).
  void EnableRuntime();
  bool RuntimeEnabled() const;

  // True once Cleanup has started.
  bool Cleaned() const;

  // The names of the steps that Cleanup would run, in the order it runs
  // them ("phase <p> step <n>" for a step without a name).
  std::vector<std::string> StepNames() const;

  // Runs the steps once (see the header comment) with `ctx`, or the
  // background context when `ctx` is null, bounded by the deadline: the
  // context the steps see ends at the deadline. Gives the joined failures,
  // a step left behind counting as "<name> cleanup: context deadline
  // exceeded". A second call, or one racing with the first, gives no error.
  base::Status Cleanup(const base::Context* ctx = nullptr);

 private:
  struct Step {
    CleanupPhase phase;
    std::string name;
    CleanupFunc fn;
    int64_t order;
  };

  // The steps that run, in run order.
  static std::vector<Step> runOrder(std::vector<Step> steps);
  static std::string label(const Step& step);

  const LifecycleOptions options_;
  mutable std::mutex mu_;
  bool runtime_enabled_ = false;
  bool cleaned_ = false;
  int64_t next_order_ = 0;
  std::vector<Step> steps_;
};

// Cleaned of a lifecycle that may be missing: true for none.
bool Cleaned(const Lifecycle* lifecycle);

}  // namespace velmora::servergraph
