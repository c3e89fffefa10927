/*
 * Feeds a MessageAccumulator text, thinking, tool calls, plans and steering notes, and checks the
 * parts, the joined text and the JSON that come out. Many checks compare a comma-joined list of
 * part types, so a run split in two or a part out of order shows up as a different string. State
 * carries over between operations on one accumulator, so the table-driven tests build a fresh one
 * per case, while the step-by-step tests rely on what earlier steps left behind. The JSON tests go
 * both ways: encoded parts are parsed back, and the storable form must also get through
 * compaction.
 */
#include "api/turns/events/message_accumulator.h"

#include <gtest/gtest.h>

#include <functional>

#include "chatpayload/compaction.h"
#include "chatpayload/tool_content.h"

namespace velmora::api {
namespace {

// Joins the part types in order: a text part followed by a call gives "text,tool_call", and no
// parts give "".
std::string types(const std::vector<MessagePart>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p.type;
  return out;
}

// Each row checks four views of the same feed. They are not interchangeable: white-space text
// counts as content and as visible, while thinking counts as content only.
TEST(MessageAccumulator, RunsAndContent) {
  struct Case {
    const char* name;
    std::function<void(MessageAccumulator&)> feed;
    // The types from BuildParts, which include the run still open at the end of the feed.
    std::string want_types;
    std::string want_content;
    bool has_content;
    bool visible;
  } cases[] = {
      {"tokens, blank thinking, token",
       [](MessageAccumulator& a) {
         a.AddContent("Hel");
         a.AddContent("lo");
         // The blank thinking closes the "Hello" run but leaves no part of its own, so "!" starts
         // a second text part while Content still joins both to "Hello!".
         a.AddThinking("   ");
         a.AddContent("!");
       },
       "text,text", "Hello!", true, true},
      {"text, tool call, text",
       [](MessageAccumulator& a) {
         a.AddContent("a");
         a.AddOrUpdateToolCall({.id = "tc", .name = "Read"});
         a.AddContent("b");
       },
       "text,tool_call,text", "ab", true, true},
      {"white-space text only", [](MessageAccumulator& a) { a.AddContent("  \n"); }, "text", "  \n",
       true, false},
      {"white-space thinking only", [](MessageAccumulator& a) { a.AddThinking(" \t"); }, "", "",
       false, false},
      {"thinking only", [](MessageAccumulator& a) { a.AddThinking("hmm"); }, "thinking", "", true,
       false},
      {"empty text still switches the run",
       [](MessageAccumulator& a) {
         a.AddThinking("idea");
         // Empty text adds neither a part nor content, yet it ends the thinking run: "idea" and
         // "more" stay two parts instead of becoming "ideamore".
         a.AddContent("");
         a.AddThinking("more");
       },
       "thinking,thinking", "", true, false},
      {"tool call with empty id ignored",
       [](MessageAccumulator& a) {
         // All three are dropped: the call and the result for their empty ids, the info message
         // because its content is blank.
         a.AddOrUpdateToolCall({.name = "x"});
         a.AddToolResult("", "r", false);
         a.AddInfoMessage("i", "   ", 1);
       },
       "", "", false, false},
      {"info trimmed", [](MessageAccumulator& a) { a.AddInfoMessage(" i1 ", "  note ", 5); },
       "info", "", true, true},
      {"steering only is visible",
       [](MessageAccumulator& a) { a.UpsertSteering({.id = "s1", .content = "x", .phase = "p"}); },
       "steering", "", true, true},
  };
  for (const auto& c : cases) {
    MessageAccumulator a;
    c.feed(a);
    // Content and the two flags are read before BuildParts, while the last run is still open, so
    // each has to take that run into account itself.
    EXPECT_EQ(a.Content(), c.want_content) << c.name;
    EXPECT_EQ(a.HasContent(), c.has_content) << c.name;
    EXPECT_EQ(a.HasVisibleResponseContent(), c.visible) << c.name;
    EXPECT_EQ(types(a.BuildParts()), c.want_types) << c.name;
  }
}

// A save takes the parts while the answer streams: what it takes holds the
// text so far, and taking it leaves the run open, so the finished message
// has one part per run whatever the saves did.
TEST(MessageAccumulator, TakingThePartsLeavesTheRunOpen) {
  using Feed = std::function<void(MessageAccumulator&)>;
  // The text is captured by value because the returned function runs long after the parameter is
  // gone.
  auto text = [](std::string t) { return Feed([t](MessageAccumulator& a) { a.AddContent(t); }); };
  auto thought = [](std::string t) {
    return Feed([t](MessageAccumulator& a) { a.AddThinking(t); });
  };
  const Feed tool = [](MessageAccumulator& a) { a.AddOrUpdateToolCall({.id = "tc", .name = "E"}); };
  // Every way the turn takes the parts while it runs.
  const std::vector<std::pair<const char*, std::function<void(MessageAccumulator&)>>> takes = {
      {"BuildParts", [](MessageAccumulator& a) { (void)a.BuildParts(); }},
      {"MarshalParts", [](MessageAccumulator& a) { (void)a.MarshalParts(); }},
      {"MarshalStorableParts",
       [](MessageAccumulator& a) {
         std::vector<std::string> reduced;
         (void)a.MarshalStorableParts(reduced);
       }},
      {"HasVisibleResponseContent",
       [](MessageAccumulator& a) { (void)a.HasVisibleResponseContent(); }},
      // A save lends the text to the store and takes it back.
      {"LendContent",
       [](MessageAccumulator& a) {
         // Copied before the loan, since nothing else may use the accumulator between LendContent
         // and ReturnContent.
         const std::string content = a.Content();
         std::optional<std::string> lent = a.LendContent();
         // No loan is made once the text is more than the open run, as after a tool call that
         // follows text; the accumulator then stays usable and there is nothing to return.
         if (!lent) return;
         EXPECT_EQ(*lent, content);
         a.ReturnContent(std::move(*lent));
       }},
  };
  struct Case {
    const char* name;
    std::vector<Feed> feed;
    std::string want_types;
    std::vector<std::string> want_contents;  // of the text and thinking parts
  } cases[] = {
      {"one text run",
       {text("w0 "), text("w1 "), text("w2 "), text("w3")},
       "text",
       {"w0 w1 w2 w3"}},
      {"a code fence",
       {text("```\nint a;\n"), text("int b;\n"), text("```\n")},
       "text",
       {"```\nint a;\nint b;\n```\n"}},
      {"one thinking run, then text",
       {thought("a"), thought("b"), text("c"), text("d")},
       "thinking,text",
       {"ab", "cd"}},
      {"text, tool, text",
       {text("a"), text("b"), tool, text("c"), text("d")},
       "text,tool_call,text",
       {"ab", "cd"}},
      {"blank thinking between texts",
       {text("a"), thought(" "), text("b")},
       "text,text",
       {"a", "b"}},
  };
  // Every way of taking is crossed with every feed, and the parts are taken after each single
  // operation. "w0 " to "w3" is thus taken four times and must still end as one part, "w0 w1 w2
  // w3".
  for (const auto& [how, take] : takes) {
    for (const auto& c : cases) {
      MessageAccumulator a;
      for (const Feed& f : c.feed) {
        // The revision is read around both steps because a periodic save compares it with the last
        // one: a feed that left it alone would be missed, and a take that moved it would make each
        // save look like new content.
        const uint64_t before = a.Revision();
        f(a);
        const uint64_t fed = a.Revision();
        EXPECT_NE(fed, before) << c.name;  // each operation is a change
        take(a);
        EXPECT_EQ(a.Revision(), fed) << how << ": " << c.name;  // taking is none
      }
      const auto parts = a.BuildParts();
      EXPECT_EQ(types(parts), c.want_types) << how << ": " << c.name;
      std::vector<std::string> contents;
      for (const auto& p : parts) {
        // Tool call parts are left out, as they keep their data in tool_call and not in content.
        if (p.type == "text" || p.type == "thinking") contents.push_back(p.content);
      }
      EXPECT_EQ(contents, c.want_contents) << how << ": " << c.name;
    }
  }
  // Lent, the text is moved out, not copied; only the open text run alone
  // can be.
  MessageAccumulator one;
  // One MiB is far too long for a string's inline buffer, so moving it hands over the heap block
  // and keeps its address. A short text would be copied byte by byte even by a move, and the
  // pointer check below would fail.
  one.AddContent(std::string(1 << 20, 'x'));
  auto lent = one.LendContent();
  ASSERT_TRUE(lent);
  const char* bytes = lent->data();
  one.ReturnContent(std::move(*lent));
  // Two char pointers are compared by address here, not by text. Equal addresses show that both
  // the loan and the return moved the string. This second loan is never given back, so the
  // accumulator must not be used after it.
  EXPECT_EQ(one.LendContent()->data(), bytes);
  MessageAccumulator two;
  two.AddContent("a");
  // The call closes "a" as a part, so the content is now spread over that part and the open run
  // "b". No single string holds "ab" to be moved out, and Content has to join it.
  two.AddOrUpdateToolCall({.id = "tc", .name = "E"});
  two.AddContent("b");
  EXPECT_FALSE(two.LendContent());
  EXPECT_EQ(two.Content(), "ab");

  // The parts taken in the middle of a run end with the run so far.
  MessageAccumulator a;
  a.AddContent("Hi ");
  ASSERT_EQ(a.MarshalParts(), R"([{"type":"text","content":"Hi "}])");
  a.AddContent("there");
  EXPECT_EQ(a.MarshalParts(), R"([{"type":"text","content":"Hi there"}])");
  EXPECT_EQ(a.Content(), "Hi there");
}

TEST(MessageAccumulator, ToolCallMerge) {
  MessageAccumulator a;
  chatpayload::Block text{.type = "text", .content = "first"};
  ToolCallLocationBlock loc{.uri = "/a.go"};
  a.AddOrUpdateToolCall({.id = "tc",
                         .name = "Read",
                         .title = "Read a.go",
                         .kind = "read",
                         .arguments = R"({"path":"a.go"})",
                         .status = "pending",
                         .content = {text},
                         .locations = {loc}});
  a.AddContent("between");
  // Only the id and the status are set. The empty name, arguments and content mean "unchanged",
  // but locations have no such reading here: the empty list replaces the old one.
  a.AddOrUpdateToolCall({.id = "tc", .status = "completed"});
  auto parts = a.BuildParts();
  // The update changed the call in its first place, ahead of the text that came later, and added
  // no second tool_call part.
  ASSERT_EQ(types(parts), "tool_call,text");
  const auto& call = *parts[0].tool_call;
  EXPECT_EQ(call.name, "Read");
  EXPECT_EQ(call.status, "completed");
  EXPECT_EQ(call.arguments, R"({"path":"a.go"})");
  ASSERT_EQ(call.content.size(), 1u);
  EXPECT_EQ(call.content[0].content, "first");
  EXPECT_TRUE(call.locations.empty());  // an update without locations clears them
}

TEST(MessageAccumulator, DiffsSurviveUpdates) {
  MessageAccumulator a;
  a.AddOrUpdateToolCall({.id = "tc", .name = "Edit"});
  a.AttachToolCallDiff("tc", "a.go", "old\n", "new\n");
  a.AttachToolCallDiff("tc", "a.go", "old\n", "new\n");  // the same diff once
  ASSERT_EQ(a.BuildParts()[0].tool_call->content.size(), 1u);

  chatpayload::Block out{.type = "text", .content = "applied"};
  // The update's content replaces the call's ordinary content, but the attached diff is kept and
  // moved behind it: first "applied", then the diff.
  a.UpsertToolCallFromUpdate("tc", "completed", "", false, std::nullopt, "", {out}, std::nullopt,
                             "");
  // The vector from BuildParts dies at the end of this statement. The reference stays valid only
  // because the accumulator shares the tool call record; if BuildParts copied the records, it
  // would dangle.
  const auto& content = a.BuildParts()[0].tool_call->content;
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].content, "applied");
  EXPECT_TRUE(IsDiffBlock(content[1]));

