/*
 * Compares scans as one-line texts: Describe renders a scanner's fields, and each check is then a
 * string equality. The helpers feed a text whole, in pieces cut at given offsets, or one byte at a
 * time. The first test sets both a whole and a bytewise scan against hand-written lines. The
 * second generates texts from a fixed seed, requires a randomly cut scan to match the whole one,
 * and, where the text parses as JSON, requires both to match a line built from the parsed
 * document.
 */
#include "base/jsonrpc/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora::jsonrpc {
namespace {

using Json = nlohmann::ordered_json;

// `text` fed in pieces cut where `cuts` say (offsets, ascending).
EnvelopeScanner ScanInPieces(std::string_view text, const std::vector<size_t>& cuts) {
  EnvelopeScanner s;
  size_t at = 0;
  for (size_t cut : cuts) {
    // Cuts {2, 5} over eight bytes feed bytes 0-1, 2-4 and 5-7. The offsets must ascend, because
    // `cut - at` is unsigned and would wrap around.
    s.Feed(text.substr(at, cut - at));
    at = cut;
  }
  // The tail is fed even without cuts, which is how Scan passes a whole text in one call; an empty
  // text still gets one empty Feed.
  s.Feed(text.substr(at));
  return s;
}

EnvelopeScanner Scan(std::string_view text) { return ScanInPieces(text, {}); }

EnvelopeScanner ScanByteByByte(std::string_view text) {
  std::vector<size_t> cuts;
  // Starting at 1 avoids an empty first piece: n bytes get n-1 cuts, and a text of zero or one
  // byte gets none.
  for (size_t i = 1; i < text.size(); ++i) cuts.push_back(i);
  return ScanInPieces(text, cuts);
}

// The id has three renderings: absent, seen but not held ("(unkept)"), or its JSON text. A method
// has only two, so a present one prints whatever `method` holds.
std::string Describe(const EnvelopeScanner& s) {
  return "object=" + std::to_string(s.root_object) +
         " id=" + (s.has_id ? (s.id ? base::DumpJSON(*s.id) : "(unkept)") : "(none)") +
         " method=" + (s.has_method ? base::DumpJSON(s.method) : "(none)") +
         " result=" + std::to_string(s.has_result) + " complete=" + std::to_string(s.complete);
}

// The top level of the envelope, found in each text however it is cut.
TEST(EnvelopeScannerTest, FindsTheTopLevelMembersWhereverTheyStand) {
  // The limit is expected to count the quotes: this id with its two quotes is two bytes over and
  // goes unkept, while the row that drops two characters lands exactly on the limit and is kept.
  const std::string long_id(EnvelopeScanner::kMaxScalarBytes, 'i');
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // Describe's text
  };
  const Case cases[] = {
      {"a request", R"({"jsonrpc":"2.0","id":7,"method":"fs/read","params":{}})",
       R"(object=1 id=7 method="fs/read" result=0 complete=1)"},
      {"members in odd order, with spaces",
       " {\t\"params\" : [ 1 , {\"a\":null} ] ,\r\n \"method\" : \"m\" , \"id\" : \"x\" } ",
       R"(object=1 id="x" method="m" result=0 complete=1)"},
      {"ids and methods deeper down are not the envelope's",
       R"({"params":{"id":1,"method":"no","result":{},"error":[{"id":2}]},"method":"yes"})",
       R"(object=1 id=(none) method="yes" result=0 complete=1)"},
      {"escaped quotes and backslashes in strings",
       R"({"params":{"t":"\"}, \"id\":3, \\"},"s":"\\\"id\\\":4","id":"a\"b\\","result":1})",
       R"(object=1 id="a\"b\\" method=(none) result=1 complete=1)"},
      {"an escaped name", R"({"\u0069d":5,"err\u006fr":{"code":1}})",
       R"(object=1 id=5 method=(none) result=1 complete=1)"},
      {"a name like ours is not ours", R"({"ids":5,"method ":1,"results":2})",
       R"(object=1 id=(none) method=(none) result=0 complete=1)"},
      {"a container id and a number method", R"({"id":{"a":1},"method":12,"result":null})",
       R"(object=1 id=(unkept) method=12 result=1 complete=1)"},
      {"a null id and a later id wins", R"({"id":1,"id":null,"method":"n"})",
       R"(object=1 id=null method="n" result=0 complete=1)"},
      {"a float and a negative id", R"({"id":-2.5e1})",
       R"(object=1 id=-25 method=(none) result=0 complete=1)"},
      {"an id too long to keep", R"({"id":")" + long_id + R"("})",
       R"(object=1 id=(unkept) method=(none) result=0 complete=1)"},
      {"an id that just fits", R"({"id":")" + long_id.substr(2) + R"("})",
       R"(object=1 id=")" + long_id.substr(2) + R"(" method=(none) result=0 complete=1)"},
      {"a root that is an array", R"([{"id":1,"method":"m"}])",
       R"(object=0 id=(none) method=(none) result=0 complete=0)"},
      {"a cut line keeps what came before the cut", R"({"id":3,"method":"m","params":{"t":"ab)",
       R"(object=1 id=3 method="m" result=0 complete=0)"},
      {"a member cut inside its value is seen", R"({"id":3,"result":"ab)",
       R"(object=1 id=3 method=(none) result=1 complete=0)"},
      {"an id cut inside its value is seen, not kept", R"({"method":"m","id":"ab)",
       R"(object=1 id=(unkept) method="m" result=0 complete=0)"},
      {"nothing is read past a broken member", R"({"id":3 "method":"m"})",
       R"(object=1 id=3 method=(none) result=0 complete=0)"},
      {"nothing is read past the root", R"({"id":3} {"method":"m"})",
       R"(object=1 id=3 method=(none) result=0 complete=1)"},
      {"too many closes end nothing found before", R"({"id":3,"params":{}}}]],"method":"m"})",
       R"(object=1 id=3 method=(none) result=0 complete=1)"},
      {"a bare word that is no value", R"({"id":tru,"method":"m"})",
       R"(object=1 id=(unkept) method="m" result=0 complete=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Scan(c.text)), c.want);
    // One-byte pieces put a cut inside each escape, number, name and literal, so state carried
    // between Feed calls has to give the same line as a single Feed.
    EXPECT_EQ(Describe(ScanByteByByte(c.text)), c.want);
  }
}

