// Block: one content block of a tool call or tool update (a file that was
// read, terminal output, plain text, a diff), with its bounded preview forms
// and their JSON encoding.
//
//   chatpayload::Block b;
//   b.type = "text";
//   b.content = "hello";
//   VM_ASSIGN_OR_RETURN(std::string json, chatpayload::MarshalBlock(b));
//   // {"type":"text","content":"hello"}
//   VM_ASSIGN_OR_RETURN(chatpayload::Block back, chatpayload::UnmarshalBlock(json));
//
// The JSON form depends on the type: diff previews and text previews always
// write their counters and arrays (clients render them without checks); every
// other type writes only the members that are set. The type text is written
// as given, aliases included.
//
// Thread-safety: plain values and pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::chatpayload {

// One line of a diff preview hunk.
struct DiffPreviewLine {
  std::string kind;           // "context", "add", "remove" or "omitted"; always written
  int64_t old_line = 0;       // line in the old text (context and remove lines)
  int64_t new_line = 0;       // line in the new text (context and add lines)
  std::string text;           // the line without its line feed, or the marker text
  int64_t omitted_count = 0;  // lines an "omitted" marker stands for

  bool operator==(const DiffPreviewLine&) const = default;
};

// One hunk of a diff preview; every member is omitted when zero or empty.
struct DiffPreviewHunk {
  int64_t old_start = 0;
  int64_t old_count = 0;
  int64_t new_start = 0;
  int64_t new_count = 0;
  std::vector<DiffPreviewLine> lines;

  bool operator==(const DiffPreviewHunk&) const = default;
};

// One content block. Texts are UTF-8.
struct Block {
  std::string type;         // "text", "terminal_output", "file_content", "file_diff",
                            // "text_preview", "file_diff_preview", an alias or any other
  std::string content;      // full text of a text, terminal or file block
  std::string path;         // file the block is about
  std::string old_text;     // diff: text before the change
  std::string new_text;     // diff: text after the change
  std::string terminal_id;  // terminal that produced the output
  std::string raw_type;     // the source's own type of an unmapped block
  std::string raw_content;  // the source's own content: JSON text, empty when absent
  std::string render_as;    // text preview: "text", "terminal_output" or "file_content"
  std::vector<std::string> head_lines;
  std::vector<std::string> tail_lines;
  int64_t total_lines = 0;
  int64_t total_bytes = 0;
  int64_t omitted_lines = 0;
  int64_t omitted_bytes = 0;
  bool truncated = false;
  int64_t additions = 0;
  int64_t removals = 0;
  std::vector<DiffPreviewHunk> hunks;

  bool operator==(const Block&) const = default;
};

// The JSON value of `block` in the form its type selects. Fails with
// "marshal block rawContent: ..." when raw_content is set but is not one valid
// JSON text. Never throws.
base::Result<nlohmann::ordered_json> BlockToJSON(const Block& block);
// BlockToJSON as compact JSON text (base::DumpJSON escaping).
base::Result<std::string> MarshalBlock(const Block& block);
// A list of blocks as a JSON array, failing as BlockToJSON does.
base::Result<nlohmann::ordered_json> BlocksToJSON(const std::vector<Block>& blocks);

// A block read from its JSON value by the keys of its members; unknown
// members are ignored, a null member leaves its field empty (a null
// "rawContent" is kept as the text "null"). Fails when `value` is not an
// object or a member has the wrong JSON type. Never throws.
base::Result<Block> BlockFromJSON(const nlohmann::ordered_json& value);
// BlockFromJSON of JSON text; also fails on text that is not valid JSON.
base::Result<Block> UnmarshalBlock(std::string_view json);

}  // namespace velmora::chatpayload
