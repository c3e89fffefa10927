/*
 * Checks the stream event conversions by building runner messages in memory, converting them with
 * a fixed clock value and comparing the resulting fields. Most tests walk a table of cases and add
 * the case name or input to each failure, so one loop body covers many inputs. The turn event
 * tests go through FromRunnerEvent and thereby reach the file-local helpers behind it, while tool
 * content, permission and optional location conversions are called directly. The tests share only
 * a constant time and a small event builder, so they can run in any order.
 */
#include "api/turns/events/stream_event.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::api {
namespace {

using runnerproto::RawJSON;
using runnerproto::ToolContentBlock;
using runnerproto::ToolLocationBlock;
using runnerproto::TurnEvent;
using runnerproto::TurnLifecycle;

// The odd 123 milliseconds make a loss of precision visible: a start time cut to whole seconds
// would end in 000 and fail the plain tool call cases.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

// Sets the type alone and leaves all else at its default, so each test shows just the fields that
// matter to it.
TurnEvent Ev(std::string type) {
  TurnEvent e;
  e.type = std::move(type);
  return e;
}

// Covers both ways to get none: a turn event rejected by its type or blank text, and a lifecycle
// that is neither completed nor failed. "Completed" with a capital letter counts as unknown, since
// statuses are compared exactly.
TEST(FromRunnerEvent, GivesNoneForWhatHasNothingToShow) {
  struct Case {
    const char* name;
    RunnerMessage msg;
  } cases[] = {
      {"blank thinking",
       [] {
         // The lambda is called on the spot, because the table needs a finished event and the text
         // must be set after the event is built.
         auto e = Ev("thinking");
         e.thinking = " \t\n ";
         return e;
       }()},
      {"session_info", Ev("session_info")},
      {"turn_usage", Ev("turn_usage")},
      {"unknown type", Ev("mystery")},
      {"cancelled lifecycle", TurnLifecycle{.status = "cancelled"}},
      {"unknown lifecycle", TurnLifecycle{.status = "Completed"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(FromRunnerEvent(c.msg, kNow).has_value()) << c.name;
  }
}

TEST(FromRunnerEvent, SimpleTypes) {
  auto think = Ev("thinking");
  think.thinking = "  why \n";
  auto se = FromRunnerEvent(think, kNow);
  // A fatal check, since the lines after it dereference the optional.
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, "thinking");
  EXPECT_EQ(se->thinking, "  why \n");  // kept unchanged
  EXPECT_EQ(se->timestamp, kNow);

  auto tok = Ev("token");
  tok.token = "Hel";
  se = FromRunnerEvent(tok, kNow);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->token, "Hel");

  // The token counts are all different, so a conversion that crossed two of them would fail here.
  TurnLifecycle done{.status = "completed",
                     .input_tokens = 3,
                     .output_tokens = 4,
                     .cache_read_tokens = 5,
                     .cache_write_tokens = 6,
                     .reasoning_tokens = 7,
                     .process_id = "p1",
                     .acp_session_id = "sess_1"};
  se = FromRunnerEvent(done, kNow);
  ASSERT_TRUE(se && se->complete);
  EXPECT_EQ(se->type, "complete");
  // The lifecycle's cache-read count of 5 arrives under another name, which makes this mapping
  // easy to break.
  EXPECT_EQ(se->complete->cached_tokens, 5);
  EXPECT_EQ(se->complete->cache_write_tokens, 6);
  EXPECT_EQ(se->complete->reasoning_tokens, 7);
  EXPECT_EQ(se->complete->process_id, "p1");
  EXPECT_EQ(se->complete->acp_session_id, "sess_1");
  // The lifecycle sets no message id, and the conversion must not invent one.
  EXPECT_TRUE(se->complete->message_id.empty());

  auto plan = Ev("plan");
  se = FromRunnerEvent(plan, kNow);
  ASSERT_TRUE(se && se->plan);
  // A plan without entries is still an event, unlike blank thinking, so the plan member is set and
  // its list is empty.
  EXPECT_TRUE(se->plan->entries.empty());

  auto usage = Ev("usage_update");
  usage.context_used = 10;
  usage.context_size = 20;
  usage.has_total_cost = true;
  se = FromRunnerEvent(usage, kNow);
  ASSERT_TRUE(se && se->usage_update);
  // The cost was never assigned, so it is 0, and the flag alone marks it as a reported value.
  // Dropping the flag would turn a real zero into an unknown cost.
  EXPECT_TRUE(se->usage_update->has_total_cost);
  EXPECT_EQ(se->usage_update->total_cost, 0);
}

TEST(FromRunnerEvent, Errors) {
  runnerproto::WireError wire;
  wire.message = "auth needed";
  wire.provider_name = "claude";
  wire.normalized = runnerproto::WireNormalizedError{.name = "authentication_required", .code = 7};
  wire.recovery = runnerproto::WireRecovery{.kind = "authenticate", .user_actionable = true};
  wire.auth_methods.push_back({.type = "env", .name = "key"});

  // The event has no message of its own at first, so the text must come from the structured error.
  auto e = Ev("error");
  e.wire_error = wire;
  auto se = FromRunnerEvent(e, kNow);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, "error");
  EXPECT_EQ(se->error, "auth needed");
  EXPECT_EQ(se->provider_name, "claude");
  ASSERT_TRUE(se->acp_error && se->recovery);
  EXPECT_EQ(se->acp_error->code, 7);
  EXPECT_TRUE(se->recovery->user_actionable);
  ASSERT_EQ(se->auth_methods.size(), 1u);

