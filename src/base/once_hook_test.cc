#include "base/once_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::base {
namespace {

TEST(OnceHook, RunsOnceWhicheverComesFirstAndNeverAfterDisarm) {
  int runs = 0;
  auto count = [&] { ++runs; };

  OnceHook armed_first;
  armed_first.Arm(count);
  armed_first.Run();
  armed_first.Run();
  EXPECT_EQ(runs, 1);

  // The drop came before the handler armed it: arming runs it.
  OnceHook run_first;
  run_first.Run();
  EXPECT_TRUE(run_first.Fired());
  run_first.Arm(count);
  EXPECT_EQ(runs, 2);
  run_first.Run();
  EXPECT_EQ(runs, 2);

  OnceHook disarmed;
  disarmed.Arm(count);
  disarmed.Disarm();
  disarmed.Run();
  disarmed.Arm(count);  // a handler that is done does not arm again
  EXPECT_EQ(runs, 2);
}

// A hook marked due runs once whichever of Run, Arm and Disarm comes next;
// without the mark a Disarm before the Run cancels it.
TEST(OnceHook, ADueHookRunsOnceWhoeverComesFirst) {
  struct Case {
    const char* name;
    const char* steps;  // a = Arm, d = MarkDue, r = Run, x = Disarm
    int runs;
  };
  const Case cases[] = {
      {"due, then disarmed before the run", "adxr", 1}, {"due, run, then disarmed", "adrx", 1},
      {"due before it was armed", "darx", 1},           {"due twice", "addrx", 1},
      {"not due, disarmed before the run", "axr", 0},   {"disarmed, then due", "axdr", 0},
  };
  for (const Case& c : cases) {
    int runs = 0;
    OnceHook hook;
    for (const char* p = c.steps; *p; ++p) {
      switch (*p) {
        case 'a':
          hook.Arm([&] { ++runs; });
          break;
        case 'd':
          hook.MarkDue();
          break;
        case 'r':
          hook.Run();
          break;
        case 'x':
          hook.Disarm();
          break;
      }
    }
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

TEST(OnceHook, DisarmWaitsForARunInProgress) {
  OnceHook hook;
  std::atomic<bool> started{false}, finished{false};
  hook.Arm([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread runner([&] { hook.Run(); });
  while (!started) std::this_thread::yield();
  hook.Disarm();
  // What the function uses may be freed now.
  EXPECT_TRUE(finished);
  runner.join();
}

}  // namespace
}  // namespace velmora::base
