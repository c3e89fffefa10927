// OnceHook: a function one thread arms and another may run once.
//
// A stream handler arms it with a way to cut its connection off; the
// publisher that drops the stream's subscriber for falling behind runs it,
// so a handler blocked writing to a peer that stopped reading ends at once
// instead of holding its thread for as long as the peer stays silent.
//
//   auto hook = std::make_shared<base::OnceHook>();
//   hook->Arm([w] { w->AbortConnection(); });  // handler
//   hook->Run();                                // publisher, any thread
//   hook->Disarm();                             // handler, before w goes away
//
// A publisher that drops the subscriber under its own lock, and runs the
// hook only after releasing it, marks the hook due first (MarkDue, cheap
// under that lock): a handler that sees its subscription end and disarms
// before the Run then runs the function itself, so the cut-off is never
// lost to that race and the handler never finishes a stream that missed
// events as if it were complete.
//
//   hook->MarkDue();  // publisher, under its lock, before closing the queue
//   ...
//   hook->Run();      // publisher, after the lock
//
// Thread-safety: thread-safe. Run and Disarm exclude each other: once Disarm
// returns, the function is not running and never runs again.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velmora::base {

class OnceHook {
 public:
  // Sets the function; it runs at the first Run after this (at once if Run
  // or MarkDue came first, on this thread).
  void Arm(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (disarmed_) return;
    if (fired_ || due_) {
      fired_ = true;
      disarmed_ = true;
      fn();
      return;
    }
    fn_ = std::move(fn);
  }

  // Runs the armed function once; later calls do nothing.
  void Run() {
    std::lock_guard l(mu_);
    if (fired_) return;
    fired_ = true;
    if (fn_ && !disarmed_) {
      disarmed_ = true;
      std::exchange(fn_, nullptr)();
    }
  }

  // The function is to run: Run runs it, and so does a Disarm or an Arm
  // that comes before that Run (on its own thread).
  void MarkDue() {
    std::lock_guard l(mu_);
    due_ = true;
  }

  // Takes the function back; waits for a Run in progress. Runs the function
  // first when the hook is due and it has not run yet.
  void Disarm() {
    std::lock_guard l(mu_);
    if (due_ && !fired_ && fn_ && !disarmed_) {
      fired_ = true;
      std::exchange(fn_, nullptr)();
    }
    disarmed_ = true;
    fn_ = nullptr;
  }

  bool Fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;
  bool fired_ = false;
  bool due_ = false;
  bool disarmed_ = false;
};

}  // namespace velmora::base
