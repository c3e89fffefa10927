/*
 * Checks compaction from the outside, through CompactBlocks and CompactMessagePartsJSON. The block
 * tests work at the exact limits, where one byte or one line decides the result, and compare
 * counts that can be worked out by hand. The document tests cover which inputs are refused, which
 * come back byte for byte, and what a rewritten document keeps: integer digits, key order and
 * protected values. Two of them also run a result through a second time to show that it no longer
 * changes.
 */
#include "chatpayload/compaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace velmora::chatpayload {
namespace {

// Numbers run from 1 to n, so a line's text matches its line number in the diff. Each line ends in
// a newline, and that last newline adds no extra empty line to the counts.
std::string numberedLines(int n, const std::string& prefix = "line ") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// A failed EXPECT does not stop the test, so an empty result has to be handled here instead of
// being indexed.
Block single(const Block& b) {
  auto out = CompactBlocks({b});
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Block{} : out[0];
}

TEST(CompactBlocksTest, OutputPreviews) {
  // Exactly the limit of 32768 bytes, the longest content that is still kept whole.
  Block at_limit{.type = "terminal", .content = std::string(32768, 'x'), .terminal_id = "t1"};
  Block kept = single(at_limit);
  EXPECT_EQ(kept.type, "terminal_output");  // alias replaced, nothing else
  EXPECT_EQ(kept.content, at_limit.content);

  Block over = at_limit;
  // One byte more turns the block into a preview, with a head of 16384 bytes, a tail of 16384 and
  // a single byte left out between them.
  over.content += "x";
  Block p = single(over);
  EXPECT_EQ(p.type, "text_preview");
  EXPECT_EQ(p.render_as, "terminal_output");
  EXPECT_EQ(p.terminal_id, "t1");
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.total_bytes, 32769);
  EXPECT_TRUE(p.content.empty());

  // 5000 lines of 20 bytes each.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += fmt::format("{:019d}\n", i);
  Block lines = single(Block{.type = "text", .content = text});
  EXPECT_EQ(lines.render_as, "text");
  ASSERT_EQ(lines.head_lines.size(), 80u);
  ASSERT_EQ(lines.tail_lines.size(), 40u);
  EXPECT_EQ(lines.head_lines[0], fmt::format("{:019d}", 0));
  EXPECT_EQ(lines.tail_lines.back(), fmt::format("{:019d}", 4999));
  EXPECT_EQ(lines.total_lines, 5000);
  // 5000 lines less the 80 and 40 kept. The byte count on the next line is based on the two
  // regions instead.
  EXPECT_EQ(lines.omitted_lines, 4880);
  EXPECT_EQ(lines.omitted_bytes, 100000 - 2 * 16384);

  // Region edges inside multi-byte characters never split them.
  std::string utf8 = std::string(16383, 'a') + "\xC3\xA9" + std::string(5000, 'b') +
                     "\xE2\x82\xAC" + std::string(16382, 'd');
  // The text has 37770 bytes. The head cut at 16384 hits the second byte of the first character
  // and moves back to 16383; the tail start at 21386 hits the second byte of the other one and
  // moves forward to 21388, leaving 16382 bytes.
  Block cut = single(Block{.type = "file", .content = utf8, .path = "a.txt"});
  EXPECT_EQ(cut.render_as, "file_content");
  EXPECT_EQ(cut.path, "a.txt");
  ASSERT_EQ(cut.head_lines.size(), 1u);
  EXPECT_EQ(cut.head_lines[0], std::string(16383, 'a'));
  ASSERT_EQ(cut.tail_lines.size(), 1u);
  EXPECT_EQ(cut.tail_lines[0], std::string(16382, 'd'));

  // Unknown types pass whatever they carry.
  Block raw{.type = "tool_content", .content = std::string(50000, 'z'), .raw_type = "x"};
  // The content is over the limit, so equality shows that the type decides here and not the size.
  EXPECT_EQ(single(raw), raw);
}

