#include "chatpayload/tool_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "chatpayload/compaction.h"

namespace velmora::chatpayload {
namespace {

std::string textContent(const std::string& text) {
  return base::DumpJSON(nlohmann::ordered_json{{"type", "text"}, {"text", text}});
}

// An entry too large to travel whole goes as its preview entry, which reads
// back as exactly what compaction makes of the whole entry's block, marked
// truncated; an entry compaction keeps whole has no preview.
TEST(ToolContentPreviewTest, ReadsBackAsTheCompactedBlock) {
  std::string lines, old_text;
  for (int i = 0; i < 4000; ++i) {
    lines += "output line " + std::to_string(i) + " \"quoted\" \u00e9\n";
    old_text += "line " + std::to_string(i) + "\n";
  }
  std::string new_text = old_text;
  new_text.replace(new_text.find("line 2000\n"), 9, "changed");
  struct Case {
    std::string name, type, content, path, old_text, new_text, terminal_id;
    const char* preview_type;  // nullptr: no preview
  } cases[] = {
      {"long text", "content", textContent(lines), "out.txt", "", "", "", "text_preview"},
      {"long terminal output", "terminal", base::DumpJSON(nlohmann::ordered_json(lines)), "", "",
       "", "term-1", "text_preview"},
      {"a diff", "diff", "", "src/a.txt", old_text, new_text, "", "file_diff_preview"},
      {"short text", "content", textContent("short"), "", "", "", "", nullptr},
      {"an image", "content",
       base::DumpJSON(nlohmann::ordered_json{{"type", "image"}, {"data", lines}}), "", "", "", "",
       nullptr},
      {"no content", "content", "", "", "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview =
        ToolContentPreview(c.type, c.content, c.path, c.old_text, c.new_text, c.terminal_id);
    ASSERT_EQ(preview.has_value(), c.preview_type != nullptr);
    if (!preview) continue;
    EXPECT_EQ(preview->type, c.preview_type);
    EXPECT_LT(preview->content.size(), 3 * kToolOutputPreviewBytes);
    auto whole =
        BlockFromToolContent(c.type, c.content, c.path, c.old_text, c.new_text, c.terminal_id);
    ASSERT_TRUE(whole);
    const std::vector<Block> compacted = CompactBlocks({*whole});
    auto back =
        BlockFromToolContent(preview->type, preview->content, c.path, "", "", c.terminal_id);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, compacted[0]);
    EXPECT_TRUE(back->truncated);
    // And compaction keeps it as it is.
    EXPECT_EQ(CompactBlocks({*back})[0], *back);
  }
}

}  // namespace
}  // namespace velmora::chatpayload
