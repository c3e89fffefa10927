/*
 * Keeps the cleanup steps under a mutex and runs them one at a time against a shared deadline. The
 * cleaned_ flag is the pivot: setting it under the lock closes registration, turns the runtime
 * flag off and settles which caller of Cleanup does the work. StepNames and Cleanup both send a
 * copy of the list through runOrder and label, so the preview and the run agree on order and
 * names.
 */
#include "app/servergraph/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/task.h"

namespace velmora::servergraph {

Lifecycle::Lifecycle(LifecycleOptions options) : options_(std::move(options)) {}

void Lifecycle::RegisterCleanup(CleanupPhase phase, std::string name, CleanupFunc fn) {
  // Dropped before it takes a number, so a null function leaves no gap in the order. A step with
  // an out-of-range phase does take one, and is only filtered out by runOrder.
  if (!fn) return;
  std::lock_guard lock(mu_);
  if (cleaned_) return;
  steps_.push_back(Step{phase, std::move(name), std::move(fn), next_order_++});
}

void Lifecycle::EnableRuntime() {
  std::lock_guard lock(mu_);
  // Tested under the same lock that Cleanup uses, so a slow start-up cannot turn the flag back on
  // after the cleanup cleared it.
  if (!cleaned_) runtime_enabled_ = true;
}

bool Lifecycle::RuntimeEnabled() const {
  std::lock_guard lock(mu_);
  return runtime_enabled_;
}

bool Lifecycle::Cleaned() const {
  std::lock_guard lock(mu_);
  return cleaned_;
}

std::vector<Lifecycle::Step> Lifecycle::runOrder(std::vector<Step> steps) {
  // Phase first, then registration order; steps outside the phases are dropped.
  std::erase_if(steps, [](const Step& s) { return s.phase < 0 || s.phase > 4; });
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    return a.phase != b.phase ? a.phase < b.phase : a.order < b.order;
  });
  return steps;
}

std::string Lifecycle::label(const Step& step) {
  // The order counts accepted registrations from 0 across all phases, not within one: a nameless
  // step accepted ninth, in phase 2, reads "phase 2 step 8".
  return step.name.empty() ? fmt::format("phase {} step {}", step.phase, step.order) : step.name;
}

std::vector<std::string> Lifecycle::StepNames() const {
  std::vector<Step> steps;
  {
    std::lock_guard lock(mu_);
    steps = steps_;
  }
  std::vector<std::string> names;
  for (const Step& s : runOrder(std::move(steps))) names.push_back(label(s));
  return names;
}

base::Status Lifecycle::Cleanup(const base::Context* ctx) {
  std::vector<Step> steps;
  {
    std::lock_guard lock(mu_);
    // A racing second caller returns here at once, without waiting, so Ok does not mean that the
    // steps have finished.
    if (cleaned_) return base::Ok();
    cleaned_ = true;
    runtime_enabled_ = false;
    steps = steps_;
  }
  steps = runOrder(std::move(steps));

  const log::Logger logger = options_.logger ? *options_.logger : log::Default();
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.deadline);
  auto [step_ctx, cancel] =
      base::Context::WithDeadline(ctx ? *ctx : base::Context::Background(), deadline);

  const auto late_grace =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.late_step_grace);
  std::vector<base::Error> failures;
  for (const Step& step : steps) {
    const std::string label = Lifecycle::label(step);
    // The step's result outlives this frame when the step is left behind.
    auto result = std::make_shared<base::Status>(base::Ok());
    // Until the overall deadline; a step that only starts after it has
    // passed still runs, for a short grace, with its context already ended.
    const auto now = std::chrono::steady_clock::now();
    // With the defaults, a step that starts 12 s in is waited for until 30 s, and one that starts
    // at 31 s until 32 s. Each late step gets its own grace, so the total wait can exceed the
    // deadline by one grace per late step.
    const auto wait_until = now < deadline ? deadline : now + late_grace;
    // The task holds its own copies of the function and the context, as it may still be running
    // after Cleanup has returned.
    bool finished = base::RunBounded(
        "cleanup", [fn = step.fn, result, c = step_ctx] { *result = fn(c); }, wait_until);
    if (!finished) {
      logger.Warn("cleanup step did not finish before the deadline, leaving it behind",
                  {log::String("step", label)});
      failures.push_back(base::Wrap(base::ErrDeadlineExceeded, "{} cleanup", label));
      // Skips the read of *result below: the step left behind may still write to it, and reading
      // it now would be a data race.
      continue;
    }
    if (!*result) failures.push_back(base::Wrap(result->error(), "{} cleanup", label));
  }
  cancel();
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Error::Join(failures));
}

bool Cleaned(const Lifecycle* lifecycle) { return lifecycle == nullptr || lifecycle->Cleaned(); }

}  // namespace velmora::servergraph
