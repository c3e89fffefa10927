#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::base {

namespace {

// Threads of bounded runs that missed their deadline, and of tasks whose
// group was destroyed by the task itself. Allocated once and never
// freed: destroying it at exit would join threads that are stuck, which is
// exactly what leaving them behind avoids.
struct LeftBehind {
  std::mutex mu;
  std::list<std::jthread> threads;
  // Tasks whose group went with them, each with its end flag: such a task
  // ends on its own right after, so the ones that have ended are joined
  // when another is parked and at exit, and no ended thread is left unjoined.
  using Tasks = std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>>;
  Tasks tasks;

  // Takes the tasks that have ended out of the list, under mu. The caller
  // joins them after letting go of mu: a task's last act may be to let go
  // of another group that parks its own task here.
  Tasks takeEndedTasks() {
    Tasks ended;
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->second->load(std::memory_order_acquire) &&
          it->first.get_id() != std::this_thread::get_id()) {
        ended.splice(ended.end(), tasks, it);
      }
      it = next;
    }
    return ended;
  }
};

LeftBehind& leftBehind() {
  static LeftBehind* parked = [] {
    auto* p = new LeftBehind;
    std::atexit([] {
      // Such a task is at its last instructions: a moment is all it needs.
      LeftBehind& lb = leftBehind();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        LeftBehind::Tasks ended;
        bool all = false;
        {
          std::lock_guard l(lb.mu);
          ended = lb.takeEndedTasks();
          all = lb.tasks.empty();
        }
        ended.clear();  // joins them
        if (all || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return p;
  }();
  return *parked;
}

}  // namespace

TaskGroup::~TaskGroup() {
  Join();
  // Destroyed by one of its own tasks (its owner let go on that task): a
  // thread cannot join itself, so its entry is parked with the bounded runs
  // left behind, still owned, and the task ends on its own.
  std::list<Entry> own;
  {
    std::lock_guard l(mu_);
    own.swap(tasks_);
  }
  if (own.empty()) return;
  LeftBehind& parked = leftBehind();
  LeftBehind::Tasks ended;  // joined once the lock is let go (declared before it)
  std::lock_guard l(parked.mu);
  ended = parked.takeEndedTasks();
  for (Entry& e : own) parked.tasks.emplace_back(std::move(e.thread), std::move(e.finished));
}

void TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::list<Entry> reaped;  // joined outside the lock
  std::lock_guard l(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished->load(std::memory_order_acquire)) reaped.splice(reaped.end(), tasks_, it);
    it = next;
  }
  // A task started after stop was requested must see it from its first
  // instruction, so it gets an already-stopped token rather than a late request.
  std::optional<std::stop_source> stopped;
  if (stopping_) stopped.emplace().request_stop();
  std::jthread thread([name = std::move(name), fn = std::move(fn), finished,
                       stopped = std::move(stopped)](std::stop_token st) {
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      fn(stopped ? stopped->get_token() : st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task %s: uncaught exception: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "task %s: uncaught exception\n", name.c_str());
    }
    finished->store(true, std::memory_order_release);
  });
  if (stopping_) thread.request_stop();
  tasks_.push_back(Entry{std::move(thread), std::move(finished)});
  // `reaped` is destroyed after the lock is released (declared before it):
  // those threads have finished their work, so joining them is brief.
}

void TaskGroup::Every(std::string name, std::chrono::nanoseconds interval,
                      std::function<void(const Context&)> tick) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  Go(std::move(name), [interval, tick = std::move(tick)](std::stop_token st) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::stop_callback on_stop(st, [cancel = cancel] { cancel(); });
    while (!ctx.WaitFor(interval)) tick(ctx);
    cancel();
  });
}

void TaskGroup::RequestStop() {
  std::lock_guard l(mu_);
  stopping_ = true;
  for (Entry& e : tasks_) e.thread.request_stop();
}

void TaskGroup::Join() {
  RequestStop();
  const std::thread::id self = std::this_thread::get_id();
  std::list<Entry> own;  // the calling task's own entry, if any: it can't join itself
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) break;
      batch.swap(tasks_);
    }
    for (auto it = batch.begin(); it != batch.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == self) {
        own.splice(own.end(), batch, it);
      } else {
        it->thread.join();
      }
      it = next;
    }
  }
  if (!own.empty()) {
    std::lock_guard l(mu_);
    tasks_.splice(tasks_.end(), own);
  }
}

bool RunBounded(std::string name, std::function<void()> fn,
                std::chrono::steady_clock::time_point deadline) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::jthread thread([name = std::move(name), fn = std::move(fn), state] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task %s: uncaught exception: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "task %s: uncaught exception\n", name.c_str());
    }
    std::lock_guard l(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock l(state->mu);
    done = state->cv.wait_until(l, deadline, [&] { return state->done; });
  }
  if (done) {
    thread.join();
    return true;
  }
  LeftBehind& parked = leftBehind();
  std::lock_guard l(parked.mu);
  parked.threads.push_back(std::move(thread));
  return false;
}

size_t JoinLeftBehindTasks() {
  LeftBehind& parked = leftBehind();
  std::list<std::jthread> threads;
  LeftBehind::Tasks tasks;
  {
    std::lock_guard l(parked.mu);
    threads.swap(parked.threads);
    tasks.swap(parked.tasks);
  }
  const size_t n = threads.size() + tasks.size();
  for (std::jthread& t : threads) t.join();
  for (auto& task : tasks) task.first.join();
  return n;
}

}  // namespace velmora::base
