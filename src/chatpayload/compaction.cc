/*
 * Shortens tool output, either as a list of blocks or inside a JSON document of message parts. A
 * block first gets canonical names, then becomes a head-and-tail cut of its text or a diff that is
 * built, reduced to its changes, capped and grouped into hunks. The document path scans without a
 * tree and parses in full once it meets a tool call, whose content takes the block path while its
 * long input strings are replaced in place. Previews pass a second run untouched, so the limits
 * and early returns must stay in step.
 */
#include "chatpayload/compaction.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace velmora::chatpayload {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Two regions add up to kToolOutputPreviewBytes (2 * 16384 = 32768), and a text is cut just when
// it is longer than that. Head and tail therefore never overlap; raising this value alone would
// let the same bytes appear in both.
constexpr size_t kOutputRegionBytes = 16384;
constexpr size_t kHeadLineLimit = 80;
constexpr size_t kTailLineLimit = 40;
constexpr int kDiffContextLines = 3;
// Counts the lines taken before the closing marker is added, so a capped diff can hold 501
// entries.
constexpr size_t kDiffLineLimit = 500;
constexpr size_t kDiffTextByteLimit = 131072;
// A run is a stretch of lines with no marker inside it. buildPreviewHunks makes one hunk of each
// run, so this also bounds the hunks.
constexpr size_t kDiffRunLimit = 40;
// Must stay at least twice kInputRegionBytes, or the two kept ends would overlap. Being larger
// than one kept end, it also lets a stored preview's own head and tail strings pass a later run
// unchanged.
constexpr size_t kInputStringThreshold = 32768;
constexpr size_t kInputRegionBytes = 8192;

// Values under these keys name things (files, commands, ids); shortening them
// would make a stored tool call unreadable, so they are kept whole.
const std::unordered_set<std::string_view>& preservedInputKeys() {
  // The views point at string literals, which live as long as the program. The match is exact,
  // which is why spellings such as "file_path", "filePath" and "filepath" are listed separately.
  static const std::unordered_set<std::string_view> keys = {
      "cmd",      "command", "cwd",   "displayPath", "file_path", "filePath",
      "filepath", "glob",    "id",    "kind",        "line",      "name",
      "path",     "query",   "range", "target",      "title",     "uri"};
  return keys;
}

// No result is itself an alias, so applying this twice gives the same name as applying it once. An
// unknown type comes back as it is.
std::string canonicalType(const std::string& type) {
  if (type == "diff") return "file_diff";
  if (type == "file") return "file_content";
  if (type == "content") return "text";
  if (type == "terminal") return "terminal_output";
  if (type == "diff_preview") return "file_diff_preview";
  if (type == "output_preview") return "text_preview";
  return type;
}

std::string canonicalRenderAs(const std::string& render_as) {
  if (render_as == "content") return "text";
  if (render_as == "terminal") return "terminal_output";
  if (render_as == "file") return "file_content";
  return render_as;
}

// UTF-8 continuation bytes have the form 10xxxxxx. The cast matters where char is signed: there
// such a byte is negative and would fail the comparison with 0x80.
bool isContinuationByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

// A head cut at `h` moved back so it does not split a character.
size_t headBoundary(std::string_view text, size_t h) {
  // The clamp lets callers pass a region size without checking the length. A cut at the very end
  // splits nothing, and the loop condition keeps text[h] from being read there.
  h = std::min(h, text.size());
  while (h > 0 && h < text.size() && isContinuationByte(text[h])) --h;
  return h;
}

// A tail start at `t` moved forward so it does not split a character.
size_t tailBoundary(std::string_view text, size_t t) {
  while (t < text.size() && isContinuationByte(text[t])) ++t;
  return t;
}

// Copies the lines, since the views point into the source block's content and the preview must
// outlive it. Needs from <= to, because the size passed to reserve is unsigned.
std::vector<std::string> toStrings(const std::vector<std::string_view>& lines, size_t from,
                                   size_t to) {
  std::vector<std::string> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.emplace_back(lines[i]);
  return out;
}

