/*
 * Checks the helpers behind turn latency records: the sliding event rate, the choice of a
 * correlation id and the attributes that describe running turns. Apart from one record at the
 * current time, the rate tests use fixed time points, so the expected rates are exact.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>

#include "api/turns/events/api_tables.h"
#include "api/turns/events/chat_turn_manager.h"

namespace velmora::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One hour past the clock's epoch, because Record takes a zero time point as now.
const auto kT0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

TEST(LatencyHelpersTest, RateWindowIsBoundedAndPrunesOnRecord) {
  LatencyRateWindow w(seconds(5), 5000);
  double rate = 0;
  // 5001 events 100 microseconds apart span half a second, so only the cap drops one: 5000 events
  // / 5 s = 1000.
  for (int i = 0; i < 5001; ++i) rate = w.Record(kT0 + std::chrono::microseconds(i * 100));
  EXPECT_DOUBLE_EQ(rate, 1000);  // the oldest was forgotten

  LatencyRateWindow spread(seconds(5), 5000);
  // Ten events over 3.6 s all fit the window: 10 / 5 s = 2.
  for (int i = 0; i < 10; ++i) rate = spread.Record(kT0 + milliseconds(i * 400));
  EXPECT_DOUBLE_EQ(rate, 2);
  // Six seconds after the last one every earlier event has left the window.
  EXPECT_DOUBLE_EQ(spread.Record(kT0 + milliseconds(3600) + seconds(6)), 0.2);

  // An event older than the stored ones stays until it becomes the oldest.
  LatencyRateWindow late(seconds(5), 5000);
  (void)late.Record(kT0 + seconds(10));
  // Both events count here, 2 / 5 s = 0.4. The record at 16 s moves the cutoff to 11 s, which
  // drops both and leaves 1 / 5 s = 0.2.
  EXPECT_DOUBLE_EQ(late.Record(kT0), 0.4);
  EXPECT_DOUBLE_EQ(late.Record(kT0 + seconds(16)), 0.2);

  // A zero time means now; a window of no length gives 0.
  LatencyRateWindow now(seconds(5), 10);
  EXPECT_DOUBLE_EQ(now.Record(), 0.2);
  LatencyRateWindow none(std::chrono::nanoseconds(0), 10);
  EXPECT_DOUBLE_EQ(none.Record(kT0), 0);
}

TEST(LatencyHelpersTest, CorrelationID) {
  struct Case {
    const char* id;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"   ", "turn_1", "turn_1"}, {"unknown", "turn_1", "turn_1"}, {"", "", "unknown"},
      {" \t", "", "unknown"},      {" corr ", "turn_1", "corr"},    {"UNKNOWN", "t", "UNKNOWN"},
      {" unknown ", "t", "t"},
  };
  // Blank ids and the exact lower-case word count as missing, after trimming; UNKNOWN is kept as a
  // real id.
  for (const auto& c : cases) {
    EXPECT_EQ(latencyCorrelationID(c.id, c.fallback), c.want) << "id=" << c.id;
  }
}

TEST(LatencyHelpersTest, RunningTurnAttributes) {
  // any_cast needs the exact stored type, so a count stored as a plain int would throw here.
  auto check = [](const observability::LatencyAttrs& a, int64_t count, bool chat, bool ws,
                  int64_t subs) {
    EXPECT_EQ(std::any_cast<int64_t>(a.at("active_streaming_turn_count")), count);
    EXPECT_EQ(std::any_cast<bool>(a.at("active_streaming_same_chat")), chat);
    EXPECT_EQ(std::any_cast<bool>(a.at("active_streaming_same_workspace")), ws);
    EXPECT_EQ(std::any_cast<int64_t>(a.at("turn_subscriber_count")), subs);
  };
  check(activeTurnLatencyAttrs(nullptr, "ws", "chat", "turn"), 0, false, false, 0);
  ChatTurnManager m;
  check(activeTurnLatencyAttrs(&m, "ws", "chat", "turn"), 0, false, false, 0);

  auto turn = m.StartTurn("chat_a", "ws_a", "llm", "anthropic");
  ASSERT_TRUE(turn) << turn.error().message();
  auto d = m.DiagnosticsSnapshot();
  ASSERT_EQ(d.entries.size(), 1u);
  std::string id = d.entries[0].turn_id;
  check(activeTurnLatencyAttrs(&m, "ws_a", "chat_a", id), 1, true, true,
        d.entries[0].subscriber_count);
  // The count covers running turns of other chats and workspaces too, so it stays 1 while both
  // flags are false.
  check(activeTurnLatencyAttrs(&m, "ws_b", "chat_b", "other"), 1, false, false, 0);
  // An empty workspace id never matches a turn's workspace.
  check(activeTurnLatencyAttrs(&m, "", "chat_b", "other"), 1, false, false, 0);

  EXPECT_EQ(workspaceSubscriberCount(nullptr, "ws_a"), 0);
}

}  // namespace
}  // namespace velmora::api
