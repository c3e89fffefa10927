// ToolCallTargetNormalizer: derives what a tool call acts on (the command it
// runs or the file it touches) from whatever the call carries, and shows a
// file relative to the turn's session worktree or workspace project.
//
//   ToolCallTargetNormalizer n = NewToolCallTargetNormalizer("/w/s1", "/w");
//   auto t = n.NormalizeToolCall("Read", "", "read", true,
//                                R"({"path":"/w/s1/src/a.txt"})", {}, {});
//   // t->kind == "file", t->display_path == "src/a.txt", t->root == "project"
//
// Nothing here fails: unparsable input, URLs and escapes fall back to the
// next rule, and a path under neither root is "external".
//
// Thread-safety: immutable once built; usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/path_rules.h"  // CleanPath
#include "api/turns/events/turn_event_payloads.h"
#include "chatpayload/block.h"

namespace velmora::api {

class ToolCallTargetNormalizer {
 public:
  ToolCallTargetNormalizer() = default;
  ToolCallTargetNormalizer(std::string worktree_path, std::string project_path);

  // The target of one tool call, or none. `input` is raw JSON bytes.
  std::optional<ToolCallTarget> NormalizeToolCall(
      std::string_view name, std::string_view title, std::string_view kind, bool input_set,
      std::string_view input, const std::vector<chatpayload::Block>& content,
      const std::vector<ToolCallLocationBlock>& locations) const;

  // The display path of `path` and its root ("project", "workspace" or
  // "external").
  std::pair<std::string, std::string> displayPathFor(std::string_view path) const;

  const std::string& worktree_path() const { return worktree_path_; }
  const std::string& project_path() const { return project_path_; }

 private:
  std::string worktree_path_;
  std::string project_path_;
};

// A normaliser over the two roots, each trimmed.
ToolCallTargetNormalizer NewToolCallTargetNormalizer(std::string_view worktree_path,
                                                     std::string_view project_path);

// The file path a raw tool path names: file URLs decoded, other URLs empty,
// texts that are no URL kept as they are (trimmed).
std::string normalizeRawToolPath(std::string_view raw);

// The path a human tool title names ("Read file 'a/b.go' (1-20)"), or empty.
std::string targetPathFromToolTitle(std::string_view title);

// The lexical path of `target` relative to `base` (both cleaned); none when
// one is rooted and the other not, or when `base` cannot be climbed out of.
std::optional<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace velmora::api