// The size in bytes alone decides whether a block is cut: 1000 short lines under the limit stay
// whole even though a preview would keep at most 120 lines.
Block compactOutputBlock(const Block& b) {
  const std::string& content = b.content;
  if (content.size() <= kToolOutputPreviewBytes) return b;
  const size_t n = content.size();
  std::string_view text(content);
  size_t head_end = headBoundary(text, kOutputRegionBytes);
  // The early return guarantees n > 32768, so this subtraction cannot wrap around.
  size_t tail_start = tailBoundary(text, n - kOutputRegionBytes);
  std::string_view head = text.substr(0, head_end);
  std::string_view tail = text.substr(tail_start);

  auto head_lines = base::SplitLines(head);
  auto tail_lines = base::SplitLines(tail);
  size_t head_kept = std::min(head_lines.size(), kHeadLineLimit);
  size_t tail_kept = std::min(tail_lines.size(), kTailLineLimit);
  // Counted over the whole text, not over the two regions, so that omitted_lines covers the middle
  // as well.
  auto total_lines = static_cast<int64_t>(base::SplitLines(text).size());

  // Content is left empty, as the preview stands in for it. The type becomes "text_preview", so
  // the former type lives on in render_as to tell a reader how to show the lines.
  Block out;
  out.type = "text_preview";
  if (b.type == "file_content") {
    out.render_as = "file_content";
  } else if (b.type == "terminal_output") {
    out.render_as = "terminal_output";
  } else {
    out.render_as = "text";
  }
  out.path = b.path;
  out.terminal_id = b.terminal_id;
  out.head_lines = toStrings(head_lines, 0, head_kept);
  out.tail_lines = toStrings(tail_lines, tail_lines.size() - tail_kept, tail_lines.size());
  out.total_lines = total_lines;
  out.total_bytes = static_cast<int64_t>(n);
  // The clamp is needed for long lines: a text of one 40000-byte line has a total of 1 but is kept
  // as one head and one tail piece, which would give -1.
  out.omitted_lines = std::max<int64_t>(
      0, total_lines - static_cast<int64_t>(head_kept) - static_cast<int64_t>(tail_kept));
  // Measures what lies outside the two regions. Lines inside a region that fall to the line limits
  // are counted in omitted_lines but not here: 100000 bytes give 67232, however few lines are
  // kept.
  out.omitted_bytes = std::max<int64_t>(
      0, static_cast<int64_t>(n) - static_cast<int64_t>(head.size() + tail.size()));
  out.truncated = true;
  return out;
}

// --- diff previews

struct InternalDiffLine {
  std::string kind;  // "context", "add", "remove" or "omitted"
  std::string text;
  // Line numbers start at 1, and 0 means the line has no place on that side: an added line has no
  // old_line, a removed one no new_line, a marker neither.
  int64_t old_line = 0;
  int64_t new_line = 0;
  int64_t omitted_count = 0;
};

// An inclusive range of indices into a list of diff lines.
struct LineRange {
  size_t start = 0;
  size_t end = 0;
};

std::string omittedMarkerText(int64_t n) {
  if (n == 1) return "... 1 unchanged line omitted ...";
  return "... " + std::to_string(n) + " unchanged lines omitted ...";
}

InternalDiffLine omittedMarker(int64_t n) {
  return InternalDiffLine{.kind = "omitted", .text = omittedMarkerText(n), .omitted_count = n};
}

bool isMarker(const InternalDiffLine& l) { return l.kind == "omitted"; }

