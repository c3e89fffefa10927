#include "api/turns/turn_steering.h"

#include <utility>

namespace velmora::api {

bool TurnSteering::Post(std::function<void()> job) {
  if (!jobs_.TrySend(std::move(job))) return false;
  std::lock_guard l(mu_);
  if (wake_) wake_();
  return true;
}

void TurnSteering::WaitWith(const base::Context& ctx, execprovider::TurnMessageQueue& runner) {
  // The wait runs under a child context that Post cancels: the runner's
  // channel wakes for its own messages, the cancellation for a job.
  auto [wait_ctx, wake] = base::Context::WithCancel(ctx);
  {
    std::lock_guard l(mu_);
    wake_ = wake;
  }
  if (jobs_.Size() == 0) (void)runner.Wait(wait_ctx);
  {
    std::lock_guard l(mu_);
    wake_ = nullptr;
  }
  wake();  // releases the child context
}

}  // namespace velmora::api
