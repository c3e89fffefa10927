#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora::base {
namespace context_internal {

using Clock = std::chrono::steady_clock;

// Cancellation state of one cancellable context. Value-only children share
// their parent's state.
struct CancelState : std::enable_shared_from_this<CancelState> {
  explicit CancelState(std::optional<Clock::time_point> d) : deadline(d) {}
  ~CancelState();

  // Marks done with `err` (or deadline exceeded when the deadline has passed,
  // so Err() never changes its answer), detaches from parent and timer, then
  // runs the callbacks one at a time. Only the first call does anything.
  void Cancel(const Error& err);

  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }
  bool IsDone() const { return done_flag.load(std::memory_order_acquire) || PastDeadline(); }

  ContextCallback Register(std::function<void()> fn);
  void Unregister(uint64_t id);

  // Immutable after construction.
  const std::optional<Clock::time_point> deadline;

  std::atomic<bool> done_flag{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // done, or a callback finished
  std::optional<Error> err;            // set once done
  ContextCallback parent_registration;
  std::optional<std::pair<Clock::time_point, uint64_t>> timer_key;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::thread::id firing_thread;  // the thread running callbacks, once done
  uint64_t running_id = 0;        // callback being run now, 0 when none
};

// A link of the context chain: either a value or a fresh cancellation scope.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null: never done
};

// One process-wide thread fires all deadlines; contexts that end early take
// their entry out so long timeouts on short requests don't accumulate.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction. The guard
    // stops and joins the thread at exit.
    static DeadlineTimer* timer = new DeadlineTimer;
    static Guard guard(timer);
    return *timer;
  }

  Key Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    std::lock_guard l(mu_);
    Key key{when, next_id_++};
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(state));
    if (!thread_.joinable() && !stopped_) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    if (earliest) cv_.notify_all();
    return key;
  }

  void Remove(const Key& key) {
    std::weak_ptr<CancelState> dropped;  // released outside the lock
    std::lock_guard l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
  }

 private:
  struct Guard {
    explicit Guard(DeadlineTimer* t) : timer(t) {}
    ~Guard() { timer->stop(); }
    DeadlineTimer* timer;
  };

  void stop() {
    std::jthread t;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    t.request_stop();
    {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
    if (t.get_id() == std::this_thread::get_id()) {
      // exit() called from a deadline callback: the thread ends with the process.
      t.detach();
      return;
    }
    t.join();
  }

  void run(std::stop_token st) {
    pthread_setname_np(pthread_self(), "ctx-deadline");
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(l, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto it = entries_.begin();
      if (Clock::now() < it->first.first) {
        Clock::time_point when = it->first.first;
        // Wake early when an earlier deadline arrives.
        cv_.wait_until(l, st, when,
                       [&] { return entries_.empty() || entries_.begin()->first.first < when; });
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(it->second);
      entries_.erase(it);
      l.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::jthread thread_;
};

CancelState::~CancelState() {
  if (timer_key) DeadlineTimer::Get().Remove(*timer_key);
}

void CancelState::Cancel(const Error& cause) {
  ContextCallback from_parent;
  std::optional<std::pair<Clock::time_point, uint64_t>> key;
  std::unique_lock l(mu);
  if (err) return;
  err = PastDeadline() ? ErrDeadlineExceeded : cause;
  done_flag.store(true, std::memory_order_release);
  firing_thread = std::this_thread::get_id();
  from_parent = std::move(parent_registration);
  key = std::exchange(timer_key, std::nullopt);
  cv.notify_all();
  l.unlock();

  // Detach before running callbacks; never while holding `mu`, since the
  // parent may be running our propagation callback right now.
  from_parent.Release();
  if (key) DeadlineTimer::Get().Remove(*key);

  l.lock();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    l.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "context: exception in done callback: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "context: exception in done callback\n");
    }
    fn = nullptr;  // destroy captures before telling waiters it finished
    l.lock();
    running_id = 0;
    cv.notify_all();
  }
}

ContextCallback CancelState::Register(std::function<void()> fn) {
  {
    std::lock_guard l(mu);
    if (!err && !PastDeadline()) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(fn));
      return ContextCallback(weak_from_this(), id);
    }
  }
  // Already done (or the deadline passed before the timer fired): make sure
  // the state is final, then run right here.
  Cancel(ErrDeadlineExceeded);
  fn();
  return ContextCallback();
}