// One forward pass with one line of look-ahead: linear in the number of
// lines, so a huge rewrite never costs a quadratic comparison.
std::vector<InternalDiffLine> buildDiffLines(std::string_view old_text, std::string_view new_text) {
  // These are views into the arguments, so both texts must stay alive until the lines are copied
  // into the result.
  auto olds = base::SplitLines(old_text);
  auto news = base::SplitLines(new_text);
  std::vector<InternalDiffLine> out;
  // An upper bound: each output line uses up at least one input line, and a context line uses up
  // two.
  out.reserve(olds.size() + news.size());
  size_t i = 0, j = 0;
  auto context = [&] {
    out.push_back({.kind = "context",
                   .text = std::string(olds[i]),
                   .old_line = static_cast<int64_t>(i + 1),
                   .new_line = static_cast<int64_t>(j + 1)});
    ++i;
    ++j;
  };
  auto add = [&] {
    out.push_back(
        {.kind = "add", .text = std::string(news[j]), .new_line = static_cast<int64_t>(j + 1)});
    ++j;
  };
  auto remove = [&] {
    out.push_back(
        {.kind = "remove", .text = std::string(olds[i]), .old_line = static_cast<int64_t>(i + 1)});
    ++i;
  };
  // Each turn moves at least one cursor, so the loop ends. With old "a, b" and new "a, x, b" it
  // gives context a, then add x because the next new line is b, then context b. If both
  // look-aheads match, as for "a, b" against "b, a", the add wins.
  while (i < olds.size() || j < news.size()) {
    bool both = i < olds.size() && j < news.size();
    if (both && olds[i] == news[j]) {
      context();
    } else if (both && j + 1 < news.size() && news[j + 1] == olds[i]) {
      add();
    } else if (both && i + 1 < olds.size() && olds[i + 1] == news[j]) {
      remove();
    } else {
      // Neither line is found one step ahead, so they are taken as a replacement, removal first.
      // This branch also drains the longer side once the other has run out, hence the separate
      // checks.
      if (i < olds.size()) remove();
      if (j < news.size()) add();
    }
  }
  return out;
}

// Keeps the changed lines plus `context` lines on either side and puts one marker in place of each
// gap. Lines are moved out of the argument, which is why it is taken by value.
std::vector<InternalDiffLine> compactToChangedContext(std::vector<InternalDiffLine> lines,
                                                      int context) {
  if (context < 0) context = 0;
  const size_t ctx = static_cast<size_t>(context);
  const size_t count = lines.size();
  std::vector<LineRange> merged;
  for (size_t d = 0; d < count; ++d) {
    if (lines[d].kind != "add" && lines[d].kind != "remove") continue;
    // The test before the subtraction keeps the unsigned index from wrapping near the start of the
    // list.
    LineRange r{d >= ctx ? d - ctx : 0, std::min(d + ctx, count - 1)};
    // Touching ranges are joined too, so a marker never stands for zero lines. With 3 lines of
    // context, changes at indices 10 and 17 give 7-13 and 14-20, which become 7-20; a change at 18
    // instead leaves index 13 as the end and one omitted line.
    if (merged.empty() || merged.back().end + 1 < r.start) {
      merged.push_back(r);
    } else {
      merged.back().end = std::max(merged.back().end, r.end);
    }
  }
  // An unchanged file keeps all its lines; the cap bounds them.
  if (merged.empty()) return lines;

  std::vector<InternalDiffLine> out;
  // Index of the first line not yet emitted or counted by a marker.
  size_t p = 0;
  for (const auto& r : merged) {
    if (r.start > p) out.push_back(omittedMarker(static_cast<int64_t>(r.start - p)));
    for (size_t k = r.start; k <= r.end; ++k) out.push_back(std::move(lines[k]));
    p = r.end + 1;
  }
  if (p < count) out.push_back(omittedMarker(static_cast<int64_t>(count - p)));
  return out;
}

// Adds to a marker that already ends the list, so the cut does not leave two markers in a row. A
// marker of 3 with 109 more lines dropped becomes one marker of 112, and its text has to be
// rebuilt to match.
void appendTruncationLine(std::vector<InternalDiffLine>& lines, int64_t n) {
  if (n < 1) return;
  if (!lines.empty() && isMarker(lines.back())) {
    lines.back().omitted_count += n;
    lines.back().text = omittedMarkerText(lines.back().omitted_count);
    return;
  }
  lines.push_back(omittedMarker(n));
}

