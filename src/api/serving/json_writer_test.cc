/*
 * Checks JSONObjectText and compactRawJSON against other writers and parsers instead of
 * hand-written results. Object text is compared with base::DumpJSON. Compaction is compared with
 * referenceCompact, a slow two-step model built on the nlohmann parser. Both compaction tests go
 * through expectSameAsReference, which compares acceptance first and the bytes second, so a new
 * case needs no expected value.
 */
#include "api/serving/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "base/json.h"

namespace velmora::api {
namespace {

// Text written member by member must be the bytes DumpJSON writes for the
// same object, hostile strings included: clients cannot tell the two apart.
TEST(JSONObjectTextTest, WritesWhatDumpJSONWrites) {
  // The nul is joined on as a std::string because a plain literal converted from a char pointer
  // would end there.
  const std::string hostile[] = {
      "plain",
      "</script><script>alert(1)</script>&amp;",
      "quote \" backslash \\ newline \n tab \t nul " + std::string(1, '\0') + " bell \x07",
      "not utf-8: \xff\xfe and cut \xe2\x82",
      "line sep \xe2\x80\xa8 para sep \xe2\x80\xa9 snowman \xe2\x98\x83",
      "",
  };
  // Each string is used both as a value and as a member name, so both escaping paths see it.
  for (const std::string& v : hostile) {
    JSONObjectText inner;
    // The number is -(2^53 + 1), which a double cannot hold: a writer passing it through double
    // would print a different last digit.
    inner.Int("n", -9007199254740993).Bool("t", true).Bool("f", false);
    JSONObjectText o;
    o.String("s", v).String(v, "key from outside").Raw("inner", inner.Take());
    // ordered_json keeps insertion order, matching the order of the calls above; plain json would
    // sort the names.
    nlohmann::ordered_json want = nlohmann::ordered_json::object();
    want["s"] = v;
    want[v] = "key from outside";
    want["inner"] = {{"n", -9007199254740993}, {"t", true}, {"f", false}};
    EXPECT_EQ(o.Take(), base::DumpJSON(want)) << v;
  }
  JSONObjectText empty;
  EXPECT_EQ(empty.Take(), "{}");
  EXPECT_EQ(empty.Int("again", 1).Take(), "{\"again\":1}");  // reusable after Take
}

// What compactRawJSON did before it checked and compacted in one pass: the
// parser's own acceptance, then a compaction over the accepted text. The new
// pass must accept exactly what it accepts and write the same bytes.
std::optional<std::string> referenceCompact(std::string_view raw) {
  if (!nlohmann::json::accept(raw.begin(), raw.end())) return std::nullopt;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);  // now dropped, see below
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      // Whitespace is dropped only between tokens; inside a string it is content.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      // Both bytes of an escape are copied at once, so the quote in \" does not end the string.
      // The extra step cannot leave the text, since the parser has already accepted it.
      case '\\':
        out.push_back(c);
        out.push_back(raw[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Other characters that
      // begin with E2, such as the snowman E2 98 83, are copied byte by byte.
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void expectSameAsReference(const std::string& text) {
  auto got = compactRawJSON(text);
  auto want = referenceCompact(text);
  // A fatal assertion leaves only this helper, so a caller that loops has to check for it.
  ASSERT_EQ(got.has_value(), want.has_value()) << "acceptance differs for: " << text;
  if (want) {
    ASSERT_EQ(*got, *want) << text;
  }
}

TEST(CompactRawJSONTest, AcceptsAndWritesWhatTheParserDoes) {
  const std::string cases[] = {
      "{}",
      "[]",
      " [ ] ",
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "1.5e",
      "1e+5",
      "1E-5",
      "-12.5e3",
      "1e400",
      "-1e400",
      "1e-400",
      std::string(400, '9'),
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      "tru",
      "nulll",
      "True",
      "\"\"",
      "\"a\\u00e9\\n\\t\\/\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD83D\"",
      "\"\\uDE00\"",
      "\"\\uD83Dx\"",
      "\"\\uD83D\\u0041\"",
      "\"tab\there\"",
      std::string("\"nul") + '\0' + "\"",
      "\"\x7f\"",
      "\"\x1f\"",
      "\"\xC3\xA9\"",
      "\"\xC0\xAF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xE2\x80\xA8\xE2\x80\xA9\"",
      "\"cut \xE2\x82\"",
      "\"\xFF\"",
      "\"</script>&\"",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":}",
      "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}",
      "[[[[[]]]]]",
      "[[[[[]]]]",
      "]",
      "}",
      "{} {}",
      "",
      " ",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      " \xEF\xBB\xBF{}",
      "\"unterminated",
      "{\"a\":\"b\"",
      "[\"a\",",
      "\n\r\t[1]\n",
  };
  for (const std::string& c : cases) expectSameAsReference(c);
  // Deep nesting costs no stack.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto out = compactRawJSON(deep);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, deep);
  // The same depth without its closing brackets must be refused, so open levels are still counted
  // at the end.
  EXPECT_FALSE(compactRawJSON(std::string(200000, '[')));
  // A leading byte-order mark is not carried into the text it is embedded in.
  EXPECT_EQ(*compactRawJSON("\xEF\xBB\xBF {\"a\": 1}"), "{\"a\":1}");
}

// Mutated texts near valid ones, where parsers disagree most.
TEST(CompactRawJSONTest, MutatedTextsMatchTheParser) {
  const std::string seeds[] = {
      "{\"turn_id\":\"t1\",\"seq\":12,\"data\":{\"text\":\"h\\u00e9llo <b>\",\"n\":[1,2.5,-3e2]}}",
      "[true,false,null,\"\\uD83D\\uDE00\",{\"\":{}}]",
      "{\"k\":\"\xE2\x80\xA8\xF0\x9F\x98\x80\xC3\xA9\"}",
      " [ 0 , -0.0e-0 , 1E+2 ] ",
  };
  const std::string bytes =
      "{}[]\",:\\u0123456789-+.eEtrfalsn \t\r\n\x01\x1f\x7f\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF";
  // The fixed seed gives the same random numbers on every run.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string t = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty the text, and rng() % 0 would be undefined, so the loop stops there.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0:
          t[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), bytes[rng() % bytes.size()]);
          break;
        case 2:
          t.erase(at, 1);
          break;
        default:
          // Repeats a slice of one to four bytes; substr shortens it at the end of the text.
          t.insert(at, t.substr(rng() % t.size(), 1 + rng() % 4));
      }
    }
    expectSameAsReference(t);
    // Stops at the first mismatch instead of reporting it again for later texts.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmora::api
