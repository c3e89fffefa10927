// The event stream on its own: a shut stream drops, a full queue drops
// debug lines but makes other events wait until the stop context releases
// them, and the between-turn drain keeps only state after a cancelled turn.
#include "providers/acp/process/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace velmora::acp {
namespace {

std::vector<std::string> Types(const std::vector<ACPEventPtr>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(ev->type);
  return out;
}

ACPEvent Typed(std::string_view type) {
  ACPEvent ev;
  ev.type = std::string(type);
  return ev;
}

TEST(EventStreamTest, ShutOrClosedStreamDropsAndTellsNoSubscriber) {
  std::atomic<bool> open = true;
  EventStream s(8, log::Default(), base::Context::Background(), open);
  int told = 0;
  auto unsubscribe = s.Subscribe([&](const ACPEvent&) { ++told; });
  s.Emit(NewCompleteEvent("end_turn"));
  open = false;
  s.Emit(NewCompleteEvent("end_turn"));
  open = true;
  s.Close();
  s.Close();  // idempotent
  s.Emit(NewCompleteEvent("end_turn"));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(Types(s.Drain()), (std::vector<std::string>{"complete"}));
  unsubscribe();
  s.Notify(NewProcessStateEvent("ready"));
  EXPECT_EQ(told, 1);
}

TEST(EventStreamTest, FullQueueDropsDebugLinesAndHoldsOthersUntilStop) {
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> open = true;
  EventStream s(1, log::Default(), stop, open);
  s.Emit(NewCompleteEvent("end_turn"));
  s.Emit(Typed(kEventDebug));  // full: dropped at once
  EXPECT_EQ(s.Queue().Size(), 1u);

  std::atomic<bool> returned = false;
  std::thread emitter([&] {
    s.Emit(NewModeChangeEvent("plan", "client"));
    returned = true;
  });
  ASSERT_TRUE(base::testing::Eventually([&] { return s.Queue().Size() == 1; }));
  EXPECT_FALSE(returned.load());  // waiting for room
  cancel();
  emitter.join();
  EXPECT_EQ(Types(s.Drain()), (std::vector<std::string>{"complete"}));
}

TEST(EventStreamTest, BetweenTurnDrainDropsTheCancelledTurnsOutput) {
  for (bool cancelled : {false, true}) {
    std::atomic<bool> open = true;
    EventStream s(8, log::Default(), base::Context::Background(), open);
    s.Emit(Typed(kEventToken));
    s.Emit(NewModeChangeEvent("plan", "agent"));
    s.Emit(NewCompleteEvent("cancelled"));
    auto want = cancelled ? std::vector<std::string>{"mode_change"}
                          : std::vector<std::string>{"token", "mode_change", "complete"};
    EXPECT_EQ(Types(s.DrainBetweenTurns(cancelled)), want) << cancelled;
  }
}

}  // namespace
}  // namespace velmora::acp