struct CappedDiffLines {
  std::vector<InternalDiffLine> lines;
  bool truncated = false;
  int64_t dropped = 0;
};

// Keeps the longest prefix within all three limits and ends it with a marker for the rest. If the
// very first line exceeds the byte limit, the result is that marker alone, which later yields no
// hunk but still counts as omitted.
CappedDiffLines capDiffLines(std::vector<InternalDiffLine> lines) {
  CappedDiffLines out;
  if (lines.empty()) return out;
  size_t taken = 0;
  size_t bytes = 0;
  size_t runs = 0;
  bool in_run = false;
  for (; taken < lines.size(); ++taken) {
    const auto& l = lines[taken];
    bool marker = isMarker(l);
    // A run begins at the first line after a marker or at the start of the list. Limits are tested
    // on the values as they would be with this line, which is left out if it breaks one.
    size_t next_runs = runs + ((!marker && !in_run) ? 1 : 0);
    if (taken + 1 > kDiffLineLimit || bytes + l.text.size() > kDiffTextByteLimit ||
        next_runs > kDiffRunLimit) {
      break;
    }
    bytes += l.text.size();
    runs = next_runs;
    in_run = !marker;
  }
  if (taken == lines.size()) {
    out.lines = std::move(lines);
    return out;
  }
  for (size_t k = taken; k < lines.size(); ++k) {
    const auto& l = lines[k];
    // A dropped marker counts for the lines it stood for, so the total stays a number of diff
    // lines rather than of list entries.
    out.dropped += (isMarker(l) && l.omitted_count > 0) ? l.omitted_count : 1;
  }
  lines.resize(taken);
  appendTruncationLine(lines, out.dropped);
  out.lines = std::move(lines);
  out.truncated = true;
  return out;
}

DiffPreviewLine toPreviewLine(const InternalDiffLine& l) {
  return DiffPreviewLine{.kind = l.kind,
                         .old_line = l.old_line,
                         .new_line = l.new_line,
                         .text = l.text,
                         .omitted_count = l.omitted_count};
}

// Inside a run the numbers on each side rise one by one, so the count follows from the first and
// last: 47 to 53 gives 7. A side with no lines, such as the old side of a new file, keeps the
// hunk's default start and count.
DiffPreviewHunk buildHunk(std::vector<DiffPreviewLine> lines) {
  DiffPreviewHunk h;
  int64_t old_first = 0, old_last = 0, new_first = 0, new_last = 0;
  for (const auto& l : lines) {
    if (l.old_line > 0) {
      if (old_first == 0) old_first = l.old_line;
      old_last = l.old_line;
    }
    if (l.new_line > 0) {
      if (new_first == 0) new_first = l.new_line;
      new_last = l.new_line;
    }
  }
  if (old_first > 0) {
    h.old_start = old_first;
    h.old_count = old_last - old_first + 1;
  }
  if (new_first > 0) {
    h.new_start = new_first;
    h.new_count = new_last - new_first + 1;
  }
  h.lines = std::move(lines);
  return h;
}

// Hunks end with the marker that follows them; a marker that leads the diff
// (or follows another marker) belongs to no hunk. Also gives the sum of all
// markers' counts.
std::vector<DiffPreviewHunk> buildPreviewHunks(const std::vector<InternalDiffLine>& lines,
                                               int64_t& omitted_sum) {
  std::vector<DiffPreviewHunk> hunks;
  std::vector<DiffPreviewLine> open;
  omitted_sum = 0;
  for (const auto& l : lines) {
    if (!isMarker(l)) {
      open.push_back(toPreviewLine(l));
      continue;
    }
    // Added before the check for an open hunk, so a marker that leads the diff is still part of
    // the sum.
    omitted_sum += l.omitted_count;
    if (open.empty()) continue;
    open.push_back(
        DiffPreviewLine{.kind = "omitted", .text = l.text, .omitted_count = l.omitted_count});
    hunks.push_back(buildHunk(std::move(open)));
    // A moved-from vector has an unspecified state; clearing it makes it usable for the next hunk.
    open.clear();
  }
  if (!open.empty()) hunks.push_back(buildHunk(std::move(open)));
  return hunks;
}