  // A diff for an unknown call creates it.
  a.AttachToolCallDiff("tc2", "b.go", "", "x");
  auto parts = a.BuildParts();
  ASSERT_EQ(parts.size(), 2u);
  // A call created by a diff differs from one created by UpsertToolCallFromUpdate: it starts as
  // "in_progress" and its name stays empty instead of becoming "tool".
  EXPECT_EQ(parts[1].tool_call->status, "in_progress");
  EXPECT_EQ(parts[1].tool_call->name, "");
}

// The runner cuts an update's lists to their leading entries and says so with
// a mark; an update that only carried cut locations has no content of its own.
TEST(MessageAccumulator, AMarkOfCutListsAddsToWhatTheCallShows) {
  const chatpayload::Block printed{.type = "text", .content = "printed so far"};
  // The second argument is the count that the mark's line shows: 400 here gives "... 400 more
  // locations omitted ...".
  const chatpayload::Block first_mark = chatpayload::ListCutMark(0, 400, 9000, 8000);
  const chatpayload::Block second_mark = chatpayload::ListCutMark(0, 900, 19000, 18000);
  ASSERT_TRUE(chatpayload::IsListCutMark(first_mark));
  ASSERT_FALSE(chatpayload::IsListCutMark(printed));
  // Differs from a real mark only in its line, where "some" stands in place of the number. A block
  // is therefore recognised as a mark by that line too, and ordinary output that resembles one is
  // not taken for it.
  chatpayload::Block lookalike = first_mark;
  lookalike.head_lines = {"... some more locations omitted ..."};
  ASSERT_FALSE(chatpayload::IsListCutMark(lookalike));

  // Text blocks show their content; a mark has none and shows its first head line. A block with
  // neither must not be passed in, as head_lines[0] would then read past the end.
  auto shown = [](MessageAccumulator& a) {
    std::string out;
    for (const auto& b : a.BuildParts()[0].tool_call->content) {
      out += (out.empty() ? "" : "|") + (b.content.empty() ? b.head_lines[0] : b.content);
    }
    return out;
  };
  MessageAccumulator a;
  a.AddOrUpdateToolCall({.id = "tc", .name = "Run", .content = {printed}});
  a.UpsertToolCallFromUpdate("tc", "in_progress", "", false, std::nullopt, "", {first_mark},
                             std::nullopt, "");
  EXPECT_EQ(shown(a), "printed so far|... 400 more locations omitted ...");
  // A later mark takes the earlier one's place.
  a.UpsertToolCallFromUpdate("tc", "completed", "", false, std::nullopt, "", {second_mark},
                             std::nullopt, "");
  EXPECT_EQ(shown(a), "printed so far|... 900 more locations omitted ...");
  // Content of the update's own replaces what was shown, as always.
  a.UpsertToolCallFromUpdate("tc", "completed", "", false, std::nullopt, "",
                             {{.type = "text", .content = "done"}, first_mark}, std::nullopt, "");
  // The earlier text and the 900 mark are both gone, because the update brought a block besides
  // its mark.
  EXPECT_EQ(shown(a), "done|... 400 more locations omitted ...");
  // A repeated tool_call that carries only a mark merges the same way.
  MessageAccumulator b;
  b.AddOrUpdateToolCall({.id = "tc", .name = "Run", .content = {printed}});
  b.AddOrUpdateToolCall({.id = "tc", .status = "completed", .content = {first_mark}});
  EXPECT_EQ(shown(b), "printed so far|... 400 more locations omitted ...");
}

