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

const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

TurnEvent Ev(std::string type) {
  TurnEvent e;
  e.type = std::move(type);
  return e;
}

TEST(FromRunnerEvent, GivesNoneForWhatHasNothingToShow) {
  struct Case {
    const char* name;
    RunnerMessage msg;
  } cases[] = {
      {"blank thinking",
       [] {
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
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, "thinking");
  EXPECT_EQ(se->thinking, "  why \n");  // kept unchanged
  EXPECT_EQ(se->timestamp, kNow);

  auto tok = Ev("token");
  tok.token = "Hel";
  se = FromRunnerEvent(tok, kNow);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->token, "Hel");

  TurnLifecycle done{.status = "completed",
                     .input_tokens = 3,
                     .output_tokens = 4,
                     .cache_read_tokens = 5,
                     .cache_write_tokens = 6,
                     .reasoning_tokens = 7,
                     .process_id = "p1"};
  se = FromRunnerEvent(done, kNow);
  ASSERT_TRUE(se && se->complete);
  EXPECT_EQ(se->type, "complete");
  EXPECT_EQ(se->complete->cached_tokens, 5);
  EXPECT_EQ(se->complete->cache_write_tokens, 6);
  EXPECT_EQ(se->complete->reasoning_tokens, 7);
  EXPECT_EQ(se->complete->process_id, "p1");
  EXPECT_TRUE(se->complete->message_id.empty());

  auto plan = Ev("plan");
  se = FromRunnerEvent(plan, kNow);
  ASSERT_TRUE(se && se->plan);
  EXPECT_TRUE(se->plan->entries.empty());

  auto usage = Ev("usage_update");
  usage.context_used = 10;
  usage.context_size = 20;
  usage.has_total_cost = true;
  se = FromRunnerEvent(usage, kNow);
  ASSERT_TRUE(se && se->usage_update);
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

  e.error = "own text";
  EXPECT_EQ(FromRunnerEvent(e, kNow)->error, "own text");

  TurnLifecycle failed{.status = "failed", .error = "boom"};
  se = FromRunnerEvent(failed, kNow);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, "error");
  EXPECT_EQ(se->error, "boom");
  EXPECT_FALSE(se->acp_error);
}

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
         e.tool_locations.emplace();
       },
       "Terminal", "Run ls", "execute", "pending", false, 42, 0},
      {"full form, kind outside the table",
       [](TurnEvent& e) {
         e.tool_name.clear();
         e.tool_kind = "weird";
         e.tool_locations.emplace();
       },
       "Run ls", "Run ls", "weird", "pending", false, 42, 0},
      {"full form with a location and flag",
       [](TurnEvent& e) {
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
    ASSERT_EQ(se->tool_update->locations.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(se->tool_update->locations->size(), *c.want) << c.name;
    }
  }
}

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
      {"alias file with text object",
       {.type = "file", .content = {R"({"type":"text","text":"body"})"}, .path = "f"},
       chatpayload::Block{.type = "file_content", .content = "body", .path = "f"}},
  };
  for (const auto& c : cases) {
    auto got = runnerSingleToolContent(c.in.type, c.in.content.text, c.in.path, c.in.old_text,
                                       c.in.new_text, c.in.terminal_id);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  EXPECT_TRUE(runnerToolContent({}).empty());
  EXPECT_TRUE(runnerToolContent({{.type = "content"}}).empty());
}

TEST(RunnerToolContent, DeepNestingFallsBackToText) {
  std::string deep(20000, '[');
  auto got = runnerSingleToolContent("content", deep, "", "", "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "text");
  EXPECT_EQ(got->content, deep);
}

TEST(StreamConversions, PermissionIDsAndPayload) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"7", "7"},   {"7.0", "7"}, {"2.6", "3"}, {R"("perm-1")", "perm-1"},
      {"true", ""}, {"null", ""}, {"{}", ""},   {"18446744073709551615", "18446744073709551615"},
      {"-4", "-4"},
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
  auto d = permissionRequestEventDataFromStream(r);
  EXPECT_EQ(d.permission_id, "p");
  EXPECT_TRUE(d.chat_id.empty());
  ASSERT_TRUE(d.options && d.options->size() == 1);
  EXPECT_EQ((*d.options)[0].label, "Allow");
  ASSERT_TRUE(d.diff);
  EXPECT_TRUE(d.diff->is_new_file);
  ASSERT_TRUE(d.tool_locations);
  EXPECT_TRUE(d.tool_locations->empty());

  EXPECT_FALSE(convertOptionalToolLocations(false, true, std::nullopt));
  EXPECT_EQ(convertOptionalToolLocations(true, false, std::nullopt)->size(), 0u);
  EXPECT_EQ(
      convertOptionalToolLocations(true, true, std::vector<ToolCallLocationBlock>{{"/a"}})->size(),
      0u);
}

