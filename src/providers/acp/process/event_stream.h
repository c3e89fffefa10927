// EventStream: the process's events as its readers see them: a bounded
// queue the turn's reader takes them from, and subscribers that are told of
// each one (and of state changes, which never enter the queue).
//
//   auto unsubscribe = p->Events().Subscribe([](const ACPEvent& ev) { ... });
//   while (auto ev = p->Events().Queue().Receive(ctx)) ...;
//   for (auto& ev : p->Events().Drain()) ...;
//   p->Events().Emit(NewModeChangeEvent("plan", kSourceClient));
//
// Emit puts the event on the queue, then tells the subscribers. A debug line
// is dropped when the queue is full; any other event waits for room until
// the stop context is done. While the `open` gate it was given is false
// (the process stopping or stopped) emitted events are dropped; Close ends
// the queue for good.
// A subscriber that throws is logged and the others are still told.
//
// Thread-safety: thread-safe. One lock guards the subscriber table; it is a
// leaf: subscribers are called after it is released, and the queue locks
// itself. Unsubscribe functions may outlive the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/log/log.h"
#include "providers/acp/events.h"

namespace velmora::acp {

using ACPEventPtr = std::shared_ptr<const ACPEvent>;
using EventSubscriber = std::function<void(const ACPEvent&)>;

class EventStream {
 public:
  // `stop` releases emitters waiting for room in a full queue; `open` is
  // only read, and must outlive the stream.
  EventStream(size_t capacity, log::Logger logger, base::Context stop,
              const std::atomic<bool>& open);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // A null callback gets an unsubscribe that does nothing.
  std::function<void()> Subscribe(EventSubscriber cb);
  // Queue, then subscribers; dropped while shut.
  void Emit(ACPEventPtr ev);
  void Emit(ACPEvent ev) { Emit(std::make_shared<const ACPEvent>(std::move(ev))); }
  // Subscribers only (process state changes).
  void Notify(const ACPEvent& ev);
  // Everything queued now, without waiting.
  std::vector<ACPEventPtr> Drain();
  // Drain for the start of the next turn: when the last prompt was
  // cancelled, what it still said (text, thoughts, tool calls, plans, usage)
  // is its own and is dropped; state changes and errors are kept.
  std::vector<ACPEventPtr> DrainBetweenTurns(bool last_cancelled);
  // Ends the queue; readers get the rest, then nothing. Idempotent.
  void Close();
  base::Channel<ACPEventPtr>& Queue() { return queue_; }

 private:
  struct SubscriberTable {
    std::shared_mutex mu;
    std::map<int64_t, EventSubscriber> callbacks;
    int64_t next_id = 0;
  };

  log::Logger logger_;
  const base::Context stop_;
  const std::atomic<bool>& open_;
  base::Channel<ACPEventPtr> queue_;
  std::once_flag close_once_;
  // Shared with the unsubscribe functions, which may outlive the stream.
  std::shared_ptr<SubscriberTable> subscribers_ = std::make_shared<SubscriberTable>();
};

}  // namespace velmora::acp
