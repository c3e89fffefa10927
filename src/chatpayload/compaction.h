// Compaction of tool output: turns whole files, long terminal output and full
// diffs into bounded previews before they are streamed or stored, and shrinks
// very long strings inside stored tool call inputs.
//
//   std::vector<chatpayload::Block> small = chatpayload::CompactBlocks(tool_content);
//
//   VM_ASSIGN_OR_RETURN(chatpayload::CompactedPartsJSON c,
//                       chatpayload::CompactMessagePartsJSON(message_parts_json));
//   if (c.changed) store(c.parts);  // else c.parts is the input, byte for byte
//
// Bounds: a text block keeps at most 80 head and 40 tail lines taken from two
// 16 KiB regions; a diff keeps the changed lines with 3 lines of context, at
// most 500 lines, 128 KiB of line text and 40 hunks; a tool input string over
// 32 KiB keeps 8 KiB at each end.
//
// Thread-safety: pure functions, callable from any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chatpayload/block.h"

namespace velmora::chatpayload {

// Tool output text up to this many bytes is kept whole; a text block past it
// becomes its preview (the bounds above). What else must cut tool output to
// a preview (a runner's update too large to send) keeps as much.
inline constexpr size_t kToolOutputPreviewBytes = 32768;

// One compacted block for each block of `blocks`, in the same order. Type and
// renderAs aliases ("diff", "file", "content", "terminal", "diff_preview",
// "output_preview") are first replaced by their canonical names; blocks of
// unknown types pass through unchanged. Never fails.
std::vector<Block> CompactBlocks(const std::vector<Block>& blocks);

// The result of compacting a message parts document.
struct CompactedPartsJSON {
  std::string parts;     // the input itself when nothing changed
  bool changed = false;  // true when `parts` is a new encoding of the document
};

// Compacts the tool calls of a message parts document (a JSON array of part
// objects): each "toolCall" object's "content" block list goes through
// CompactBlocks, and long strings in its "arguments", "input", "rawInput" and
// "raw_input" become head-and-tail objects (values under path-like keys such
// as "path" or "command" are never touched). A changed document is written
// again with object members in key order. An empty or blank document is
// returned unchanged. Fails when the document is not an array of objects or a
// tool call's "content" is not a list of blocks (a null "content" is an empty
// list). The document is the server's own writing, so only its nesting is
// bounded (base::kOwnJSONLimits), not its count of values. Never throws.
base::Result<CompactedPartsJSON> CompactMessagePartsJSON(std::string_view parts);
// CompactMessagePartsJSON without the copy of a document that does not
// change: absent then, and the caller keeps the text it gave (a long turn's
// parts are tens of megabytes).
base::Result<std::optional<std::string>> CompactMessagePartsJSONIfChanged(std::string_view parts);

}  // namespace velmora::chatpayload
