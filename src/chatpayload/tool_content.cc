/*
 * Turns one tool content entry into a Block and, when compaction would shorten that block, into a
 * smaller entry that can travel in its place. BlockFromToolContent picks the block's shape from
 * the entry type; ToolContentPreview passes that block through CompactBlocks and serialises the
 * result, which a later BlockFromToolContent call parses back. ListCutMark and IsListCutMark form
 * a second pair that shares the kCut strings, so a mark is recognised by the exact wording of its
 * lines. Nothing is kept between calls.
 */
#include "chatpayload/tool_content.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "chatpayload/compaction.h"

namespace velmora::chatpayload {
namespace {

// Canonical block type names; anything else is "tool_content".
std::string_view CanonicalBlockType(std::string_view type) {
  // Each line accepts the canonical name next to its alias, so mapping a name twice changes
  // nothing. The returned views point at string literals and outlive the argument.
  if (type == "diff" || type == "file_diff") return "file_diff";
  if (type == "file" || type == "file_content") return "file_content";
  if (type == "text" || type == "content") return "text";
  if (type == "terminal" || type == "terminal_output") return "terminal_output";
  if (type == "diff_preview" || type == "file_diff_preview") return "file_diff_preview";
  if (type == "text_preview" || type == "output_preview") return "text_preview";
  return "tool_content";
}

bool isPreviewType(std::string_view canonical) {
  return canonical == "text_preview" || canonical == "file_diff_preview";
}

// The text of a raw content value. Parsing goes through base::ParseJSON so a
// hostile nesting depth is refused before anything walks the value.
std::string ContentText(std::string_view raw) {
  if (raw.empty()) return "";
  auto v = base::ParseJSON(raw);
  // Text that is not JSON is kept as it came. Of valid JSON, "ab" in quotes gives ab,
  // {"type":"text","text":"ab"} gives ab too, and [1] falls through to the end and stays [1].
  if (!v) return std::string(raw);
  if (v->is_string()) return std::move(v->get_ref<std::string&>());
  if (v->is_object()) {
    auto t = v->find("type");
    if (t != v->end() && t->is_string() && t->get<std::string>() == "text") {
      auto text = v->find("text");
      if (text != v->end() && text->is_string()) return std::move(text->get_ref<std::string&>());
      return "";
    }
  }
  return std::string(raw);
}

}  // namespace

std::optional<Block> BlockFromToolContent(std::string_view type, std::string_view content,
                                          std::string_view path, std::string_view old_text,
                                          std::string_view new_text, std::string_view terminal_id) {
  Block b;
  if (type == "diff") {
    b.type = "file_diff";
    b.path = std::string(path);
    b.old_text = std::string(old_text);
    b.new_text = std::string(new_text);
    return b;
  }
  if (type == "terminal") {
    b.type = "terminal_output";
    b.content = ContentText(content);
    b.terminal_id = std::string(terminal_id);
    return b;
  }
  // Has to come before the alias mapping further down, which would turn "content" into "text" and
  // lose the type named inside the content.
  if (type == "content") {
    if (content.empty()) return std::nullopt;
    std::string inner_type;
    std::string inner_text;
    bool read = false;
    if (auto v = base::ParseJSON(content); v) {
      if (v->is_object()) {
        auto t = v->find("type");
        if (t != v->end() && t->is_string() && !t->get<std::string>().empty()) {
          inner_type = t->get<std::string>();
          auto text = v->find("text");
          if (text != v->end() && text->is_string()) {
            inner_text = std::move(text->get_ref<std::string&>());
          }
          // Set even when there is no text: {"type":"image","data":"x"} is read as type image with
          // empty text, and its data survives through raw_content.
          read = true;
        }
      } else if (v->is_string()) {
        inner_type = "text";
        inner_text = std::move(v->get_ref<std::string&>());
        read = true;
      }
    }
    // Reached by invalid JSON, by arrays and numbers, and by objects without a non-empty string
    // type; the raw content is then shown as text.
    if (!read) {
      inner_type = "text";
      inner_text = std::string(content);
    }
    std::string_view canonical = CanonicalBlockType(inner_type);
    b.content = std::move(inner_text);
    b.path = std::string(path);
    if (canonical == "tool_content") {
      b.type = "tool_content";
      b.raw_type = inner_type;
      b.raw_content = std::string(content);
    } else {
      b.type = std::string(canonical);
    }
    return b;
  }
  std::string_view canonical = CanonicalBlockType(type);
  if (isPreviewType(canonical)) {
    // A preview made where the whole entry could not be sent: its block.
    auto preview = UnmarshalBlock(content);
    // The parsed block is believed only if its own type maps to the same preview type as the
    // entry. Otherwise control drops to the generic path, which treats the content as ordinary
    // text.
    if (preview && CanonicalBlockType(preview->type) == canonical) {
      preview->type = std::string(canonical);
      // The entry's path and terminal id only fill gaps; values stored in the preview win.
      if (preview->path.empty()) preview->path = std::string(path);
      if (preview->terminal_id.empty()) preview->terminal_id = std::string(terminal_id);
      return std::move(*preview);
    }
  }
  b.content = ContentText(content);
  b.path = std::string(path);
  if (canonical == "tool_content") {
    b.type = "tool_content";
    b.raw_type = std::string(type);
    b.raw_content = std::string(content);
  } else {
    b.type = std::string(canonical);
  }
  return b;
}

std::optional<ToolContentPreviewEntry> ToolContentPreview(
    std::string_view type, std::string_view content, std::string_view path,
    std::string_view old_text, std::string_view new_text, std::string_view terminal_id) {
  std::optional<Block> whole =
      BlockFromToolContent(type, content, path, old_text, new_text, terminal_id);
  if (!whole) return std::nullopt;
  std::vector<Block> one;
  one.push_back(std::move(*whole));
  std::vector<Block> compacted = CompactBlocks(one);
  // One block went in, so exactly one preview block must come out; a block that compaction left as
  // "text" or "file_diff" fails the type test.
  if (compacted.size() != 1 || !isPreviewType(compacted[0].type)) return std::nullopt;
  auto text = MarshalBlock(compacted[0]);
  if (!text) return std::nullopt;
  return ToolContentPreviewEntry{.type = compacted[0].type, .content = std::move(*text)};
}

namespace {

constexpr std::string_view kCutLinePrefix = "... ";
constexpr std::string_view kCutBlocksSuffix = " more content blocks omitted ...";
constexpr std::string_view kCutLocationsSuffix = " more locations omitted ...";

// For "... 12 more locations omitted ..." the prefix and the digits 12 are stripped, and the rest
// must equal a suffix exactly. A line without digits or with trailing characters is refused.
bool isCutLine(std::string_view line) {
  if (!line.starts_with(kCutLinePrefix)) return false;
  line.remove_prefix(kCutLinePrefix.size());
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return false;
  line.remove_prefix(digits);
  return line == kCutBlocksSuffix || line == kCutLocationsSuffix;
}

}  // namespace

// With 3 blocks and 0 locations left out, the mark has the single line "... 3 more content blocks
// omitted ..." and total_lines 1. With both counts 0 it has no lines, and IsListCutMark does not
// accept it.
Block ListCutMark(size_t blocks_left_out, size_t locations_left_out, size_t bytes_total,
                  size_t bytes_left_out) {
  Block mark{.type = "text_preview", .render_as = "text"};
  if (blocks_left_out > 0) {
    mark.head_lines.push_back(std::string(kCutLinePrefix) + std::to_string(blocks_left_out) +
                              std::string(kCutBlocksSuffix));
  }
  if (locations_left_out > 0) {
    mark.head_lines.push_back(std::string(kCutLinePrefix) + std::to_string(locations_left_out) +
                              std::string(kCutLocationsSuffix));
  }
  mark.total_lines = static_cast<int64_t>(mark.head_lines.size());
  // Unlike total_lines, which counts the mark's own lines, the byte figures are the caller's and
  // describe the cut tool call.
  mark.total_bytes = static_cast<int64_t>(bytes_total);
  mark.omitted_bytes = static_cast<int64_t>(bytes_left_out);
  mark.truncated = true;
  return mark;
}

bool IsListCutMark(const Block& block) {
  // The empty head_lines test matters: without it the loop below would have nothing to reject and
  // the block would pass as a mark.
  if (block.type != "text_preview" || !block.truncated || block.head_lines.empty() ||
      !block.tail_lines.empty() || !block.content.empty()) {
    return false;
  }
  for (const std::string& line : block.head_lines) {
    if (!isCutLine(line)) return false;
  }
  return true;
}

}  // namespace velmora::chatpayload
