#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TrySendNeverBlocksAndCloseDrains) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(2)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(3)));  // full
  EXPECT_EQ(ch.Size(), 2u);
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(4)));
  auto bg = Context::Background();
  EXPECT_TRUE(Is(ch.Send(bg, std::make_unique<int>(5)).error(), ErrChannelClosed));
  // Queued items are still delivered, in order, before "channel closed".
  auto a = ch.Receive(bg);
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, 1);
  auto b = ch.TryReceive();
  ASSERT_TRUE(b);
  EXPECT_EQ(**b, 2);
  auto end = ch.Receive(bg);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "channel closed");
  EXPECT_FALSE(ch.TryReceive());
}

TEST(ChannelTest, BlockedCallsWakeOnCancelCloseAndTimeout) {
  struct Case {
    const char* name;
    bool cancel;  // else close
    bool sender;  // else receiver
  };
  for (Case c : {Case{"cancel receiver", true, false}, Case{"close receiver", false, false},
                 Case{"cancel sender", true, true}, Case{"close sender", false, true}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    if (c.sender) {
      ASSERT_TRUE(ch.TrySend(0));  // full, so Send blocks
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Status result;
    std::thread t([&, ctx = ctx] {
      if (c.sender) {
        result = ch.Send(ctx, 1);
      } else {
        auto r = ch.Receive(ctx);
        result = r ? Ok() : Fail(r.error());
      }
    });
    std::this_thread::sleep_for(10ms);  // let it block (the outcome holds either way)
    c.cancel ? cancel() : ch.Close();
    t.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), c.cancel ? ErrCanceled : ErrChannelClosed));
  }

  Channel<int> ch(1);
  auto bg = Context::Background();
  auto r = ch.Receive(bg, 5ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout");
  // A deadline context wins over a longer receive timeout.
  auto [dl, cancel_dl] = Context::WithTimeout(bg, 5ms);
  auto d = ch.Receive(dl, 1h);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded));
  cancel_dl();
}

// Wait leaves the item for a TryReceive under the consumer's own lock, and
// a waiter counts as asleep for TryPut, so a publisher knows to wake it.
TEST(ChannelTest, WaitTakesNothingAndWakesOnPutCloseOrCancel) {
  auto bg = Context::Background();
  Channel<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Wait(bg));
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TryReceive(), 1);

  Status woke;
  std::thread waiter([&] { woke = ch.Wait(bg); });
  std::this_thread::sleep_for(10ms);  // most likely asleep by now
  bool asleep = false;
  ASSERT_TRUE(ch.TryPut(2, &asleep));
  // A waiter that slept needs the wake; one that had not found the item.
  if (asleep) ch.Wake();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ch.TryReceive(), 2);

  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread cancelled([&, ctx = ctx] { woke = ch.Wait(ctx); });
  std::this_thread::sleep_for(10ms);
  cancel();
  cancelled.join();
  EXPECT_TRUE(Is(woke.error(), ErrCanceled));

  ASSERT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_TRUE(ch.Wait(bg));  // closed, but not drained
  (void)ch.TryReceive();
  EXPECT_TRUE(Is(ch.Wait(bg).error(), ErrChannelClosed));
}

// The run forms keep order, never pass the bound they are given or the
// capacity, report the size they leave, and a closed channel takes nothing
// new but still gives what it holds.
TEST(ChannelTest, RunsGoInAndOutInOrderWithinTheirBounds) {
  Channel<std::unique_ptr<int>> ch(5);
  auto items = [](int from, int n) {
    std::vector<std::unique_ptr<int>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<int>(from + i));
    return v;
  };
  auto run = items(1, 4);
  size_t size = 99;
  bool asleep = true;
  // A limit under the capacity keeps the slots above it free.
  auto rest = ch.TryPutRange(run.begin(), run.end(), 3, &asleep, &size);
  EXPECT_EQ(rest - run.begin(), 3);
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(asleep);
  ASSERT_TRUE(run[3]);  // not taken, still the caller's
  EXPECT_EQ(*run[3], 4);
  // A limit above the capacity stops at the capacity.
  auto more = items(4, 4);
  rest = ch.TryPutRange(more.begin(), more.end(), 100, nullptr, &size);
  EXPECT_EQ(rest - more.begin(), 2);
  EXPECT_EQ(size, 5u);

  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(ch.TryReceiveInto(out, 2), 2u);
  EXPECT_EQ(ch.TryReceiveInto(out, 10), 3u);
  EXPECT_EQ(ch.TryReceiveInto(out, 10), 0u);
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*out[i], i + 1);

  auto late = items(10, 2);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(9)));
  ch.Close();
  rest = ch.TryPutRange(late.begin(), late.end(), 5, nullptr, &size);
  EXPECT_EQ(rest, late.begin());
  EXPECT_EQ(size, 1u);
  out.clear();
  EXPECT_EQ(ch.TryReceiveInto(out, 10), 1u);
  EXPECT_EQ(*out[0], 9);
}

// A run taken up to a marked item leaves what follows it queued.
TEST(ChannelTest, RunsTakenUntilAMarkStopAfterIt) {
  const auto odd = [](int v) { return v % 2 != 0; };
  struct Case {
    std::vector<int> queued;
    size_t max;
    std::vector<int> taken;
  };
  for (const Case& c : std::vector<Case>{{{2, 4, 5, 6, 7}, 10, {2, 4, 5}},
                                         {{1, 2}, 10, {1}},
                                         {{2, 4, 6}, 2, {2, 4}},
                                         {{2, 4}, 10, {2, 4}},
                                         {{}, 10, {}},
                                         {{3}, 0, {}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.queued));
    Channel<int> ch(8);
    for (int v : c.queued) ASSERT_TRUE(ch.TrySend(v));
    std::vector<int> out = {-1};  // appended to, never cleared
    EXPECT_EQ(ch.TryReceiveIntoUntil(out, c.max, odd), c.taken.size());
    std::vector<int> want = {-1};
    want.insert(want.end(), c.taken.begin(), c.taken.end());
    EXPECT_EQ(out, want);
    EXPECT_EQ(ch.Size(), c.queued.size() - c.taken.size());
  }
}

// A sender blocked on a full channel goes on once a run is taken out.
TEST(ChannelTest, TakingARunFreesABlockedSender) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  auto bg = Context::Background();
  Status sent;
  std::thread sender([&] { sent = ch.Send(bg, 3); });
  std::this_thread::sleep_for(10ms);  // most likely blocked by now
  std::vector<int> out;
  EXPECT_EQ(ch.TryReceiveInto(out, 8), 2u);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.TryReceive(), 3);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  auto bg = Context::Background();
  std::vector<std::thread> consumers, producers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive(bg)) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(bg, i));
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace velmora::base
