// PromptSlot: the turn in progress on one agent process, as its caller and
// the process's watchdog see it.
//
// The caller opens the slot before it sends a prompt (ResetDone) and
// closes it when the turn is over (SignalDone), which also forgets the
// turn's cancel function; WaitDone lets another caller wait for that. The
// process records whether the last prompt ended by the caller's cancel
// (its late output is then dropped between turns) and keeps the running
// prompt's progress channel, on which every message from the agent restarts
// the idle watchdog.
//
//   slot.ResetDone();
//   slot.SetCancel([cancel] { cancel(); });
//   ... run the turn ...
//   slot.SignalDone();                        // releases WaitDone callers
//   VM_RETURN_IF_ERROR(slot.WaitDone(ctx));   // elsewhere: ok at once when none is open
//
// Thread-safety: thread-safe. One lock guards the slot and its condition
// variable; it is a leaf: the cancel function runs and the progress signal
// is sent after it is released.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::acp {

class PromptSlot {
 public:
  // ---- the caller's turn
  void ResetDone();
  // Closes an open slot (nothing when none is open) and drops the cancel.
  void SignalDone();
  // Ok once no slot is open or it was closed; the context's error first.
  base::Status WaitDone(const base::Context& ctx);
  // True from ResetDone until SignalDone: a turn is under way even while the
  // agent is silent.
  bool InFlight() const;
  void SetCancel(std::function<void()> cancel);
  // Runs the turn's cancel function, if any.
  void Cancel();

  // ---- the process's side
  void SetLastCancelled(bool cancelled);
  bool LastCancelled() const;
  // The running prompt's progress channel (one at a time); Clear forgets
  // it only while it is still `progress`.
  void SetProgress(std::shared_ptr<base::Channel<bool>> progress);
  void ClearProgress(const std::shared_ptr<base::Channel<bool>>& progress);
  // Never blocks: dropped when no prompt runs or a signal is pending.
  void SignalProgress();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // the slot was closed
  bool present_ = false;
  bool closed_ = false;
  std::function<void()> cancel_;
  bool last_cancelled_ = false;  // the last prompt ended by the caller's cancel
  std::shared_ptr<base::Channel<bool>> progress_;
};

}  // namespace velmora::acp
