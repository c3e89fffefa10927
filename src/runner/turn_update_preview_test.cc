#include "runner/turn_update_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/jsonrpc/codec.h"
#include "chatpayload/block.h"
#include "chatpayload/compaction.h"
#include "runnerproto/protocol.h"
#include "runnerproto/wire.h"

namespace velmora::runner {
namespace {

namespace rp = runnerproto;

rp::TurnEvent update(std::vector<rp::ToolContentBlock> content,
                     std::vector<rp::ToolLocationBlock> locations, std::string input = "{}") {
  return rp::TurnEvent{.parent_tool_call_id = "parent",
                       .turn_id = "turn_1",
                       .seq = 7,
                       .type = std::string(rp::kEventTypeToolUpdate),
                       .tool_call_id = "call_1",
                       .tool_input = rp::RawJSON{std::move(input)},
                       .tool_title = "Run the build",
                       .tool_status = "completed",
                       .tool_input_set = true,
                       .tool_content = std::move(content),
                       .tool_locations = std::move(locations)};
}

rp::ToolContentBlock text(std::string t) {
  return {.type = "content",
          .content = rp::RawJSON{
              base::DumpJSON(nlohmann::ordered_json{{"type", "text"}, {"text", std::move(t)}})}};
}

// The mark a cut call carries: a text preview marked truncated.
std::optional<chatpayload::Block> markOf(const rp::ToolContentBlock& b) {
  if (b.type != "text_preview") return std::nullopt;
  auto block = chatpayload::UnmarshalBlock(b.content.text);
  if (!block || !block->truncated) return std::nullopt;
  return *block;
}

// Whatever made the update too large, its reduced form names the same call
// in the same state and fits the server's bounds many times over; a list it
// cut ends in the mark that says so, and a block too large to go whole goes
// as its preview.
TEST(ReducedTurnEventTest, KeepsTheCallAndCutsItsOutputToThePreview) {
  const rp::ToolLocationBlock here{.path = "src/a.cc", .range = rp::ToolTextRange{{1, 2}, {3, 4}}};
  struct Case {
    std::string name;
    rp::TurnEvent ev;
    size_t content_kept, locations_kept;  // 0: cut, and more than 100 kept
    bool input_kept;
    std::vector<std::string> mark;  // the cut mark's lines; none: no mark
  } cases[] = {
      {"many blocks",
       update(std::vector<rp::ToolContentBlock>(90000, text("a")), {here}),
       0,
       1,
       true,
       {}},
      {"many locations",
       update({text("out")}, std::vector<rp::ToolLocationBlock>(200000, here)),
       1,
       0,
       true,
       {}},
      {"one huge block",
       update({text(std::string(1 << 20, 'x')), text("b")}, {here}),
       2,
       1,
       true,
       {}},
      {"a huge input",
       update({text("out")}, {}, "\"" + std::string(1 << 20, 'i') + "\""),
       1,
       0,
       false,
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = ReducedTurnEvent(c.ev);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->tool_call_id, "call_1");
    EXPECT_EQ(small->parent_tool_call_id, "parent");
    EXPECT_EQ(small->turn_id, "turn_1");
    EXPECT_EQ(small->seq, 7);
    EXPECT_EQ(small->type, rp::kEventTypeToolUpdate);
    EXPECT_EQ(small->tool_status, "completed");
    EXPECT_EQ(small->tool_title, "Run the build");
    EXPECT_EQ(small->tool_input_set, c.input_kept);
    EXPECT_EQ(small->tool_input, c.input_kept ? c.ev.tool_input : rp::RawJSON{});
    const std::string wire = rp::ToJSONText(*small);
    EXPECT_LT(wire.size(), 10 * chatpayload::kToolOutputPreviewBytes);
    EXPECT_EQ(base::BrokenJSONLimit(wire, {.max_values = rp::kMaxRunnerMessageValues / 8}),
              base::JSONLimit::kNone);
    // A cut list ends in the mark; what is kept before it is the leading
    // part, as it was (a block too large for that as its preview).
    const bool cut =
        c.content_kept == 0 || (c.locations_kept == 0 && !c.ev.tool_locations->empty());
    std::vector<rp::ToolContentBlock> kept = small->tool_content;
    ASSERT_FALSE(kept.empty());
    std::optional<chatpayload::Block> mark = markOf(kept.back());
    EXPECT_EQ(mark.has_value(), cut);
    if (mark) kept.pop_back();
    ASSERT_LE(kept.size(), c.ev.tool_content.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      if (c.ev.tool_content[i].content.text.size() > chatpayload::kToolOutputPreviewBytes) {
        auto preview = markOf(kept[i]);
        ASSERT_TRUE(preview) << i;
        EXPECT_EQ(preview->render_as, "text");
        EXPECT_EQ(preview->total_bytes, 1 << 20);
        EXPECT_EQ(preview->head_lines, std::vector<std::string>{std::string(16384, 'x')});
        continue;
      }
      EXPECT_EQ(kept[i], c.ev.tool_content[i]);
    }
    ASSERT_TRUE(small->tool_locations);
    for (size_t i = 0; i < small->tool_locations->size(); ++i) {
      EXPECT_EQ((*small->tool_locations)[i], (*c.ev.tool_locations)[i]);
    }
    if (c.content_kept == 0) {
      // Cut: a preview of the list, not all of it and not nothing.
      EXPECT_LT(kept.size(), c.ev.tool_content.size());
      EXPECT_GT(kept.size(), 100u);
    } else {
      EXPECT_EQ(kept.size(), c.content_kept);
    }
    if (c.locations_kept == 0 && !c.ev.tool_locations->empty()) {
      EXPECT_LT(small->tool_locations->size(), c.ev.tool_locations->size());
      EXPECT_GT(small->tool_locations->size(), 100u);
    } else {
      EXPECT_EQ(small->tool_locations->size(), c.locations_kept);
    }
    if (mark) {
      // It says what is missing.
      const size_t blocks_out = c.ev.tool_content.size() - kept.size();
      const size_t locations_out = c.ev.tool_locations->size() - small->tool_locations->size();
      std::vector<std::string> lines;
      if (blocks_out > 0) {
        lines.push_back("... " + std::to_string(blocks_out) + " more content blocks omitted ...");
      }
      if (locations_out > 0) {
        lines.push_back("... " + std::to_string(locations_out) + " more locations omitted ...");
      }
      EXPECT_EQ(mark->head_lines, lines);
      EXPECT_GT(mark->omitted_bytes, 0);
      EXPECT_LE(mark->omitted_bytes, mark->total_bytes);
    }
  }
}

// A diff too large to go whole goes as its diff preview, one that is not a
// text to be shortened is left out, and the call says it was cut.
TEST(ReducedTurnEventTest, PreviewsADiffAndMarksWhatCannotBePreviewed) {
  std::string old_text, new_text;
  for (int i = 0; i < 5000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i == 2500 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  rp::ToolContentBlock diff{
      .type = "diff", .path = "src/big.txt", .old_text = old_text, .new_text = new_text};
  rp::ToolContentBlock image{.type = "content",
                             .content = rp::RawJSON{base::DumpJSON(nlohmann::ordered_json{
                                 {"type", "image"}, {"data", std::string(1 << 20, 'A')}})}};
  auto small = ReducedTurnEvent(update({diff, image, text("after")}, {}));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->tool_content.size(), 2u);
  EXPECT_EQ(small->tool_content[0].type, "file_diff_preview");
  EXPECT_EQ(small->tool_content[0].path, "src/big.txt");
  auto preview = chatpayload::UnmarshalBlock(small->tool_content[0].content.text);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->additions, 1);
  EXPECT_EQ(preview->removals, 1);
  EXPECT_TRUE(preview->truncated);
  auto mark = markOf(small->tool_content[1]);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->head_lines, std::vector<std::string>{"... 2 more content blocks omitted ..."});
}

