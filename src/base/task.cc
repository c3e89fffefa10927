#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::base {

TaskGroup::~TaskGroup() { Join(); }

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

}  // namespace velmora::base
