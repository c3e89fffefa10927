/*
 * Keeps the state of one turn under a single mutex and lets threads wait on a condition variable
 * for its end. Cancel functions and progress channels are copied out under the lock and used after
 * it, so a callback may call back into the slot.
 */
#include "providers/acp/process/prompt_slot.h"

namespace velmora::acp {

void PromptSlot::ResetDone() {
  std::lock_guard l(mu_);
  present_ = true;
  closed_ = false;
}

void PromptSlot::SignalDone() {
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard l(mu_);
    dropped = std::move(cancel_);
    cancel_ = nullptr;
    if (!present_ || closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

base::Status PromptSlot::WaitDone(const base::Context& ctx) {
  // Taking the lock once before notifying keeps the context's end from falling between a waiter's
  // check and its sleep, where the wake-up would be lost.
  base::ContextCallback wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !present_ || closed_ || ctx.Done(); });
  if (!present_ || closed_) return base::Ok();
  l.unlock();
  return ctx.Err();
}

bool PromptSlot::InFlight() const {
  std::lock_guard l(mu_);
  return present_ && !closed_;
}

void PromptSlot::SetCancel(std::function<void()> cancel) {
  // Declared before the guard, so the replaced function is destroyed after the unlock.
  std::function<void()> old;
  std::lock_guard l(mu_);
  old = std::move(cancel_);
  cancel_ = std::move(cancel);
}

void PromptSlot::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard l(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void PromptSlot::SetLastCancelled(bool cancelled) {
  std::lock_guard l(mu_);
  last_cancelled_ = cancelled;
}

bool PromptSlot::LastCancelled() const {
  std::lock_guard l(mu_);
  return last_cancelled_;
}

void PromptSlot::SetProgress(std::shared_ptr<base::Channel<bool>> progress) {
  std::lock_guard l(mu_);
  progress_ = std::move(progress);
}

void PromptSlot::ClearProgress(const std::shared_ptr<base::Channel<bool>>& progress) {
  std::lock_guard l(mu_);
  // A finished prompt must not clear its successor's channel.
  if (progress_ == progress) progress_.reset();
}

void PromptSlot::SignalProgress() {
  std::shared_ptr<base::Channel<bool>> progress;
  {
    std::lock_guard l(mu_);
    progress = progress_;
  }
  if (progress) (void)progress->TrySend(true);
}

}  // namespace velmora::acp
