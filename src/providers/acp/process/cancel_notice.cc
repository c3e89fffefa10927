#include "providers/acp/process/cancel_notice.h"

#include <utility>

namespace velmora::acp {

CancelNotice::Token CancelNotice::Arm(base::Context prompt) {
  base::Context old;  // dropped after the lock is released
  Token t;
  {
    std::lock_guard l(mu_);
    t = ++last_;
    token_ = t;
    old = std::exchange(prompt_, std::move(prompt));
  }
  cv_.notify_all();
  return t;
}

void CancelNotice::Release(Token token) {
  base::Context old;
  {
    std::lock_guard l(mu_);
    if (token == 0 || token_ != token) return;
    token_ = 0;
    old = std::exchange(prompt_, base::Context());
  }
  cv_.notify_all();
}

bool CancelNotice::WaitUntilTold(const base::Context& ctx, std::chrono::milliseconds limit) {
  // Registered before the lock: on a context already done it runs here.
  base::ContextCallback wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  if (token_ == 0 || !prompt_.Done()) return true;
  const Token waited = token_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Another prompt armed meanwhile ends the wait too: the one it waited for
  // is over.
  cv_.wait_until(l, deadline, [&] { return token_ != waited || ctx.Done(); });
  return token_ != waited;
}

}  // namespace velmora::acp
