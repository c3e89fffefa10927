#include "runner/turn_update_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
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

// Whatever made the update too large, its reduced form names the same call
// in the same state and fits the server's bounds many times over.
TEST(ReducedTurnEventTest, KeepsTheCallAndCutsItsOutputToThePreview) {
  const rp::ToolLocationBlock here{.path = "src/a.cc", .range = rp::ToolTextRange{{1, 2}, {3, 4}}};
  struct Case {
    std::string name;
    rp::TurnEvent ev;
    size_t content_kept, locations_kept;
    bool input_kept;
  } cases[] = {
      {"many blocks", update(std::vector<rp::ToolContentBlock>(90000, text("a")), {here}), 0, 1,
       true},
      {"many locations", update({text("out")}, std::vector<rp::ToolLocationBlock>(200000, here)), 1,
       0, true},
      {"one huge block", update({text(std::string(1 << 20, 'x')), text("b")}, {here}), 0, 1, true},
      {"a huge input", update({text("out")}, {}, "\"" + std::string(1 << 20, 'i') + "\""), 1, 0,
       false},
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
    EXPECT_LT(wire.size(), 3 * chatpayload::kToolOutputPreviewBytes);
    EXPECT_EQ(base::BrokenJSONLimit(wire, {.max_values = rp::kMaxRunnerMessageValues / 8}),
              base::JSONLimit::kNone);
    // What is kept is the leading part, as it was.
    ASSERT_LE(small->tool_content.size(), c.ev.tool_content.size());
    for (size_t i = 0; i < small->tool_content.size(); ++i) {
      EXPECT_EQ(small->tool_content[i], c.ev.tool_content[i]);
    }
    ASSERT_TRUE(small->tool_locations);
    for (size_t i = 0; i < small->tool_locations->size(); ++i) {
      EXPECT_EQ((*small->tool_locations)[i], (*c.ev.tool_locations)[i]);
    }
    if (c.content_kept == 0) {
      // Cut: a preview of the list, not all of it and, for small blocks, not nothing.
      EXPECT_LT(small->tool_content.size(), c.ev.tool_content.size());
      if (c.name == "many blocks") {
        EXPECT_GT(small->tool_content.size(), 100u);
      }
    } else {
      EXPECT_EQ(small->tool_content.size(), c.content_kept);
    }
    if (c.locations_kept == 0 && !c.ev.tool_locations->empty()) {
      EXPECT_LT(small->tool_locations->size(), c.ev.tool_locations->size());
      EXPECT_GT(small->tool_locations->size(), 100u);
    } else {
      EXPECT_EQ(small->tool_locations->size(), c.locations_kept);
    }
  }
}

// A tool's result text is cut to the preview; a message chunk or a thought
// is its text, so nothing of it is left to send.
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
