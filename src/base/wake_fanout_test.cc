#include "base/wake_fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace velmora::base {
namespace {

struct Counter : Wakeable {
  std::atomic<int> wakes{0};
  void Wake() override { wakes.fetch_add(1); }
};

TEST(WakeFanOut, EveryTargetIsWokenExactlyOnceWhateverTheListLength) {
  // Around the inline bound, a list that needs every helper, and one longer
  // than the helpers' slices can split evenly.
  for (size_t n : {0, 1, 8, 9, 17, 64, 65, 501}) {
    SCOPED_TRACE(n);
    std::vector<std::shared_ptr<Counter>> counters;
    {
      WakeFanOut fanout;
      for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<Wakeable>> targets;
        if (counters.empty()) {
          for (size_t i = 0; i < n; ++i) counters.push_back(std::make_shared<Counter>());
        }
        targets.assign(counters.begin(), counters.end());
        fanout.WakeAll(std::move(targets));
      }
    }  // the destructor waits for the slices the helpers still hold
    for (const auto& c : counters) EXPECT_EQ(c->wakes.load(), 3);
  }
}

TEST(WakeFanOut, ReceiversBlockedOnChannelsGetWhatTryPutQueued) {
  constexpr int kReaders = 40;
  constexpr int kEvents = 200;
  std::vector<std::shared_ptr<Channel<int>>> channels;
  for (int i = 0; i < kReaders; ++i) channels.push_back(std::make_shared<Channel<int>>(kEvents));
  std::vector<std::vector<int>> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (auto v = channels[i]->Receive(Context::Background())) got[i].push_back(*v);
    });
  }
  WakeFanOut fanout;
  for (int e = 0; e < kEvents; ++e) {
    std::vector<std::shared_ptr<Wakeable>> queued;
    for (auto& ch : channels) {
      if (ch->TryPut(e)) queued.push_back(ch);
    }
    ASSERT_EQ(queued.size(), channels.size());
    fanout.WakeAll(std::move(queued));
  }
  for (auto& ch : channels) ch->Close();
  for (auto& t : readers) t.join();
  std::vector<int> want(kEvents);
  for (int e = 0; e < kEvents; ++e) want[e] = e;
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(WakeFanOut, TryPutTellsWhetherAReceiverSleepsAndSoNeedsAWake) {
  Channel<int> ch(1 << 20);
  bool asleep = true;
  ASSERT_TRUE(ch.TryPut(0, &asleep));
  EXPECT_FALSE(asleep);  // nobody receives: nothing to wake
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (ch.Receive(Context::Background())) got.fetch_add(1);
  });
  // Sooner or later the reader sleeps on the empty channel; items put while
  // it was busy reach it without a wake, the others with one.
  int put = 1;
  EXPECT_TRUE(base::testing::Eventually([&] {
    bool a = false;
    EXPECT_TRUE(ch.TryPut(put++, &a));
    if (a) ch.Wake();
    return a;
  }));
  EXPECT_TRUE(base::testing::Eventually([&] { return got.load() == put; }));
  ch.Close();
  reader.join();
}

// Under a hand-off the caller wakes nobody: the targets of every fan-out
// are woken once each, by a helper, when the (innermost) hand-off ends; a
// reader asleep on its channel gets what was queued for it.
TEST(WakeFanOut, AHandOffWakesItsTargetsFromAHelperOnce) {
  struct Recorder : Wakeable {
    std::mutex mu;
    int wakes = 0;
    std::thread::id by;
    void Wake() override {
      std::lock_guard l(mu);
      ++wakes;
      by = std::this_thread::get_id();
    }
    int Wakes() {
      std::lock_guard l(mu);
      return wakes;
    }
  };
  std::vector<std::shared_ptr<Recorder>> r;
  for (int i = 0; i < 12; ++i) r.push_back(std::make_shared<Recorder>());
  auto list = [&](int from, int to) {
    return std::vector<std::shared_ptr<Wakeable>>(r.begin() + from, r.begin() + to);
  };
  auto ch = std::make_shared<Channel<int>>(4);
  std::atomic<int> got{-1};
  std::thread reader([&] {
    auto v = ch->Receive(Context::Background());
    got.store(v ? *v : -2);
  });
  {
    WakeFanOut a, b;
    {
      WakeHandOff outer;
      a.WakeAll(list(0, 2));
      b.WakeAll(list(2, 12));  // long enough for helpers of its own, if not handed off
      {
        WakeHandOff inner;
        a.WakeAll(list(0, 1));
        // Most likely asleep by now; a reader still awake needs no wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool asleep = false;
        ASSERT_TRUE(ch->TryPut(7, &asleep));
        if (asleep) b.WakeAll({ch});
      }
      EXPECT_TRUE(base::testing::Eventually([&] { return r[0]->Wakes() == 1; }));
      for (int i = 1; i < 12; ++i) EXPECT_EQ(r[i]->Wakes(), 0) << i;  // still held
    }
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(base::testing::Eventually([&] { return r[i]->Wakes() == (i == 0 ? 2 : 1); }));
      std::lock_guard l(r[i]->mu);
      EXPECT_NE(r[i]->by, std::this_thread::get_id()) << i;
    }
  }  // the fan-outs end after the hand-offs that used them
  reader.join();
  EXPECT_EQ(got.load(), 7);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r[i]->Wakes(), i == 0 ? 2 : 1) << i;
}

// Hand-overs in quick succession find the helper looking for them and are
// woken without a wake of their own; one after a pause finds it asleep and
// wakes it. Either way every target is woken once, soon, and an idle helper
// stops looking.
TEST(WakeFanOut, HandOversDuringABurstAndAfterAPauseAreWokenOnce) {
  std::vector<std::shared_ptr<Counter>> targets;
  for (int i = 0; i < 300; ++i) targets.push_back(std::make_shared<Counter>());
  WakeFanOut fanout;
  auto hand_over = [&](int i) {
    WakeHandOff handoff;
    fanout.WakeAll({targets[i]});
  };
  for (int i = 0; i < 200; ++i) {
    hand_over(i);
    std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 300 : 50));
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(base::testing::Eventually([&] { return targets[i]->wakes.load() == 1; })) << i;
  }

  // Idle: the helper sleeps until it is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long before = base::testing::VoluntarySwitches("wake-fanout-1");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(base::testing::VoluntarySwitches("wake-fanout-1") - before, 1);

  for (int i = 200; i < 300; ++i) {
    hand_over(i);
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Soon, not only eventually: a slice waits at most about one look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (targets[i]->wakes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(targets[i]->wakes.load(), 1) << i;
  }
}

// A fan-out ended while its helper looks for hand-overs on its timer still
// wakes what it was given and joins at once.
TEST(WakeFanOut, EndingWhileTheHelperLooksForWorkJoinsPromptly) {
  auto c = std::make_shared<Counter>();
  auto start = std::chrono::steady_clock::now();
  {
    WakeFanOut fanout;
    {
      WakeHandOff handoff;
      fanout.WakeAll({c});
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    {
      WakeHandOff handoff;
      fanout.WakeAll({c});
    }
  }
  EXPECT_EQ(c->wakes.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WakeFanOut, TryPutRefusesAFullOrClosedChannelLikeTrySend) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TryPut(1));
  EXPECT_FALSE(ch.TryPut(2));  // full
  ASSERT_TRUE(ch.TryReceive());
  ch.Close();
  EXPECT_FALSE(ch.TryPut(3));
  EXPECT_FALSE(ch.TryReceive());
}

}  // namespace
}  // namespace velmora::base