TEST(MessageAccumulator, UpdatesForUnknownCalls) {
  MessageAccumulator a;
  a.UpsertToolCallFromUpdate("tc", "in_progress", "Run", true, std::nullopt, "", {}, std::nullopt,
                             "parent");
  auto parts = a.BuildParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].tool_call->name, "tool");
  EXPECT_EQ(parts[0].tool_call->kind, "other");
  // Input that is present but empty is stored as JSON null. An empty string would instead leave
  // the arguments out of the encoded call.
  EXPECT_EQ(parts[0].tool_call->arguments, "null");
  EXPECT_EQ(parts[0].tool_call->parent_tool_call_id, "parent");

  // Unlike the upsert above, this update creates no placeholder for an unknown id.
  a.UpdateToolCallWithContentLocationsAndTarget("nope", "done", "", std::nullopt, std::nullopt, {});
  EXPECT_EQ(a.BuildParts().size(), 1u);

  // Locations: absent leaves them, empty clears them.
  a.UpdateToolCallWithContentLocationsAndTarget("tc", "", "",
                                                std::vector<ToolCallLocationBlock>{{.uri = "/x"}},
                                                ToolCallTarget{.kind = "file"}, {});
  EXPECT_EQ(a.BuildParts()[0].tool_call->locations.size(), 1u);
  a.UpdateToolCallWithContentLocationsAndTarget("tc", "", "", std::nullopt, std::nullopt, {});
  EXPECT_EQ(a.BuildParts()[0].tool_call->locations.size(), 1u);
  a.UpdateToolCallWithContentLocationsAndTarget("tc", "", "", std::vector<ToolCallLocationBlock>{},
                                                std::nullopt, {});
  EXPECT_TRUE(a.BuildParts()[0].tool_call->locations.empty());
  // The target was set once and the two later updates carried none, so an absent target leaves the
  // old one in place.
  EXPECT_EQ(a.BuildParts()[0].tool_call->target->kind, "file");
}

