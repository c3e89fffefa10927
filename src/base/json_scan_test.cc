#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::base {
namespace {

// Writes down what it is told, one word each.
class Recorder final : public JSONShapeObserver {
 public:
  std::vector<std::string> seen;
  std::optional<std::string> stop_at_key;
  bool Value(int depth, Kind kind) override {
    static const char* const kNames[] = {"null", "boolean", "number", "string", "object", "array"};
    seen.push_back(std::to_string(depth) + kNames[static_cast<int>(kind)]);
    return true;
  }
  bool Key(int depth, std::string_view raw_key) override {
    seen.push_back(std::to_string(depth) + "key:" + std::string(raw_key));
    return raw_key != stop_at_key;
  }
};

// The scan must refuse exactly what the parser refuses: a parts document
// it passed is stored as checked; and a text taken as compact must be what
// the compact form writes, since it goes into frames unchecked.
TEST(ScanJSONTest, AcceptsWhatTheParserAccepts) {
  const std::string seeds[] = {
      R"([{"type":"text","content":"h\u00e9llo <b> \uD83D\uDE00"},null,{"toolCall":{"n":[1,2.5,-3e2]}}])",
      "[true,false,null,\"\xE2\x80\xA8\xF0\x9F\x98\x80\xC3\xA9\",{\"\":{}}]",
      " [ 0 , -0.0e-0 , 1E+2 ] ",
      R"({"a":[1,{"b":"x\u003cy\n"}],"c":null,"d":-1.5e3,"e":true})",
      "\xEF\xBB\xBF{\"a\":\"b\"}",
  };
  const std::string bytes =
      "{}[]\",:\\u0123456789-+.eEtrfalsn \t\r\n\x01\x1f\x7f\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF";
  std::mt19937 rng(2026);
  Recorder r;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string t = seeds[rng() % std::size(seeds)];
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && !t.empty(); --e) {
      const size_t at = rng() % t.size();
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0:
          t[at] = b;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          t.erase(at, 1);
      }
    }
    const bool parsed = ParseJSON(t, kOwnJSONLimits).has_value();
    ASSERT_EQ(ScanJSON(t, kOwnJSONLimits, r) == JSONScan::kValid, parsed)
        << ::testing::PrintToString(t);
    // Compact: what the compact form leaves as it is, byte for byte.
    std::string compact;
    const bool unchanged = AppendCompactJSON(compact, t) && compact == t;
    ASSERT_EQ(IsCompactJSON(t), unchanged) << ::testing::PrintToString(t);
  }
  const std::string refused[] = {"1e400", "\"\\uD83D\"", std::string("[\"a\0\"]", 6), "", "{} {}"};
  for (const std::string& t : refused) {
    EXPECT_EQ(ScanJSON(t, kOwnJSONLimits, r), JSONScan::kInvalid) << t;
  }
  // The limits are the parser's.
  const std::string deep = std::string(50, '[') + std::string(50, ']');
  EXPECT_EQ(ScanJSON(deep, JSONLimits{.max_depth = 49}, r), JSONScan::kInvalid);
  EXPECT_EQ(ScanJSON(deep, JSONLimits{.max_depth = 50}, r), JSONScan::kValid);
}

TEST(ScanJSONTest, TellsTheShapeInTextOrderAndStopsWhenAsked) {
  Recorder r;
  ASSERT_EQ(ScanJSON(R"([{"a":1,"b\"c":[true,"s"]},null,{}])", {}, r), JSONScan::kValid);
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"0array", "1object", "2key:a", "2number", "2key:b\\\"c",
                                      "2array", "3boolean", "3string", "1null", "1object"}));
  Recorder stop;
  stop.stop_at_key = "stop";
  // What follows the stop is not read, broken or not.
  EXPECT_EQ(ScanJSON(R"([{"stop":1}, this is not JSON)", {.max_values = SIZE_MAX}, stop),
            JSONScan::kStopped);
  EXPECT_EQ(stop.seen.back(), "2key:stop");
}

// A string of many megabytes is read through, with nothing written.
TEST(ScanJSONTest, ALargeStringIsReadThrough) {
  std::string text = "[{\"content\":\"";
  text.append(size_t{8} << 20, 'x');
  text += "\"}]";
  Recorder r;
  EXPECT_EQ(ScanJSON(text, kOwnJSONLimits, r), JSONScan::kValid);
  std::string out = "keep";
  EXPECT_FALSE(AppendCompactJSON(out, text.substr(1)));
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace velmora::base