  // The same event with its own message: "own text" now wins although the structured error still
  // says "auth needed".
  e.error = "own text";
  EXPECT_EQ(FromRunnerEvent(e, kNow)->error, "own text");

  // A failed lifecycle must end as the same kind of event as a turn error. No structured error is
  // given here, so the normalized part stays unset.
  TurnLifecycle failed{.status = "failed", .error = "boom"};
  se = FromRunnerEvent(failed, kNow);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, "error");
  EXPECT_EQ(se->error, "boom");
  EXPECT_FALSE(se->acp_error);
}

// Each case changes one shared base event, and the expected values show which form was chosen.
// Without a location list, the base title "Run ls", kind "execute", status "pending" and start
// time 42 are all ignored in favour of the plain form's values.
TEST(FromRunnerEvent, ToolCallFormsFollowTheLocationList) {
  struct Case {
    const char* name;
    std::function<void(TurnEvent&)> set;
    std::string want_name, want_title, want_kind, want_status;
    bool want_input_set;
    int64_t want_started;
    size_t want_locations;
  } cases[] = {
      {"plain form, input", [](TurnEvent& e) { e.tool_input = RawJSON{R"({"a":1})"}; }, "bash",
       "bash", "other", "in_progress", true, 1700000000123, 0},
      {"plain form, no input", [](TurnEvent&) {}, "bash", "bash", "other", "in_progress", false,
       1700000000123, 0},
      {"full form, empty list, execute without name",
       [](TurnEvent& e) {
         e.tool_name.clear();
         e.tool_kind = "execute";
         // emplace() makes the list present but empty. That is enough to select the full form, so
         // the start time is 42 and not the clock value.
         e.tool_locations.emplace();
       },
       "Terminal", "Run ls", "execute", "pending", false, 42, 0},
      {"full form, kind outside the table",
       [](TurnEvent& e) {
         e.tool_name.clear();
         // No label exists for this kind, so the name falls through to the title while the kind
         // itself is passed on unchanged.
         e.tool_kind = "weird";
         e.tool_locations.emplace();
       },
       "Run ls", "Run ls", "weird", "pending", false, 42, 0},
      {"full form with a location and flag",
       [](TurnEvent& e) {
         // The input is empty, yet input_set must be true: the full form takes the runner's flag
         // instead of looking at the bytes.
         e.tool_input_set = true;
         e.tool_locations = std::vector<ToolLocationBlock>{
             {.path = "/a.go", .range = runnerproto::ToolTextRange{{1, 2}, {3, 4}}}};
       },
       "bash", "Run ls", "execute", "pending", true, 42, 1},
  };
  for (const auto& c : cases) {
    auto e = Ev("tool_call");
    e.tool_call_id = "tc";
    e.parent_tool_call_id = "parent";
    e.tool_name = "bash";
    e.tool_title = "Run ls";
    e.tool_kind = "execute";
    e.tool_status = "pending";
    e.tool_started_at_ms = 42;
    // Runs after the base fields are filled, so a case can clear or replace them; called earlier,
    // its changes would be overwritten.
    c.set(e);
    auto se = FromRunnerEvent(e, kNow);
    ASSERT_TRUE(se && se->tool_call) << c.name;
    const auto& tc = *se->tool_call;
    EXPECT_EQ(tc.id, "tc") << c.name;
    EXPECT_EQ(tc.parent_tool_call_id, "parent") << c.name;
    EXPECT_EQ(tc.name, c.want_name) << c.name;
    EXPECT_EQ(tc.title, c.want_title) << c.name;
    EXPECT_EQ(tc.kind, c.want_kind) << c.name;
    EXPECT_EQ(tc.status, c.want_status) << c.name;
    EXPECT_EQ(tc.input_set, c.want_input_set) << c.name;
    EXPECT_EQ(tc.started_at, c.want_started) << c.name;
    EXPECT_EQ(tc.locations.size(), c.want_locations) << c.name;
    EXPECT_FALSE(tc.target) << c.name;
  }
}

