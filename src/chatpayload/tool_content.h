// One tool content entry of a runner or an agent (a "content", "terminal" or
// "diff" entry and its fields) as a content block, and back for the preview
// of an entry too large to travel whole.
//
//   std::optional<chatpayload::Block> b =
//       chatpayload::BlockFromToolContent(type, content_json, path, old_text, new_text, id);
//
//   // A runner whose entry is over what it may send sends its preview:
//   if (auto p = chatpayload::ToolContentPreview(type, content_json, path, old_text,
//                                                new_text, id)) {
//     entry = {.type = p->type, .content = p->content, .path = path, ...};
//   }
//
// A preview entry has the preview's type ("text_preview" or
// "file_diff_preview") and the preview block's JSON as its content;
// BlockFromToolContent reads it back as that block, so the stored call shows
// what compaction would have made of the whole entry, marked truncated.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "chatpayload/block.h"

namespace velmora::chatpayload {

// The block of one tool content entry: "diff" gives a "file_diff" block,
// "terminal" a "terminal_output" block with the entry's text, "content" the
// block its content names (a text block for a string or a {"type":"text"}
// object, "tool_content" with the raw content for a type it does not map),
// a preview type the preview block its content holds. None for a "content"
// entry without content. Content is read through the guarded JSON parser.
std::optional<Block> BlockFromToolContent(std::string_view type, std::string_view content,
                                          std::string_view path, std::string_view old_text,
                                          std::string_view new_text, std::string_view terminal_id);

// The entry a preview travels as: its type and its content (JSON text).
struct ToolContentPreviewEntry {
  std::string type;
  std::string content;
};

// The preview entry of a tool content entry, as CompactBlocks previews its
// block; none when compaction keeps the block whole (it is small, or of a
// kind compaction does not shorten).
std::optional<ToolContentPreviewEntry> ToolContentPreview(
    std::string_view type, std::string_view content, std::string_view path,
    std::string_view old_text, std::string_view new_text, std::string_view terminal_id);

// The mark a runner adds to a tool call whose content or locations it had to
// cut to the leading entries: a text preview, marked truncated as compaction
// marks a shortened output, whose lines say how many entries are missing.
Block ListCutMark(size_t blocks_left_out, size_t locations_left_out, size_t bytes_total,
                  size_t bytes_left_out);

// Whether `block` is such a mark. An update whose content is only marks
// carried none of its own (its locations were cut): the call keeps what it
// showed and adds the mark.
bool IsListCutMark(const Block& block);

}  // namespace velmora::chatpayload
