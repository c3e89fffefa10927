/*
 * Checks how an ACPEvent is written as JSON, how the New...Event helpers fill one in, and how raw
 * tool call locations are decoded. The JSON tests build an event by hand, stamp it with one fixed
 * time and compare key order or exact text from MarshalACPEvent and ACPEventToJSON. The
 * constructor tests read the returned members directly and do not go through JSON. The last test
 * runs DecodeToolCallLocations over a table of raw strings. The tests share no mutable state, so
 * they can run in any order.
 */
#include "providers/acp/events.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::acp {
namespace {

// 1700000000123 ms after the epoch is 2023-11-14T22:13:20.123Z. The trailing 123 ms lets the
// expected strings prove that milliseconds are written and not rounded away.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

// Returns the keys in the order items() yields them. That is insertion order because the parameter
// is an ordered_json; a plain nlohmann::json sorts its keys, and the order check would then prove
// nothing.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Compares the whole text, so an extra key, a missing key or a swapped pair fails the test. Just
// two keys are expected although five more members are filled in.
TEST(ACPEventJSON, EmptyEventWritesOnlyTypeAndTimestamp) {
  ACPEvent ev;
  ev.type = "token";
  ev.timestamp = kAt;
  // Members that live only in memory never reach the JSON form.
  ev.origin_turn_id = "turn_1";
  ev.native_subagent_launch = true;
  ev.session_id = "sess_1";
  ev.tool_meta = std::make_shared<const ToolMeta>(ToolMeta{{"claudeCode", "{}"}});
  // The state says that a null was given, yet the expected text has no tool_locations key.
  ev.tool_location_state = {.set = true, .null = true};
  EXPECT_EQ(MarshalACPEvent(ev), R"({"type":"token","timestamp":"2023-11-14T22:13:20.123Z"})");
}

// Gives a value to each key in the expected list, because an empty member would be dropped and
// leave a gap in the order. A new JSON member needs a value here and its key at the right place in
// the list, or its position goes untested.
TEST(ACPEventJSON, KeysFollowTheFieldOrder) {
  ACPEvent ev;
  ev.parent_tool_call_id = "p";
  ev.type = "tool_call";
  ev.timestamp = kAt;
  ev.content = "c";
  ev.thought = "t";
  ev.tool_call_id = "tc";
  ev.tool_name = "n";
  ev.tool_title = "ti";
  ev.tool_kind = "edit";
  ev.tool_status = "pending";
  ev.tool_content = {{.type = "content", .content = R"({"type":"text","text":"x"})"}};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. A pass through a double would give
  // 9007199254740992, and the exact comparison further down would fail.
  ev.tool_input = R"({"big":9007199254740993})";
  ev.tool_input_set = true;
  ev.tool_locations = {{.path = "/a", .range = Range{{1, 2}, {3, 4}}}};
  ev.error = "e";
  ev.acp_error = NormalizedError{.name = "other", .stage = "session_prompt"};
  ev.recovery = RecoveryHint{"none", false};
  ev.auth_methods = {{.type = "agent"}};
  ev.provider_name = "pv";
  ev.stop_reason = "end_turn";
  ev.plan = {{"step", "", ""}};
  ev.permission_request = PermissionRequestEvent{.request_id = "1", .session_id = "s"};
  ev.debug_message = DebugMessage{.id = "dbg-1", .timestamp = kAt, .direction = "stdout"};
  ev.mode_change = ModeChangeEvent{"plan", "agent"};
  ev.model_change = ModelChangeEvent{"m", "client"};
  ev.commands_update = CommandsUpdateEvent{{{"/review", "Review", AvailableCommandInput{"pr"}}}};
  ev.config_option_update = ConfigOptionUpdateEvent{{{.id = "o"}}, "agent"};
  ev.session_info = SessionInfoEvent{"title"};
  // A default record still brings out its key: what counts is that the optional holds a value, not
  // that its numbers differ from zero.
  ev.turn_usage = TurnUsageEvent{};
  ev.usage_update = UsageUpdateEvent{};
  ev.process_state = ProcessStateEvent{"ready"};
  auto j = ACPEventToJSON(ev);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"parent_tool_call_id",
                                               "type",
                                               "timestamp",
                                               "content",
                                               "thought",
                                               "tool_call_id",
                                               "tool_name",
                                               "tool_title",
                                               "tool_kind",
                                               "tool_status",
                                               "tool_content",
                                               "tool_input",
                                               "tool_input_set",
                                               "tool_locations",
                                               "error",
                                               "acp_error",
                                               "recovery",
                                               "auth_methods",
                                               "provider_name",
                                               "stop_reason",
                                               "plan",
                                               "permission_request",
                                               "debug_message",
                                               "mode_change",
                                               "model_change",
                                               "commands_update",
                                               "config_option_update",
                                               "session_info",
                                               "turn_usage",
                                               "usage_update",
                                               "process_state"}));
  // Raw members are embedded as JSON values, big integers unchanged.
  EXPECT_EQ(base::DumpJSON(j["tool_input"]), R"({"big":9007199254740993})");
  // The inner content is a string in the C++ struct but must come out as a nested object, not as a
  // quoted and escaped string.
  EXPECT_EQ(base::DumpJSON(j["tool_content"]),
            R"([{"type":"content","content":{"type":"text","text":"x"}}])");
  EXPECT_EQ(
      base::DumpJSON(j["tool_locations"]),
      R"([{"path":"/a","range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}}])");
  // Empty optional members of the nested records are left out.
  EXPECT_EQ(base::DumpJSON(j["acp_error"]),
            R"({"name":"other","code":0,"message":"","stage":"session_prompt"})");
  EXPECT_EQ(base::DumpJSON(j["plan"]), R"([{"content":"step"}])");
  EXPECT_EQ(base::DumpJSON(j["auth_methods"]), R"([{"type":"agent"}])");
  // The request id is raw JSON text, so the string 1 is written as the number 1; a string id has
  // to carry its own quotes. An empty option list is still written, as [].
  EXPECT_EQ(base::DumpJSON(j["permission_request"]),
            R"({"request_id":1,"session_id":"s","options":[]})");
  EXPECT_EQ(base::DumpJSON(j["commands_update"]),
            R"({"commands":[{"name":"/review","description":"Review","input":{"hint":"pr"}}]})");
  // Zero counts are written here, unlike the empty strings that the plan entry drops.
  EXPECT_EQ(base::DumpJSON(j["usage_update"]), R"({"context_used":0,"context_size":0})");
  // The unset process_id and data are written as empty strings, so a reader finds these keys even
  // when there is nothing in them.
  EXPECT_EQ(
      base::DumpJSON(j["debug_message"]),
      R"({"id":"dbg-1","timestamp":"2023-11-14T22:13:20.123Z","direction":"stdout","process_id":"","data":""})");
}