Block buildDiffPreview(const Block& b) {
  // Diffing again would start from the texts, which a preview does not carry, and would replace
  // its hunks with nothing.
  if (b.type == "file_diff_preview") return b;
  std::vector<InternalDiffLine> diff = buildDiffLines(b.old_text, b.new_text);
  // Counted before lines are dropped, so the totals describe the whole change even when a part of
  // it is shown.
  int64_t additions = 0, removals = 0;
  for (const auto& l : diff) {
    if (l.kind == "add") ++additions;
    if (l.kind == "remove") ++removals;
  }
  CappedDiffLines capped =
      capDiffLines(compactToChangedContext(std::move(diff), kDiffContextLines));

  Block out;
  out.type = "file_diff_preview";
  out.path = b.path;
  out.additions = additions;
  out.removals = removals;
  out.hunks = buildPreviewHunks(capped.lines, out.omitted_lines);
  out.truncated = capped.truncated || out.omitted_lines > 0;
  // Shown bytes are the texts of the kept lines, markers included, plus one newline between
  // neighbours. An unchanged line counts once here but is present in both texts. For old "a" and
  // new "b" this gives 3 against 2 bytes of input, hence the clamp to 0.
  int64_t shown = 0;
  for (const auto& l : capped.lines) shown += static_cast<int64_t>(l.text.size());
  if (!capped.lines.empty()) shown += static_cast<int64_t>(capped.lines.size()) - 1;
  out.omitted_bytes =
      std::max<int64_t>(0, static_cast<int64_t>(b.old_text.size() + b.new_text.size()) - shown);
  return out;
}

// Expects canonical names. Old or new text, or hunks, send a block to the diff path whatever its
// type says; the remaining types are chosen by name, and an unknown one is returned as it came.
Block compactBlock(const Block& b) {
  if (b.type == "file_diff" || b.type == "file_diff_preview" || !b.old_text.empty() ||
      !b.new_text.empty() || !b.hunks.empty()) {
    return buildDiffPreview(b);
  }
  if (b.type == "text_preview") return b;
  if (b.type == "text" || b.type == "terminal_output" || b.type == "file_content") {
    return compactOutputBlock(b);
  }
  return b;
}

// --- tool call inputs

bool compactToolInputValue(json& value, std::string_view key);

// Replaces a long string by an object, so the value changes its JSON type. Returns whether it did.
bool compactToolInputString(json& value) {
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() <= kInputStringThreshold) return false;
  std::string_view text(s);
  size_t head_end = headBoundary(text, kInputRegionBytes);
  size_t tail_start = tailBoundary(text, text.size() - kInputRegionBytes);
  json preview = json::object();
  preview["type"] = "text_preview";
  preview["head"] = std::string(text.substr(0, head_end));
  preview["tail"] = std::string(text.substr(tail_start));
  preview["totalBytes"] = static_cast<int64_t>(text.size());
  preview["omittedBytes"] =
      std::max<int64_t>(0, static_cast<int64_t>(tail_start) - static_cast<int64_t>(head_end));
  preview["truncated"] = true;
  // Must come last: `s` and `text` refer to the string inside `value`, which this assignment
  // destroys.
  value = std::move(preview);
  return true;
}

// A preserved key shields everything below it, not just a string directly under it. Array elements
// and the top value have no key and pass "", which skips the lookup.
bool compactToolInputValue(json& value, std::string_view key) {
  if (!key.empty() && preservedInputKeys().contains(key)) return false;
  bool changed = false;
  if (value.is_string()) return compactToolInputString(value);
  if (value.is_object()) {
    // The call stands before `|| changed` on purpose: the other way round, short-circuiting would
    // skip all values after the first one that changed.
    for (auto& [k, v] : value.items()) changed = compactToolInputValue(v, k) || changed;
  } else if (value.is_array()) {
    for (auto& v : value) changed = compactToolInputValue(v, "") || changed;
  }
  return changed;
}

