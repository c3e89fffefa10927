#include "observability/latency_span_buffer.h"

#include <gtest/gtest.h>

namespace velmora::observability {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(LatencySpanBuffer, DefaultAtStartIsEnabledWithDefaultBounds) {
  // Runs first in this program: nothing has configured the buffer yet.
  auto buf = DefaultLatencySpanBuffer();
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(buf->enabled());
  EXPECT_EQ(buf->max_spans(), 2000);
  EXPECT_EQ(buf->max_age(), minutes(20));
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

}  // namespace
}  // namespace velmora::observability