// Raw text that does not parse costs just its own value; the event around it is still written.
TEST(ACPEventJSON, BrokenRawMembersAreLeftOut) {
  ACPEvent ev;
  ev.type = "tool_call";
  ev.timestamp = kAt;
  ev.tool_input = "{not json";
  ev.tool_input_set = true;
  // 5000 open brackets are both unclosed and deeply nested. The entry stays in the list with its
  // type and loses only its content.
  ev.tool_content = {{.type = "content", .content = std::string(5000, '[')}};
  // Without quotes, oops is not JSON, so the id becomes null while its key stays. The broken
  // tool_input is dropped together with its key, and the option's empty third member is left out.
  ev.permission_request = PermissionRequestEvent{.request_id = "oops",
                                                 .options = {{"a", "Allow", ""}},
                                                 .tool_input = "[",
                                                 .diff = DiffContext{.file_path = "f"}};
  auto j = ACPEventToJSON(ev);
  // Asked with contains() because operator[] on a non-const object would insert a null under the
  // missing key.
  EXPECT_FALSE(j.contains("tool_input"));
  // The flag is written from its own member, so it still tells that an input was given when the
  // input itself could not be embedded.
  EXPECT_TRUE(j["tool_input_set"].get<bool>());
  EXPECT_EQ(base::DumpJSON(j["tool_content"]), R"([{"type":"content"}])");
  EXPECT_EQ(
      base::DumpJSON(j["permission_request"]),
      R"({"request_id":null,"session_id":"","options":[{"optionId":"a","name":"Allow"}],"diff":{"filePath":"f","oldContent":"","newContent":""}})");
}

