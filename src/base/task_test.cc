#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velmora::base {
namespace {

TEST(TaskGroupTest, JoinStopsAndWaitsForEveryTask) {
  std::atomic<int> stopped{0};
  std::atomic<int> nested_ran{0};
  TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    group.Go("worker", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      stopped.fetch_add(1);
    });
  }
  // A task may start another task in the same group; Join waits for it too.
  group.Go("starter", [&](std::stop_token) {
    group.Go("nested", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      nested_ran = 1;
    });
  });
  group.Join();
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(nested_ran.load(), 1);
  group.Join();  // idempotent

  // After Join, a new task starts already asked to stop, and the destructor joins it.
  std::atomic<bool> saw_stop{false};
  group.Go("late", [&](std::stop_token st) { saw_stop = st.stop_requested(); });
  group.Join();
  EXPECT_TRUE(saw_stop.load());
}

// A component whose last owner lets go on one of its own tasks destroys its
// group there: the other tasks are joined, the calling one is parked (a
// thread cannot join itself) and ends on its own.
TEST(TaskGroupTest, DestroyedByItsOwnTaskParksThatTask) {
  JoinLeftBehindTasks();
  auto group = std::make_shared<TaskGroup>();
  std::atomic<bool> other_stopped{false};
  std::atomic<bool> owner_done{false};
  group->Go("other", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    other_stopped = true;
  });
  std::mutex mu;
  std::condition_variable cv;
  bool handed = false;
  group->Go("owner", [&, keep = std::shared_ptr<TaskGroup>()](std::stop_token) mutable {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return handed; });
    }
    keep.swap(group);
    keep.reset();  // ~TaskGroup on its own task
    EXPECT_TRUE(other_stopped.load());
    owner_done = true;
  });
  {
    std::lock_guard l(mu);
    handed = true;
  }
  cv.notify_all();
  // The owner task's thread is parked; joining it waits for its end.
  for (int i = 0; i < 6000 && !owner_done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(JoinLeftBehindTasks(), 1u);
  EXPECT_TRUE(owner_done.load());
}

TEST(TaskGroupTest, NamesThreadAndSurvivesExceptions) {
  std::string name;
  std::atomic<bool> after{false};
  {
    TaskGroup group;
    group.Go("a-rather-long-task-name", [&](std::stop_token) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
    });
    group.Go("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    group.Go("thrower2", [](std::stop_token) { throw 42; });
    group.Go("after", [&](std::stop_token) { after = true; });
  }  // destructor joins
  EXPECT_EQ(name, "a-rather-long-t");
  EXPECT_TRUE(after.load());
}

TEST(TaskGroupTest, EveryTicksUntilTheGroupStops) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  TaskGroup group;
  group.Every("ticker", std::chrono::milliseconds(1), [&](const Context& ctx) {
    if (running.fetch_add(1) != 0) overlapped = true;
    EXPECT_FALSE(ctx.Done());
    {
      std::lock_guard lock(mu);
      ++ticks;
    }
    cv.notify_all();
    running.fetch_sub(1);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ticks >= 3; });
  }
  group.Join();
  EXPECT_FALSE(overlapped.load());
}

TEST(TaskGroupTest, EveryEndsTheContextOfATickInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  TaskGroup group;
  group.Every("blocked", std::chrono::milliseconds(1), [&](const Context& ctx) {
    entered = true;
    ctx.Wait();  // returns only because Join cancels it
    saw_cancel = Is(ctx.Err().error(), ErrCanceled);
  });
  while (!entered.load()) std::this_thread::yield();
  group.Join();
  EXPECT_TRUE(saw_cancel.load());
}

TEST(TaskGroupTest, EveryWithoutAnIntervalStartsNothing) {
  std::atomic<int> ticks{0};
  TaskGroup group;
  for (auto interval : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(-1)}) {
    group.Every("never", interval, [&](const Context&) { ticks.fetch_add(1); });
  }
  group.Join();
  EXPECT_EQ(ticks.load(), 0);
}

// A bounded run that finishes in time is joined; one that hangs is left
// behind without holding up the caller, and can still be joined later.
TEST(RunBoundedTest, JoinsFinishedWorkAndLeavesHungWorkBehind) {
  std::atomic<bool> ran{false};
  EXPECT_TRUE(RunBounded(
      "quick", [&] { ran = true; }, std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(ran.load());

  // An exception ends the work like a return.
  EXPECT_TRUE(RunBounded(
      "thrower", [] { throw std::runtime_error("boom"); },
      std::chrono::steady_clock::now() + std::chrono::hours(1)));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> hung_finished{false};
  EXPECT_FALSE(RunBounded(
      "hung",
      [&] {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        hung_finished = true;
      },
      std::chrono::steady_clock::now()));
  EXPECT_FALSE(hung_finished.load());
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(JoinLeftBehindTasks(), 1u);
  EXPECT_TRUE(hung_finished.load());
  EXPECT_EQ(JoinLeftBehindTasks(), 0u);
}

}  // namespace
}  // namespace velmora::base
