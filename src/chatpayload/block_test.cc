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
  diff_preview.Type = "file_diff_preview";
  Block diff_alias = diff_preview;
  diff_alias.Type = "diff_preview";
  diff_alias.Path = "a.go";
  diff_alias.Content = "dropped in this form";
  Block text_preview;
  text_preview.Type = "text_preview";
  Block output_alias;
  output_alias.Type = "output_preview";
  output_alias.RenderAs = "terminal_output";
  output_alias.TerminalID = "t1";
  output_alias.HeadLines = {"a", "b"};
  output_alias.TailLines = {"z"};
  output_alias.TotalLines = 9;
  output_alias.Truncated = true;
  Block empty_text;
  empty_text.Type = "text";
  Block tool_content;
  tool_content.Type = "tool_content";
  tool_content.RawType = "image";
  tool_content.RawContent = "{ \"b\": 1, \"a\": [1, 2] }";
  Block all_set;
  all_set.Type = "file_diff";
  all_set.Content = "c";
  all_set.Path = "p";
  all_set.OldText = "o";
  all_set.NewText = "n";
  all_set.TerminalID = "t";
  all_set.RawType = "r";
  all_set.RawContent = "1";
  all_set.RenderAs = "text";
  all_set.HeadLines = {"h"};
  all_set.TailLines = {"t"};
  all_set.TotalLines = 1;
  all_set.TotalBytes = 2;
  all_set.OmittedLines = 3;
  all_set.OmittedBytes = 4;
  all_set.Truncated = true;
  all_set.Additions = 5;
  all_set.Removals = 6;
  all_set.Hunks = {DiffPreviewHunk{}};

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
  b.Type = "file_diff_preview";
  b.Additions = 1;
  b.Hunks = {
      {.OldStart = 1,
       .OldCount = 2,
       .NewStart = 1,
       .NewCount = 2,
       .Lines = {
           {.Kind = "context", .OldLine = 1, .NewLine = 1, .Text = "a"},
           {.Kind = "add", .NewLine = 2, .Text = "<b>"},
           {.Kind = "remove", .OldLine = 2, .Text = ""},
           {.Kind = "omitted", .Text = "... 3 unchanged lines omitted ...", .OmittedCount = 3}}}};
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
  b.Type = "tool_content";
  b.RawContent = "{not json";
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
  EXPECT_EQ(b->Type, "text");
  EXPECT_EQ(b->Content, "hi");
  EXPECT_EQ(b->Path, "");
  EXPECT_EQ(b->HeadLines, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(b->RawContent, "null");
  EXPECT_EQ(b->TotalLines, 7);
  EXPECT_TRUE(b->Truncated);

  for (const char* bad : {R"([1])", R"({"type":5})", R"({"totalLines":1.5})",
                          R"({"totalLines":18446744073709551615})", R"({"hunks":{}})",
                          R"({"hunks":[{"lines":[{"kind":1}]}]})", R"({"type":)"}) {
    EXPECT_FALSE(UnmarshalBlock(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::chatpayload
