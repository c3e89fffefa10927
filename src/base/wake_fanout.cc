#include "base/wake_fanout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

namespace velmora::base {

struct WakeFanOut::Helper {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::shared_ptr<Wakeable>>> slices;
  bool stop = false;

  void Run() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !slices.empty(); });
      // Slices handed over before the stop are still woken: their receivers
      // have events waiting.
      if (slices.empty()) return;
      std::vector<std::shared_ptr<Wakeable>> slice = std::move(slices.front());
      slices.pop_front();
      l.unlock();
      for (const auto& t : slice) t->Wake();
      slice.clear();  // drops the references outside the lock
      l.lock();
    }
  }
};

WakeFanOut::WakeFanOut() = default;

WakeFanOut::~WakeFanOut() {
  {
    std::lock_guard l(mu_);
    for (auto& h : helpers_) {
      std::lock_guard hl(h->mu);
      h->stop = true;
      h->cv.notify_one();
    }
  }
  tasks_.Join();
}

WakeFanOut::Helper& WakeFanOut::helper(size_t i) {
  std::lock_guard l(mu_);
  while (helpers_.size() <= i) {
    helpers_.push_back(std::make_unique<Helper>());
    Helper* h = helpers_.back().get();
    tasks_.Go("wake-fanout-" + std::to_string(helpers_.size()), [h](std::stop_token) { h->Run(); });
  }
  return *helpers_[i];
}

namespace {
thread_local WakeHandOff* t_handoff = nullptr;
}  // namespace

WakeHandOff::WakeHandOff() : outer_(t_handoff) { t_handoff = this; }

WakeHandOff::~WakeHandOff() {
  Release();
  t_handoff = outer_;
}

void WakeHandOff::Release() {
  if (held_.empty()) return;
  fanout_->handOver(std::exchange(held_, {}));
}

void WakeFanOut::handOver(std::vector<std::shared_ptr<Wakeable>> targets) {
  Helper& h = helper(0);
  {
    std::lock_guard l(h.mu);
    h.slices.push_back(std::move(targets));
  }
  // Without a waiter (the helper still at work) this costs no system call.
  h.cv.notify_one();
}

void WakeFanOut::WakeAll(std::vector<std::shared_ptr<Wakeable>> targets) {
  if (WakeHandOff* handoff = t_handoff; handoff != nullptr && !targets.empty()) {
    if (handoff->fanout_ == nullptr) handoff->fanout_ = this;
    // A target collected twice (from two fan-outs) is woken twice: harmless.
    for (auto& t : targets) handoff->held_.push_back(std::move(t));
    return;
  }
  const size_t n = targets.size();
  if (n <= kSlice) {
    for (const auto& t : targets) t->Wake();
    return;
  }
  const size_t slices = std::min((n + kSlice - 1) / kSlice, kMaxHelpers + 1);
  const size_t per = (n + slices - 1) / slices;
  // The helpers' slices go out first, so they wake in parallel with the
  // caller's own slice, the first one.
  size_t at = per;
  for (size_t i = 0; at < n; ++i, at += per) {
    const size_t end = std::min(n, at + per);
    std::vector<std::shared_ptr<Wakeable>> slice(
        std::make_move_iterator(targets.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(targets.begin() + static_cast<std::ptrdiff_t>(end)));
    Helper& h = helper(i);
    {
      std::lock_guard l(h.mu);
      h.slices.push_back(std::move(slice));
    }
    h.cv.notify_one();
  }
  for (size_t i = 0; i < per; ++i) targets[i]->Wake();
}

}  // namespace velmora::base