TEST(ACPEventConstructors, BuildTheirTypes) {
  // Read before the first constructor call, as a lower bound for a timestamp whose exact value
  // cannot be known.
  auto before = std::chrono::system_clock::now();

  // The two spellings of the cache counts get different numbers to show which one wins. Cache read
  // is 0, so 4 is taken from cached_read_tokens; cache write is 7, so the 8 in cached_write_tokens
  // is ignored. The total of 99 is not among the expected values.
  auto usage = NewTurnUsageEvent({.input_tokens = 10,
                                  .output_tokens = 20,
                                  .cache_read_tokens = 0,
                                  .cache_write_tokens = 7,
                                  .reasoning_tokens = 3,
                                  .total_tokens = 99,
                                  .cached_read_tokens = 4,
                                  .cached_write_tokens = 8});
  EXPECT_EQ(usage.type, "turn_usage");
  EXPECT_GE(usage.timestamp, before);
  // ASSERT ends the test here, so the dereference below is not reached with an empty optional.
  ASSERT_TRUE(usage.turn_usage);
  EXPECT_EQ(*usage.turn_usage, (TurnUsageEvent{10, 20, 4, 7, 3}));

  // Without a classified error the event carries just the text and the provider; both optional
  // records stay empty.
  auto plain = NewStructuredErrorEvent("agent-x", "it failed", std::nullopt);
  EXPECT_EQ(plain.type, "error");
  EXPECT_EQ(plain.error, "it failed");
  EXPECT_EQ(plain.provider_name, "agent-x");
  EXPECT_FALSE(plain.acp_error);
  EXPECT_FALSE(plain.recovery);

  ClassifiedError ce{.normalized = {.name = "authentication_required",
                                    .code = -32000,
                                    .message = "m",
                                    .data = "d",
                                    .stage = "initialize",
                                    .issue_kind = "authentication_required",
                                    .display_summary = "Sign in"},
                     .recovery = {"authenticate", true},
                     .auth_methods = {{.type = "agent", .name = "Log in"}}};
  // The event's error is the text passed in, not the m or the Sign in held by the classified
  // error, which is copied into the structured members instead.
  auto structured = NewStructuredErrorEvent("agent-x", "Please sign in", ce);
  EXPECT_EQ(structured.error, "Please sign in");
  ASSERT_TRUE(structured.acp_error && structured.recovery);
  EXPECT_EQ(*structured.acp_error, ce.normalized);
  EXPECT_EQ(*structured.recovery, ce.recovery);
  EXPECT_EQ(structured.auth_methods, ce.auth_methods);

  auto complete = NewCompleteEvent("end_turn");
  EXPECT_EQ(complete.type, "complete");
  EXPECT_EQ(complete.stop_reason, "end_turn");

  auto state = NewProcessStateEvent("ready");
  EXPECT_EQ(state.type, "process_state");
  EXPECT_EQ(state.process_state->state, "ready");

  auto mode = NewModeChangeEvent("plan", "client");
  EXPECT_EQ(mode.type, "mode_change");
  EXPECT_EQ(*mode.mode_change, (ModeChangeEvent{"plan", "client"}));
  auto model = NewModelChangeEvent("m1", "agent");
  EXPECT_EQ(model.type, "model_change");
  EXPECT_EQ(*model.model_change, (ModelChangeEvent{"m1", "agent"}));
  auto config = NewConfigOptionUpdateEvent({{.id = "effort", .current_value = "high"}}, "client");
  EXPECT_EQ(config.type, "config_option_update");
  ASSERT_EQ(config.config_option_update->config_options.size(), 1u);
  EXPECT_EQ(config.config_option_update->source, "client");
}

TEST(ACPEventConstructors, PermissionRequestTakesTheToolCall) {
  // The id keeps its JSON quotes, and raw_input and locations hold the JSON word null, which is
  // not the same as leaving them out.
  auto ev = NewPermissionRequestEvent(R"("r1")", "sess", {{"ok", "Allow", "allow_once"}},
                                      ToolCallInfo{.tool_call_id = "tc",
                                                   .title = "Run ls",
                                                   .kind = "execute",
                                                   .raw_input = "null",
                                                   .locations = "null"},
                                      std::nullopt);
  EXPECT_EQ(ev.type, "permission_request");
  // The event's own tool members stay empty; the request carries them.
  EXPECT_TRUE(ev.tool_call_id.empty());
  EXPECT_TRUE(ev.tool_title.empty());
  ASSERT_TRUE(ev.permission_request);
  const auto& p = *ev.permission_request;
  EXPECT_EQ(p.request_id, R"("r1")");
  EXPECT_EQ(p.tool_call_id, "tc");
  EXPECT_EQ(p.tool_title, "Run ls");
  EXPECT_EQ(p.tool_kind, "execute");
  EXPECT_EQ(p.tool_input, "null");
  EXPECT_TRUE(p.tool_input_set);  // a JSON null input was given
  EXPECT_EQ(p.tool_location_state, (OptionalToolCallLocations{.set = true, .null = true}));
  EXPECT_FALSE(p.diff);

  // The counterpart with neither input nor locations: both set flags must stay false, which keeps
  // a missing value apart from the null above. The diff is passed on this time.
  auto no_input = NewPermissionRequestEvent("1", "s", {}, ToolCallInfo{.tool_call_id = "tc"},
                                            DiffContext{.file_path = "f"});
  EXPECT_FALSE(no_input.permission_request->tool_input_set);
  EXPECT_FALSE(no_input.permission_request->tool_location_state.set);
  ASSERT_TRUE(no_input.permission_request->diff);
}

TEST(DecodeToolCallLocations, TellsTheThreeStatesApart) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    OptionalToolCallLocations want;
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"null", " null ", {.set = true, .null = true}},
      {"empty", "[]", {.set = true}},
      {"list",
       R"([{"path":"/w/a","range":{"start":{"line":2,"character":1},"end":{"line":3}}}])",
       {.set = true, .value = {{"/w/a", Range{{2, 1}, {3, 0}}}}}},
      {"range null", R"([{"path":"/w/a","range":null}])", {.set = true, .value = {{"/w/a"}}}},
      {"object", R"({"path":"/w/a"})", {}},
      {"entry not an object", R"(["/w/a"])", {}},
      {"line not an integer", R"([{"path":"a","range":{"start":{"line":"1"}}}])", {}},
      {"broken", "[{", {}},
      {"oversized nesting", std::string(100000, '['), {}},
  };
  // The trace names the failing row, since the line number of the check is the same for each of
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeToolCallLocations(c.raw), c.want);
  }
}

}  // namespace
}  // namespace velmora::acp
