// WakeFanOut: wakes the receivers of many channels at once.
//
// Waking a sleeping thread costs the waker several microseconds of kernel
// time (an inter-processor interrupt, dearer still in a virtual machine), so
// a publisher that wakes fifty stream threads one after another makes the
// last of them wait for all the others. WakeAll shares a long list out among
// a few helper threads, each waking one slice while the caller wakes the
// first: the last receiver waits about two slices, not the whole list. A
// short list is woken on the caller's thread with no hand-over.
//
//   std::vector<std::shared_ptr<base::Wakeable>> queued;
//   bool asleep = false;
//   for (auto& ch : channels) if (ch->TryPut(ev, &asleep) && asleep) queued.push_back(ch);
//   fanout.WakeAll(std::move(queued));  // after the lock
//
// Every target is woken exactly once per call, in no particular order; a
// call may return before the helpers have woken their slices.
//
// Thread-safety: thread-safe. Helper threads start with the first long list
// and are joined by the destructor, after they finished the slices handed
// to them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace velmora::base {

class WakeFanOut {
 public:
  WakeFanOut();
  ~WakeFanOut();
  WakeFanOut(const WakeFanOut&) = delete;
  WakeFanOut& operator=(const WakeFanOut&) = delete;

  // Calls Wake() on every target once.
  void WakeAll(std::vector<std::shared_ptr<Wakeable>> targets);

  // Lists up to this long are woken on the caller's thread.
  static constexpr size_t kSlice = 8;
  // At most this many helpers share a list with the caller.
  static constexpr size_t kMaxHelpers = 7;

 private:
  struct Helper;
  Helper& helper(size_t i);

  std::mutex mu_;  // guards helpers_
  std::vector<std::unique_ptr<Helper>> helpers_;
  TaskGroup tasks_;  // declared last: joined before the helpers are freed
};

}  // namespace velmora::base
