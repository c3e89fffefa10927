// The owner check of a class used by one thread: the first checked call
// makes the calling thread the owner, and every later checked call must come
// from it.
//
//   class Accumulator {
//    public:
//     void Add(std::string_view s) {
//       VM_DCHECK_OWNED(owner_);
//       ...
//     }
//    private:
//     base::SequenceChecker owner_;
//   };
//
// A class handed to another thread for good (built on one thread, used on
// another) calls Detach() at the hand-over; the next checked call binds the
// new owner. The check is a VM_DCHECK: off in release builds, where the
// member costs one word and is never read.
//
// Thread-safety: thread-safe (that is its job).
#pragma once

#include <atomic>
#include <thread>

#include "base/check.h"

namespace velmora::base {

class SequenceChecker {
 public:
  SequenceChecker() = default;
  // A copy or move belongs to no thread yet.
  SequenceChecker(const SequenceChecker&) noexcept {}
  SequenceChecker& operator=(const SequenceChecker&) noexcept {
    Detach();
    return *this;
  }

  // True when the caller is the owner; the first call makes it the owner.
  bool CalledOnOwner() const {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id none{};
    if (owner_.compare_exchange_strong(none, me, std::memory_order_acq_rel)) return true;
    return none == me;
  }

  // The next checked call makes its thread the owner.
  void Detach() { owner_.store(std::thread::id{}, std::memory_order_release); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace velmora::base

#define VM_DCHECK_OWNED(checker) VM_DCHECK((checker).CalledOnOwner())
