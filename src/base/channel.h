// A bounded, closable queue between threads.
//
// Publishers that must never block use TrySend (a full queue drops the item);
// workers block in Send/Receive with a Context so cancellation wakes them.
// Close() lets receivers drain what is queued, then Receive fails with
// ErrChannelClosed.
//
//   Channel<Event> events(64);
//   if (!events.TrySend(ev)) dropSlowSubscriber();     // publisher side
//   while (auto ev = events.Receive(ctx)) handle(*ev);  // consumer side
//   // ended: ev.error() is ErrChannelClosed or the ctx error
//
// A publisher feeding many channels can queue with TryPut and leave the
// wake-ups to a WakeFanOut (base/wake_fanout.h), which spreads them over a
// few threads instead of waking every receiver in turn.
//
// Thread-safety: thread-safe; any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::base {

// Send on a closed channel, or Receive on a closed and drained one.
inline const Error ErrChannelClosed = Error::New("channel closed");
// Receive with a timeout found nothing in time.
inline const Error ErrTimeout = Error::New("timeout");

// Something whose sleeping receiver can be woken (see TryPut).
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void Wake() = 0;
};

template <typename T>
class Channel : public Wakeable {
 public:
  // Holds up to `capacity` items; 0 is taken as 1.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` if there is room; false (and `v` dropped) when full or closed.
  // Never blocks.
  bool TrySend(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // TrySend without the wake-up: a receiver asleep on the channel sees `v`
  // only after Wake(), which the caller must arrange. `*asleep` (when given)
  // tells whether one is asleep; when it is false, a receiver busy elsewhere
  // finds `v` by itself and no Wake is needed. Without `asleep`, every
  // successful TryPut needs one Wake after it.
  bool TryPut(T v, bool* asleep = nullptr) {
    std::lock_guard l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    if (asleep != nullptr) *asleep = sleepers_ > 0;
    return true;
  }

  // TryPut of a run of items under one hold of the lock: moves them from
  // [first, last) in order while the channel is open and holds fewer than
  // `limit` items (never more than its capacity). Returns the first item not
  // queued (`last` when all went in). `*asleep` as for TryPut; `*size` (when
  // given) is how many items the channel holds afterwards. A producer
  // feeding a busy consumer takes the lock once per run, not once per item.
  template <typename It>
  It TryPutRange(It first, It last, size_t limit, bool* asleep = nullptr, size_t* size = nullptr) {
    std::lock_guard l(mu_);
    const size_t bound = limit < capacity_ ? limit : capacity_;
    if (!closed_) {
      for (; first != last && items_.size() < bound; ++first) items_.push_back(std::move(*first));
    }
    if (asleep != nullptr) *asleep = sleepers_ > 0;
    if (size != nullptr) *size = items_.size();
    return first;
  }

  // Wakes one waiting receiver, which then finds what TryPut queued.
  void Wake() override { not_empty_.notify_one(); }

  // Queues `v`, waiting while full. Fails with ErrChannelClosed once closed,
  // or with the ctx error when `ctx` ends first.
  Status Send(const Context& ctx, T v) {
    ContextCallback wake = ctx.OnDone([this] { wakeAll(); });  // outlives the lock below
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
    if (closed_) return Fail(ErrChannelClosed);
    if (ctx.Done()) return ctx.Err();
    items_.push_back(std::move(v));
    l.unlock();
    not_empty_.notify_one();
    return Ok();
  }

  // The oldest item, waiting while empty. Fails with the ctx error when `ctx`
  // ends (checked first, so a busy channel can't hold a cancelled consumer),
  // or with ErrChannelClosed once closed and drained.
  Result<T> Receive(const Context& ctx) { return receive(ctx, std::nullopt); }

  // Like Receive, also failing with ErrTimeout after `timeout`.
  Result<T> Receive(const Context& ctx, std::chrono::nanoseconds timeout) {
    auto now = std::chrono::steady_clock::now();
    auto max_wait = std::chrono::steady_clock::time_point::max() - now;
    return receive(
        ctx, timeout >= max_wait
                 ? std::chrono::steady_clock::time_point::max()
                 : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Waits until an item is queued, without taking it: Ok then. Fails with
  // the ctx error when `ctx` ends first, or with ErrChannelClosed once
  // closed and drained. A consumer that takes its items under a lock of its
  // own (shared with others that take them too) waits here, then takes
  // them with TryReceive under that lock, so they leave in order.
  Status Wait(const Context& ctx) {
    if (auto st = ctx.Err(); !st) return st;
    {
      std::lock_guard l(mu_);
      if (!items_.empty()) return Ok();
      if (closed_) return Fail(ErrChannelClosed);
    }
    ContextCallback wake = ctx.OnDone([this] { wakeAll(); });  // outlives the lock below
    std::unique_lock l(mu_);
    ++sleepers_;
    not_empty_.wait(l, [&] { return ctx.Done() || !items_.empty() || closed_; });
    --sleepers_;
    if (!items_.empty()) return Ok();
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(ErrChannelClosed);
  }

  // The oldest item if any, without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard l(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Moves up to `max` of the oldest items, in order, to the end of `out`
  // without waiting, under one hold of the lock; returns how many. A
  // consumer that works through a backlog takes it a slice at a time
  // instead of contending with the producer for every item.
  size_t TryReceiveInto(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      for (; n < max && !items_.empty(); ++n) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // TryReceiveInto that also stops right after the first item for which
  // `last(item)` holds, leaving what follows it queued: a consumer whose
  // work ends at such an item never takes items that belong to the next.
  template <typename Pred>
  size_t TryReceiveIntoUntil(std::vector<T>& out, size_t max, Pred last) {
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      while (n < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        ++n;
        if (last(out.back())) break;
      }
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // Refuses further sends and wakes every waiter. Queued items stay
  // receivable. Idempotent.
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  Result<T> receive(const Context& ctx,
                    std::optional<std::chrono::steady_clock::time_point> until) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (auto v = TryReceive()) return std::move(*v);
    ContextCallback wake = ctx.OnDone([this] { wakeAll(); });  // outlives the lock below
    std::unique_lock l(mu_);
    auto ready = [&] { return ctx.Done() || !items_.empty() || closed_; };
    ++sleepers_;
    bool woke = true;
    if (until) {
      woke = not_empty_.wait_until(l, *until, ready);
    } else {
      not_empty_.wait(l, ready);
    }
    --sleepers_;
    if (!woke) return Fail(ErrTimeout);
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (items_.empty()) return Fail(ErrChannelClosed);
    T out = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    not_full_.notify_one();
    return out;
  }

  // Taking the lock orders the wake-up after a waiter's predicate check, so
  // no cancel is missed.
  void wakeAll() {
    { std::lock_guard l(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t sleepers_ = 0;  // receivers inside a wait (counted under mu_)
  bool closed_ = false;
};

}  // namespace velmora::base
