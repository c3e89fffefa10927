#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_reencode.h"
#include "base/quote.h"
#include "base/testing.h"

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

// Text cut at the lengths JSONStringPrefixWithin gives, for every budget,
// writes within the budget, could not take one character more, and writes
// piece after piece exactly what the whole writes: no character is split,
// whatever its escape costs.
TEST(JSONStringPrefixWithinTest, CutsWhereTheEscapedTextFits) {
  auto written = [](std::string_view s) {
    std::string out;
    AppendJSONString(out, s);
    return out.substr(1, out.size() - 2);
  };
  const std::string texts[] = {
      "plain ascii",
      "q\"b\\s/\n\r\t\b\f",
      std::string("\x00\x01\x1f\x7f", 4) + "<&>",
      "\u00e9\u4e16\U0001F600\u2028x\u2029",
      "a\xffz\xe2\x80"
      "b\xed\xa0\x80\xf4\x90\x80\x80",
      "",
  };
  for (const std::string& text : texts) {
    const std::string whole = written(text);
    for (size_t budget = 0; budget <= whole.size() + 1; ++budget) {
      SCOPED_TRACE(Quote(text) + " within " + std::to_string(budget));
      const size_t n = JSONStringPrefixWithin(text, budget);
      ASSERT_LE(n, text.size());
      const std::string head = written(std::string_view(text).substr(0, n));
      EXPECT_LE(head.size(), budget);
      EXPECT_EQ(head + written(std::string_view(text).substr(n)), whole);
      // The next place text can be cut without changing what it writes
      // lies past the budget.
      for (size_t m = n + 1; m <= text.size(); ++m) {
        const std::string longer = written(std::string_view(text).substr(0, m));
        if (longer + written(std::string_view(text).substr(m)) != whole) continue;
        EXPECT_GT(longer.size(), budget) << m;
        break;
      }
    }
  }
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

// Found by fuzzing: the library's reader stops at a NUL byte as at the end
// of the text, so whatever followed one was taken without a look.
TEST(ParseJSONTest, ANulByteIsRefusedWhereverItIs) {
  for (const std::string& bad : {
           std::string("1\0xyz", 5),
           std::string("{\"a\":1}\0{\"b\":2}", 15),
           std::string("\"0\"\0[\n\0", 7),
           std::string("[1,\0 2]", 7),
           std::string("\"a\0b\"", 5),
           std::string("\0", 1),
       }) {
    SCOPED_TRACE(Quote(bad));
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u);
    EXPECT_FALSE(ParseOrderedJSON(bad));
  }
}

// A reader of the first value leaves what follows unread, but the text's
// limits still hold over all of it, and a value must be complete.
TEST(ParseJSONTest, FirstValueOnly) {
  struct Case {
    std::string text;
    std::string want;  // the value dumped; empty: refused
  } cases[] = {
      {R"({"a":1} trailing words)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1,2]]]]", "[1,2]"},
      {"1 2", "1"},
      {"  null\n\n", "null"},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), R"({"a":1})"},
      {"", ""},
      {"{", ""},
      {R"({"a":)", ""},
      {std::string("\"a\0b\"", 5), ""},
      {"\"\xff\" 1", ""},
      {"1 " + std::string(10001, '['), ""},  // deep garbage behind the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    auto plain = ParseFirstJSONValue(c.text);
    auto ordered = ParseFirstOrderedJSONValue(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error().message().rfind("invalid JSON: ", 0), 0u);
      EXPECT_FALSE(ordered);
      continue;
    }
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(ordered) << ordered.error().message();
    EXPECT_EQ(DumpJSON(*plain), c.want);
    EXPECT_EQ(DumpJSON(*ordered), c.want);
  }
  EXPECT_FALSE(ParseFirstJSONValue("[[1]] x", JSONLimits{.max_depth = 1}));
  EXPECT_FALSE(ParseFirstJSONValue("1 [2,3]", JSONLimits{.max_values = 2}));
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

// Texts of many values, the shapes a hostile peer sends.
std::string deepMembers(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s.append(depth, '}');
  return s;
}
std::string wideArray(size_t bytes) {
  std::string s = "[0";
  while (s.size() + 3 < bytes) s += ",0";
  return s + "]";
}
std::string manyKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

