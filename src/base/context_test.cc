/*
 * Tests for the context tree: how cancellation, deadlines, values and done callbacks travel
 * between a context and those derived from it. Tests derive contexts from Background, trigger a
 * cancel function or let a timeout expire, then check Done, Err and the callbacks' effects. Err
 * converts to true while there is no error, so EXPECT_TRUE on it means still live. The threaded
 * tests use atomics and spin loops to force the interleaving they need.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// Lookup goes by the key object and not its name, so the tests share these two constants for both
// storing and reading.
const ContextKey<std::string> kChatKey{"chat_id"};
const ContextKey<int> kCountKey{"count"};

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  // The registration dies at the closing brace without the context ever being done, and destroying
  // it must not run the callback.
  bool ran = false;
  {
    ContextCallback cb = bg.OnDone([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesDescendantsOnlyDownward) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // The value node sits between parent and child, so the later cancel_parent check also proves
  // that cancellation passes through a context that has no cancel function of its own.
  Context with_value = parent.WithValue(kCountKey, 1);
  auto [child, cancel_child] = Context::WithCancel(with_value);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  cancel_child();  // twice is harmless
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  // ASSERT stops the test here if there is no error, since the next lines read error().
  ASSERT_FALSE(grandchild.Err());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(with_value.Done());
  EXPECT_TRUE(sibling.Done());
  // The context is already done, so the hour is never waited out; a broken wait would show as a
  // hanging test.
  EXPECT_TRUE(sibling.WaitFor(1h));
  sibling.Wait();

  // A child of an already-done parent starts done.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  // The timer thread runs the callback; nobody waits on ctx itself.
  std::promise<void> fired;
  // A promise throws when set twice, so this callback relies on running at most once. The promise
  // is declared before the registration and therefore outlives it.
  ContextCallback cb = ctx.OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ctx.Done());
  ASSERT_FALSE(ctx.Err());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));

  // Unlike the part above, this context has no callback, so the waiting call itself has to notice
  // the deadline.
  auto [waited, cancel_waited] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(waited.WaitFor(10s));
  EXPECT_TRUE(Is(waited.Err().error(), ErrDeadlineExceeded));
  cancel_waited();
}

// A child may shorten its parent's deadline but not extend it. With the parent at 1h, asking for
// 2h yields 1h, asking for 1min yields 1min, and a child or value context that asks for nothing
// reports 1h.
TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto now = Context::Clock::now();
  auto [parent, cancel_parent] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [later, cancel_later] = Context::WithDeadline(parent, now + 2h);
  auto [sooner, cancel_sooner] = Context::WithDeadline(parent, now + 1min);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  EXPECT_EQ(*sooner.Deadline(), now + 1min);
  EXPECT_EQ(*plain.Deadline(), now + 1h);
  EXPECT_EQ(*parent.WithValue(kCountKey, 3).Deadline(), now + 1h);

  // A deadline already in the past: done at once, and so are its children.
  auto [past, cancel_past] = Context::WithDeadline(parent, now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err().error(), ErrDeadlineExceeded));
  // The child takes over the parent's reason, so it reports the exceeded deadline and not a
  // cancellation.
  auto [past_child, cancel_past_child] = Context::WithCancel(past);
  EXPECT_TRUE(Is(past_child.Err().error(), ErrDeadlineExceeded));
  for (auto* c : {&cancel_parent, &cancel_later, &cancel_sooner, &cancel_plain, &cancel_past,
                  &cancel_past_child}) {
    (*c)();
  }
}

TEST(ContextTest, OnDoneRunsOnceAndReleaseUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  int released_runs = 0;
  ContextCallback kept = ctx.OnDone([&] { ++runs; });
  ContextCallback released = ctx.OnDone([&] { ++released_runs; });
  // Released before the cancel, so its counter must stay 0 while the kept registration counts 1,
  // even though cancel is called twice.
  released.Release();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(released_runs, 0);

  // Already done: runs right here.
  int immediate = 0;
  ContextCallback late = ctx.OnDone([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);

  // Moving a registration keeps it registered exactly once.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  int moved_runs = 0;
  ContextCallback a = ctx2.OnDone([&] { ++moved_runs; });
  ContextCallback b = std::move(a);
  // The registration now belongs to b, so releasing the moved-from object must not unregister it;
  // otherwise moved_runs would stay 0.
  a.Release();
  cancel2();
  EXPECT_EQ(moved_runs, 1);
}

// Three threads take part: the canceller runs the callback, which spins until let_go; the releaser
// calls Release meanwhile; the main thread checks that Release has not returned yet. This
// guarantee lets an owner free what a callback uses as soon as Release returns.
TEST(ContextTest, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, let_go{false}, finished{false}, released{false};
  ContextCallback cb = ctx.OnDone([&] {
    started = true;
    while (!let_go) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  std::thread releaser([&] {
    cb.Release();
    // The callback must be over before Release returns.
    EXPECT_TRUE(finished.load());
    released = true;
  });
  // Gives the releaser time to get into Release while the callback is still spinning.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released.load());
  // Must come before the joins: the callback, and with it both threads, can only finish once this
  // is set.
  let_go = true;
  releaser.join();
  canceller.join();
  EXPECT_TRUE(released.load());
}

// Cancel runs first, whose callback releases other before its turn comes, so other_runs stays 0.
// Release is called here from inside a running callback, on the cancelling thread.
TEST(ContextTest, CallbackMayReleaseItselfOrOthers) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ContextCallback self;
  ContextCallback other;
  int other_runs = 0;
  // Registration order decides run order here (first registered runs first).
  ContextCallback first = ctx.OnDone([&] {
    other.Release();
    self.Release();  // must not wait for itself
  });
  // The first callback captured other by reference, so it sees the registration assigned here
  // after it was itself registered.
  other = ctx.OnDone([&] { ++other_runs; });
  cancel();
  EXPECT_EQ(other_runs, 0);
}

// Eight threads each register a callback and then cancel the same context. A callback registered
// before the first cancel is run by it, and one registered later runs inside OnDone, so each round
// must count exactly 8 whatever the order.
TEST(ContextTest, ConcurrentCancelAndRegisterRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    constexpr int kThreads = 8;
    std::atomic<int> runs{0};
    // Sized up front so that each thread writes only its own slot and the vector never reallocates
    // under them.
    std::vector<ContextCallback> regs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i, c = cancel] {
        regs[i] = ctx.OnDone([&] { runs.fetch_add(1); });
        c();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), kThreads);
  }
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background().WithValue(kCountKey, 7));
  Context chat = ctx.WithValue(kChatKey, std::string("chat_1"));
  // The nearest value wins: shadow reads 8, while chat, which it was derived from, still reads 7.
  Context shadow = chat.WithValue(kCountKey, 8);
  ASSERT_NE(chat.Value(kChatKey), nullptr);
  EXPECT_EQ(*chat.Value(kChatKey), "chat_1");
  EXPECT_EQ(*chat.Value(kCountKey), 7);
  EXPECT_EQ(*shadow.Value(kCountKey), 8);
  EXPECT_EQ(ctx.Value(kChatKey), nullptr);
  const ContextKey<std::string> same_name{"chat_id"};
  EXPECT_EQ(chat.Value(same_name), nullptr);  // identity, not name

  // Detaching keeps the values but cuts the link to ctx, so the cancel below reaches chat and not
  // detached.
  Context detached = chat.WithoutCancel();
  cancel();
  EXPECT_TRUE(chat.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err());
  EXPECT_EQ(*detached.Value(kChatKey), "chat_1");
  // A detached context can still be the parent of a new cancellable one.
  auto [under, cancel_under] = Context::WithCancel(detached);
  EXPECT_FALSE(under.Done());
  cancel_under();
}

}  // namespace
}  // namespace velmora::base
