// Cancellation, deadlines and request-scoped values for blocking work.
//
// A `Context` travels with a unit of work (a request, a turn, a runner call).
// Whoever started the work can cancel it, or give it a deadline; whoever
// blocks on its behalf watches `Done()`, waits with `WaitFor`, or registers an
// `OnDone` callback that unblocks the call (closes a socket, kills a process).
// Contexts form a tree: cancelling a parent cancels every child, and a child's
// deadline is never later than its parent's. Values (request identity, chat
// id) ride along and are found from any descendant.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(30));
//   ContextCallback on_cancel = ctx.OnDone([&] { ::shutdown(fd, SHUT_RDWR); });
//   while (!ctx.Done()) { ... blocking read on fd ... }
//   if (auto st = ctx.Err(); !st) return st;  // "context deadline exceeded"
//   cancel();
//
// Thread-safety: thread-safe. A Context is a cheap handle (one shared pointer);
// copies share state and may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::base {

// Err() of a context that was cancelled.
inline const Error ErrCanceled = Error::New("context canceled");
// Err() of a context whose deadline passed.
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace context_internal {
struct CancelState;
struct Node;
}  // namespace context_internal

// Identifies one kind of context value. Identity is the key object's address,
// so declare each key once, with static storage:
//   inline const ContextKey<std::string> kChatIDKey{"chat_id"};
// Thread-safety: immutable.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  // For debugging only; two keys with the same name are still different keys.
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// Registration of an OnDone callback. Move-only. Destroying it or calling
// Release() before the callback ran unregisters it, so it never runs; if the
// callback is running on another thread at that moment, Release waits for it
// to finish, so the owner may then free whatever the callback touches.
// Thread-safety: one owner at a time; the callback itself may run on any thread.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&& other) noexcept;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback();

  // Unregisters (see above). Idempotent.
  void Release();

 private:
  friend struct context_internal::CancelState;
  ContextCallback(std::weak_ptr<context_internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

// See the header comment. A default-constructed Context is Background().
class Context {
 public:
  using CancelFunc = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // The root: never done, no deadline, no values.
  static Context Background();

  // A child that is done when `cancel` is called or when `parent` is done,
  // whichever comes first. Calling `cancel` more than once is harmless, and
  // calling it detaches the child from its parent, so short-lived children of
  // a long-lived parent do not pile up.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  // Like WithCancel, and also done (with ErrDeadlineExceeded) at `deadline`
  // or at the parent's deadline, whichever is earlier.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);

  // True once cancelled or past the deadline. Never goes back to false.
  bool Done() const;

  // Ok while live; ErrCanceled or ErrDeadlineExceeded once done. The error is
  // the one that ended this context or the ancestor it inherited from.
  Status Err() const;

  // The effective deadline (own or inherited), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done (forever for a context that can never be done).
  void Wait() const;
  // Blocks until done or `timeout` passed; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs `fn` exactly once when this context becomes done: on the thread that
  // cancels it, on the deadline timer's thread, or right here when already
  // done. Keep `fn` short and non-blocking; it must not throw. A context that
  // can never be done never runs it.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

  // A child carrying `value` under `key`; cancellation and deadline are the
  // parent's.
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return withValueErased(&key, std::make_shared<const T>(std::move(value)));
  }

  // The value nearest to this context under `key`, or nullptr. The pointer
  // stays valid while any Context holding that value lives.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

  // Same values, but never done and no deadline: for background work that
  // acts for the caller after the caller's own request ended.
  Context WithoutCancel() const;

 private:
  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  context_internal::CancelState* cancelState() const;
  Context withValueErased(const void* key, std::shared_ptr<const void> value) const;
  const void* findValue(const void* key) const;
  static std::pair<Context, CancelFunc> newChild(const Context& parent,
                                                 std::optional<Clock::time_point> deadline);

  // Null for Background.
  std::shared_ptr<const context_internal::Node> node_;
};

}  // namespace velmora::base