TEST(CompactBlocksTest, DiffPreviews) {
  std::string old100 = numberedLines(100);
  std::string new100 = old100;
  new100.replace(new100.find("line 50\n"), 8, "changed\n");
  Block one = single(Block{.type = "diff", .path = "f.go", .old_text = old100, .new_text = new100});
  EXPECT_EQ(one.type, "file_diff_preview");
  EXPECT_EQ(one.path, "f.go");
  EXPECT_TRUE(one.old_text.empty());
  EXPECT_EQ(one.additions, 1);
  EXPECT_EQ(one.removals, 1);
  EXPECT_EQ(one.omitted_lines, 93);
  EXPECT_TRUE(one.truncated);
  ASSERT_EQ(one.hunks.size(), 1u);
  const DiffPreviewHunk& h = one.hunks[0];
  EXPECT_EQ((std::vector<int64_t>{h.old_start, h.old_count, h.new_start, h.new_count}),
            (std::vector<int64_t>{47, 7, 47, 7}));
  std::vector<std::string> kinds;
  for (const auto& l : h.lines) kinds.push_back(l.kind);
  // Just the closing marker is in the hunk. The leading one, for 46 lines, belongs to no hunk and
  // shows up in omitted_lines alone.
  EXPECT_EQ(kinds, (std::vector<std::string>{"context", "context", "context", "remove", "add",
                                             "context", "context", "context", "omitted"}));
  EXPECT_EQ(h.lines[3].old_line, 50);
  EXPECT_EQ(h.lines[4].new_line, 50);
  EXPECT_EQ(h.lines[8].omitted_count, 47);
  EXPECT_EQ(h.lines[8].text, "... 47 unchanged lines omitted ...");

  // Fifty changes far apart: 40 hunks kept, the last marker counts the rest.
  std::string old_far, new_far;
  for (int i = 0; i < 50; ++i) {
    old_far += "a\nb\nc\nd\nold\nf\ng\nh\ni\nj\n";
    new_far += "a\nb\nc\nd\nnew\nf\ng\nh\ni\nj\n";
  }
  Block far = single(Block{.type = "file_diff", .old_text = old_far, .new_text = new_far});
  // A block of ten lines gives 11 diff lines, of which 8 are kept: the change and three lines on
  // either side. The gaps between changes hold 3 lines, too many for neighbouring ranges to join.
  ASSERT_EQ(far.hunks.size(), 40u);
  EXPECT_EQ(far.hunks[0].lines.size(), 9u);
  // The marker after hunk 40 already stood for 3 lines. The cut adds 10 runs of 8 lines, 9 gaps of
  // 3 and the last 2 lines: 3 + 80 + 27 + 2 = 112.
  EXPECT_EQ(far.hunks.back().lines.back().omitted_count, 112);
  // One leading line, 39 gaps of 3 and the final 112.
  EXPECT_EQ(far.omitted_lines, 230);
  EXPECT_EQ(far.additions, 50);
  EXPECT_TRUE(far.truncated);

  struct Case {
    const char* name;
    std::string old_text, new_text;
    size_t hunk_lines;  // lines of the only hunk, marker included; 0: no hunk
    int64_t additions, removals, omitted;
    bool truncated;
  };
  // Without a change all 600 lines are candidates, so 500 stay and the marker makes 501. Two texts
  // of 1000 different lines give 2000 diff lines, of which 1500 are dropped, while additions and
  // removals still report 1000 each.
  const Case cases[] = {
      {"identical 600 lines", numberedLines(600), numberedLines(600), 501, 0, 0, 100, true},
      {"empty", "", "", 0, 0, 0, 0, false},
      {"all different", numberedLines(1000, "old "), numberedLines(1000, "new "), 501, 1000, 1000,
       1500, true},
      {"new file", "", "a\nb\n", 2, 2, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block p = single(Block{.type = "file_diff", .old_text = c.old_text, .new_text = c.new_text});
    EXPECT_EQ(p.additions, c.additions);
    EXPECT_EQ(p.removals, c.removals);
    EXPECT_EQ(p.omitted_lines, c.omitted);
    EXPECT_EQ(p.truncated, c.truncated);
    if (c.hunk_lines == 0) {
      EXPECT_TRUE(p.hunks.empty());
      // Zero counts and an empty hunk list are written out rather than left off. A failed encoding
      // becomes "" and so fails the comparison.
      EXPECT_EQ(MarshalBlock(p).value_or(""),
                R"({"type":"file_diff_preview","additions":0,"removals":0,"truncated":false,)"
                R"("omittedLines":0,"omittedBytes":0,"hunks":[]})");
      continue;
    }
    ASSERT_EQ(p.hunks.size(), 1u);
    EXPECT_EQ(p.hunks[0].lines.size(), c.hunk_lines);
    // A preview comes back from another pass unchanged.
    EXPECT_EQ(single(p), p);
  }
}

// `changed` is compared just for documents that succeed; for the refused ones its value has no
// effect.
struct PartsCase {
  const char* name;
  std::string doc;
  bool ok;
  bool changed;
};

TEST(CompactMessagePartsJSONTest, Documents) {
  // The odd spaces and the "type" before "toolCall" are deliberate: writing the document again
  // would sort the keys, so equality with the input proves that it was not rewritten.
  const std::string small =
      R"([ {"type":"tool_call","toolCall":{"id":"t","content":[{"type":"text","content":"hi"}],)"
      R"("arguments":{"path":"a"}}}, {"type":"text","content":"ok"} ])";
  // Documents without a tool call are judged by the scan and the others by the parsed tree, so a
  // bad element appears in both kinds. The alias case changes although no text is shortened.
  const PartsCase cases[] = {
      {"blank", "  \n", true, false},
      {"small tool call", small, true, false},
      {"null content", R"([{"type":"tool_call","toolCall":{"content":null}}])", true, false},
      {"not an array", R"({"type":"text"})", false, false},
      {"element not an object", R"([1])", false, false},
      {"not JSON", R"([{"type":"text","content":"ok"})", false, false},
      {"not JSON after a bad element", R"(["x", {"type":)", false, false},
      {"null document", "null", true, false},
      {"text parts only", R"([{"type":"text","content":"a<b"},null])", true, false},
      {"bad element before a tool call", R"([1,{"toolCall":{"content":[]}}])", false, false},
      {"content as string", R"([{"type":"tool_call","toolCall":{"content":"text"}}])", false,
       false},
      {"alias type", R"([{"toolCall":{"content":[{"type":"terminal","content":"x"}]}}])", true,
       true},
      {"key written with escapes",
       R"([{"tool\u0043all":{"content":[{"type":"terminal","content":"x"}]}}])", true, true},
      {"invalid UTF-8 in a text part", "[{\"type\":\"text\",\"content\":\"\xC0\xAF\"}]", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompactMessagePartsJSON(c.doc);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!r) continue;
    EXPECT_EQ(r->changed, c.changed);
    if (!c.changed) {
      EXPECT_EQ(r->parts, c.doc);  // the very bytes given
    }
  }
}

TEST(CompactMessagePartsJSONTest, WideIntegersAndDeepInputs) {
  // Integers past 2^53 keep every digit when the document is written again.
  const std::string big(40000, 'q');
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 18446744073709551615 is the
  // largest unsigned 64-bit value. The 40000-byte string is there to force a rewrite; without one
  // the digits would survive trivially.
  const std::string doc =
      R"([{"type":"tool_call","toolCall":{"id":"t1","arguments":{"a":9007199254740993,)"
      R"("b":-9007199254740993,"c":18446744073709551615,"s":")" +
      big + R"("}}}])";
  auto r = CompactMessagePartsJSON(doc);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->changed);
  // Searches the written text itself, so that parsing it again cannot hide a lost digit.
  for (const char* digits :
       {"\"a\":9007199254740993", "\"b\":-9007199254740993", "\"c\":18446744073709551615"}) {
    EXPECT_NE(r->parts.find(digits), std::string::npos) << digits;
  }

  // Nesting past the parser's cap is refused before any walk, not a crash.
  const std::string deep = R"([{"type":"tool_call","toolCall":{"arguments":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}]";
  EXPECT_FALSE(CompactMessagePartsJSON(deep).has_value());
}

