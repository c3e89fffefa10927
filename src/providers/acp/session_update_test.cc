/*
 * Checks the parser by feeding it JSON literals, and the tracker by calling it directly. J turns
 * text into a JSON value, and Parse wraps one update in an envelope and unwraps the event, so most
 * tests state only the update and the fields expected from it. Tables cover the kinds, the id
 * names and the raw output forms. Failing input and unknown kinds bypass Parse, which expects an
 * event.
 */
#include "providers/acp/session_update.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::acp {
namespace {

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// a null value.
nlohmann::json J(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// The envelope is built by joining strings, so the update must be JSON text already and the
// session is inserted without escaping.
ACPEvent Parse(std::string_view update, std::string_view session = "s1") {
  auto ev = ParseSessionUpdate(J(std::string(R"({"sessionId":")") + std::string(session) +
                                 R"(","update":)" + std::string(update) + "}"));
  EXPECT_TRUE(ev.has_value()) << update;
  // Success without an event fails here too, so only known kinds can go through this helper.
  EXPECT_TRUE(ev && ev->has_value()) << update;
  // The default event lets the caller's checks run on and report, instead of reading an empty
  // optional.
  return ev && *ev ? **ev : ACPEvent{};
}

// Event types are spelled out as literals and not taken from the constants, so a changed constant
// shows up here. The names can differ from the wire: tool_call_update becomes tool_update.
TEST(SessionUpdateParseTest, EveryKindBecomesItsEvent) {
  struct Case {
    const char* update;
    const char* type;
  };
  // The checks after the loop pick rows by index (0, 1, 4, 9 and 10), so a new row belongs at the
  // end.
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", "token"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       "thought"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run"})", "tool_call"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
       "tool_update"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending"}]})", "plan"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", "mode_change"},
      {R"({"sessionUpdate":"current_model_update","currentModelId":"m"})", "model_change"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x"}]})",
       "commands_update"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"o"}]})",
       "config_option_update"},
      {R"({"sessionUpdate":"session_info_update","title":"T","updatedAt":"x"})", "session_info"},
      {R"({"sessionUpdate":"usage_update","contextUsed":0,"used":5,"size":9})", "usage_update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    ACPEvent ev = Parse(c.update);
    EXPECT_EQ(ev.type, c.type);
    EXPECT_EQ(ev.session_id, "s1");
  }
  EXPECT_EQ(Parse(cases[0].update).content, "hi");
  EXPECT_EQ(Parse(cases[1].update).thought, "hm");
  // The middle field of the entry is absent from the JSON and comes out empty.
  EXPECT_EQ(Parse(cases[4].update).plan, (std::vector<PlanEntry>{{"a", "", "pending"}}));
  EXPECT_EQ(Parse(cases[9].update).session_info->title, "T");
  ACPEvent usage = Parse(cases[10].update);
  // The update has contextUsed 0 and used 5, and 5 is expected: a zero contextUsed does not hide
  // used.
  EXPECT_EQ(usage.usage_update->context_used, 5);
  EXPECT_EQ(usage.usage_update->context_size, 9);
}

TEST(SessionUpdateParseTest, ModeAndModelIdsUnderEitherName) {
  struct Case {
    const char* update;
    std::string id;
  };
  // The last row sends both names with different values to show that currentModeId wins.
  const Case modes[] = {
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", "code"},
      {R"({"sessionUpdate":"current_mode_update","modeId":"ask"})", "ask"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"a","modeId":"b"})", "a"},
  };
  for (const Case& c : modes) {
    ACPEvent ev = Parse(c.update);
    // ASSERT and not EXPECT, because the next lines read through the optional.
    ASSERT_TRUE(ev.mode_change.has_value());
    EXPECT_EQ(ev.mode_change->mode_id, c.id);
    EXPECT_EQ(ev.mode_change->source, "agent");
  }
  const Case models[] = {
      {R"({"sessionUpdate":"current_model_update","currentModelId":"m1"})", "m1"},
      {R"({"sessionUpdate":"current_model_update","modelId":"m2"})", "m2"},
  };
  for (const Case& c : models) {
    ACPEvent ev = Parse(c.update);
    ASSERT_TRUE(ev.model_change.has_value());
    EXPECT_EQ(ev.model_change->model_id, c.id);
  }
}

