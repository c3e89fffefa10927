#include "chatpayload/block.h"

#include <gtest/gtest.h>

namespace velmora::chatpayload {
namespace {

std::string Marshal(const Block& b) {
  auto out = MarshalBlock(b);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(BlockJSON, FormsByType) {
  Block diff_preview;
  diff_preview.type = "file_diff_preview";
  Block diff_alias = diff_preview;
  diff_alias.type = "diff_preview";
  diff_alias.path = "a.go";
  diff_alias.content = "dropped in this form";
  Block text_preview;
  text_preview.type = "text_preview";
  Block output_alias;
  output_alias.type = "output_preview";
  output_alias.render_as = "terminal_output";
  output_alias.terminal_id = "t1";
  output_alias.head_lines = {"a", "b"};
  output_alias.tail_lines = {"z"};
  output_alias.total_lines = 9;
  output_alias.truncated = true;
  Block empty_text;
  empty_text.type = "text";
  Block tool_content;
  tool_content.type = "tool_content";
  tool_content.raw_type = "image";
  tool_content.raw_content = "{ \"b\": 1, \"a\": [1, 2] }";
  Block all_set;
  all_set.type = "file_diff";
  all_set.content = "c";
  all_set.path = "p";
  all_set.old_text = "o";
  all_set.new_text = "n";
  all_set.terminal_id = "t";
  all_set.raw_type = "r";
  all_set.raw_content = "1";
  all_set.render_as = "text";
  all_set.head_lines = {"h"};
  all_set.tail_lines = {"t"};
  all_set.total_lines = 1;
  all_set.total_bytes = 2;
  all_set.omitted_lines = 3;
  all_set.omitted_bytes = 4;
  all_set.truncated = true;
  all_set.additions = 5;
  all_set.removals = 6;
  all_set.hunks = {DiffPreviewHunk{}};

  struct Case {
    const char* name;
    Block block;
    std::string want;
  } cases[] = {
      {"empty diff preview writes every counter and []", diff_preview,
       R"({"type":"file_diff_preview","additions":0,"removals":0,"truncated":false,)"
       R"("omittedLines":0,"omittedBytes":0,"hunks":[]})"},
      {"diff alias keeps its type and path", diff_alias,
       R"({"type":"diff_preview","path":"a.go","additions":0,"removals":0,"truncated":false,)"
       R"("omittedLines":0,"omittedBytes":0,"hunks":[]})"},
      {"empty text preview writes renderAs and arrays", text_preview,
       R"({"type":"text_preview","renderAs":"","headLines":[],"tailLines":[],"totalLines":0,)"
       R"("totalBytes":0,"omittedLines":0,"omittedBytes":0,"truncated":false})"},
      {"output alias", output_alias,
       R"({"type":"output_preview","renderAs":"terminal_output","terminalId":"t1",)"
       R"("headLines":["a","b"],"tailLines":["z"],"totalLines":9,"totalBytes":0,)"
       R"("omittedLines":0,"omittedBytes":0,"truncated":true})"},
      {"plain type writes only type when empty", empty_text, R"({"type":"text"})"},
      {"raw content embedded compactly in its own order", tool_content,
       R"({"type":"tool_content","rawType":"image","rawContent":{"b":1,"a":[1,2]}})"},
      {"plain form in table order", all_set,
       R"({"type":"file_diff","content":"c","path":"p","oldText":"o","newText":"n",)"
       R"("terminalId":"t","rawType":"r","rawContent":1,"renderAs":"text","headLines":["h"],)"
       R"("tailLines":["t"],"totalLines":1,"totalBytes":2,"omittedLines":3,"omittedBytes":4,)"
       R"("truncated":true,"additions":5,"removals":6,"hunks":[{}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.block), c.want) << c.name;
}

TEST(BlockJSON, HunksAndLines) {
  Block b;
  b.type = "file_diff_preview";
  b.additions = 1;
  b.hunks = {
      {.old_start = 1,
       .old_count = 2,
       .new_start = 1,
       .new_count = 2,
       .lines = {
           {.kind = "context", .old_line = 1, .new_line = 1, .text = "a"},
           {.kind = "add", .new_line = 2, .text = "<b>"},
           {.kind = "remove", .old_line = 2, .text = ""},
           {.kind = "omitted", .text = "... 3 unchanged lines omitted ...", .omitted_count = 3}}}};
  EXPECT_EQ(
      Marshal(b),
      R"({"type":"file_diff_preview","additions":1,"removals":0,"truncated":false,)"
      R"("omittedLines":0,"omittedBytes":0,"hunks":[{"oldStart":1,"oldCount":2,)"
      R"("newStart":1,"newCount":2,"lines":[)"
      R"({"kind":"context","oldLine":1,"newLine":1,"text":"a"},)"
      R"({"kind":"add","newLine":2,"text":"\u003cb\u003e"},)"
      R"({"kind":"remove","oldLine":2},)"
      R"({"kind":"omitted","text":"... 3 unchanged lines omitted ...","omittedCount":3}]}]})");
  auto back = UnmarshalBlock(Marshal(b));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
}

TEST(BlockJSON, InvalidRawContentIsAnError) {
  Block b;
  b.type = "tool_content";
  b.raw_content = "{not json";
  auto out = MarshalBlock(b);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("marshal block rawContent"))
      << out.error().message();
}

TEST(BlockJSON, Decode) {
  auto b = UnmarshalBlock(
      R"({"type":"text","content":"hi","unknown":{"x":1},"path":null,"headLines":["a",null],)"
      R"("rawContent":null,"totalLines":7,"truncated":true})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->type, "text");
  EXPECT_EQ(b->content, "hi");
  EXPECT_EQ(b->path, "");
  EXPECT_EQ(b->head_lines, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(b->raw_content, "null");
  EXPECT_EQ(b->total_lines, 7);
  EXPECT_TRUE(b->truncated);

  for (const char* bad : {R"([1])", R"({"type":5})", R"({"totalLines":1.5})",
                          R"({"totalLines":18446744073709551615})", R"({"hunks":{}})",
                          R"({"hunks":[{"lines":[{"kind":1}]}]})", R"({"type":)"}) {
    EXPECT_FALSE(UnmarshalBlock(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::chatpayload
