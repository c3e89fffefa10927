#include "chatpayload/compaction.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::chatpayload {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kOutputPreviewThreshold = 32768;
constexpr size_t kOutputRegionBytes = 16384;
constexpr size_t kHeadLineLimit = 80;
constexpr size_t kTailLineLimit = 40;
constexpr int kDiffContextLines = 3;
constexpr size_t kDiffLineLimit = 500;
constexpr size_t kDiffTextByteLimit = 131072;
constexpr size_t kDiffRunLimit = 40;
constexpr size_t kInputStringThreshold = 32768;
constexpr size_t kInputRegionBytes = 8192;

// Values under these keys name things (files, commands, ids); shortening them
// would make a stored tool call unreadable, so they are kept whole.
const std::unordered_set<std::string_view>& preservedInputKeys() {
  static const std::unordered_set<std::string_view> keys = {
      "cmd",      "command", "cwd",   "displayPath", "file_path", "filePath",
      "filepath", "glob",    "id",    "kind",        "line",      "name",
      "path",     "query",   "range", "target",      "title",     "uri"};
  return keys;
}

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

// Lines at every line feed; a closing line feed ends the last line rather
// than starting an empty one. Carriage returns stay in their line.
std::vector<std::string_view> splitOutputLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool isContinuationByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

// A head cut at `h` moved back so it does not split a character.
size_t headBoundary(std::string_view text, size_t h) {
  h = std::min(h, text.size());
  while (h > 0 && h < text.size() && isContinuationByte(text[h])) --h;
  return h;
}

// A tail start at `t` moved forward so it does not split a character.
size_t tailBoundary(std::string_view text, size_t t) {
  while (t < text.size() && isContinuationByte(text[t])) ++t;
  return t;
}

std::vector<std::string> toStrings(const std::vector<std::string_view>& lines, size_t from,
                                   size_t to) {
  std::vector<std::string> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.emplace_back(lines[i]);
  return out;
}

Block compactOutputBlock(const Block& b) {
  const std::string& content = b.Content;
  if (content.size() <= kOutputPreviewThreshold) return b;
  const size_t n = content.size();
  std::string_view text(content);
  size_t head_end = headBoundary(text, kOutputRegionBytes);
  size_t tail_start = tailBoundary(text, n - kOutputRegionBytes);
  std::string_view head = text.substr(0, head_end);
  std::string_view tail = text.substr(tail_start);

  auto head_lines = splitOutputLines(head);
  auto tail_lines = splitOutputLines(tail);
  size_t head_kept = std::min(head_lines.size(), kHeadLineLimit);
  size_t tail_kept = std::min(tail_lines.size(), kTailLineLimit);
  auto total_lines = static_cast<int64_t>(splitOutputLines(text).size());

  Block out;
  out.Type = "text_preview";
  if (b.Type == "file_content") {
    out.RenderAs = "file_content";
  } else if (b.Type == "terminal_output") {
    out.RenderAs = "terminal_output";
  } else {
    out.RenderAs = "text";
  }
  out.Path = b.Path;
  out.TerminalID = b.TerminalID;
  out.HeadLines = toStrings(head_lines, 0, head_kept);
  out.TailLines = toStrings(tail_lines, tail_lines.size() - tail_kept, tail_lines.size());
  out.TotalLines = total_lines;
  out.TotalBytes = static_cast<int64_t>(n);
  out.OmittedLines = std::max<int64_t>(
      0, total_lines - static_cast<int64_t>(head_kept) - static_cast<int64_t>(tail_kept));
  out.OmittedBytes = std::max<int64_t>(
      0, static_cast<int64_t>(n) - static_cast<int64_t>(head.size() + tail.size()));
  out.Truncated = true;
  return out;
}

// --- diff previews

struct internalDiffLine {
  std::string Kind;  // "context", "add", "remove" or "omitted"
  std::string Text;
  int64_t OldLine = 0;
  int64_t NewLine = 0;
  int64_t OmittedCount = 0;
};

// An inclusive range of indices into a list of diff lines.
struct lineRange {
  size_t start = 0;
  size_t end = 0;
};

std::string omittedMarkerText(int64_t n) {
  if (n == 1) return "... 1 unchanged line omitted ...";
  return "... " + std::to_string(n) + " unchanged lines omitted ...";
}

internalDiffLine omittedMarker(int64_t n) {
  return internalDiffLine{.Kind = "omitted", .Text = omittedMarkerText(n), .OmittedCount = n};
}

bool isMarker(const internalDiffLine& l) { return l.Kind == "omitted"; }

