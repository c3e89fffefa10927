/*
 * Plays a scripted turn through a StreamProcessor, collects the events its writer publishes, and
 * rebuilds the message from them twice, as live events and as durable ones. Both results must
 * equal the parts of the processor's own accumulator, so a field lost when an event is written or
 * decoded shows up as a difference. A second test feeds hand-written events to the rebuild to pin
 * splitting, defaults and skipping.
 */
#include "api/turns/events/transcript_rebuild.h"

#include <gtest/gtest.h>

#include "api/turns/events/stream_processor.h"
#include "api/turns/events/turn_event_writer.h"

namespace velmora::api {
namespace {

// Turns "no parts" into an empty string, so results can be compared as plain text.
std::string Parts(MessageAccumulator& acc) { return acc.MarshalParts().value_or(""); }

// A recorded turn: the processor's own accumulator against the one rebuilt
// from the events its writer published, live and as stored records.
TEST(TranscriptRebuild, RecordedTurnRebuildsToTheLiveAccumulator) {
  auto turns = std::make_shared<ChatTurnManager>();
  auto turn = turns->StartTurn("c1", "ws1", "acp", "claude");
  ASSERT_TRUE(turn);
  // Attached before the first event is processed, so the subscription sees the turn from its
  // start.
  auto sub = turns->Attach("c1", (*turn)->id, 0);
  ASSERT_TRUE(sub);
  TurnEventWriter w({.turns = turns, .turn_id = (*turn)->id});
  // The rebuild is given no roots: it takes each call's target from the recorded event, so the
  // target worked out here has to travel inside the data.
  StreamProcessor p(w, {.worktree_path = "/w/s1", .project_path = "/w"});

  // The steps cover cases that are easy to lose on the way: an update with an empty location list
  // rather than none, a diff for tc2, which no tool_call announces, and a result for tc3 that
  // carries both output and an error.
  std::vector<StreamEvent> script = {
      {.type = "thinking", .thinking = "plan it"},
      {.type = "token", .token = "Hel"},
      {.type = "token", .token = "lo "},
      {.type = "tool_call",
       .tool_call = StreamToolCall{.id = "tc1",
                                   .name = "Read",
                                   .title = "Read a.go",
                                   .kind = "read",
                                   .status = "pending",
                                   .input = R"({"path":"/w/s1/a.go","big":12345678901234567890})",
                                   .input_set = true,
                                   .started_at = 7,
                                   .content = {{.type = "text", .content = "x"}},
                                   .locations = {{"/w/s1/a.go", RangeBlock{{1, 0}, {2, 0}}}}}},
      {.type = "tool_update",
       .tool_update = StreamToolUpdate{.id = "tc1",
                                       .status = "in_progress",
                                       .locations = std::vector<ToolCallLocationBlock>{}}},
      {.type = "permission_request",
       .permission_request =
           StreamPermissionRequest{.permission_id = "p1",
                                   .tool_call_id = "tc2",
                                   .diff = StreamDiffContext{"b.go", "old", "new"}}},
      {.type = "tool_result", .tool_result = StreamToolResult{"tc1", "body", ""}},
      {.type = "plan",
       .plan = StreamPlan{{{"step one", "high", "pending"}, {"step two", "low", "done"}}}},
      {.type = "token", .token = "world"},
      {.type = "tool_call", .tool_call = StreamToolCall{.id = "tc3", .name = "bash"}},
      {.type = "tool_result", .tool_result = StreamToolResult{"tc3", "out", "exit 1"}},
  };
  for (auto& ev : script) ASSERT_TRUE(p.ProcessEvent(ev)) << ev.type;

  std::vector<ChatTurnEvent> recorded;
  while (auto ev = sub->events->TryReceive()) recorded.push_back(**ev);
  // One event per script step. Without this check a lost event would only show up later as an
  // unclear difference in the parts.
  ASSERT_EQ(recorded.size(), script.size());

  MessageAccumulator live_rebuilt = accumulatorFromTurnEvents(recorded);
  std::vector<runtimeevents::DurableEvent> stored;
  for (const auto& e : recorded) {
    stored.push_back(
        {.turn_id = e.turn_id, .turn_seq = e.seq, .event_type = e.type, .payload = e.data});
  }
  // A stored completion carries no content and changes nothing.
  stored.push_back({.turn_id = (*turn)->id,
                    .turn_seq = 99,
                    .event_type = "message_complete",
                    .payload = R"({"id":"m1"})"});
  MessageAccumulator durable_rebuilt = accumulatorFromDurableEvents(stored);

  const std::string want = Parts(p.Accumulator());
  // Guards the comparisons below, which would also hold if all three sides were empty.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Parts(live_rebuilt), want);
  EXPECT_EQ(Parts(durable_rebuilt), want);
  // "Hel", "lo " and "world" join into one text although tool events lie between them; thinking,
  // plan and tool output stay out of it.
  EXPECT_EQ(durable_rebuilt.Content(), "Hello world");
  // Integers beyond 2^53 in tool input survive the round trip.
  EXPECT_NE(want.find("12345678901234567890"), std::string::npos) << want;
}

// Each event is written as turn id, sequence, type and data. An expected empty string means that
// the events left no parts at all.
TEST(TranscriptRebuild, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<ChatTurnEvent> events;
    std::string want_parts;
  } cases[] = {
      {"thinking splits tokens",
       {{"t", 1, "token", R"({"content":"a"})"},
        {"t", 2, "thinking", R"({"content":"b"})"},
        {"t", 3, "token", R"({"content":"c"})"}},
       R"([{"type":"text","content":"a"},{"type":"thinking","content":"b"},{"type":"text","content":"c"}])"},
      {"input null is no arguments",
       {{"t", 1, "tool_call", R"({"tool_call_id":"x","name":"n","input":null})"}},
       R"([{"type":"tool_call","toolCall":{"id":"x","name":"n","title":"","kind":"","status":""}}])"},
      {"result and error record the error",
       {{"t", 1, "tool_result", R"({"tool_call_id":"x","result":"r","error":"e"})"}},
       R"([{"type":"tool_result","toolResult":{"toolCallId":"x","content":"e","isError":true}}])"},
      {"empty ids are ignored",
       {{"t", 1, "tool_call", R"({"tool_call_id":"","name":"n"})"},
        {"t", 2, "steering", R"({"type":"steering","id":"","content":"c"})"}},
       ""},
      {"undecodable data and other types are skipped",
       {{"t", 1, "token", R"({"content":5})"},
        {"t", 2, "token", "{not json"},
        {"t", 3, "tool_call", R"({"tool_call_id":"x","tool_locations":"nope"})"},
        {"t", 4, "error", R"({"message":"m"})"},
        {"t", 5, "token", std::string(20000, '[')}},
       ""},
  };
  // In the row of undecodable data, the tool_call has a valid id but a string for its locations.
  // No part for x may appear, which shows that a failed event leaves nothing behind.
  for (const auto& c : cases) {
    MessageAccumulator acc = accumulatorFromTurnEvents(c.events);
    EXPECT_EQ(acc.MarshalParts().value_or(""), c.want_parts) << c.name;
  }
  // A diff can arrive before its tool call is known. The accumulator must then hold an entry for
  // tc9, or the diff would have nowhere to go.
  MessageAccumulator acc = accumulatorFromTurnEvents(
      {{"t", 1, "permission_request",
        R"({"permission_id":"p","tool_call_id":"tc9","diff":{"filePath":"f","oldContent":"o","newContent":"n"}})"}});
  ASSERT_NE(acc.FindToolCall("tc9"), nullptr);
  // Passes if it returns without crashing.
  applyTurnEventToAccumulator(nullptr, "t", 1, "token", R"({"content":"a"})");
}

}  // namespace
}  // namespace velmora::api
