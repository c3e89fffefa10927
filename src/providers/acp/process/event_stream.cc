/*
 * Hands events to one bounded queue and to a table of callbacks. Emit checks the gate, queues the
 * event and then calls Notify, which can also be used alone to bypass the queue. Callbacks run on
 * the emitting thread, from a copy of the table, so they may subscribe or unsubscribe themselves.
 */
#include "providers/acp/process/event_stream.h"

#include <exception>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::acp {

namespace {

// What a prompt says as its answer, as opposed to the session's state.
bool turnContentEvent(std::string_view type) {
  return type == kEventToken || type == kEventThought || type == kEventToolCall ||
         type == kEventToolUpdate || type == kEventPlan || type == kEventUsageUpdate ||
         type == kEventTurnUsage || type == kEventComplete || type == kEventNativeSubagentOutput;
}

}  // namespace

EventStream::EventStream(size_t capacity, log::Logger logger, base::Context stop,
                         const std::atomic<bool>& open)
    : logger_(std::move(logger)), stop_(std::move(stop)), open_(open), queue_(capacity) {}

std::function<void()> EventStream::Subscribe(EventSubscriber cb) {
  if (!cb) return [] {};
  int64_t id;
  {
    std::unique_lock l(subscribers_->mu);
    id = subscribers_->next_id++;
    subscribers_->callbacks[id] = std::move(cb);
  }
  // The weak pointer keeps an unsubscribe function from holding the table alive; once the stream
  // is gone, lock() gives null and the call does nothing.
  return [weak = std::weak_ptr<SubscriberTable>(subscribers_), id] {
    if (auto table = weak.lock()) {
      std::unique_lock l(table->mu);
      table->callbacks.erase(id);
    }
  };
}

std::vector<ACPEventPtr> EventStream::Drain() {
  std::vector<ACPEventPtr> out;
  while (auto ev = queue_.TryReceive()) out.push_back(std::move(*ev));
  return out;
}

std::vector<ACPEventPtr> EventStream::DrainBetweenTurns(bool last_cancelled) {
  std::vector<ACPEventPtr> out = Drain();
  if (!last_cancelled) return out;
  const size_t before = out.size();
  // With token, mode_change and complete queued after a cancelled prompt, only mode_change stays.
  // The complete event goes too, or the next turn would take it for its own end.
  std::erase_if(out, [](const ACPEventPtr& ev) { return ev && turnContentEvent(ev->type); });
  if (out.size() != before) {
    logger_.Info("dropped late output of a cancelled prompt",
                 {log::Uint("count", before - out.size())});
  }
  return out;
}

void EventStream::Notify(const ACPEvent& ev) {
  std::vector<EventSubscriber> subs;
  {
    std::shared_lock l(subscribers_->mu);
    if (subscribers_->callbacks.empty()) return;
    subs.reserve(subscribers_->callbacks.size());
    // Because this is a copy, a callback may still be called once just after its unsubscribe has
    // returned.
    for (const auto& [id, cb] : subscribers_->callbacks) subs.push_back(cb);
  }
  for (const auto& cb : subs) {
    try {
      cb(ev);
    } catch (const std::exception& e) {
      logger_.Warn("ACP event subscriber panicked", {log::String("panic", e.what())});
    } catch (...) {
      logger_.Warn("ACP event subscriber panicked", {log::String("panic", "unknown exception")});
    }
  }
}

void EventStream::Emit(ACPEventPtr ev) {
  if (!open_.load(std::memory_order_acquire)) return;
  if (ev->type == kEventDebug) {
    if (!queue_.TrySend(ev)) {
      // A debug line dropped for lack of room still reaches the subscribers below; a closed queue
      // tells nobody.
      if (queue_.Closed()) return;
      logger_.Warn("event channel full, dropping event", {log::String("type", ev->type)});
    }
  } else {
    // Room in the queue: one lock, and a wake-up only for a sleeping reader.
    bool asleep = false;
    if (!stop_.Done() && queue_.TryPut(ev, &asleep)) {
      if (asleep) queue_.Wake();
    } else if (auto st = queue_.Send(stop_, ev); !st) {
      logger_.Debug("event dropped during shutdown", {log::String("type", ev->type)});
      // Only a closed queue ends here. An event given up because the stop context is done is still
      // passed to the subscribers.
      if (base::Is(st.error(), base::ErrChannelClosed)) return;
    }
  }
  Notify(*ev);
}

void EventStream::Close() {
  std::call_once(close_once_, [&] { queue_.Close(); });
}

}  // namespace velmora::acp