// Separates "unchanged" from "none any more". An absent list must leave the locations unset
// whatever the null flag says, while a null or empty list must give a set, empty one.
TEST(FromRunnerEvent, ToolUpdateLocationStates) {
  struct Case {
    const char* name;
    std::optional<std::vector<ToolLocationBlock>> list;
    bool null_flag;
    std::optional<size_t> want;  // none: no location reference
  } cases[] = {
      {"absent", std::nullopt, false, std::nullopt},
      {"absent with null flag", std::nullopt, true, std::nullopt},
      {"null", std::vector<ToolLocationBlock>{{.path = "/x"}}, true, 0},
      {"empty", std::vector<ToolLocationBlock>{}, false, 0},
      {"one", std::vector<ToolLocationBlock>{{.path = "/x"}}, false, 1},
  };
  for (const auto& c : cases) {
    auto e = Ev("tool_update");
    e.tool_call_id = "tc";
    e.tool_locations = c.list;
    e.tool_locations_null = c.null_flag;
    auto se = FromRunnerEvent(e, kNow);
    ASSERT_TRUE(se && se->tool_update) << c.name;
    // Compares presence before size, and stops on a mismatch so that the dereference below never
    // meets an unset list.
    ASSERT_EQ(se->tool_update->locations.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(se->tool_update->locations->size(), *c.want) << c.name;
    }
  }
}

