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
  // came first, on this thread).
  void Arm(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (disarmed_) return;
    if (fired_) {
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

  // Takes the function back; waits for a Run in progress.
  void Disarm() {
    std::lock_guard l(mu_);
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
  bool disarmed_ = false;
};

}  // namespace velmora::base
