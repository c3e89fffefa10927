/*
 * Checks the identifier makers by the form of their output and by properties that hold over many
 * calls, since the values themselves are random. NewULID is tested for its embedded time, strict
 * order and uniqueness across threads, which all rest on one state shared by the process.
 * NewRandomULID is tested for the opposite trait, random parts that do not follow from one
 * another.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace velmora::base {
namespace {

TEST(IdsTest, ULIDShapeTimeAndOrder) {
  auto ms_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // The two clock readings bracket the call. The upper bound also needs the generator's stored
  // millisecond not to be ahead of the clock, as it would be after the clock stepped back.
  int64_t before = ms_now();
  std::string prev = NewULID();
  int64_t after = ms_now();
  ASSERT_EQ(prev.size(), 26u);
  int64_t ms = 0;
  // The first ten characters are the time in base 32, most significant first: "0000000010" would
  // read as 32.
  for (int i = 0; i < 10; ++i) ms = ms * 32 + static_cast<int64_t>(alphabet.find(prev[i]));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // Many in the same millisecond still sort strictly.
  for (int i = 0; i < 20000; ++i) {
    std::string next = NewULID();
    ASSERT_EQ(next.find_first_not_of(alphabet), std::string::npos) << next;
    // Comparing text matches comparing numbers because the length is fixed and the alphabet
    // ascends in ASCII.
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(IdsTest, ULIDsUniqueAcrossThreads) {
  std::vector<std::vector<std::string>> got(4);
  {
    // Leaving this block joins the threads, so the vectors are complete before they are read. Each
    // thread appends only to its own vector, and the outer one is never resized.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 5000; ++i) out.push_back(NewULID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 20000u);
}

TEST(IdsTest, RandomULIDsShareNoRandomPartWithinAMillisecond) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> all;
  std::set<std::string> random_parts;
  std::string prev = NewRandomULID();
  int differing_tails = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string next = NewRandomULID();
    ASSERT_EQ(next.size(), 26u);
    ASSERT_EQ(next.find_first_not_of(alphabet), std::string::npos) << next;
    all.insert(next);
    random_parts.insert(next.substr(10));
    // A monotonic maker changes only the last digits; fresh bits change the
    // leading random digits almost always.
    if (next.substr(10, 8) != prev.substr(10, 8)) ++differing_tails;
    prev = next;
  }
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(random_parts.size(), 2000u);
  // Eight digits hold 40 bits, so two fresh values agree there about once in 2^40 pairs;
  // incrementing would leave them equal on nearly every call within a millisecond.
  EXPECT_GE(differing_tails, 1990);
}

TEST(IdsTest, UUIDAndHex) {
  std::string u = NewUUIDv4();
  ASSERT_EQ(u.size(), 36u);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(u[i], '-');
  EXPECT_EQ(u[14], '4');
  // The variant fixes the top two bits of this digit to 10, leaving 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(NewUUIDv4(), u);

  std::string h = RandomHex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(RandomHex(0), "");
}

}  // namespace
}  // namespace velmora::base