void CancelState::Unregister(uint64_t id) {
  std::unique_lock l(mu);
  if (callbacks.erase(id) > 0) return;
  if (firing_thread == std::this_thread::get_id()) return;  // from inside a callback
  cv.wait(l, [&] { return running_id != id; });
}

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

// ---- ContextCallback

ContextCallback::ContextCallback(ContextCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ContextCallback::~ContextCallback() { Release(); }

void ContextCallback::Release() {
  if (id_ == 0) return;
  uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<CancelState> state = state_.lock();
  state_.reset();
  // Gone state: its callbacks can no longer run (a firing state is kept alive).
  if (state) state->Unregister(id);
}

// ---- Context

Context Context::Background() { return Context(); }

CancelState* Context::cancelState() const { return node_ ? node_->cancel.get() : nullptr; }

std::pair<Context, Context::CancelFunc> Context::newChild(
    const Context& parent, std::optional<Clock::time_point> deadline) {
  CancelState* up = parent.cancelState();
  if (up && up->deadline && (!deadline || *up->deadline <= *deadline)) {
    deadline = up->deadline;  // the parent's timer covers it
  }
  bool own_timer = deadline && (!up || up->deadline != deadline);

  auto state = std::make_shared<CancelState>(deadline);
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<CancelState> weak = state;

  if (up) {
    std::weak_ptr<CancelState> weak_up = up->weak_from_this();
    ContextCallback reg = up->Register([weak, weak_up] {
      auto child = weak.lock();
      auto from = weak_up.lock();
      if (child && from) child->Cancel(*from->err);
    });
    std::lock_guard l(state->mu);
    if (!state->err) state->parent_registration = std::move(reg);
  }
  if (own_timer) {
    if (Clock::now() >= *deadline) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      auto key = context_internal::DeadlineTimer::Get().Add(*deadline, weak);
      std::unique_lock l(state->mu);
      if (!state->err) {
        state->timer_key = key;
      } else {
        l.unlock();
        context_internal::DeadlineTimer::Get().Remove(key);
      }
    }
  }

  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return newChild(parent, std::nullopt);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  return newChild(parent, deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::nanoseconds timeout) {
  Clock::time_point now = Clock::now();
  // Saturate so huge timeouts (a "forever" sentinel) don't overflow.
  Clock::time_point deadline = timeout >= Clock::time_point::max() - now
                                   ? Clock::time_point::max()
                                   : now + std::chrono::duration_cast<Clock::duration>(timeout);
  return newChild(parent, deadline);
}

bool Context::Done() const {
  CancelState* s = cancelState();
  return s && s->IsDone();
}

Status Context::Err() const {
  CancelState* s = cancelState();
  if (!s) return Ok();
  std::lock_guard l(s->mu);
  if (s->err) return Fail(*s->err);
  if (s->PastDeadline()) return Fail(ErrDeadlineExceeded);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  CancelState* s = cancelState();
  return s ? s->deadline : std::nullopt;
}

void Context::Wait() const {
  CancelState* s = cancelState();
  if (!s) {
    // Never done: block for good, as a receive on a channel nobody closes.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock l(mu);
    for (;;) cv.wait(l);
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  Clock::time_point now = Clock::now();
  Clock::time_point until = timeout >= Clock::time_point::max() - now
                                ? Clock::time_point::max()
                                : now + std::chrono::duration_cast<Clock::duration>(timeout);
  CancelState* s = cancelState();
  if (!s) {
    std::this_thread::sleep_until(until);
    return false;
  }
  if (s->deadline && *s->deadline < until) until = *s->deadline;
  std::unique_lock l(s->mu);
  s->cv.wait_until(l, until, [&] { return s->err.has_value(); });
  return s->err.has_value() || s->PastDeadline();
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  CancelState* s = cancelState();
  if (!s) return ContextCallback();
  return s->Register(std::move(fn));
}

Context Context::withValueErased(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(node));
}

const void* Context::findValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::WithoutCancel() const {
  if (!node_) return *this;
  auto node = std::make_shared<Node>();
  node->parent = node_;  // keeps the values reachable
  return Context(std::move(node));
}

}  // namespace velmora::base