TEST(ParseJSONTest, LimitsAreCheckedOnTheText) {
  struct Case {
    std::string text;
    JSONLimits limits;
    const char* error;  // null: parses
  } cases[] = {
      // Each value counts once, each member once more for its key.
      {"[1,2,3]", {.max_values = 4}, nullptr},
      {"[1,2,3]", {.max_values = 3}, "invalid JSON: exceeded max values"},
      {R"({"a":1,"b":[]})", {.max_values = 5}, nullptr},
      {R"({"a":1,"b":[]})", {.max_values = 4}, "invalid JSON: exceeded max values"},
      {" [ [ ] , [ [ ] ] ] ", {.max_values = 4}, nullptr},
      {"[[],[[]]]", {.max_values = 3}, "invalid JSON: exceeded max values"},
      {"{}", {.max_values = 1}, nullptr},
      {"[]", {.max_values = 0}, "invalid JSON: exceeded max values"},
      // Separators and brackets inside strings are text.
      {R"(["a,b:[c{", "\"]"])", {.max_depth = 1, .max_values = 3}, nullptr},
      {"[[[1]]]", {.max_depth = 3}, nullptr},
      {"[[[[1]]]]", {.max_depth = 3}, "invalid JSON: exceeded max depth"},
      // The first bound the text breaks is the one named, broken text or not.
      {"[1,2,[[[[1]]]]]", {.max_depth = 3, .max_values = 3}, "invalid JSON: exceeded max values"},
      {"[[[[1,2,3", {.max_depth = 3, .max_values = 3}, "invalid JSON: exceeded max depth"},
      {"[1,2,3,[", {.max_values = 3}, "invalid JSON: exceeded max values"},
      {deepMembers(10000), {}, nullptr},
      {deepMembers(10001), {}, "invalid JSON: exceeded max depth"},
      {deepMembers(70000), {}, "invalid JSON: exceeded max depth"},
      {deepMembers(70000), {.max_depth = 70000, .max_values = 140001}, nullptr},
      {wideArray(1 << 20), {}, "invalid JSON: exceeded max values"},
      {manyKeys(131071), {}, nullptr},  // 262143 values and members
      {manyKeys(131072), {}, "invalid JSON: exceeded max values"},
      {manyKeys(100000), {.max_values = 200000}, "invalid JSON: exceeded max values"},
      {manyKeys(100000), {.max_values = 200001}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string_view error = c.error == nullptr ? "" : c.error;
    EXPECT_EQ(BrokenJSONLimit(c.text, c.limits), error.empty() ? JSONLimit::kNone
                                                 : error.ends_with("max depth")
                                                     ? JSONLimit::kDepth
                                                     : JSONLimit::kValues);
    auto j = ParseJSON(c.text, c.limits);
    auto o = ParseOrderedJSON(c.text, c.limits);
    if (c.error == nullptr) {
      ASSERT_TRUE(j) << j.error().message();
      ASSERT_TRUE(o) << o.error().message();
      // Deeper values than the default allows are not walked recursively;
      // the library's own ordered build of many keys takes quadratic time.
      // Trees are compared through their text: the library's == recurses
      // several frames per level and overflows a sanitizer build's stack at
      // the default depth.
      if (c.limits.max_depth <= JSONLimits{}.max_depth) {
        EXPECT_EQ(DumpJSON(*j), DumpJSON(json::parse(c.text)));
        if (c.text.size() < 100000) {
          EXPECT_EQ(DumpJSON(*o), DumpJSON(ordered_json::parse(c.text)));
        } else {
          EXPECT_EQ(o->size(), j->size());
        }
      }
    } else {
      ASSERT_FALSE(j);
      ASSERT_FALSE(o);
      EXPECT_EQ(j.error().message(), c.error);
      EXPECT_EQ(o.error().message(), c.error);
    }
  }
}

// Refused texts are refused on a scan, before a tree grows: a few MiB of any
// hostile shape answer at once. An ordered object of 100,000 keys, which a
// member-by-member build takes some 16 s for, parses in well under that.
TEST(ParseJSONTest, HostileTextsAnswerAtOnce) {
  const size_t kBody = 4 << 20;
  // Arrays 9990 deep, inside the depth cap, side by side.
  const std::string unit = std::string(9990, '[') + std::string(9990, ']');
  std::string deep = "[";
  while (deep.size() + unit.size() + 2 < kBody) deep += (deep.size() > 1 ? "," : "") + unit;
  deep += "]";
  const std::string wide = wideArray(kBody), keys = manyKeys(400000), accepted = manyKeys(100000);
  struct Case {
    const char* name;
    const std::string& text;
    std::chrono::seconds within;
  } cases[] = {
      {"deep", deep, std::chrono::seconds(1)},
      {"wide", wide, std::chrono::seconds(1)},
      {"many keys", keys, std::chrono::seconds(1)},
      {"many keys within the cap", accepted, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto o = ParseOrderedJSON(c.text);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, base::testing::Scaled(c.within));
    if (&c.text == &accepted) {
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(o->size(), 100000u);
      EXPECT_EQ(o->begin().key(), "k0");
      EXPECT_EQ((--o->end()).key(), "k99999");
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(), "invalid JSON: exceeded max values");
    }
  }
}

// Duplicate keys and errors come out as nlohmann's own parser gives them:
// the first key's place, the last key's value, the same error text.
TEST(ParseJSONTest, DuplicatesAndErrorsAsTheLibrary) {
  std::string many_dups = "{";
  for (int i = 0; i < 60; ++i) {
    if (i) many_dups += ',';
    many_dups += "\"k" + std::to_string(i % 23) + "\":[" + std::to_string(i) + "]";
  }
  many_dups += "}";
  for (const std::string& text : {
           std::string(R"({"b":1,"a":2,"b":3})"),
           std::string(R"({"a":{"x":1},"a":{"y":[2]},"c":0,"a":null})"),
           std::string(R"([{"k":1,"k":2},{"k":[{"z":1,"z":{"q":2,"q":3}}]}])"),
           many_dups,
           manyKeys(40),
       }) {
    SCOPED_TRACE(text);
    auto o = ParseOrderedJSON(text);
    auto j = ParseJSON(text);
    ASSERT_TRUE(o);
    ASSERT_TRUE(j);
    EXPECT_EQ(DumpJSON(*o), DumpJSON(ordered_json::parse(text)));
    EXPECT_EQ(DumpJSON(*j), DumpJSON(json::parse(text)));
  }
  for (const std::string& bad : {
           std::string("1 2"),
           std::string("{} x"),
           std::string("[1]]"),
           std::string("{\"k\xff\":1}"),
           std::string("[\"\xc3\x28\"]"),
           std::string("[1e400]"),
           std::string("{\"a\":1,}"),
           std::string(" "),
       }) {
    SCOPED_TRACE(bad);
    std::string want;
    try {
      ordered_json unused = ordered_json::parse(bad);
    } catch (const std::exception& e) {
      want = std::string("invalid JSON: ") + e.what();
    }
    ASSERT_FALSE(want.empty());
    auto o = ParseOrderedJSON(bad);
    auto j = ParseJSON(bad);
    ASSERT_FALSE(o);
    ASSERT_FALSE(j);
    EXPECT_EQ(o.error().message(), want);
    EXPECT_EQ(j.error().message(), want);
  }
}

// Writes what it is handed back as compact text, and stops at the key
// "stop".
class Echo : public JSONEventHandler {
 public:
  std::string out;
  bool Null() override { return value("null"); }
  bool Boolean(bool v) override { return value(v ? "true" : "false"); }
  bool Integer(int64_t v) override { return value(std::to_string(v)); }
  bool Unsigned(uint64_t v) override { return value(std::to_string(v)); }
  bool Float(double v) override { return value(DumpJSON(json(v))); }
  bool String(std::string& v) override { return value(DumpJSON(json(v))); }
  bool Key(std::string& k) override {
    if (k == "stop") return false;
    comma();
    out += DumpJSON(json(k)) + ":";
    after_key_ = true;
    return true;
  }
  bool StartObject() override { return open('{'); }
  bool EndObject() override { return close('}'); }
  bool StartArray() override { return open('['); }
  bool EndArray() override { return close(']'); }

 private:
  void comma() {
    if (!after_key_ && !out.empty() && out.back() != '[' && out.back() != '{') out += ',';
    after_key_ = false;
  }
  bool value(const std::string& v) {
    comma();
    out += v;
    return true;
  }
  bool open(char c) {
    comma();
    out += c;
    return true;
  }
  bool close(char c) {
    out += c;
    return true;
  }
  bool after_key_ = false;
};

// The event reader holds a text to the rules of ParseJSON: the same values
// in text order, the same refusals with the same errors, the limits checked
// before anything is handed over.
// The re-encoder writes what parsing and dumping write, for every kind of
// value and spelling, and refuses what the parser refuses.
TEST(AppendReencodedJSONTest, WritesWhatParseThenDumpWrites) {
  const std::string texts[] = {
      R"([{"type":"text","text":"a<b>&c \u2028 \ud83d\ude00 \u0041"}])",
      " { \"b\" : [ 1 , -2 , 3.50 , 1e2 , 1E-7 , 0.1e21 , -0.0 , 18446744073709551615 ,"
      " 18446744073709551616 , 1.7976931348623157e308 ] , \"a\" : { } , \"c\" : [ ] } ",
      R"({"z":true,"y":false,"x":null,"nested":[[[{"k":"\n\t\"\\\/"}]]]})",
      R"({"dup":1,"other":2,"dup":{"deep":3}})",  // first key's place, last value
      R"([{"a":1},{"a":2,"b":{"a":3,"a":4}}])",   // a duplicate deep down
      "\"caf\xc3\xa9 \\u00e9\"",
      "42",
      "[]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto want = ParseOrderedJSON(text, kOwnJSONLimits);
    ASSERT_TRUE(want) << want.error().message();
    std::string out = "prefix,";
    ASSERT_TRUE(AppendReencodedJSON(out, text, kOwnJSONLimits));
    EXPECT_EQ(out, "prefix," + DumpJSON(*want));
  }
  const std::string refused[] = {
      "",          "[1,",         "{\"a\":1}x", "\"\xff\"", std::string("[1]\0", 4),
      "[[[[1]]]]", "[1,2,3,4,5]", "[1e400]",
  };
  const JSONLimits tight{.max_depth = 3, .max_values = 4};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseOrderedJSON(text, tight));
    std::string out = "kept";
    EXPECT_FALSE(AppendReencodedJSON(out, text, tight));
    EXPECT_EQ(out, "kept");
  }
}

