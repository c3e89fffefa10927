// Block: one content block of a tool call or tool update (a file that was
// read, terminal output, plain text, a diff), with its bounded preview forms
// and their JSON encoding.
//
//   chatpayload::Block b;
//   b.Type = "text";
//   b.Content = "hello";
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
  std::string Kind;          // "context", "add", "remove" or "omitted"; always written
  int64_t OldLine = 0;       // line in the old text (context and remove lines)
  int64_t NewLine = 0;       // line in the new text (context and add lines)
  std::string Text;          // the line without its line feed, or the marker text
  int64_t OmittedCount = 0;  // lines an "omitted" marker stands for

  bool operator==(const DiffPreviewLine&) const = default;
};

// One hunk of a diff preview; every member is omitted when zero or empty.
struct DiffPreviewHunk {
  int64_t OldStart = 0;
  int64_t OldCount = 0;
  int64_t NewStart = 0;
  int64_t NewCount = 0;
  std::vector<DiffPreviewLine> Lines;

  bool operator==(const DiffPreviewHunk&) const = default;
};

// One content block. Texts are UTF-8.
struct Block {
  std::string Type;        // "text", "terminal_output", "file_content", "file_diff",
                           // "text_preview", "file_diff_preview", an alias or any other
  std::string Content;     // full text of a text, terminal or file block
  std::string Path;        // file the block is about
  std::string OldText;     // diff: text before the change
  std::string NewText;     // diff: text after the change
  std::string TerminalID;  // terminal that produced the output
  std::string RawType;     // the source's own type of an unmapped block
  std::string RawContent;  // the source's own content: JSON text, empty when absent
  std::string RenderAs;    // text preview: "text", "terminal_output" or "file_content"
  std::vector<std::string> HeadLines;
  std::vector<std::string> TailLines;
  int64_t TotalLines = 0;
  int64_t TotalBytes = 0;
  int64_t OmittedLines = 0;
  int64_t OmittedBytes = 0;
  bool Truncated = false;
  int64_t Additions = 0;
  int64_t Removals = 0;
  std::vector<DiffPreviewHunk> Hunks;

  bool operator==(const Block&) const = default;
};

// The JSON value of `block` in the form its type selects. Fails with
// "marshal block rawContent: ..." when RawContent is set but is not one valid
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