TEST(MessageAccumulator, PlanAndSteering) {
  MessageAccumulator a;
  a.SetPlan({{"one", "high", "pending"}});
  a.AddContent("x");
  // A second plan replaces the entries where the first one stood, so the plan stays ahead of the
  // text that followed it.
  a.SetPlan({{"one", "high", "completed"}, {"two", "low", "pending"}});
  auto parts = a.BuildParts();
  ASSERT_EQ(types(parts), "plan,text");
  EXPECT_EQ(parts[0].entries.size(), 2u);
  a.SetPlan({});
  EXPECT_EQ(types(a.BuildParts()), "text");
  // Clearing the plan also gave up its place: the new one goes to the end, after "x", and not back
  // to the front.
  a.SetPlan({{"three", "", ""}});
  EXPECT_EQ(types(a.BuildParts()), "text,plan");

  a.UpsertSteering({.id = "s1", .content = "do this", .created_at = 7, .phase = "sending"});
  a.AddContent("y");
  // For a known steering id the phase is updated in place; the new content is dropped and "do
  // this" stays.
  a.UpsertSteering({.id = "s1", .content = "ignored", .phase = "delivered"});
  parts = a.BuildParts();
  ASSERT_EQ(types(parts), "text,plan,steering,text");
  EXPECT_EQ(parts[2].phase, "delivered");
  EXPECT_EQ(parts[2].content, "do this");
}