TEST(ParseJSONEventsTest, ReadsAndRefusesAsParseJSON) {
  for (const std::string& text : {
           std::string(R"({"b":[1,-2,3.5,"x\u00e9\n",true,false,null,{}],"a":{"c":[]}})"),
           std::string("\xef\xbb\xbf [18446744073709551615, -9223372036854775808, 1e300]"),
           std::string(R"({"k":1,"k":2})"),
       }) {
    SCOPED_TRACE(text);
    Echo echo;
    auto read = ParseJSONEvents(text, JSONLimits{}, echo);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read);
    auto parsed = ParseOrderedJSON(text);
    ASSERT_TRUE(parsed);
    if (text.find("\"k\"") == std::string::npos) {
      EXPECT_EQ(echo.out, DumpJSON(*parsed));
    }
  }
  const JSONLimits tight{.max_depth = 3, .max_values = 8};
  for (const std::string& bad : {
           std::string("1 2"),
           std::string("[1]]"),
           std::string("{\"k\xff\":1}"),
           std::string("[\"\xc3\x28\"]"),
           std::string("[1e400]"),
           std::string("{\"a\":1,}"),
           std::string(" "),
           std::string("[[[[1]]]]"),
           std::string("[1,2,3,4,5,6,7,8,9]"),
           std::string(R"({"a":1,"b":2,"c":3,"d":4})"),
       }) {
    SCOPED_TRACE(bad);
    auto want = ParseOrderedJSON(bad, tight);
    ASSERT_FALSE(want);
    Echo echo;
    auto read = ParseJSONEvents(bad, tight, echo);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), want.error().message());
    // Past a limit nothing was handed over.
    if (want.error().message().find("exceeded") != std::string::npos) {
      EXPECT_EQ(echo.out, "");
    }
  }
  Echo echo;
  auto stopped = ParseJSONEvents(R"({"a":[1],"stop":2,"broken)", JSONLimits{}, echo);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(echo.out, R"({"a":[1])");
}

}  // namespace
}  // namespace velmora::base
