/*
 * Takes one LateBound slot from empty to filled and checks the exact error text of each refusal on
 * the way.
 */
#include "base/late_bound.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmora::base {
namespace {

TEST(LateBound, FilledOnceWithSomethingAndCheckedAtStart) {
  LateBound<std::string> slot("surface observer");
  EXPECT_EQ(slot.Get(), nullptr);
  auto never = slot.RequireFilled();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "late-bound \"surface observer\" was never filled");

  auto empty = slot.Fill(nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "late-bound \"surface observer\" filled with nothing");
  EXPECT_FALSE(slot.Filled());

  // Succeeds only because the refused null above left the slot empty; the order of the steps
  // matters, as they all share one slot and it cannot be emptied again.
  ASSERT_TRUE(slot.Fill(std::make_shared<std::string>("first")));
  auto twice = slot.Fill(std::make_shared<std::string>("second"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "late-bound \"surface observer\" filled twice");
  ASSERT_TRUE(slot.Filled());
  EXPECT_EQ(*slot.Get(), "first");  // a second fill changes nothing
  EXPECT_TRUE(slot.RequireFilled());
}

}  // namespace
}  // namespace velmora::base
