/*
 * Exercises VM_DCHECK and SequenceChecker in builds with the checks on or off. The death tests
 * skip themselves when they are off; the others call CalledOnOwner directly or adapt the expected
 * count. Ownership is probed from a short-lived second thread.
 */
#include "base/check.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sequence_checker.h"

namespace velmora::base {
namespace {

// The join ends the thread before `ok` is read, so a plain bool will do. On a checker without an
// owner, the call makes that thread the owner.
bool OnOtherThread(const SequenceChecker& c) {
  bool ok = false;
  std::thread([&] { ok = c.CalledOnOwner(); }).join();
  return ok;
}

TEST(DCheckDeathTest, PlantedFailureAbortsWithItsCondition) {
  if (!VM_DCHECK_IS_ON) GTEST_SKIP() << "VM_DCHECK is off in this build";
  int queued = 3;
  EXPECT_DEATH(VM_DCHECK(queued < 2), "VM_DCHECK failed: queued < 2 at .*check_test.cc:");
  VM_DCHECK(queued == 3);  // a true condition passes
}

TEST(DCheckTest, ConditionRunsOnlyWhenOn) {
  int evaluated = 0;
  // When off, the condition sits inside sizeof, which leaves the increment unevaluated.
  VM_DCHECK(++evaluated > 0);
  EXPECT_EQ(evaluated, VM_DCHECK_IS_ON ? 1 : 0);
}

TEST(SequenceCheckerTest, FirstCallerOwns) {
  SequenceChecker c;
  EXPECT_TRUE(c.CalledOnOwner());
  EXPECT_TRUE(c.CalledOnOwner());
  EXPECT_FALSE(OnOtherThread(c));
  EXPECT_TRUE(c.CalledOnOwner());  // a refused call does not take it over
}

TEST(SequenceCheckerTest, DetachAndCopiesHandOver) {
  SequenceChecker c;
  ASSERT_TRUE(c.CalledOnOwner());
  SequenceChecker copy(c);
  EXPECT_TRUE(OnOtherThread(copy));
  EXPECT_FALSE(copy.CalledOnOwner());
  c.Detach();
  EXPECT_TRUE(OnOtherThread(c));
  EXPECT_FALSE(c.CalledOnOwner());
}

TEST(SequenceCheckerDeathTest, UseFromSecondThreadAborts) {
  if (!VM_DCHECK_IS_ON) GTEST_SKIP() << "VM_DCHECK is off in this build";
  // This style runs the test binary afresh for the child, which suits a statement that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SequenceChecker c;
        VM_DCHECK_OWNED(c);
        std::thread([&] { VM_DCHECK_OWNED(c); }).join();
      },
      "VM_DCHECK failed: \\(c\\).CalledOnOwner\\(\\)");
}

}  // namespace
}  // namespace velmora::base
