// TurnSteering: the steering requests of an agent turn, run on the turn's
// own task between runner messages. Post queues a job and wakes the
// dispatch loop when it sleeps on a silent runner, so a job waits neither
// for the runner's next message nor for a polling slice.
//
//   auto steering = std::make_shared<TurnSteering>(8);
//   steering->Post([&] { deliverSteeringPrompt(); });   // from any thread
//   handler->dispatchTurnViaRunner({..., .steering = steering});
//
// The dispatch loop arms its wake-up before it looks at the jobs a last
// time, and Post queues before it wakes, so a job posted while the loop
// falls asleep is never missed.
//
// Thread-safety: thread-safe; one dispatch loop waits on it at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "execprovider/interfaces.h"

namespace velmora::api {

class TurnSteering {
 public:
  // Holds up to `capacity` jobs that have not run yet; 0 is taken as 1.
  explicit TurnSteering(size_t capacity) : jobs_(capacity) {}
  TurnSteering(const TurnSteering&) = delete;
  TurnSteering& operator=(const TurnSteering&) = delete;

  // Queues `job` and wakes the waiting loop; false (and the job dropped)
  // when the queue is full.
  bool Post(std::function<void()> job);

  // The oldest job that has not run, without waiting.
  std::optional<std::function<void()>> TryTake() { return jobs_.TryReceive(); }

  // Sleeps until `runner` has a message or is closed, a job is posted, or
  // `ctx` ends; takes nothing. The caller then looks at every source.
  void WaitWith(const base::Context& ctx, execprovider::TurnMessageQueue& runner);

 private:
  base::Channel<std::function<void()>> jobs_;
  std::mutex mu_;
  base::Context::CancelFunc wake_;  // the sleeping loop's, while it sleeps
};

}  // namespace velmora::api