bool compactToolCallInputs(json& tool_call) {
  bool changed = false;
  for (const char* member : {"arguments", "input", "rawInput", "raw_input"}) {
    auto it = tool_call.find(member);
    if (it == tool_call.end()) continue;
    changed = compactToolInputValue(*it, "") || changed;
  }
  return changed;
}

// The "content" member as a block list: null is the empty list.
base::Result<std::vector<Block>> decodeToolCallContent(const json& content) {
  std::vector<Block> blocks;
  if (content.is_null()) return blocks;
  if (!content.is_array()) {
    return base::Fail(
        base::Errorf("decode tool call content: {} is not a list of blocks", content.type_name()));
  }
  for (const auto& item : content) {
    if (item.is_null()) {
      // A null entry becomes an empty block, so positions in the list are kept.
      blocks.emplace_back();
      continue;
    }
    auto b = BlockFromJSON(ordered_json(item));
    if (!b) return base::Fail(base::Wrap(b.error(), "decode tool call content"));
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

// A sorted-key value as an insertion-ordered one (same key order).
ordered_json toOrdered(const json& value) { return ordered_json(value); }

}  // namespace

std::vector<Block> CompactBlocks(const std::vector<Block>& blocks) {
  std::vector<Block> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    Block c = b;
    // Names come first, because compactBlock compares against canonical names alone. The work is
    // done on a copy, so the caller can compare its blocks with the result.
    c.type = canonicalType(c.type);
    c.render_as = canonicalRenderAs(c.render_as);
    out.push_back(compactBlock(c));
  }
  return out;
}

namespace {

// Reads a parts document as its values come, without building it or
// keeping any string of it: what the whole decoding below would refuse it
// for, and whether any part holds a "toolCall" (then it stops: only those
// parts can change). A long turn's parts hold its whole answer, which a tree
// would hold once more and a parser twice while reading it.
class PartsShape final : public base::JSONShapeObserver {
 public:
  bool tool_call = false;     // stopped at a part's "toolCall"
  std::string root_type;      // the type name of the document's value
  std::string bad_part_type;  // the first part that is neither object nor null

  bool Value(int depth, Kind kind) override {
    if (depth == 0) root_type = typeName(kind);
    // For a root that is an object this also records its plain members, so bad_part_type has
    // meaning only once the root is known to be an array.
    if (depth == 1 && bad_part_type.empty() && kind != Kind::kNull && kind != Kind::kObject) {
      bad_part_type = typeName(kind);
    }
    return true;
  }
  bool Key(int depth, std::string_view raw_key) override {
    // Depth 2 holds the members of a part. A "toolCall" nested deeper is ordinary data and does
    // not stop the scan.
    if (depth != 2) return true;
    // Written with escapes, a key is read as the decoding reads it.
    bool is_tool_call = raw_key == "toolCall";
    if (!is_tool_call && raw_key.find('\\') != std::string_view::npos) {
      auto key = base::ParseJSON("\"" + std::string(raw_key) + "\"");
      is_tool_call = key && *key == "toolCall";
    }
    if (is_tool_call) tool_call = true;
    // False ends the scan. What follows the key has not been checked then, so the caller must
    // parse the document in full.
    return !is_tool_call;
  }

 private:
  // The names are the ones nlohmann's type_name() gives, so an error reads the same whether the
  // scan or the parsed tree finds it.
  static const char* typeName(Kind kind) {
    switch (kind) {
      case Kind::kNull:
        return "null";
      case Kind::kBoolean:
        return "boolean";
      case Kind::kNumber:
        return "number";
      case Kind::kString:
        return "string";
      case Kind::kObject:
        return "object";
      case Kind::kArray:
        return "array";
    }
    return "null";
  }
};

}  // namespace

base::Result<CompactedPartsJSON> CompactMessagePartsJSON(std::string_view parts) {
  VM_ASSIGN_OR_RETURN(std::optional<std::string> changed, CompactMessagePartsJSONIfChanged(parts));
  if (!changed) return CompactedPartsJSON{std::string(parts), false};
  return CompactedPartsJSON{std::move(*changed), true};
}