// Separates the two ways to get no event: unknown kinds succeed with an empty optional, while
// malformed input is an error.
TEST(SessionUpdateParseTest, NoEventOrAnError) {
  // The first update has a well-formed text block, which shows that the kind alone decides.
  for (const char* update :
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}})",
        R"({"sessionUpdate":"subagent_spawned"})", R"({"sessionUpdate":"brand_new"})"}) {
    auto ev = ParseSessionUpdate(J(std::string(R"({"sessionId":"s","update":)") + update + "}"));
    ASSERT_TRUE(ev.has_value()) << update;
    EXPECT_FALSE(ev->has_value()) << update;
  }
  // The rows fail at different points: no update, an update that is not an object, a numeric
  // session id, plan entries and a tool title of the wrong type, and params that are an array.
  for (const char* params :
       {R"({"sessionId":"s"})", R"({"sessionId":"s","update":3})",
        R"({"sessionId":5,"update":{"sessionUpdate":"plan"}})",
        R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":7}})",
        R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","title":[]}})", R"([1])"}) {
    EXPECT_FALSE(ParseSessionUpdate(J(params)).has_value()) << params;
  }
}

TEST(SessionUpdateParseTest, ToolCallFields) {
  // An image block has no text to show, yet the chunk still becomes a token event, with empty
  // content.
  ACPEvent img =
      Parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAA"}})");
  EXPECT_EQ(img.type, "token");
  EXPECT_EQ(img.content, "");

  // One call exercises several rules: a null rawInput counts as given, and the two output streams,
  // neither with a newline at the join, become "a\nb".
  ACPEvent call = Parse(R"({"sessionUpdate":"tool_call","toolCallId":"t","name":"bash",
      "title":"Run","kind":"execute","status":"pending","rawInput":null,
      "rawOutput":{"stdout":"a","stderr":"b"},"locations":[{"path":"/x"}],
      "_meta":{"claudeCode":{"parentToolUseId":"p"}}})");
  EXPECT_EQ(call.tool_name, "bash");
  EXPECT_EQ(call.tool_kind, "execute");
  EXPECT_TRUE(call.tool_input_set);
  EXPECT_EQ(call.tool_input, "null");
  ASSERT_EQ(call.tool_content.size(), 1u);
  EXPECT_EQ(call.tool_content[0].content, R"("a\nb")");
  ASSERT_EQ(call.tool_locations.size(), 1u);
  EXPECT_FALSE(call.tool_location_state.set);  // only updates carry the state
  ASSERT_TRUE(call.tool_meta);
  // Each member of _meta is kept as JSON text under its key, so the nested object is compared as a
  // string.
  EXPECT_EQ(call.tool_meta->at("claudeCode"), R"({"parentToolUseId":"p"})");

  // The counterpart of the null input above: without the member the flag stays false.
  ACPEvent no_input = Parse(R"({"sessionUpdate":"tool_call","toolCallId":"t"})");
  EXPECT_FALSE(no_input.tool_input_set);

  // An update's locations have three states, checked in turn: null sets both flags, an empty list
  // sets only the first, and an absent member sets neither.
  ACPEvent upd = Parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","kind":"edit","locations":null})");
  EXPECT_EQ(upd.tool_kind, "");  // an update has no kind
  EXPECT_TRUE(upd.tool_location_state.set);
  EXPECT_TRUE(upd.tool_location_state.null);
  ACPEvent cleared =
      Parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","locations":[]})");
  EXPECT_TRUE(cleared.tool_location_state.set);
  EXPECT_FALSE(cleared.tool_location_state.null);
  ACPEvent absent = Parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t"})");
  EXPECT_FALSE(absent.tool_location_state.set);

  // With content present the raw output is not read, so one entry comes out and not two.
  ACPEvent content = Parse(R"({"sessionUpdate":"tool_call","toolCallId":"t",
      "content":[{"type":"diff","path":"/a","oldText":"o","newText":"n"}],"rawOutput":"ignored"})");
  ASSERT_EQ(content.tool_content.size(), 1u);
  EXPECT_EQ(content.tool_content[0].type, "diff");
}