acp::ACPEvent Acp(std::string type) {
  acp::ACPEvent e;
  e.type = std::move(type);
  e.timestamp = kNow;
  return e;
}

TEST(FromACPEvent, ConvertsEachTypeByItsTable) {
  struct Case {
    const char* name;
    acp::ACPEvent ev;
    std::string want_type;
    std::function<void(const StreamEvent&)> check;
  } cases[] = {
      {"token keeps the chunk",
       [] {
         auto e = Acp("token");
         e.content = " hi ";
         return e;
       }(),
       "token", [](const StreamEvent& s) { EXPECT_EQ(s.token, " hi "); }},
      {"thought becomes thinking, blank kept",
       [] {
         auto e = Acp("thought");
         e.thought = "  ";
         return e;
       }(),
       "thinking", [](const StreamEvent& s) { EXPECT_EQ(s.thinking, "  "); }},
      {"error takes the classification over",
       [] {
         auto e = Acp("error");
         e.error = "sign in";
         e.provider_name = "agent-x";
         e.acp_error = acp::NormalizedError{.name = "authentication_required",
                                            .code = -32000,
                                            .message = "auth",
                                            .stage = "session_new",
                                            .issue_kind = "authentication_required"};
         e.recovery = acp::RecoveryHint{"authenticate", true};
         e.auth_methods = {{.type = "agent", .args = {"login"}, .env = {{"K", "V"}}, .name = "n"}};
         return e;
       }(),
       "error",
       [](const StreamEvent& s) {
         EXPECT_EQ(s.error, "sign in");
         EXPECT_EQ(s.provider_name, "agent-x");
         ASSERT_TRUE(s.acp_error);
         EXPECT_EQ(s.acp_error->code, -32000);
         EXPECT_EQ(s.acp_error->stage, "session_new");
         EXPECT_EQ(s.acp_error->issue_kind, "authentication_required");
         ASSERT_TRUE(s.recovery);
         EXPECT_TRUE(s.recovery->user_actionable);
         ASSERT_EQ(s.auth_methods.size(), 1u);
         EXPECT_EQ(s.auth_methods[0].args, std::vector<std::string>{"login"});
         EXPECT_EQ(s.auth_methods[0].env.at("K"), "V");
       }},
      {"plain error has no classification",
       [] {
         auto e = Acp("error");
         e.error = "x";
         return e;
       }(),
       "error",
       [](const StreamEvent& s) {
         EXPECT_FALSE(s.acp_error);
         EXPECT_FALSE(s.recovery);
         EXPECT_TRUE(s.auth_methods.empty());
       }},
      {"complete carries only the stop reason",
       [] {
         auto e = Acp("complete");
         e.stop_reason = "end_turn";
         return e;
       }(),
       "complete",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.complete);
         EXPECT_EQ(s.complete->stop_reason, "end_turn");
         EXPECT_EQ(s.complete->input_tokens + s.complete->output_tokens, 0);
         EXPECT_TRUE(s.complete->message_id.empty());
       }},
      {"tool_call without a name takes the kind's label",
       [] {
         auto e = Acp("tool_call");
         e.tool_call_id = "tc1";
         e.parent_tool_call_id = "p1";
         e.tool_kind = "execute";
         e.tool_title = "ls -la";
         e.tool_status = "pending";
         e.tool_input = R"({"cmd":"ls"})";
         e.tool_input_set = true;
         e.tool_content = {{.type = "diff", .path = "/w/a.txt", .old_text = "a", .new_text = "b"}};
         e.tool_locations = {{.path = "/w/a.txt", .range = acp::Range{{1, 2}, {3, 4}}}};
         return e;
       }(),
       "tool_call",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.tool_call);
         const auto& c = *s.tool_call;
         EXPECT_EQ(c.name, "Terminal");
         EXPECT_EQ(c.title, "ls -la");
         EXPECT_EQ(c.kind, "execute");
         EXPECT_EQ(c.status, "pending");
         EXPECT_EQ(c.parent_tool_call_id, "p1");
         EXPECT_TRUE(c.input_set);
         EXPECT_EQ(c.started_at, 1700000000123);
         EXPECT_FALSE(c.target);
         ASSERT_EQ(c.content.size(), 1u);
         // Compaction stores a diff as its preview.
         EXPECT_EQ(c.content[0].type, "file_diff_preview");
         EXPECT_EQ(c.content[0].path, "/w/a.txt");
         ASSERT_EQ(c.locations.size(), 1u);
         EXPECT_EQ(c.locations[0].uri, "/w/a.txt");
         ASSERT_TRUE(c.locations[0].range);
         EXPECT_EQ(c.locations[0].range->end.character, 4);
       }},
      {"tool_call with an unknown kind takes its title as name",
       [] {
         auto e = Acp("tool_call");
         e.tool_kind = "teleport";
         e.tool_title = "Beam";
         e.tool_content = {{.type = "content", .content = R"({"type":"diff_preview","text":"d"})"},
                           {.type = "content"},
                           {.type = "weird", .content = R"({"a":1})"}};
         return e;
       }(),
       "tool_call",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.tool_call);
         EXPECT_EQ(s.tool_call->name, "Beam");
         EXPECT_TRUE(s.tool_call->locations.empty());
         ASSERT_EQ(s.tool_call->content.size(), 2u);
         EXPECT_EQ(s.tool_call->content[0].type, "file_diff_preview");
         EXPECT_EQ(s.tool_call->content[0].content, "d");
         EXPECT_EQ(s.tool_call->content[1].type, "tool_content");
         EXPECT_EQ(s.tool_call->content[1].raw_type, "weird");
         EXPECT_EQ(s.tool_call->content[1].raw_content, R"({"a":1})");
       }},
      {"tool_update without a location state leaves locations unset",
       [] {
         auto e = Acp("tool_update");
         e.tool_call_id = "tc1";
         e.tool_status = "completed";
         e.tool_kind = "read";  // an update does not carry a kind
         return e;
       }(),
       "tool_update",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.tool_update);
         EXPECT_EQ(s.tool_update->status, "completed");
         EXPECT_FALSE(s.tool_update->locations);
         EXPECT_FALSE(s.tool_update->input_set);
       }},
      {"tool_update with null locations clears them",
       [] {
         auto e = Acp("tool_update");
         e.tool_location_state = {.set = true, .null = true, .value = {{.path = "/stale"}}};
         return e;
       }(),
       "tool_update",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.tool_update && s.tool_update->locations);
         EXPECT_TRUE(s.tool_update->locations->empty());
       }},
      {"tool_update with a new list replaces them",
       [] {
         auto e = Acp("tool_update");
         e.tool_location_state = {.set = true, .value = {{.path = "/w/b"}}};
         return e;
       }(),
       "tool_update",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.tool_update && s.tool_update->locations);
         ASSERT_EQ(s.tool_update->locations->size(), 1u);
         EXPECT_EQ((*s.tool_update->locations)[0].uri, "/w/b");
       }},
      {"plan copies its entries",
       [] {
         auto e = Acp("plan");
         e.plan = {{"step one", "high", "pending"}, {"step two", "", ""}};
         return e;
       }(),
       "plan",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.plan);
         ASSERT_EQ(s.plan->entries.size(), 2u);
         EXPECT_EQ(s.plan->entries[0].priority, "high");
       }},
      {"empty plan has no stream form", Acp("plan"), "",
       [](const StreamEvent& s) { EXPECT_FALSE(s.plan); }},
      {"turn_usage copies the counts",
       [] {
         auto e = Acp("turn_usage");
         e.turn_usage = acp::TurnUsageEvent{1, 2, 3, 4, 5};
         return e;
       }(),
       "turn_usage",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.turn_usage);
         EXPECT_EQ(s.turn_usage->cache_read_tokens, 3);
         EXPECT_EQ(s.turn_usage->reasoning_tokens, 5);
       }},
      {"turn_usage without its record", Acp("turn_usage"), "",
       [](const StreamEvent& s) { EXPECT_FALSE(s.turn_usage); }},
      {"mode_change",
       [] {
         auto e = Acp("mode_change");
         e.mode_change = {{"plan", "agent"}};
         return e;
       }(),
       "mode_change",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.mode_change);
         EXPECT_EQ(s.mode_change->mode_id, "plan");
       }},
      {"mode_change without its record", Acp("mode_change"), "", nullptr},
      {"usage_update without a cost has no cost",
       [] {
         auto e = Acp("usage_update");
         e.usage_update = acp::UsageUpdateEvent{.context_used = 10, .context_size = 100};
         return e;
       }(),
       "usage_update",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.usage_update);
         EXPECT_EQ(s.usage_update->context_used, 10);
         EXPECT_EQ(s.usage_update->context_size, 100);
         EXPECT_FALSE(s.usage_update->has_total_cost);
         EXPECT_EQ(s.usage_update->total_cost, 0);
       }},
      {"usage_update with a zero total takes the amount",
       [] {
         auto e = Acp("usage_update");
         e.usage_update = acp::UsageUpdateEvent{
             .context_used = 1, .cost = acp::UsageCost{.total_cost = 0, .amount = 0.25}};
         return e;
       }(),
       "usage_update",
       [](const StreamEvent& s) {
         ASSERT_TRUE(s.usage_update);
         EXPECT_TRUE(s.usage_update->has_total_cost);
         EXPECT_DOUBLE_EQ(s.usage_update->total_cost, 0.25);
       }},
      {"usage_update prefers a positive total",
       [] {
         auto e = Acp("usage_update");
         e.usage_update =
             acp::UsageUpdateEvent{.cost = acp::UsageCost{.total_cost = 1.5, .amount = 0.25}};
         return e;
       }(),
       "usage_update",
       [](const StreamEvent& s) { EXPECT_DOUBLE_EQ(s.usage_update->total_cost, 1.5); }},
      {"usage_update with a real zero cost",
       [] {
         auto e = Acp("usage_update");
         e.usage_update = acp::UsageUpdateEvent{.cost = acp::UsageCost{}};
         return e;
       }(),
       "usage_update",
       [](const StreamEvent& s) {
         EXPECT_TRUE(s.usage_update->has_total_cost);
         EXPECT_EQ(s.usage_update->total_cost, 0);
       }},
      {"usage_update without its record", Acp("usage_update"), "", nullptr},
      {"permission_request without its record", Acp("permission_request"), "",
       [](const StreamEvent& s) { EXPECT_FALSE(s.permission_request); }},
      {"model_change has no stream form",
       [] {
         auto e = Acp("model_change");
         e.model_change = {{"m", "agent"}};
         return e;
       }(),
       "", nullptr},
      {"session_info has no stream form",
       [] {
         auto e = Acp("session_info");
         e.session_info = {{"t"}};
         return e;
       }(),
       "", nullptr},
      {"process_state has no stream form", Acp("process_state"), "", nullptr},
      {"unknown type",
       [] {
         auto e = Acp("mystery");
         e.content = "x";
         return e;
       }(),
       "", [](const StreamEvent& s) { EXPECT_TRUE(s.token.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEvent s = FromACPEvent(c.ev);
    EXPECT_EQ(s.type, c.want_type);
    EXPECT_EQ(s.timestamp, kNow);
    if (c.check) c.check(s);
  }
}

TEST(FromACPEvent, PermissionRequestsByTheirIdAndLocations) {
  struct Case {
    const char* request_id;  // JSON text
    const char* want_id;
  } ids[] = {
      {"4.0", "4"}, {"42", "42"},     {"-3", "-3"}, {R"("req-9")", "req-9"},
      {"true", ""}, {"false", ""},    {"null", ""}, {"[1]", ""},
      {"", ""},     {"not json", ""},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.request_id);
    auto ev = acp::NewPermissionRequestEvent(
        c.request_id, "sess", {{"allow", "Allow", "allow_once"}, {"no", "Reject", ""}},
        acp::ToolCallInfo{.tool_call_id = "tc",
                          .title = "Edit a.txt",
                          .kind = "edit",
                          .raw_input = R"({"path":"a.txt"})",
                          .locations = R"([{"path":"/w/a.txt"}])"},
        acp::DiffContext{.file_path = "/w/a.txt", .new_content = "n", .is_new_file = true});
    StreamEvent s = FromACPEvent(ev);
    ASSERT_EQ(s.type, "permission_request");
    ASSERT_TRUE(s.permission_request);
    const auto& p = *s.permission_request;
    EXPECT_EQ(p.permission_id, c.want_id);
    EXPECT_EQ(p.session_id, "sess");
    EXPECT_EQ(p.tool_call_id, "tc");
    EXPECT_EQ(p.tool_title, "Edit a.txt");
    EXPECT_EQ(p.tool_kind, "edit");
    EXPECT_TRUE(p.tool_input_set);
    ASSERT_EQ(p.options.size(), 2u);
    EXPECT_EQ(p.options[0].label, "Allow");
    EXPECT_EQ(p.options[1].kind, "");
    ASSERT_TRUE(p.diff);
    EXPECT_TRUE(p.diff->is_new_file);
    ASSERT_TRUE(p.tool_locations);
    ASSERT_EQ(p.tool_locations->size(), 1u);

    // The payload the permission emitter publishes.
    auto d = permissionRequestEventDataFromStream(s.permission_request);
    EXPECT_EQ(d.permission_id, c.want_id);
    ASSERT_TRUE(d.options);
    EXPECT_EQ((*d.options)[1].id, "no");
  }

  struct LocCase {
    const char* name;
    std::optional<std::string> raw;
    bool want_set;
    size_t want_size;
  } locs[] = {
      {"no list", std::nullopt, false, 0},
      {"null clears", "null", true, 0},
      {"empty list", "[]", true, 0},
      {"two entries", R"([{"path":"a"},{"path":"b","range":{"start":{"line":1},"end":{}}}])", true,
       2},
      {"not a list is not sent", R"({"path":"a"})", false, 0},
      {"broken JSON is not sent", "[{", false, 0},
      {"wrong member type is not sent", R"([{"path":7}])", false, 0},
      {"hostile nesting is not sent", std::string(5000, '[') + std::string(5000, ']'), false, 0},
  };
  for (const auto& c : locs) {
    SCOPED_TRACE(c.name);
    auto ev = acp::NewPermissionRequestEvent("1", "s", {}, acp::ToolCallInfo{.locations = c.raw},
                                             std::nullopt);
    auto p = FromACPEvent(ev).permission_request;
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->tool_input_set);
    EXPECT_EQ(p->tool_locations.has_value(), c.want_set);
    if (p->tool_locations) {
      EXPECT_EQ(p->tool_locations->size(), c.want_size);
    }
  }

  // Without a tool call there is nothing about a tool in the request.
  auto bare =
      FromACPEvent(acp::NewPermissionRequestEvent("1", "s", {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(bare.permission_request);
  EXPECT_FALSE(bare.permission_request->tool_locations);
  EXPECT_FALSE(bare.permission_request->diff);
  EXPECT_TRUE(bare.permission_request->options.empty());
}

TEST(FromACPEvent, ToolContentMatchesTheRunnerConversion) {
  // The same items through both roads give the same blocks.
  std::vector<ToolContentBlock> runner = {
      {.type = "content", .content = RawJSON{R"("hello")"}},
      {.type = "content", .content = RawJSON{R"({"type":"text","text":" world"})"}},
      {.type = "terminal", .content = RawJSON{R"("out")"}, .terminal_id = "t1"},
      {.type = "content", .content = RawJSON{"not json"}},
  };
  auto ev = Acp("tool_update");
  for (const auto& b : runner) {
    ev.tool_content.push_back({.type = b.type,
                               .content = b.content.text,
                               .path = b.path,
                               .old_text = b.old_text,
                               .new_text = b.new_text,
                               .terminal_id = b.terminal_id});
  }
  auto s = FromACPEvent(ev);
  ASSERT_TRUE(s.tool_update);
  EXPECT_EQ(s.tool_update->content, runnerToolContent(runner));
  EXPECT_FALSE(s.tool_update->content.empty());
}

}  // namespace
}  // namespace velmora::api