// One forward pass with one line of look-ahead: linear in the number of
// lines, so a huge rewrite never costs a quadratic comparison.
std::vector<internalDiffLine> buildDiffLines(std::string_view old_text, std::string_view new_text) {
  auto olds = splitOutputLines(old_text);
  auto news = splitOutputLines(new_text);
  std::vector<internalDiffLine> out;
  out.reserve(olds.size() + news.size());
  size_t i = 0, j = 0;
  auto context = [&] {
    out.push_back({.Kind = "context",
                   .Text = std::string(olds[i]),
                   .OldLine = static_cast<int64_t>(i + 1),
                   .NewLine = static_cast<int64_t>(j + 1)});
    ++i;
    ++j;
  };
  auto add = [&] {
    out.push_back(
        {.Kind = "add", .Text = std::string(news[j]), .NewLine = static_cast<int64_t>(j + 1)});
    ++j;
  };
  auto remove = [&] {
    out.push_back(
        {.Kind = "remove", .Text = std::string(olds[i]), .OldLine = static_cast<int64_t>(i + 1)});
    ++i;
  };
  while (i < olds.size() || j < news.size()) {
    bool both = i < olds.size() && j < news.size();
    if (both && olds[i] == news[j]) {
      context();
    } else if (both && j + 1 < news.size() && news[j + 1] == olds[i]) {
      add();
    } else if (both && i + 1 < olds.size() && olds[i + 1] == news[j]) {
      remove();
    } else {
      if (i < olds.size()) remove();
      if (j < news.size()) add();
    }
  }
  return out;
}

std::vector<internalDiffLine> compactToChangedContext(std::vector<internalDiffLine> lines,
                                                      int context) {
  if (context < 0) context = 0;
  const size_t ctx = static_cast<size_t>(context);
  const size_t count = lines.size();
  std::vector<lineRange> merged;
  for (size_t d = 0; d < count; ++d) {
    if (lines[d].Kind != "add" && lines[d].Kind != "remove") continue;
    lineRange r{d >= ctx ? d - ctx : 0, std::min(d + ctx, count - 1)};
    if (merged.empty() || merged.back().end + 1 < r.start) {
      merged.push_back(r);
    } else {
      merged.back().end = std::max(merged.back().end, r.end);
    }
  }
  // An unchanged file keeps all its lines; the cap bounds them.
  if (merged.empty()) return lines;

  std::vector<internalDiffLine> out;
  size_t p = 0;
  for (const auto& r : merged) {
    if (r.start > p) out.push_back(omittedMarker(static_cast<int64_t>(r.start - p)));
    for (size_t k = r.start; k <= r.end; ++k) out.push_back(std::move(lines[k]));
    p = r.end + 1;
  }
  if (p < count) out.push_back(omittedMarker(static_cast<int64_t>(count - p)));
  return out;
}

void appendTruncationLine(std::vector<internalDiffLine>& lines, int64_t n) {
  if (n < 1) return;
  if (!lines.empty() && isMarker(lines.back())) {
    lines.back().OmittedCount += n;
    lines.back().Text = omittedMarkerText(lines.back().OmittedCount);
    return;
  }
  lines.push_back(omittedMarker(n));
}

struct cappedDiffLines {
  std::vector<internalDiffLine> lines;
  bool truncated = false;
  int64_t dropped = 0;
};

cappedDiffLines capDiffLines(std::vector<internalDiffLine> lines) {
  cappedDiffLines out;
  if (lines.empty()) return out;
  size_t taken = 0;
  size_t bytes = 0;
  size_t runs = 0;
  bool in_run = false;
  for (; taken < lines.size(); ++taken) {
    const auto& l = lines[taken];
    bool marker = isMarker(l);
    size_t next_runs = runs + ((!marker && !in_run) ? 1 : 0);
    if (taken + 1 > kDiffLineLimit || bytes + l.Text.size() > kDiffTextByteLimit ||
        next_runs > kDiffRunLimit) {
      break;
    }
    bytes += l.Text.size();
    runs = next_runs;
    in_run = !marker;
  }
  if (taken == lines.size()) {
    out.lines = std::move(lines);
    return out;
  }
  for (size_t k = taken; k < lines.size(); ++k) {
    const auto& l = lines[k];
    out.dropped += (isMarker(l) && l.OmittedCount > 0) ? l.OmittedCount : 1;
  }
  lines.resize(taken);
  appendTruncationLine(lines, out.dropped);
  out.lines = std::move(lines);
  out.truncated = true;
  return out;
}

DiffPreviewLine toPreviewLine(const internalDiffLine& l) {
  return DiffPreviewLine{.Kind = l.Kind,
                         .OldLine = l.OldLine,
                         .NewLine = l.NewLine,
                         .Text = l.Text,
                         .OmittedCount = l.OmittedCount};
}