TEST(SessionUpdateParseTest, RawOutputForms) {
  struct Case {
    const char* raw;
    std::vector<ToolCallContent> want;
  };
  // The second argument is the stored JSON text, so expected strings carry their own quotes.
  auto c = [](const char* type, const char* json_text) {
    return ToolCallContent{.type = type, .content = json_text};
  };
  // In the second row the block with empty text is skipped and the one without a type counts,
  // giving two entries. The same kind of list gives "content" entries inside an object but
  // "terminal" entries when bare.
  const Case cases[] = {
      {"", {}},
      {R"({"content":[{"type":"text","text":"a"},{"type":"x","text":""},{"text":"b"}]})",
       {c("content", R"("a")"), c("content", R"("b")")}},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       {c("terminal", R"("a")"), c("terminal", R"("b")")}},
      {R"("plain")", {c("content", R"("plain")")}},
      {R"("")", {}},
      {R"({"output":"o","stdout":"x"})", {c("content", R"("o")")}},
      {R"({"stdout":"a\n","stderr":"b"})", {c("content", R"("a\nb")")}},
      {R"({"stdout":"a","stderr":"\nb"})", {c("content", R"("a\nb")")}},
      {R"({"stderr":"only"})", {c("content", R"("only")")}},
      {R"({"formatted_output":"f"})", {c("content", R"("f")")}},
      {R"({"message":"  m  "})", {c("content", R"("m")")}},
      {R"({"message":"   "})", {}},
      {R"(42)", {}},
      {R"({"content":[]})", {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.raw);
    // Compares whole entries, so the type and order are checked along with the text.
    EXPECT_EQ(rawOutputToContent(cs.raw), cs.want);
  }
}

TEST(SessionUpdateParseTest, CommandsAreNormalized) {
  // Three names go in and two come out, as the blank one is dropped. One usable entry in commands
  // is enough for availableCommands to be ignored.
  ACPEvent ev = Parse(R"({"sessionUpdate":"available_commands_update",
      "commands":[{"name":"  review ","description":" d "},{"name":"   "},{"name":"/ok"}],
      "availableCommands":[{"name":"ignored"}]})");
  ASSERT_TRUE(ev.commands_update.has_value());
  ASSERT_EQ(ev.commands_update->commands.size(), 2u);
  EXPECT_EQ(ev.commands_update->commands[0].name, "/review");
  EXPECT_EQ(ev.commands_update->commands[0].description, "d");
  EXPECT_EQ(ev.commands_update->commands[1].name, "/ok");
  // An empty commands list counts as none, so the other list is used.
  ACPEvent fallback = Parse(R"({"sessionUpdate":"available_commands_update","commands":[],
      "availableCommands":[{"name":"x","input":{"hint":" h "}}]})");
  ASSERT_EQ(fallback.commands_update->commands.size(), 1u);
  EXPECT_EQ(fallback.commands_update->commands[0].name, "/x");
  // normalizeAvailableCommands copies the hint unchanged, so the trimming seen here happens
  // earlier, on decoding.
  EXPECT_EQ(fallback.commands_update->commands[0].input->hint, "h");
}

TEST(SessionUpdateParseTest, TrackerKeepsWhatPermissionsNeed) {
  ToolCallTracker t;
  // The diff has new text but no old text, which is what makes it a new file and not a deletion
  // below.
  const std::vector<ToolCallContent> diff{{.type = "content", .content = R"("x")"},
                                          {.type = "diff", .path = "/a", .new_text = "n"}};
  t.TrackToolCall("c1", "Edit", "edit", true, R"({"server_name":"srv","tool_name":"tl"})", diff);
  auto got = t.Get("c1");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->mcp_approval_set);
  EXPECT_EQ(got->mcp_approval.server_name, "srv");
  ASSERT_EQ(got->content.size(), 1u);  // only the diff
  auto d = ExtractDiffFromToolCall(&*got);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_new_file);
  EXPECT_FALSE(d->is_delete);

  // Only the title is given, so the kind from the first call must survive the merge.
  t.UpdateToolCall("c1", "Edit 2", "", false, {});
  EXPECT_EQ(t.Get("c1")->title, "Edit 2");
  EXPECT_EQ(t.Get("c1")->kind, "edit");
  // An unknown id with no title, input or diff leaves no record behind.
  t.UpdateToolCall("c2", "", "", false, {});
  EXPECT_FALSE(t.Get("c2").has_value());  // nothing to remember
  // A title alone is enough to create a record, and with no input set the tool is read from its
  // "@srv/tool" part.
  t.UpdateToolCall("c3", "Run @srv/tool", "", false, {});
  ASSERT_TRUE(t.Get("c3").has_value());
  EXPECT_EQ(t.Get("c3")->mcp_approval.tool_name, "tool");
  // A diff entry without a path cannot name a file, so it gives no change.
  EXPECT_FALSE(ExtractDiffFromContent({{.type = "diff", .path = ""}}).has_value());
  EXPECT_FALSE(ExtractDiffFromToolCall(nullptr).has_value());
}

}  // namespace
}  // namespace velmora::acp
