/*
 * Checks formatting and parsing against fixed instants with known text, mostly as tables of cases
 * around one reference second. The parsing tests cover accepted forms, refused forms and the exact
 * edges of the representable range, and they tell an out-of-range time from malformed text by the
 * error in the chain. Tests of local formatting share a fixture that switches the process's TZ
 * variable and puts it back, so they must not run beside threads that read the environment or the
 * zone.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace velmora::base {
namespace {

using std::chrono::nanoseconds;

// 2026-12-18T12:04:05Z
constexpr int64_t kSecs = 1797595445;

// The fraction is added forwards, so a time before the epoch is named by the second below it:
// At(-1, 500'000'000) is half a second before the epoch.
TimePoint At(int64_t secs, int64_t nsec = 0) {
  return TimePoint(nanoseconds(secs * 1'000'000'000 + nsec));
}

// The whole column stays at second 05 even for 999'999'999 ns, which would show any rounding up.
// The leap day in 2000 covers a century year that has one.
TEST(TimeTextTest, FormatUTC) {
  struct Case {
    TimePoint t;
    const char* whole;
    const char* nano;
  } cases[] = {
      {At(kSecs), "2026-12-18T12:04:05Z", "2026-12-18T12:04:05Z"},
      {At(kSecs, 100'000'000), "2026-12-18T12:04:05Z", "2026-12-18T12:04:05.1Z"},
      {At(kSecs, 999'999'999), "2026-12-18T12:04:05Z", "2026-12-18T12:04:05.999999999Z"},
      {At(kSecs, 123'456'789), "2026-12-18T12:04:05Z", "2026-12-18T12:04:05.123456789Z"},
      {At(kSecs, 1'000), "2026-12-18T12:04:05Z", "2026-12-18T12:04:05.000001Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still counts forwards from the second.
      {At(-1, 500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimeText(c.t), c.whole);
    EXPECT_EQ(FormatTimeTextNano(c.t), c.nano);
  }
}

TEST(TimeTextTest, FixedFractionSortsAsTime) {
  // In time order; the fixed form keeps that order as text, the trimmed one does not.
  const TimePoint times[] = {At(kSecs), At(kSecs, 1'000), At(kSecs, 500'000'000),
                             At(kSecs, 999'999'999), At(kSecs + 1)};
  EXPECT_EQ(FormatTimeTextNanoFixed(times[0]), "2026-12-18T12:04:05.000000000Z");
  EXPECT_EQ(FormatTimeTextNanoFixed(times[2]), "2026-12-18T12:04:05.500000000Z");
  EXPECT_EQ(FormatTimeTextNanoFixed(At(-1, 500'000'000)), "1969-12-31T23:59:59.500000000Z");
  // Comparing neighbours is enough, since text order is transitive. Each later time must also
  // parse back to itself from the fixed form.
  for (size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(FormatTimeTextNanoFixed(times[i - 1]), FormatTimeTextNanoFixed(times[i])) << i;
    EXPECT_EQ(*ParseTimeText(FormatTimeTextNanoFixed(times[i])), times[i]);
  }
  // The two texts first differ after the seconds, where "Z" sorts after ".", so the earlier whole
  // second compares greater than the half second.
  EXPECT_GT(FormatTimeTextNano(times[0]), FormatTimeTextNano(times[2]));
}

TEST(TimeTextTest, ParseAccepts) {
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2026-12-18T12:04:05Z", At(kSecs)},
      {"2026-12-18T12:04:05.1Z", At(kSecs, 100'000'000)},
      {"2026-12-18T12:04:05.123456789Z", At(kSecs, 123'456'789)},
      {"2026-12-18T12:04:05.1234567891Z", At(kSecs, 123'456'789)},  // extra digits dropped
      {"2026-12-18T13:04:05+01:00", At(kSecs)},
      {"2026-12-18T06:34:05.5-05:30", At(kSecs, 500'000'000)},
      {"2026-12-18T12:04:05-00:00", At(kSecs)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"1969-12-31T23:59:59.5Z", At(-1, 500'000'000)},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeText(c.text);
    // An assertion, not an expectation, because the next line reads the value, which is there only
    // on success.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeTextTest, ParseRefuses) {
  for (const char* text : {
           "", "2026-12-18", "2026-12-18T12:04:05", "2026-12-18t12:04:05Z", "2026-12-18T12:04:05z",
           "2026-12-18 12:04:05Z", "2026-12-18T12:04:05.Z", "2026-12-18T12:04:05+0100",
           "2026-12-18T12:04:05+01:00 ", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z", "2026-12-18T24:00:00Z", "2026-12-18T12:60:00Z",
           "2026-12-18T12:04:60Z", "2026-12-18T12:04:05+24:00", "+026-12-18T12:04:05Z",
           "9999-12-31T23:59:59Z",  // beyond what TimePoint holds
       }) {
    auto got = ParseTimeText(text);
    EXPECT_FALSE(got) << text;
    // The error exists only when parsing failed, so a text wrongly accepted is reported above
    // without touching it.
    if (!got) {
      EXPECT_NE(got.error().message().find("parsing time"), std::string::npos);
      // Only the year 9999 row has sound fields throughout. The others must fail before the range
      // check and so must not carry the out-of-range error.
      EXPECT_EQ(base::Is(got.error(), ErrTimeOutOfRange),
                std::string_view(text).starts_with("9999"))
          << text;
    }
  }
}

// Sound times beyond the years a time point holds are told apart from text
// that is not a time; the edges of the range still parse.
TEST(TimeTextTest, YearsOutsideTheTimePointAreOutOfRange) {
  // The edges are those of 64-bit nanoseconds: the largest count, 9'223'372'036'854'775'807, is
  // second 9'223'372'036 plus .854775807. The lowest is second -9'223'372'037 plus .145224192,
  // whose whole-second part alone would not fit. The "+02:00" row shows that the range is judged
  // after the offset is taken off, not on the written date.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", true}, {"2262-04-11T23:47:16.854775808Z", false},
      {"2262-04-12T00:00:00Z", false},          {"2999-01-01T00:00:00Z", false},
      {"2262-04-12T01:00:00+02:00", true},  // 2262-04-11T23:00Z
      {"1677-09-21T00:12:43.145224192Z", true}, {"1677-09-21T00:12:43.145224191Z", false},
      {"0000-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    auto got = ParseTimeText(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrTimeOutOfRange)) << got.error().message();
    }
  }
}

TEST(TimeTextTest, RoundTripNano) {
  // Zero drops the fraction, 1 and 10 need leading zeros kept, 10 and 120'000'000 lose trailing
  // ones, and 999'999'999 is the largest fraction.
  for (int64_t nsec : {0, 1, 10, 120'000'000, 999'999'999}) {
    TimePoint t = At(kSecs, nsec);
    EXPECT_EQ(*ParseTimeText(FormatTimeTextNano(t)), t);
  }
}

// Lets a test choose the process's time zone. The previous TZ is captured when the fixture is
// constructed, before a test body can call Use, and TearDown restores it even after a failed
// assertion.
class LocalTimeTextTest : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the C library is told of each change.
    tzset();
  }
  void TearDown() override {
    // A TZ that was not set before is removed rather than left with a value, and the zone is then
    // reloaded for later tests.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(LocalTimeTextTest, FormatsOffsetsAndUTCAsZ) {
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(kSecs, 120'000'000)), "2026-12-18T12:04:05.12Z");
  EXPECT_EQ(FormatRFC3339MilliLocal(At(kSecs, 120'000'000)), "2026-12-18T12:04:05.120Z");
  // POSIX TZ signs are inverted: "XXX-1" is one hour east of UTC.
  Use("XXX-1");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(kSecs)), "2026-12-18T13:04:05+01:00");
  // 5'999'999 ns is written as .005: milliseconds are cut off, not rounded to .006.
  EXPECT_EQ(FormatRFC3339MilliLocal(At(kSecs, 5'999'999)), "2026-12-18T13:04:05.005+01:00");
  // West of UTC by five and a half hours: 12:04:05 becomes 06:34:05, and the half hour checks the
  // minutes of a negative offset.
  Use("YYY+5:30");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(kSecs, 1)), "2026-12-18T06:34:05.000000001-05:30");
  EXPECT_EQ(FormatRFC3339MilliLocal(At(kSecs)), "2026-12-18T06:34:05.000-05:30");
}

TEST(TimeTextTest, UnixMilli) {
  EXPECT_EQ(UnixMilli(At(kSecs, 999'999'999)), kSecs * 1000 + 999);
  // This is 500'000 ns before the epoch, between milliseconds -1 and 0.
  EXPECT_EQ(UnixMilli(At(-1, 999'500'000)), -1);  // towards the past
  EXPECT_EQ(FromUnixMilli(kSecs * 1000 + 5), At(kSecs, 5'000'000));
  // Whole milliseconds survive the trip unchanged, negative ones included.
  EXPECT_EQ(UnixMilli(FromUnixMilli(-12345)), -12345);
}

}  // namespace
}  // namespace velmora::base