DiffPreviewHunk buildHunk(std::vector<DiffPreviewLine> lines) {
  DiffPreviewHunk h;
  int64_t old_first = 0, old_last = 0, new_first = 0, new_last = 0;
  for (const auto& l : lines) {
    if (l.OldLine > 0) {
      if (old_first == 0) old_first = l.OldLine;
      old_last = l.OldLine;
    }
    if (l.NewLine > 0) {
      if (new_first == 0) new_first = l.NewLine;
      new_last = l.NewLine;
    }
  }
  if (old_first > 0) {
    h.OldStart = old_first;
    h.OldCount = old_last - old_first + 1;
  }
  if (new_first > 0) {
    h.NewStart = new_first;
    h.NewCount = new_last - new_first + 1;
  }
  h.Lines = std::move(lines);
  return h;
}

// Hunks end with the marker that follows them; a marker that leads the diff
// (or follows another marker) belongs to no hunk. Also gives the sum of all
// markers' counts.
std::vector<DiffPreviewHunk> buildPreviewHunks(const std::vector<internalDiffLine>& lines,
                                               int64_t& omitted_sum) {
  std::vector<DiffPreviewHunk> hunks;
  std::vector<DiffPreviewLine> open;
  omitted_sum = 0;
  for (const auto& l : lines) {
    if (!isMarker(l)) {
      open.push_back(toPreviewLine(l));
      continue;
    }
    omitted_sum += l.OmittedCount;
    if (open.empty()) continue;
    open.push_back(
        DiffPreviewLine{.Kind = "omitted", .Text = l.Text, .OmittedCount = l.OmittedCount});
    hunks.push_back(buildHunk(std::move(open)));
    open.clear();
  }
  if (!open.empty()) hunks.push_back(buildHunk(std::move(open)));
  return hunks;
}

Block buildDiffPreview(const Block& b) {
  if (b.Type == "file_diff_preview") return b;
  std::vector<internalDiffLine> diff = buildDiffLines(b.OldText, b.NewText);
  int64_t additions = 0, removals = 0;
  for (const auto& l : diff) {
    if (l.Kind == "add") ++additions;
    if (l.Kind == "remove") ++removals;
  }
  cappedDiffLines capped =
      capDiffLines(compactToChangedContext(std::move(diff), kDiffContextLines));

  Block out;
  out.Type = "file_diff_preview";
  out.Path = b.Path;
  out.Additions = additions;
  out.Removals = removals;
  out.Hunks = buildPreviewHunks(capped.lines, out.OmittedLines);
  out.Truncated = capped.truncated || out.OmittedLines > 0;
  int64_t shown = 0;
  for (const auto& l : capped.lines) shown += static_cast<int64_t>(l.Text.size());
  if (!capped.lines.empty()) shown += static_cast<int64_t>(capped.lines.size()) - 1;
  out.OmittedBytes =
      std::max<int64_t>(0, static_cast<int64_t>(b.OldText.size() + b.NewText.size()) - shown);
  return out;
}

Block compactBlock(const Block& b) {
  if (b.Type == "file_diff" || b.Type == "file_diff_preview" || !b.OldText.empty() ||
      !b.NewText.empty() || !b.Hunks.empty()) {
    return buildDiffPreview(b);
  }
  if (b.Type == "text_preview") return b;
  if (b.Type == "text" || b.Type == "terminal_output" || b.Type == "file_content") {
    return compactOutputBlock(b);
  }
  return b;
}

// --- tool call inputs

bool compactToolInputValue(json& value, std::string_view key);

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
  value = std::move(preview);
  return true;
}

bool compactToolInputValue(json& value, std::string_view key) {
  if (!key.empty() && preservedInputKeys().contains(key)) return false;
  bool changed = false;
  if (value.is_string()) return compactToolInputString(value);
  if (value.is_object()) {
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
    c.Type = canonicalType(c.Type);
    c.RenderAs = canonicalRenderAs(c.RenderAs);
    out.push_back(compactBlock(c));
  }
  return out;
}

base::Result<CompactedPartsJSON> CompactMessagePartsJSON(std::string_view parts) {
  CompactedPartsJSON unchanged{std::string(parts), false};
  if (base::TrimSpace(parts).empty()) return unchanged;

  // Object members are kept in key order, which is also the order the
  // document is written back in when something changes.
  auto parsed = base::ParseJSON(parts);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "decode message parts"));
  json& doc = *parsed;
  if (doc.is_null()) return unchanged;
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
      if (compacted != blocks) {
        auto encoded = BlocksToJSON(compacted);
        if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode message parts"));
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
      part["toolCall"]["content"] = std::move(it->second);
    }
    out.push_back(std::move(part));
  }
  return CompactedPartsJSON{base::DumpJSON(out), true};
}

}  // namespace velmora::chatpayload