TEST(MessageAccumulator, PartsJSON) {
  MessageAccumulator a;
  // Without parts there is no JSON at all, not an empty array.
  EXPECT_FALSE(a.MarshalParts());
  a.AddContent("hi");
  a.AddOrUpdateToolCall({.parent_tool_call_id = "p",
                         .id = "tc",
                         .name = "Read",
                         .arguments = R"({ "path" : "a<b" })",
                         .status = "completed",
                         .target = ToolCallTarget{.kind = "file", .raw_path = "a"},
                         .started_at = 5,
                         .locations = {{.uri = "/a", .range = RangeBlock{{1, 2}, {3, 4}}}}});
  a.AddToolResult("tc", "out", true);
  a.AddInfoMessage("i", "note", 9);
  auto json = a.MarshalParts();
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"([{"type":"text","content":"hi"},)"
      R"({"type":"tool_call","toolCall":{"parent_tool_call_id":"p","id":"tc","name":"Read",)"
      R"("title":"","kind":"","arguments":{"path":"a\u003cb"},"status":"completed",)"
      R"("target":{"kind":"file","rawPath":"a"},"started_at":5,)"
      R"("locations":[{"uri":"/a","range":{"start":{"line":1,"character":2},)"
      R"("end":{"line":3,"character":4}}}]}},)"
      R"({"type":"tool_result","toolResult":{"toolCallId":"tc","content":"out","isError":true}},)"
      R"({"type":"info","id":"i","content":"note","createdAt":9}])");
  auto back = ParseMessageParts(*json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[1].tool_call->locations[0].range->end.character, 4);
  // Encoding the parsed parts again must give the same bytes, so reading a message and saving it
  // does not change it.
  EXPECT_EQ(*MarshalMessageParts(*back), *json);

  MessageAccumulator broken;
  // One call with invalid arguments makes the whole array fail, not just its own part.
  broken.AddOrUpdateToolCall({.id = "tc", .arguments = "{not json"});
  EXPECT_FALSE(broken.MarshalParts());

  // In turn: not an array, an element that is not an object, a type that is not a string, text
  // that ends early, and a toolCall that is not an object.
  for (const char* bad : {"{}", "[1]", R"([{"type":5}])", "[", R"([{"toolCall":[]}])"}) {
    EXPECT_FALSE(ParseMessageParts(bad)) << bad;
  }
}

