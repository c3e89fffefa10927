// Named background threads that are always joined.
//
// A `TaskGroup` owns the threads a component starts for its long-running
// work. Each task gets a `std::stop_token`; `Join()` (and the destructor) asks
// every task to stop and waits for all of them, so a component that owns a
// group can never leave a thread running past its own lifetime.
//
//   TaskGroup tasks;
//   tasks.Go("lease-sweeper", [this](std::stop_token st) {
//     while (!st.stop_requested()) sweepOnce();
//   });
//   ...
//   tasks.Join();  // in Close()/Shutdown()
//
// `Every` is the periodic form: a task that runs its tick once per interval
// until the group stops, with a context that ends when it does, so a tick in
// progress can give up early.
//
//   tasks.Every("hub-maintenance", std::chrono::seconds(30),
//               [hub](const Context& ctx) { hub->PruneExpiredSurfaces(ctx); });
//
// `RunBounded` is for the one place that must not wait for ever: a shutdown
// step that may hang. It runs the work on its own thread and waits until a
// deadline; work that has not returned by then is left running, still owned
// (parked, never detached), so the process can exit without it.
//
//   if (!RunBounded("close store", [&] { store->Close(); }, deadline)) {
//     logger.Warn("cleanup step left behind", {log::String("step", "store")});
//   }
//
// Thread-safety: thread-safe; tasks may start further tasks in the same group.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"

namespace velmora::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins (see Join). Destroyed by one of its own tasks (the owner let go
  // on that task), it parks that task's thread with those RunBounded leaves
  // behind, since a thread cannot join itself; the task ends on its own.
  ~TaskGroup();

  // Starts `fn` on a new thread named `name` (cut to 15 characters, the
  // kernel's limit). An exception escaping `fn` is logged to stderr and ends
  // only that task. After RequestStop or Join the new task starts with its
  // stop already requested. Threads of finished tasks are reaped here, so a
  // long-lived group that runs many short tasks doesn't accumulate them.
  void Go(std::string name, std::function<void(std::stop_token)> fn);

  // Starts a task named `name` that calls `tick` once every `interval`, the
  // first time one interval after the start, until stop is requested. The
  // context given to `tick` ends (canceled) at that request. A tick that runs
  // longer than the interval delays the next one; ticks never overlap. A
  // non-positive interval starts nothing.
  void Every(std::string name, std::chrono::nanoseconds interval,
             std::function<void(const Context&)> tick);

  // Requests stop on every task, running or started later. Does not wait.
  void RequestStop();

  // Requests stop, then waits for every task, including ones started while
  // joining. Idempotent. Called from one of the group's own tasks, it waits
  // for all the others.
  void Join();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::mutex mu_;
  std::list<Entry> tasks_;
  bool stopping_ = false;
};

// Runs `fn` on a new thread named `name` and waits for it until `deadline`.
// True when it returned in time; its thread is then joined. False when the
// deadline passed first: the thread is parked in a process-wide list and
// keeps running; nothing waits for it on the way out of the process. An
// exception escaping `fn` is logged to stderr and counts as returning.
bool RunBounded(std::string name, std::function<void()> fn,
                std::chrono::steady_clock::time_point deadline);

// Waits for every thread RunBounded has left behind (tests, so that nothing
// outlives them). Gives how many it waited for.
size_t JoinLeftBehindTasks();

}  // namespace velmora::base
