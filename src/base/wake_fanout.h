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
// A thread whose own work is the limit (a durable writer, which holds its
// workspace's lock while it publishes) can hand its wakes over instead:
// while a WakeHandOff lives on a thread, WakeAll calls made on that thread,
// of any fan-out, only collect their targets; the hand-off gives them all to
// one helper thread when it ends, so the thread pays one hand-over (none
// while the helper is still busy with the last one) instead of a wake per
// sleeping receiver. Through a burst of hand-overs the helper looks for the
// next one on a short timer and needs no wake at all; their receivers are
// woken up to about a fifth of a millisecond later than a direct wake.
//
//   {
//     base::WakeHandOff handoff;
//     publish(ev);  // queues for its readers; their wakes are collected
//   }               // one helper wakes them
//
// Thread-safety: thread-safe. Helper threads start with the first long list
// (or the first hand-off) and are joined by the destructor, after they
// finished the slices handed to them.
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

  // Calls Wake() on every target once (later, from a helper, under a
  // WakeHandOff of this thread).
  void WakeAll(std::vector<std::shared_ptr<Wakeable>> targets);

  // Lists up to this long are woken on the caller's thread.
  static constexpr size_t kSlice = 8;
  // At most this many helpers share a list with the caller.
  static constexpr size_t kMaxHelpers = 7;

 private:
  friend class WakeHandOff;
  struct Helper;
  Helper& helper(size_t i);
  // Gives `targets` to the first helper, which wakes them.
  void handOver(std::vector<std::shared_ptr<Wakeable>> targets);

  std::mutex mu_;  // guards helpers_
  std::vector<std::unique_ptr<Helper>> helpers_;
  TaskGroup tasks_;  // declared last: joined before the helpers are freed
};

// See above. One thread only; hand-offs nest (the inner one hands over its
// own). Every fan-out that collected into it must outlive it.
class WakeHandOff {
 public:
  WakeHandOff();
  ~WakeHandOff();
  WakeHandOff(const WakeHandOff&) = delete;
  WakeHandOff& operator=(const WakeHandOff&) = delete;

  // Hands over what was collected so far; the hand-off goes on for what
  // follows.
  void Release();

 private:
  friend class WakeFanOut;
  WakeHandOff* outer_;
  WakeFanOut* fanout_ = nullptr;  // the first that collected here
  std::vector<std::shared_ptr<Wakeable>> held_;
};

}  // namespace velmora::base
