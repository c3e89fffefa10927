#include "observability/latency_span_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log/testing.h"

namespace velmora::observability {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  system_clock::time_point t = system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  LatencySpanBuffer::Clock fn() {
    return [this] { return t; };
  }
};

LatencySpan NamedSpan(std::string name) {
  LatencySpan s;
  s.span = std::move(name);
  return s;
}

std::vector<std::string> Names(const std::vector<LatencySpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.span);
  return out;
}

TEST(LatencySpanBuffer, DefaultAtStartIsEnabledWithDefaultBounds) {
  // Nothing has configured the buffer yet: the threadsafe style runs the
  // statement in a fresh process, whatever tests ran before in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto buf = DefaultLatencySpanBuffer();
        std::exit(buf != nullptr && buf->enabled() && buf->max_spans() == 2000 &&
                          buf->max_age() == minutes(20)
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LatencySpanBuffer, ConfigureReplacesWithDefaultsForNonPositive) {
  struct Case {
    bool enabled;
    int64_t spans;
    nanoseconds age;
    int64_t want_spans;
    nanoseconds want_age;
  } cases[] = {
      {false, 0, nanoseconds(0), 2000, minutes(20)},
      {true, -5, seconds(-1), 2000, minutes(20)},
      {true, 100, seconds(60), 100, seconds(60)},
      {false, 10000, nanoseconds(1), 10000, nanoseconds(1)},
  };
  for (const auto& c : cases) {
    auto before = DefaultLatencySpanBuffer();
    ConfigureDefaultLatencySpanBuffer(c.enabled, c.spans, c.age);
    auto after = DefaultLatencySpanBuffer();
    EXPECT_NE(after, before) << "a new buffer replaces the old one";
    EXPECT_EQ(after->config(), (LatencyDiagnosticsConfig{c.enabled, c.want_spans, c.want_age}))
        << c.spans << " " << c.age.count();
    EXPECT_TRUE(before->max_spans() > 0) << "holders keep the old buffer alive";
  }
}

TEST(LatencySpanBuffer, EvictsOldestWhenFull) {
  FakeClock clock;
  LatencySpanBuffer buf({.enabled = true, .max_spans = 3, .max_age = minutes(5)}, clock.fn());
  for (auto name : {"a", "b", "c", "d"}) buf.Add(NamedSpan(name));
  EXPECT_EQ(Names(buf.Recent(10)), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(Names(buf.Recent(2)), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(buf.Recent(0).empty());
  EXPECT_TRUE(buf.Recent(-1).empty());
  auto sum = buf.Summary();
  EXPECT_EQ(sum.retained_span_count, 3);
  EXPECT_EQ(sum.evicted_by_count, 1);
  EXPECT_EQ(sum.evicted_by_age, 0);
}

TEST(LatencySpanBuffer, PrunesLeadingRunOlderThanMaxAge) {
  FakeClock clock;
  LatencySpanBuffer buf({.enabled = true, .max_spans = 10, .max_age = minutes(1)}, clock.fn());
  const auto t0 = clock.t;
  buf.Add(NamedSpan("old"));  // stamped t0 by the clock
  LatencySpan newer = NamedSpan("newer");
  newer.started_at = t0 + 30s;
  buf.Add(newer);
  LatencySpan behind = NamedSpan("behind");  // older, but stored behind a newer span
  behind.started_at = t0 - 10min;
  buf.Add(behind);
  EXPECT_EQ(buf.Recent(10).front().started_at, t0);
  EXPECT_EQ(buf.Recent(10).front().correlation_id, "unknown");

  clock.t = t0 + 1min;  // exactly at the cutoff: kept
  EXPECT_EQ(buf.Summary().retained_span_count, 3);
  EXPECT_EQ(buf.Summary().oldest_span_age_ms, 60000);

  clock.t = t0 + 1min + 1ns;  // "old" is past the cutoff; "behind" waits for "newer"
  EXPECT_EQ(Names(buf.Recent(10)), (std::vector<std::string>{"newer", "behind"}));
  EXPECT_EQ(buf.Summary().evicted_by_age, 1);

  clock.t = t0 + 2min;  // the next Add prunes "newer" and then "behind"
  buf.Add(NamedSpan("fresh"));
  nlohmann::ordered_json j = buf.Summary();
  EXPECT_EQ(j.dump(),
            R"({"enabled":true,"max_spans":10,"max_age_seconds":60,"retained_span_count":1,)"
            R"("oldest_span_age_ms":0,"evicted_by_count":0,"evicted_by_age":3,)"
            R"("dropped_disabled":0})");
}

TEST(LatencySpanBuffer, DisabledCountsDropsAndKeepsNothing) {
  LatencySpanBuffer buf({.enabled = false, .max_spans = 100, .max_age = seconds(90)});
  buf.Add(NamedSpan("a"));
  buf.Add(NamedSpan("b"));
  EXPECT_TRUE(buf.Recent(5).empty());
  EXPECT_EQ(buf.Summary(),
            (LatencyBufferSummary{
                .enabled = false, .max_spans = 100, .max_age_seconds = 90, .dropped_disabled = 2}));
}

class LogLatencySpanTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigureDefaultLatencySpanBuffer(true, 100, minutes(10)); }
  void TearDown() override { ConfigureDefaultLatencySpanBuffer(true, 0, nanoseconds(0)); }

  std::shared_ptr<log::testing::CaptureHandler> capture_ =
      std::make_shared<log::testing::CaptureHandler>();
  log::Logger logger_{capture_};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(LogLatencySpanTest, ThresholdReachedIsKeptAndLogged) {
  struct Case {
    const char* name;
    nanoseconds duration, threshold;
    std::string log_mode;
    bool kept, logged;
  } cases[] = {
      {"zero threshold", 0ns, 0ns, "", true, true},
      {"negative threshold", 1ns, -5ms, "", true, true},
      {"equal to threshold", 150ms, 150ms, "", true, true},
      {"1ns under threshold", 150ms - 1ns, 150ms, "", false, false},
      {"diagnostic only", 200ms, 100ms, "diagnostic_only", true, false},
      {"other log mode logs", 200ms, 100ms, "Diagnostic_only", true, true},
  };
  for (const auto& c : cases) {
    ConfigureDefaultLatencySpanBuffer(true, 100, minutes(10));
    auto before = capture_->Records().size();
    LatencySpan span = NamedSpan(c.name);
    span.duration = c.duration;
    span.threshold = c.threshold;
    span.log_mode = c.log_mode;
    LogLatencySpan(ctx_, logger_, span);
    EXPECT_EQ(DefaultLatencySpanBuffer()->Recent(5).size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(capture_->Records().size() - before, c.logged ? 1u : 0u) << c.name;
  }
  // No logger: not even kept.
  ConfigureDefaultLatencySpanBuffer(true, 100, minutes(10));
  LogLatencySpan(ctx_, log::Logger(), NamedSpan("no logger"));
  EXPECT_TRUE(DefaultLatencySpanBuffer()->Recent(5).empty());
}

TEST_F(LogLatencySpanTest, RecordHasAttributesInOrder) {
  LatencySpan span;
  span.correlation_id = "  ";
  span.component = " server.queue ";
  span.span = "server.queue.create_item";
  span.duration = 1ns;
  span.threshold = 0ns;
  span.result = " error ";
  span.critical = true;
  span.owner = "velmora";
  span.attrs = {{"queue_item_id", std::string("q1")}, {"attachment_count", 2}};
  LogLatencySpan(ctx_, logger_, span);

  auto recs = capture_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "latency span exceeded threshold");
  EXPECT_EQ(recs[0].level, log::Level::kWarn);
  EXPECT_EQ(log::testing::Keys(recs[0]),
            "latency_correlation_id,component,span,duration_ms,threshold_ms,latency_owner,"
            "latency_impact,result,attachment_count,queue_item_id");
  auto str = [&](const char* k) { return log::testing::Attr(recs[0], k)->string(); };
  EXPECT_EQ(str("latency_correlation_id"), "unknown");
  EXPECT_EQ(str("component"), "server.queue");
  EXPECT_EQ(str("latency_impact"), "unknown");
  EXPECT_EQ(str("result"), "error");
  EXPECT_EQ(log::testing::Attr(recs[0], "duration_ms")->int64(), 1);
  EXPECT_EQ(log::testing::Attr(recs[0], "threshold_ms")->int64(), 0);

  auto kept = DefaultLatencySpanBuffer()->Recent(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].correlation_id, "unknown");
  EXPECT_NE(kept[0].started_at, system_clock::time_point{});
  EXPECT_EQ(kept[0].component, " server.queue ") << "other text fields are stored as given";
}

TEST_F(LogLatencySpanTest, DisabledBufferStillLogs) {
  ConfigureDefaultLatencySpanBuffer(false, 100, minutes(10));
  LogLatencySpan(ctx_, logger_, NamedSpan("x"));
  EXPECT_EQ(capture_->Records().size(), 1u);
  EXPECT_TRUE(DefaultLatencySpanBuffer()->Recent(5).empty());
  EXPECT_EQ(DefaultLatencySpanBuffer()->Summary().dropped_disabled, 1);
}

TEST(SafeLatencyAttrs, FiltersAndConverts) {
  using Kind = log::Value::Kind;
  struct Case {
    const char* key;
    std::any value;
    bool kept;
    Kind kind = Kind::kNull;
    std::string shown = "";  // the value as text, for checking conversions
  } cases[] = {
      {"prompt_bytes", int64_t{1200}, true, Kind::kInt64, "1200"},
      {"prompt", int64_t{3}, false},
      {"worktree_path", std::string("/tmp/x"), false},
      {"worktree_path_count", 4, true, Kind::kInt64, "4"},
      {"input_tokens", 10, false},
      {"session_token", std::string("abc"), false},
      {"Content_Bytes", uint32_t{7}, true, Kind::kInt64, "7"},
      {"response_known", true, true, Kind::kBool, "true"},
      {"secret_ms", std::string("12"), false},
      {"chat_id", std::string("  c1 "), true, Kind::kString, "c1"},
      {"blank_text", std::string("  "), false},
      {"c_text", "lit", true, Kind::kString, "lit"},
      {"empty_value", std::any(), false},
      {"wait", 1200us, true, Kind::kInt64, "2"},
      {"zero_wait", -3ms, true, Kind::kInt64, "0"},
      {"small", int8_t{-5}, true, Kind::kInt64, "-5"},
      {"big_ok", uint64_t{9223372036854775807ull}, true, Kind::kInt64, "9223372036854775807"},
      {"big_refused", uint64_t{9223372036854775808ull}, false},
      {"ratio", 0.5f, true, Kind::kFloat64, "0.5"},
      {"detail", nlohmann::json{{"a", 1}}, true, Kind::kString, R"({"a":1})"},
      {"opaque", std::vector<int>{1}, false},
      {"   ", 1, false},
  };
  LatencyAttrs attrs;
  for (const auto& c : cases) attrs[c.key] = c.value;
  attrs[" padded_count "] = 9;
  auto out = SafeLatencyAttrs(attrs);

  std::map<std::string, log::Value> got;
  std::vector<std::string> order;
  for (const auto& a : out) {
    got[a.key] = a.value;
    order.push_back(a.key);
  }
  EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end())) << "sorted by raw key";
  EXPECT_EQ(order.front(), "padded_count") << "\" padded_count\" sorts first, then is trimmed";
  for (const auto& c : cases) {
    auto it = got.find(c.key);
    ASSERT_EQ(it != got.end(), c.kept) << c.key;
    if (!c.kept) continue;
    const log::Value& v = it->second;
    ASSERT_EQ(v.kind(), c.kind) << c.key;
    std::string shown = v.kind() == Kind::kInt64     ? std::to_string(v.int64())
                        : v.kind() == Kind::kBool    ? (v.boolean() ? "true" : "false")
                        : v.kind() == Kind::kFloat64 ? nlohmann::json(v.float64()).dump()
                                                     : v.string();
    EXPECT_EQ(shown, c.shown) << c.key;
  }
  EXPECT_TRUE(SafeLatencyAttrs({}).empty());
}

}  // namespace
}  // namespace velmora::observability