// Each case pairs one runner item with the exact block expected, or with none. The inner content
// is JSON text, so a string needs its own quotes: the bytes "hi" with quotes become hi without
// them, while bytes that do not parse are kept as text unchanged.
TEST(RunnerToolContent, BlockRules) {
  struct Case {
    const char* name;
    ToolContentBlock in;
    std::optional<chatpayload::Block> want;
  } cases[] = {
      {"diff",
       {.type = "diff", .path = "a.go", .old_text = "a", .new_text = "b"},
       chatpayload::Block{.type = "file_diff", .path = "a.go", .old_text = "a", .new_text = "b"}},
      {"terminal with string",
       {.type = "terminal", .content = {R"("out")"}, .terminal_id = "t1"},
       chatpayload::Block{.type = "terminal_output", .content = "out", .terminal_id = "t1"}},
      {"content object preview",
       {.type = "content", .content = {R"({"type":"diff_preview","text":"x"})"}, .path = "p"},
       chatpayload::Block{.type = "file_diff_preview", .content = "x", .path = "p"}},
      {"content string",
       {.type = "content", .content = {R"("hi")"}},
       chatpayload::Block{.type = "text", .content = "hi"}},
      {"content empty", {.type = "content"}, std::nullopt},
      {"content malformed",
       {.type = "content", .content = {"{not json"}},
       chatpayload::Block{.type = "text", .content = "{not json"}},
      {"content object unknown inner",
       {.type = "content", .content = {R"({"type":"image","text":"t"})"}},
       chatpayload::Block{.type = "tool_content",
                          .content = "t",
                          .raw_type = "image",
                          .raw_content = R"({"type":"image","text":"t"})"}},
      {"content object without type",
       {.type = "content", .content = {R"({"text":"t"})"}},
       chatpayload::Block{.type = "text", .content = R"({"text":"t"})"}},
      {"unknown type",
       {.type = "resource", .content = {R"({"uri":"x"})"}},
       chatpayload::Block{.type = "tool_content",
                          .content = R"({"uri":"x"})",
                          .raw_type = "resource",
                          .raw_content = R"({"uri":"x"})"}},
      // What a runner sends for an entry too large to send whole.
      {"runner text preview",
       {.type = "text_preview",
        .content = {R"({"type":"text_preview","renderAs":"terminal_output","headLines":["h"],)"
                    R"("tailLines":["t"],"totalLines":9,"totalBytes":40000,"omittedLines":7,)"
                    R"("omittedBytes":39000,"truncated":true})"},
        .terminal_id = "t1"},
       chatpayload::Block{.type = "text_preview",
                          .terminal_id = "t1",
                          .render_as = "terminal_output",
                          .head_lines = {"h"},
                          .tail_lines = {"t"},
                          .total_lines = 9,
                          .total_bytes = 40000,
                          .omitted_lines = 7,
                          .omitted_bytes = 39000,
                          .truncated = true}},
      {"runner diff preview",
       {.type = "file_diff_preview",
        .content = {R"({"type":"diff_preview","additions":1,"removals":2,"truncated":true,)"
                    R"("omittedLines":5,"omittedBytes":50,"hunks":[]})"},
        .path = "big.txt"},
       chatpayload::Block{.type = "file_diff_preview",
                          .path = "big.txt",
                          .omitted_lines = 5,
                          .omitted_bytes = 50,
                          .truncated = true,
                          .additions = 1,
                          .removals = 2}},
      {"preview type without a preview",
       {.type = "text_preview", .content = {R"({"type":"text","text":"x"})"}},
       chatpayload::Block{.type = "text_preview", .content = "x"}},
      {"alias file with text object",
       {.type = "file", .content = {R"({"type":"text","text":"body"})"}, .path = "f"},
       chatpayload::Block{.type = "file_content", .content = "body", .path = "f"}},
  };
  for (const auto& c : cases) {
    // Goes through the single-item conversion, so compaction plays no part in the expected blocks.
    auto got = runnerSingleToolContent(c.in.type, c.in.content.text, c.in.path, c.in.old_text,
                                       c.in.new_text, c.in.terminal_id);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides are known to agree on presence here, so this only skips the cases that expect
    // none.
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  EXPECT_TRUE(runnerToolContent({}).empty());
  // A list that is not empty can still convert to nothing, as its one item has no content.
  EXPECT_TRUE(runnerToolContent({{.type = "content"}}).empty());
}

// The input is 20000 opening brackets that are never closed. It must come back whole as a text
// block, which shows that hopeless content neither fails the conversion nor loses bytes.
TEST(RunnerToolContent, DeepNestingFallsBackToText) {
  std::string deep(20000, '[');
  auto got = runnerSingleToolContent("content", deep, "", "", "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "text");
  EXPECT_EQ(got->content, deep);
}

// The id table covers each kind of JSON value: 2.6 rounds to "3", the largest unsigned 64-bit
// integer keeps every digit, and booleans, null, arrays, objects and malformed text all give an
// empty id.
TEST(StreamConversions, PermissionIDsAndPayload) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"7", "7"},       {"7.0", "7"},
      {"2.6", "3"},     {R"("perm-1")", "perm-1"},
      {"true", ""},     {"null", ""},
      {"{}", ""},       {"18446744073709551615", "18446744073709551615"},
      {"-4", "-4"},     {"false", ""},
      {"[1]", ""},      {"", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionIDText(c.json), c.want) << c.json;

  EXPECT_EQ(permissionRequestEventDataFromStream(std::nullopt).permission_id, "");
  StreamPermissionRequest r{.permission_id = "p",
                            .session_id = "s",
                            .tool_call_id = "tc",
                            .tool_input = "{}",
                            .tool_input_set = true,
                            .tool_locations = std::vector<ToolCallLocationBlock>{},
                            .options = {{"allow", "Allow", "allow_once"}},
                            .diff = StreamDiffContext{.file_path = "a", .is_new_file = true}};
  // The request is built with a set but empty location list and one option, so the checks below
  // can tell copied state from defaults.
  auto d = permissionRequestEventDataFromStream(r);
  EXPECT_EQ(d.permission_id, "p");
  // The conversion does not fill the chat id; that is left to its caller.
  EXPECT_TRUE(d.chat_id.empty());
  ASSERT_TRUE(d.options && d.options->size() == 1);
  EXPECT_EQ((*d.options)[0].label, "Allow");
  ASSERT_TRUE(d.diff);
  EXPECT_TRUE(d.diff->is_new_file);
  // Being set is checked apart from being empty, because an unset list would carry another
  // meaning.
  ASSERT_TRUE(d.tool_locations);
  EXPECT_TRUE(d.tool_locations->empty());

  // The three calls follow the order of the tests inside: not set wins over null, then a missing
  // list gives an empty one, then null discards the "/a" entry.
  EXPECT_FALSE(convertOptionalToolLocations(false, true, std::nullopt));
  EXPECT_EQ(convertOptionalToolLocations(true, false, std::nullopt)->size(), 0u);
  EXPECT_EQ(
      convertOptionalToolLocations(true, true, std::vector<ToolCallLocationBlock>{{"/a"}})->size(),
      0u);
}

}  // namespace
}  // namespace velmora::api
