/*
 * Checks that a guard runs on fall-through, early return and exception, in reverse order of
 * declaration, and that Release cancels it.
 */
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::base {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutInReverseOrder) {
  std::vector<std::string> ran;
  auto leave = [&](bool early) {
    ScopeExit first([&] { ran.push_back("first"); });
    ScopeExit second([&] { ran.push_back("second"); });
    if (early) return;
    ran.push_back("body");
  };
  leave(false);
  EXPECT_EQ(ran, (std::vector<std::string>{"body", "second", "first"}));
  ran.clear();
  leave(true);
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));

  ran.clear();
  // The guard sits inside the throwing block, so its entry in ran can only come from unwinding.
  EXPECT_THROW(
      {
        ScopeExit guard([&] { ran.push_back("unwound"); });
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"unwound"}));
}

TEST(ScopeExitTest, ReleasedGuardDoesNotRun) {
  int runs = 0;
  {
    ScopeExit kept([&] { ++runs; });
    // The different increments tell the guards apart: 1 means only kept ran, 11 would mean both
    // did.
    ScopeExit dropped([&] { runs += 10; });
    dropped.Release();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velmora::base
