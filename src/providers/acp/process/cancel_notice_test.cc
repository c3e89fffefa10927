// When a "cancelled" permission answer waits for the prompt's session/cancel.
#include "providers/acp/process/cancel_notice.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;

// A wait that must not be held: the limit is far beyond any such call, so
// only a wrongly held one reaches it (and then returns false).
constexpr auto kNeverReached = std::chrono::milliseconds(60'000);

TEST(CancelNoticeTest, OnlyACancelledPromptThatHasNotToldHoldsTheAnswer) {
  const base::Context stop = base::Context::Background();
  CancelNotice n;
  // No prompt, and a prompt that runs: at once.
  EXPECT_TRUE(n.WaitUntilTold(stop, kNeverReached));
  auto [prompt, cancel] = base::Context::WithCancel(base::Context::Background());
  const auto token = n.Arm(prompt);
  EXPECT_TRUE(n.WaitUntilTold(stop, kNeverReached));

  // Cancelled: held until the prompt releases, from its own thread.
  cancel();
  std::atomic<bool> released{false};
  std::thread prompt_thread([&] {
    std::this_thread::sleep_for(50ms);
    released = true;
    n.Release(token);
  });
  EXPECT_TRUE(n.WaitUntilTold(stop, kNeverReached));
  EXPECT_TRUE(released.load());
  prompt_thread.join();

  // After the release, and after the prompt's end, at once; a stale token
  // releases nothing of the next prompt.
  EXPECT_TRUE(n.WaitUntilTold(stop, kNeverReached));
  auto [next, cancel_next] = base::Context::WithCancel(base::Context::Background());
  (void)n.Arm(next);
  cancel_next();
  n.Release(token);
  EXPECT_FALSE(n.WaitUntilTold(stop, 20ms));
}

TEST(CancelNoticeTest, APromptThatNeverTellsHoldsNoLongerThanTheLimitOrTheStop) {
  CancelNotice n;
  auto [prompt, cancel] = base::Context::WithCancel(base::Context::Background());
  (void)n.Arm(prompt);
  cancel();
  EXPECT_FALSE(n.WaitUntilTold(base::Context::Background(), 20ms));

  // The process stopping ends the wait, already stopped or meanwhile.
  auto [stop, stop_now] = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&, stop_now = stop_now] {
    std::this_thread::sleep_for(50ms);
    stop_now();
  });
  EXPECT_FALSE(n.WaitUntilTold(stop, kNeverReached));
  stopper.join();
  EXPECT_FALSE(n.WaitUntilTold(stop, kNeverReached));

  // A next prompt armed meanwhile ends the wait for the one before it.
  CancelNotice m;
  auto [first, cancel_first] = base::Context::WithCancel(base::Context::Background());
  (void)m.Arm(first);
  cancel_first();
  std::thread next_prompt([&] {
    std::this_thread::sleep_for(50ms);
    (void)m.Arm(base::Context::Background());
  });
  EXPECT_TRUE(m.WaitUntilTold(base::Context::Background(), kNeverReached));
  next_prompt.join();
}

}  // namespace
}  // namespace velmora::acp