// A long turn's parts hold far more values than a body from outside may:
// thousands of edit calls, or one call with 100,000 locations. They compact
// all the same; only their nesting is bounded.
TEST(CompactMessagePartsJSONTest, ALongTurnsPartsCompactWhateverTheirValueCount) {
  // These calls carry a diff, which always becomes a preview, so this document is rewritten. The
  // one with many locations has nothing to compact and comes back as it was; the two cover both
  // ways out.
  nlohmann::ordered_json edits = nlohmann::ordered_json::array();
  for (int i = 0; i < 8000; ++i) {
    const std::string path = fmt::format("/w/f{}.txt", i);
    edits.push_back(
        {{"type", "tool_call"},
         {"toolCall",
          {{"id", fmt::format("e{}", i)},
           {"name", "Edit"},
           {"kind", "edit"},
           {"arguments", {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}}},
           {"status", "completed"},
           {"content",
            {{{"type", "file_diff"}, {"path", path}, {"oldText", "a\n"}, {"newText", "b\n"}}}},
           {"locations", {{{"path", path}, {"line", 1}}}}}}});
  }
  nlohmann::ordered_json wide = nlohmann::ordered_json::array();
  nlohmann::ordered_json locations = nlohmann::ordered_json::array();
  for (int i = 0; i < 100000; ++i) locations.push_back({{"path", "/w/f.txt"}, {"line", i}});
  wide.push_back({{"type", "tool_call"},
                  {"toolCall", {{"id", "w"}, {"status", "completed"}, {"locations", locations}}}});
  for (const auto& [name, doc, calls] :
       {std::tuple{"edits", edits, size_t{8000}}, std::tuple{"locations", wide, size_t{1}}}) {
    SCOPED_TRACE(name);
    const std::string text = base::DumpJSON(doc);
    // Guards the test's own premise: if the default bound accepted the document, the success below
    // would show nothing about the wider limit.
    ASSERT_FALSE(base::ParseJSON(text).has_value());  // past the default bound
    auto r = CompactMessagePartsJSON(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result still holds a very large number of values, so it is read back with the same wide
    // limits.
    auto back = base::ParseOrderedJSON(r->parts, base::kOwnJSONLimits);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), calls);
    EXPECT_EQ((*back)[0]["toolCall"]["locations"].size(),
              name == std::string("edits") ? 1 : 100000);
  }
}

