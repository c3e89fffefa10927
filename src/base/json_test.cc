#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(DumpJSONTest, EscapesStrings) {
  struct Case {
    std::string in;
    const char* html;
    const char* plain;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u00e9\u4e16\U0001F600", "\"\u00e9\u4e16\U0001F600\"", "\"\u00e9\u4e16\U0001F600\""},
      // Each byte that does not start a valid character becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"a\xe2\x80", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJSON(ordered_json(c.in)), c.html) << c.html;
    EXPECT_EQ(DumpJSONNoHTMLEscape(ordered_json(c.in)), c.plain) << c.plain;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(DumpJSON(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(DumpJSONTest, NumbersAndStructure) {
  struct Case {
    double f;
    const char* want;
  } floats[] = {
      {1.0, "1"},      {0.5, "0.5"},           {-0.0, "-0"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},    {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& c : floats) EXPECT_EQ(DumpJSON(json(c.f)), c.want) << c.want;

  ordered_json v = {{"z", 1},
                    {"a", -2},
                    {"m", uint64_t{18446744073709551615u}},
                    {"b", true},
                    {"n", nullptr},
                    {"arr", json::array()},
                    {"obj", json::object()}};
  EXPECT_EQ(DumpJSON(v),
            R"({"z":1,"a":-2,"m":18446744073709551615,"b":true,"n":null,"arr":[],"obj":{}})");
  // Unordered values come out with sorted keys.
  EXPECT_EQ(DumpJSON(json{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})");
  EXPECT_EQ(DumpJSON(json::binary({'h', 'i'})), R"("aGk=")");
  // Raw JSON text goes out as it came, spacing and all.
  std::string raw = R"({"b": 1.10, "a": [ ]})";
  ordered_json with_raw = {
      {"raw", ordered_json::binary(std::vector<uint8_t>(raw.begin(), raw.end()), kRawJSONSubtype)}};
  EXPECT_EQ(DumpJSON(with_raw), R"({"raw":{"b": 1.10, "a": [ ]}})");
}

TEST(DumpJSONTest, Indent) {
  ordered_json v = {
      {"a", 1}, {"b", {1, "<"}}, {"c", json::array()}, {"d", {{"e", json::object()}}}};
  EXPECT_EQ(DumpJSONIndent(v, 2),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"\\u003c\"\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(DumpJSONIndent(json(5), 4), "5");
}

TEST(ParseJSONTest, ValuesAndErrors) {
  auto ok = ParseOrderedJSON(R"({"b":1,"a":[true,null,"x\u003c"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->begin().key(), "b");
  EXPECT_EQ((*ok)["a"][2], "x<");
  EXPECT_EQ(DumpJSON(*ok), R"({"b":1,"a":[true,null,"x\u003c"]})");
  ASSERT_TRUE(ParseJSON(" 1.5 "));

  for (const char* bad : {"", "{", "[1,]", "1 2", "{'a':1}", "\"\xff\"", "nul"}) {
    auto r = ParseJSON(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(ParseOrderedJSON(bad)) << bad;
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u);
    }
  }
}

TEST(ParseJSONTest, NestingLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto v = ParseJSON(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(DumpJSON(*v).size(), ok.size());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJSON("\"" + std::string(20000, '[') + "\\\"\""));
}

}  // namespace
}  // namespace velmora::base