// Text divides: a message chunk or thought over the message bound goes as
// pieces of the same event whose texts join to the whole, each within the
// message bound and the piece bound once written as JSON, none splitting a
// character; escapes count, so text of quotes or control characters that
// would fit raw is divided too. Text that fits, and other events, go whole.
TEST(DivideTextEventTest, DividesTextOverTheBoundOnCharacterBoundaries) {
  constexpr size_t kMessage = 4096;
  constexpr size_t kPart = 1000;
  struct Case {
    std::string name;
    std::string type;
    std::string text;
    bool divided;
  } cases[] = {
      {"short text", "token", std::string(300, 'a'), false},
      {"just fits", "token", std::string(3900, 'a'), false},
      {"over the bound", "token", std::string(5000, 'a'), true},
      {"quotes double", "token", std::string(2500, '"'), true},
      {"control characters take six", "thinking", std::string(1000, '\x01'), true},
      {"html escapes take six", "token", std::string(1000, '<'), true},
      {"multi-byte characters", "token",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "\u00e9\u4e16\U0001F600";
         return s;
       }(),
       true},
      {"line separators", "thinking",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "a\u2028";
         return s;
       }(),
       true},
      {"invalid bytes", "token",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "\xff\xe2\x80z";
         return s;
       }(),
       true},
      {"a tool call is no text", "tool_call", std::string(10000, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rp::TurnEvent ev{
        .parent_tool_call_id = "parent", .turn_id = "turn_1", .seq = 9, .type = c.type};
    (c.type == "thinking" ? ev.thinking : ev.token) = c.text;
    const rp::TurnEvent before = ev;
    auto divided = DivideTextEvent(ev, kMessage, kPart);
    ASSERT_EQ(divided.has_value(), c.divided);
    if (!divided) {
      EXPECT_EQ(ev, before);
      continue;
    }
    ASSERT_GT(divided->size(), 1u);
    std::string joined, whole_json, pieces_json;
    base::AppendJSONString(whole_json, c.text);
    for (size_t i = 0; i < divided->size(); ++i) {
      rp::TurnEvent piece = divided->Piece(i);
      const std::string& part = c.type == "thinking" ? piece.thinking : piece.token;
      EXPECT_EQ(piece.turn_id, "turn_1");
      EXPECT_EQ(piece.seq, 9);
      EXPECT_EQ(piece.type, c.type);
      EXPECT_EQ(piece.parent_tool_call_id, "parent");
      EXPECT_TRUE((c.type == "thinking" ? piece.token : piece.thinking).empty());
      EXPECT_FALSE(part.empty());
      std::string part_json;
      base::AppendJSONString(part_json, part);
      EXPECT_LE(part_json.size() - 2, kPart) << i;
      EXPECT_LE(jsonrpc::EncodeNotification(rp::kMethodTurnUpdate, rp::ToJSON(piece)).size(),
                kMessage)
          << i;
      joined += part;
      pieces_json += part_json.substr(1, part_json.size() - 2);
    }
    EXPECT_EQ(joined, c.text);
    // No character was split: the pieces write what the whole writes.
    EXPECT_EQ(pieces_json, whole_json.substr(1, whole_json.size() - 2));
  }
  // A piece never needs more than the message leaves it.
  rp::TurnEvent ev{.turn_id = "turn_1", .type = "token", .token = std::string(100000, 'a')};
  auto divided = DivideTextEvent(ev, kMessage, 1 << 20);
  ASSERT_TRUE(divided);
  EXPECT_LT(divided->size(), 30u);
  for (size_t i = 0; i < divided->size(); ++i) {
    EXPECT_LE(
        jsonrpc::EncodeNotification(rp::kMethodTurnUpdate, rp::ToJSON(divided->Piece(i))).size(),
        kMessage);
  }
}

// A tool's result text is cut to the preview; a message chunk or a thought
// has no reduced form (it divides instead), nor has a plan.
TEST(ReducedTurnEventTest, CutsResultTextsAndLeavesNothingOfTextEvents) {
  rp::TurnEvent result{.turn_id = "turn_1",
                       .type = std::string(rp::kEventTypeToolResult),
                       .tool_call_id = "call_2",
                       .tool_result = std::string(1 << 20, 'r'),
                       .tool_error = "short"};
  auto small = ReducedTurnEvent(result);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->tool_call_id, "call_2");
  EXPECT_EQ(small->tool_result, std::string(chatpayload::kToolOutputPreviewBytes, 'r'));
  EXPECT_EQ(small->tool_error, "short");
  EXPECT_FALSE(small->tool_locations);

  for (std::string_view type : {rp::kEventTypeToken, rp::kEventTypeThinking, rp::kEventTypePlan}) {
    EXPECT_FALSE(ReducedTurnEvent(
        {.turn_id = "turn_1", .type = std::string(type), .token = std::string(1 << 20, 't')}))
        << type;
  }
}

}  // namespace
}  // namespace velmora::runner