TEST(CompactMessagePartsJSONTest, LargeOutputAndInputsAreCompacted) {
  std::string big(40000, 'q');
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  // The same long string sits in four places: as block content, under a protected key, under an
  // ordinary key and inside an array. Any difference between the results comes from the place
  // alone.
  doc.push_back({{"type", "tool_call"},
                 {"toolCall",
                  {{"id", "t1"},
                   {"name", "shell"},
                   {"content", {{{"type", "terminal_output"}, {"content", big}}}},
                   {"arguments", {{"command", big}, {"content", big}, {"n", 12345678901234567}}},
                   {"rawInput", {{"list", {big}}}}}}});
  auto r = CompactMessagePartsJSON(base::DumpJSON(doc));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->changed);
  auto back = base::ParseOrderedJSON(r->parts);
  ASSERT_TRUE(back.has_value());
  const auto& tc = (*back)[0]["toolCall"];
  // Members are written in key order; blocks in their own order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tc.items()) keys.push_back(k);
  // They were inserted as id, name, content, arguments, rawInput, so this order can only come from
  // the rewrite.
  EXPECT_EQ(keys, (std::vector<std::string>{"arguments", "content", "id", "name", "rawInput"}));
  // Sorted keys would put "totalBytes" before "type", so "type" in front shows that the block kept
  // its own member order.
  EXPECT_EQ(tc["content"][0].begin().key(), "type");
  EXPECT_EQ(tc["content"][0]["type"], "text_preview");
  EXPECT_EQ(tc["content"][0]["totalBytes"], 40000);
  // 40000 bytes are over the input threshold, yet the value stays whole because of its key.
  EXPECT_EQ(tc["arguments"]["command"], big);  // preserved key
  EXPECT_EQ(tc["arguments"]["n"], 12345678901234567);
  const auto& preview = tc["arguments"]["content"];
  EXPECT_EQ(preview["type"], "text_preview");
  EXPECT_EQ(preview["head"].get<std::string>().size(), 8192u);
  EXPECT_EQ(preview["tail"].get<std::string>().size(), 8192u);
  EXPECT_EQ(preview["totalBytes"], 40000);
  EXPECT_EQ(preview["omittedBytes"], 40000 - 2 * 8192);
  EXPECT_EQ(preview["truncated"], true);
  // An array element has no key of its own and is still reached and shortened.
  EXPECT_EQ(tc["rawInput"]["list"][0]["type"], "text_preview");

  // A compacted document is stable.
  auto again = CompactMessagePartsJSON(r->parts);
  ASSERT_TRUE(again.has_value());
  // The second run meets previews, strings of 8192 bytes that lie under the threshold, and the
  // protected command, so nothing is left to change.
  EXPECT_FALSE(again->changed);
}

}  // namespace
}  // namespace velmora::chatpayload