// Parts as the store takes them: each call that does not encode, or whose
// parts would be nested too deep to compact, is reduced on its own (input
// left out, content cut to a preview of its size); everything else is
// written as MarshalMessageParts writes it.
TEST(MessageAccumulator, StorablePartsReduceOnlyTheCallsTheStoreCannotTake) {
  // The message wraps the arguments in three more levels (the array, the part and its toolCall),
  // so 9998 levels become 10001 there, the depth that too_deep has by itself.
  const std::string deep = std::string(9998, '[') + std::string(9998, ']');
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  MessageAccumulator a;
  a.AddContent("hi");
  a.AddOrUpdateToolCall(
      {.id = "ok",
       .name = "Edit",
       .arguments = R"({"path":"a"})",
       .status = "completed",
       .content = {{.type = "file_diff", .path = "a", .old_text = "x", .new_text = "y"}}});
  a.AddOrUpdateToolCall({.id = "broken",
                         .name = "Run",
                         .arguments = "{not json",
                         .status = "completed",
                         .content = {{.type = "text", .content = "abcdef"}}});
  a.AddOrUpdateToolCall({.id = "deep", .name = "Edit", .arguments = deep, .status = "completed"});
  a.AddOrUpdateToolCall({.id = "raw",
                         .name = "Look",
                         .status = "completed",
                         .content = {{.type = "other", .raw_content = too_deep}}});
  std::vector<std::string> reduced;
  auto json = a.MarshalStorableParts(reduced);
  ASSERT_TRUE(json);
  // The ids come in part order, and "ok" is not among them.
  EXPECT_EQ(reduced, (std::vector<std::string>{"broken", "deep", "raw"}));
  // The storable form has to compact as a whole, which is what reducing the three calls is for.
  // The failure message is cut because the text may be very long.
  ASSERT_TRUE(chatpayload::CompactMessagePartsJSON(*json)) << json->substr(0, 2000);
  auto back = ParseMessageParts(*json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)[0].content, "hi");
  EXPECT_EQ((*back)[1].tool_call->arguments, R"({"path":"a"})");
  // A file diff comes back from the round trip as a preview block even in a call that was not
  // reduced.
  EXPECT_EQ((*back)[1].tool_call->content.at(0).type, "file_diff_preview");
  // "abcdef" is 6 bytes and none of them is kept, so the total and the omitted count are both 6.
  const std::vector<chatpayload::Block> preview6 = {
      {.type = "text_preview", .total_bytes = 6, .omitted_bytes = 6, .truncated = true}};
  // Parts 2 to 4 are the reduced calls, after the text and "ok". They keep their status and lose
  // their input.
  for (size_t i = 2; i < 5; ++i) {
    const MessagePartToolCall& c = *(*back)[i].tool_call;
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.status, "completed");
    EXPECT_TRUE(c.arguments.empty());
  }
  EXPECT_EQ((*back)[2].tool_call->content, preview6);
  // This call had no content, so it gets no preview block for zero bytes.
  EXPECT_TRUE((*back)[3].tool_call->content.empty());
  ASSERT_EQ((*back)[4].tool_call->content.size(), 1u);
  // The raw content counts with its full size, 2 x 10001 = 20002 bytes.
  EXPECT_EQ((*back)[4].tool_call->content[0].total_bytes, static_cast<int64_t>(too_deep.size()));

  // Parts that are fine come out as MarshalParts writes them.
  MessageAccumulator fine;
  fine.AddContent("hi");
  fine.AddOrUpdateToolCall({.id = "ok", .arguments = R"({"path":"a"})"});
  // The list still holds the three ids from above, which could make the emptiness check below
  // fail.
  reduced.clear();
  EXPECT_EQ(fine.MarshalStorableParts(reduced), fine.MarshalParts());
  EXPECT_TRUE(reduced.empty());
}

}  // namespace
}  // namespace velmora::api
