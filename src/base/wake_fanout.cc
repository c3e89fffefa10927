#include "base/wake_fanout.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

namespace velmora::base {

namespace {

// While hand-overs keep coming, the helper looks for the next one on a short
// timer instead of sleeping until it is woken: waking it is what a durable
// writer would otherwise pay for every event (tens of microseconds of its own
// time in a virtual machine), while the helper's timer costs the writer
// nothing. Handed-over receivers wait at most about one interval for their
// wake; a few empty looks after the last hand-over, the helper sleeps again
// and the next hand-over wakes it.
constexpr auto kHandOffPollInterval = std::chrono::microseconds(200);
constexpr int kHandOffIdlePolls = 3;

}  // namespace

struct WakeFanOut::Helper {
  struct Slice {
    std::vector<std::shared_ptr<Wakeable>> targets;
    bool handed_off = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Slice> slices;
  bool stop = false;
  // Guarded by mu: the helper looks for hand-overs on its timer, so a
  // hand-over needs no wake.
  bool polling = false;

  void Run() {
    std::unique_lock l(mu);
    int idle_polls = 0;
    for (;;) {
      const auto ready = [&] { return stop || !slices.empty(); };
      if (polling) {
        if (!cv.wait_for(l, kHandOffPollInterval, ready)) {
          if (++idle_polls >= kHandOffIdlePolls) polling = false;
          continue;
        }
      } else {
        cv.wait(l, ready);
      }
      // Slices handed over before the stop are still woken: their receivers
      // have events waiting.
      if (slices.empty()) return;
      Slice slice = std::move(slices.front());
      slices.pop_front();
      if (slice.handed_off) {
        polling = true;
        idle_polls = 0;
      }
      l.unlock();
      for (const auto& t : slice.targets) t->Wake();
      slice.targets.clear();  // drops the references outside the lock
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
  bool polling = false;
  {
    std::lock_guard l(h.mu);
    h.slices.push_back({.targets = std::move(targets), .handed_off = true});
    polling = h.polling;
  }
  // A polling helper finds the slice on its timer. Otherwise, without a
  // waiter (the helper still at work) this costs no system call.
  if (!polling) h.cv.notify_one();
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
      h.slices.push_back({.targets = std::move(slice)});
    }
    h.cv.notify_one();
  }
  for (size_t i = 0; i < per; ++i) targets[i]->Wake();
}

}  // namespace velmora::base
