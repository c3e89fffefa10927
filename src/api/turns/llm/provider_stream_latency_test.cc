/*
 * Drives the tracker with invented arrival times and reads its spans back from a JSON log held in
 * memory, so nothing sleeps. Each test builds its own fixture with its own rate window, which
 * keeps the server-wide window out of the expected rates. Log lines are matched by fragments, so
 * other fields may change freely.
 */
#include "api/turns/llm/provider_stream_latency.h"

#include <gtest/gtest.h>

#include "base/log/handlers.h"
#include "base/log/writer.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// `out` must stay declared before `logger`, whose handler is built on it.
struct Fixture {
  log::StringWriter out;
  log::Logger logger{std::make_shared<log::JSONHandler>(out, log::Level::kDebug)};
  LatencyRateWindow rate{5s, 5000};
  LatencyTurnRef turn{.turn_id = "turn_1", .chat_id = "chat_1", .workspace_id = "ws_1"};

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string all = out.str();
    // Collects newline-terminated lines only; text after the last newline would be left out, and
    // an empty log gives no lines.
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(all.substr(at, nl - at));
    }
    return lines;
  }
};

// Walks both sides of the 500 ms threshold. The last step, 10 ms after a long silence, shows that
// a gap runs from the previous event and not from the last logged one.
TEST(ProviderStreamLatency, GapSpansFromTheSecondEventAtTheThreshold) {
  Fixture f;
  ProviderStreamLatencyTracker t(f.logger, "", "llm", "openai", &f.turn, "gpt", f.rate);
  EXPECT_EQ(t.correlation_id(), "turn_1");
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  struct Step {
    std::chrono::nanoseconds after;  // since the previous event
    bool logged;
  } steps[] = {{0ns, false}, {499ms, false}, {500ms, true}, {1999ms, true}, {10ms, false}};
  auto at = t0;
  size_t logged = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The arrivals fall at 100 s, 100.499 s, 100.999 s, 102.998 s and 103.008 s.
    at += steps[i].after;
    auto arrival = t.recordEventArrival({}, "token", at);
    EXPECT_EQ(arrival.gap, i == 0 ? 0ns : steps[i].after) << i;
    logged += steps[i].logged;
    // Counting after every step ties each span to the event that caused it, which a total at the
    // end would not.
    EXPECT_EQ(f.Lines().size(), logged) << i;
  }
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const char* want :
       {"\"msg\":\"latency span exceeded threshold\"",
        "\"span\":\"server.streaming.provider_event_gap\"", "\"component\":\"server.streaming\"",
        "\"latency_owner\":\"agent\"", "\"latency_impact\":\"agent_busy\"", "\"result\":\"ok\"",
        "\"provider_event_gap_ms\":500", "\"latency_correlation_id\":\"turn_1\"",
        "\"model_known\":true", "\"stream_event_type\":\"token\""}) {
    EXPECT_NE(lines[0].find(want), std::string::npos) << want << " in " << lines[0];
  }
  EXPECT_NE(lines[1].find("\"provider_event_gap_ms\":1999"), std::string::npos) << lines[1];
}

// Covers a padded correlation id, which wins over the turn id once trimmed, and a model of blanks,
// which counts as not known.
TEST(ProviderStreamLatency, ProcessingSpans) {
  Fixture f;
  ProviderStreamLatencyTracker t(f.logger, "  corr_9 ", "acp", "claude", &f.turn, "  ", f.rate);
  EXPECT_EQ(t.correlation_id(), "corr_9");
  auto first = t.recordEventArrival({}, "tool_call", std::chrono::steady_clock::time_point(1s));
  t.recordProcessing({}, "tool_call", 99ms, first.gap, true, first.events_per_second);
  // Neither the first arrival nor 99 ms of processing may log, so the next call's 100 ms gives the
  // first line.
  EXPECT_EQ(f.out.str(), "");
  t.recordProcessing({}, "tool_call", 100ms, first.gap, true, first.events_per_second);
  // The gap and rate are passed in directly, showing that recordProcessing reports its arguments
  // and does not use the tracker's own last arrival.
  t.recordProcessing({}, "error", 250ms, 7ms, false, 0.4);
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const char* want :
       {"\"span\":\"server.streaming.event_processing\"", "\"latency_owner\":\"velmora\"",
        "\"latency_impact\":\"velmora_added_delay\"", "\"result\":\"ok\"",
        "\"provider_event_gap_ms\":0", "\"event_processing_ms\":100", "\"model_known\":false",
        "\"provider_type\":\"acp\""}) {
    EXPECT_NE(lines[0].find(want), std::string::npos) << want << " in " << lines[0];
  }
  EXPECT_NE(lines[1].find("\"result\":\"stopped\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"provider_event_gap_ms\":7"), std::string::npos);
  EXPECT_NE(lines[1].find("\"event_processing_ms\":250"), std::string::npos);
}

// Two trackers share one window, so each sees the other's events. At 6.5 s the window reaches back
// to 1.5 s: the arrivals at 0 s and 1 s are gone, leaving those at 2 s and 6.5 s, or 2 / 5.
TEST(ProviderStreamLatency, EventsPerSecondIsServerWide) {
  Fixture f;
  ProviderStreamLatencyTracker a(f.logger, "", "llm", "p", &f.turn, "m", f.rate);
  ProviderStreamLatencyTracker b(f.logger, "", "llm", "p", nullptr, "m", f.rate);
  EXPECT_EQ(b.correlation_id(), "unknown");
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  EXPECT_DOUBLE_EQ(a.recordEventArrival({}, "token", t0).events_per_second, 1.0 / 5);
  EXPECT_DOUBLE_EQ(b.recordEventArrival({}, "token", t0 + 1s).events_per_second, 2.0 / 5);
  EXPECT_DOUBLE_EQ(a.recordEventArrival({}, "token", t0 + 2s).events_per_second, 3.0 / 5);
  // Arrivals older than five seconds leave the window.
  EXPECT_DOUBLE_EQ(b.recordEventArrival({}, "token", t0 + 6500ms).events_per_second, 2.0 / 5);
  // The window is bounded.
  LatencyRateWindow small(5s, 3);
  ProviderStreamLatencyTracker c(f.logger, "", "llm", "p", nullptr, "m", small);
  double last = 0;
  // Ten arrivals at one instant in a window that holds three still read 3 / 5, not 10 / 5.
  for (int i = 0; i < 10; ++i) last = c.recordEventArrival({}, "token", t0).events_per_second;
  EXPECT_DOUBLE_EQ(last, 3.0 / 5);
}

}  // namespace
}  // namespace velmora::api
