#include "base/quote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo, \u4e16\u754c \U0001F600", "\"h\u00e9llo, \u4e16\u754c \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xe2\x80", R"("a\xe2\x80")"},        // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\u00a0\u2028\u00ad\ufeff", R"("\u00a0\u2028\u00ad\ufeff")"},  // spaces, format chars
      {"\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(FormatFloatTest, GTable) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1234567.8, "1.2345678e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.f), c.want) << c.want;
}

TEST(FormatFloatTest, PlainAndExponentForms) {
  EXPECT_EQ(FormatFloat(1e20, 'f'), "100000000000000000000");
  EXPECT_EQ(FormatFloat(0.000001, 'f'), "0.000001");
  EXPECT_EQ(FormatFloat(123.25, 'f'), "123.25");
  EXPECT_EQ(FormatFloat(1e-7, 'e'), "1e-07");
  EXPECT_EQ(FormatFloat(-1.5e300, 'e'), "-1.5e+300");
  EXPECT_EQ(FormatFloat(0, 'e'), "0e+00");
}

}  // namespace
}  // namespace velmora::base
