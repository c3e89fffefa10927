/*
 * Forwards a runner's accepted hello and its disconnection to a recorder of runner records. Both
 * events take the same path: with no recorder they succeed at once, otherwise the recorder's
 * status passes through a filter. The filter turns not-found into success and hands back other
 * failures unchanged.
 */
#include "api/gateway/runner_lifecycle_observer.h"

#include <utility>

#include "api/store/errors.h"
#include "executionplane/records.h"

namespace velmora::api {

namespace {

// The repository answers a runner it has no row for (the local child) with
// its own not-found: that runner is simply not a cloud runner.
base::Status notFoundIsFine(base::Status st) {
  // Either package's not-found value may arrive, and base::Is also matches it inside a wrapped
  // error.
  if (!st && (base::Is(st.error(), executionplane::ErrEnvironmentNotFound) ||
              base::Is(st.error(), api::ErrNotFound))) {
    return base::Ok();
  }
  return st;
}

class ExecutionPlaneRunnerLifecycleObserver final : public RunnerLifecycleObserver {
 public:
  explicit ExecutionPlaneRunnerLifecycleObserver(std::shared_ptr<RunnerInstanceRecorder> r)
      : recorder_(std::move(r)) {}

  base::Status RunnerHelloAccepted(const base::Context& ctx,
                                   const RunnerHelloAcceptedEvent& e) override {
    // A null recorder is allowed, so this check must come before the call through the pointer.
    if (!recorder_) return base::Ok();
    return notFoundIsFine(
        recorder_->MarkRunnerHelloAccepted(ctx, e.runner_id, e.accepted_capabilities, e.at));
  }

  base::Status RunnerDisconnected(const base::Context& ctx,
                                  const RunnerDisconnectedEvent& e) override {
    if (!recorder_) return base::Ok();
    return notFoundIsFine(recorder_->MarkRunnerDisconnected(ctx, e.runner_id));
  }

 private:
  std::shared_ptr<RunnerInstanceRecorder> recorder_;
};

}  // namespace

std::shared_ptr<RunnerLifecycleObserver> NewExecutionPlaneRunnerLifecycleObserver(
    std::shared_ptr<RunnerInstanceRecorder> recorder) {
  return std::make_shared<ExecutionPlaneRunnerLifecycleObserver>(std::move(recorder));
}

}  // namespace velmora::api
