/*
 * Checks ConcurrentMap on one thread, where each expectation builds on the entries the earlier
 * calls left, and then under contention from eight threads. The threaded tests read their results
 * after an inner block has destroyed its vector of std::jthread, which joins every thread first.
 */
#include "base/concurrent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::base {
namespace {

TEST(ConcurrentMapTest, EachCallIsOneStep) {
  ConcurrentMap<std::vector<std::string>> m;
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_FALSE(m.Contains("a"));

  m.Store("a", {"x"});
  EXPECT_EQ(m.Load("a"), (std::vector<std::string>{"x"}));
  // Update changes a present value only.
  EXPECT_EQ(m.Update("a", [](auto& v) { v.push_back("y"); }), (std::vector<std::string>{"x", "y"}));
  bool called = false;
  EXPECT_EQ(m.Update("missing", [&](auto&) { called = true; }), std::nullopt);
  EXPECT_FALSE(called);
  EXPECT_FALSE(m.Contains("missing"));
  // Upsert starts a missing key from an empty value.
  EXPECT_EQ(m.Upsert("b", [](auto& v) { v.push_back("z"); }), (std::vector<std::string>{"z"}));
  EXPECT_EQ(m.Size(), 2u);

  // A loaded copy is not a view into the map.
  auto copy = *m.Load("a");
  copy.clear();
  EXPECT_EQ(m.Load("a")->size(), 2u);

  auto snap = m.Snapshot();
  // Snapshot has no fixed order, so sort before indexing; pairs compare by key first, and the keys
  // are unique.
  std::sort(snap.begin(), snap.end());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "a");
  EXPECT_EQ(snap[1].first, "b");

  EXPECT_EQ(m.LoadAndDelete("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.LoadAndDelete("a"), std::nullopt);
  EXPECT_TRUE(m.Delete("b"));
  EXPECT_FALSE(m.Delete("b"));
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMapTest, ConcurrentChangesAreNeverLost) {
  ConcurrentMap<int> counts;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The first Upsert of a key starts from a value-initialized int, 0, so n calls leave
          // exactly n.
          counts.Upsert("shared", [](int& v) { ++v; });
          counts.Upsert("own-" + std::to_string(t), [](int& v) { ++v; });
          (void)counts.Snapshot();  // walks while others write
        }
      });
    }
  }
  // 8 threads times 2000 rounds gives 16000; a lost increment would leave less.
  EXPECT_EQ(counts.Load("shared"), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.Load("own-" + std::to_string(t)), kPerThread);
}

TEST(ConcurrentMapTest, OneOfManyConcurrentInsertsOfAKeyWins) {
  ConcurrentMap<int> m;
  std::atomic<int> won = 0;
  {
    std::vector<std::jthread> threads;
    // Values start at 1, so that 0 in `won` can only mean no insert succeeded.
    for (int t = 1; t <= 8; ++t) {
      threads.emplace_back([&, t] {
        // Nothing deletes "k", so one Insert at most returns true and `won` is not overwritten by
        // a later thread.
        if (m.Insert("k", t)) won = t;
      });
    }
  }
  ASSERT_NE(won.load(), 0);
  EXPECT_EQ(m.Load("k"), won.load()) << "the winner's value, never replaced";
  EXPECT_FALSE(m.Insert("k", 99));
  EXPECT_EQ(m.Load("k"), won.load());
}

}  // namespace
}  // namespace velmora::base