base::Result<std::optional<std::string>> CompactMessagePartsJSONIfChanged(std::string_view parts) {
  const std::optional<std::string> unchanged;
  // Blank text is not valid JSON, so it has to be let through before the scan.
  if (base::TrimSpace(parts).empty()) return unchanged;

  // The parts are this server's own writing, built from a whole turn: only
  // their nesting is bounded. A document without tool calls has nothing to
  // compact: it is only checked, the way the decoding below checks it.
  PartsShape shape;
  if (base::ScanJSON(parts, base::kOwnJSONLimits, shape) == base::JSONScan::kInvalid) {
    // Refused: the decoding says why.
    auto parsed = base::ParseJSON(parts, base::kOwnJSONLimits);
    // The scan gives no reason, so the text is parsed again for its message. The fixed text covers
    // the case where the parser accepts what the scan refused.
    return base::Fail(base::Wrap(parsed ? base::Error::New("invalid JSON") : parsed.error(),
                                 "decode message parts"));
  }
  if (!shape.tool_call) {
    if (shape.root_type == "null") return unchanged;
    // The root is tested before the parts: for {"type":"text"} the scan has also noted a bad part,
    // a string, but the useful message is that the root is not an array.
    if (shape.root_type != "array") {
      return base::Fail(base::Errorf("decode message parts: {} is not an array", shape.root_type));
    }
    if (!shape.bad_part_type.empty()) {
      return base::Fail(
          base::Errorf("decode message parts: part is {}, not an object", shape.bad_part_type));
    }
    return unchanged;
  }

  // Object members are kept in key order, which is also the order the
  // document is written back in when something changes.
  auto parsed = base::ParseJSON(parts, base::kOwnJSONLimits);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "decode message parts"));
  json& doc = *parsed;
  if (doc.is_null()) return unchanged;
  // These checks repeat the ones above because the scan stopped early. In [1,{"toolCall":{}}] it
  // noted the 1 but ended at the key, so the part is refused here.
  if (!doc.is_array()) {
    return base::Fail(base::Errorf("decode message parts: {} is not an array", doc.type_name()));
  }
  for (const auto& part : doc) {
    if (!part.is_object() && !part.is_null()) {
      return base::Fail(
          base::Errorf("decode message parts: part is {}, not an object", part.type_name()));
    }
  }

  bool changed = false;
  // Compacted block lists by part index, written in their block form.
  std::map<size_t, ordered_json> compacted_content;
  for (size_t i = 0; i < doc.size(); ++i) {
    json& part = doc[i];
    if (!part.is_object()) continue;
    auto tc = part.find("toolCall");
    if (tc == part.end() || !tc->is_object()) continue;
    if (auto content = tc->find("content"); content != tc->end()) {
      VM_ASSIGN_OR_RETURN(std::vector<Block> blocks, decodeToolCallContent(*content));
      std::vector<Block> compacted = CompactBlocks(blocks);
      // Any difference counts, even an alias replaced by its canonical name. A list that compares
      // equal is not encoded again and stays as it was parsed.
      if (compacted != blocks) {
        auto encoded = BlocksToJSON(compacted);
        if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode message parts"));
        // Kept apart from `doc`, whose objects sort their keys; storing it there would lose the
        // member order of the blocks.
        compacted_content[i] = std::move(*encoded);
        changed = true;
      }
    }
    if (compactToolCallInputs(*tc)) changed = true;
  }
  if (!changed) return unchanged;

  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < doc.size(); ++i) {
    ordered_json part = toOrdered(doc[i]);
    if (auto it = compacted_content.find(i); it != compacted_content.end()) {
      // The key exists, since an entry is made just for parts with "content", so the assignment
      // keeps its place among the other members.
      part["toolCall"]["content"] = std::move(it->second);
    }
    out.push_back(std::move(part));
  }
  return std::optional<std::string>(base::DumpJSON(out));
}

}  // namespace velmora::chatpayload
