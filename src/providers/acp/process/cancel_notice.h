// CancelNotice: holds back the "cancelled" answers to an agent's permission
// requests until the cancelled prompt has told the agent with session/cancel.
//
// A cancelled turn wakes two threads at once: the permission wait, which
// answers "cancelled", and the prompt, which sends session/cancel. The agent
// must hear of the cancel first (after session/cancel it expects its pending
// requests to be answered "cancelled"), so the prompt arms the notice before
// it goes out and releases it once session/cancel is written or the prompt
// ends another way, and the request loop waits on it before it writes a
// "cancelled" answer. Only a prompt whose context is done holds an answer
// back: a running prompt's or a finished one's is written at once, and a
// bound keeps a prompt that never tells from holding it for long.
//
//   auto token = notice.Arm(prompt_ctx);           // before session/prompt
//   ... the prompt's context ends ...
//   client->Notify("session/cancel", &params);
//   notice.Release(token);                          // also when the prompt ends
//
//   notice.WaitUntilTold(stop_ctx, 2s);             // the request loop, then "cancelled"
//
// Thread-safety: thread-safe. One lock guards the armed prompt and its
// condition variable; it is a leaf, never held around a call out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace velmora::acp {

class CancelNotice {
 public:
  using Token = uint64_t;

  // Arms the notice for a prompt about to be sent, whose cancel is its
  // context's end; replaces an earlier prompt's.
  Token Arm(base::Context prompt);
  // The prompt of `token` sent session/cancel or ended: waiters go on. A
  // token no longer armed does nothing.
  void Release(Token token);
  // Returns at once unless the armed prompt's context is done and it has
  // not released yet; then once it does, `ctx` ends or `limit` passes.
  // False when it gave up waiting (limit or `ctx`).
  bool WaitUntilTold(const base::Context& ctx, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // released, or the waiter's context ended
  Token token_ = 0;             // the armed prompt's; 0 when none is armed
  Token last_ = 0;
  base::Context prompt_;
};

}  // namespace velmora::acp