// What the guarded parser makes of the text's top level, for a text it reads.
std::optional<std::string> FromDOM(std::string_view text) {
  // Generated texts nest fewer than 64 levels deep, since the random ones have at most 39 bytes
  // and the seeds gain at most three, so this limit never decides which texts are compared.
  auto doc = base::ParseOrderedJSON(text, base::JSONLimits{.max_depth = 64});
  if (!doc) return std::nullopt;
  // This scanner is never fed. Its fields are filled by hand so that Describe formats both sides
  // of the comparison.
  EnvelopeScanner want;
  want.root_object = doc->is_object();
  if (doc->is_object()) {
    want.complete = true;
    if (auto id = doc->find("id"); id != doc->end()) {
      want.has_id = true;
      // An object or array as id is present but has no kept value, which Describe shows as
      // "(unkept)".
      if (id->is_primitive()) want.id = *id;
    }
    if (auto m = doc->find("method"); m != doc->end()) {
      want.has_method = true;
      // A container method leaves `want.method` as constructed, so the scanner must leave its own
      // alike for the lines to match.
      if (m->is_primitive()) want.method = *m;
    }
    want.has_result = doc->contains("result") || doc->contains("error");
  }
  return Describe(want);
}

// Random bytes, unbalanced braces and damaged messages: the scanner takes
// them all, finds the same however the bytes are cut, and wherever the text
// is JSON finds what the parser finds.
TEST(EnvelopeScannerTest, AnyBytesCutAnywhereAgreeWithTheParser) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":7,"method":"session/update","params":{"a":[1,{"id":2}]}})",
      R"({"params":{"t":"\"}\\","method":"x"},"result":{"id":1},"id":"q\"1"})",
      R"({"error":{"code":-1,"message":"no"},"id":12.5,"method":null})",
      R"( {"\u006dethod" : "m" , "id" : true , "x" : [ [ ] , { } ] } )",
  };
  // Structural characters, digits, letters enough to spell id, error and true, and two bytes
  // outside ASCII.
  const std::string alphabet = "{}[]\":,\\ \tabdeimnortu0123456789-.e\x80\xff";
  // The standard fixes this engine's output for a given seed, so a failing text comes up again on
  // the next run.
  std::mt19937 rng(20261231);
  // Gives 0 to n-1. `n` must not be zero, hence the empty check in the edit loop below.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 4 == 0) {
      const size_t n = pick(40);
      for (size_t i = 0; i < n; ++i) text.push_back(alphabet[pick(alphabet.size())]);
    } else {
      text = seeds[pick(seeds.size())];
      // Zero to three edits, so about a quarter of these rounds keep their seed whole and still
      // parse.
      for (size_t edits = pick(4); edits > 0 && !text.empty(); --edits) {
        const size_t at = pick(text.size());
        switch (pick(3)) {
          case 0:
            text.erase(at, 1);
            break;
          case 1:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          default:
            text[at] = alphabet[pick(alphabet.size())];
        }
      }
    }
    std::vector<size_t> cuts;
    for (size_t i = 1; i < text.size(); ++i) {
      // Each inner offset becomes a cut with a chance of one in five, in the ascending order
      // ScanInPieces needs.
      if (pick(5) == 0) cuts.push_back(i);
    }
    const std::string whole = Describe(Scan(text));
    ASSERT_EQ(Describe(ScanInPieces(text, cuts)), whole) << text;
    if (auto want = FromDOM(text)) {
      ++parsed;
      ASSERT_EQ(whole, *want) << text;
    }
  }
  EXPECT_GT(parsed, 1000);  // the damage left enough of them JSON to compare
}

}  // namespace
}  // namespace velmora::jsonrpc
