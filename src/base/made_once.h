// MadeOnce<T>: a value made on first use and kept, for something shared by
// many readers (an event's stream frame) that the first one to need it
// makes for all.
//
//   MadeOnce<std::string> frame;
//   const std::string& f = frame.Get([&] { return encode(ev); });
//
// A copy starts without the value, and two of them compare equal: it is a
// cache of what its owner holds, not part of its value.
//
// Thread-safety: thread-safe; concurrent first uses make it once. Not
// std::call_once: that wakes waiters with a system call even when there are
// none, on every use.
#pragma once

#include <atomic>
#include <optional>

namespace velmora::base {

template <typename T>
class MadeOnce {
 public:
  MadeOnce() = default;
  MadeOnce(const MadeOnce&) {}
  MadeOnce& operator=(const MadeOnce&) { return *this; }
  bool operator==(const MadeOnce&) const { return true; }

  template <typename Make>
  const T& Get(Make make) const {
    int state = state_.load(std::memory_order_acquire);
    if (state == kReady) return *value_;
    if (state == kEmpty && state_.compare_exchange_strong(state, kMaking)) {
      value_.emplace(make());
      // Both sequentially consistent, as the waiter's count and look are:
      // either it sees the value or this sees it waiting.
      state_.store(kReady);
      if (waiters_.load() > 0) state_.notify_all();
      return *value_;
    }
    waiters_.fetch_add(1);
    while ((state = state_.load()) != kReady) state_.wait(state);
    waiters_.fetch_sub(1);
    return *value_;
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kMaking = 1;
  static constexpr int kReady = 2;
  mutable std::atomic<int> state_{kEmpty};
  mutable std::atomic<int> waiters_{0};
  mutable std::optional<T> value_;
};

}  // namespace velmora::base
