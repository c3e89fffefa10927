/*
 * Checks the translation by feeding hand-built events through a channel and comparing what is
 * sent, mostly as wire text, which also shows which keys are absent. Small builders make the
 * events, and live() runs a whole turn over them and returns the sent text with the result. The
 * replay and queueing tests call the translate functions directly, to keep control of the state or
 * to look at what is left in the channel. The last test fills the channel from a second thread
 * while the turn reads it.
 */
#include "runnertool/acpexec/translate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::acpexec {
namespace {

namespace rp = runnerproto;
using acp::ACPEvent;
using acp::ACPEventPtr;

ACPEventPtr ev(ACPEvent e) { return std::make_shared<const ACPEvent>(std::move(e)); }

ACPEvent typed(std::string_view type) {
  ACPEvent e;
  e.type = std::string(type);
  return e;
}

ACPEvent token(std::string text) {
  auto e = typed(acp::kEventToken);
  e.content = std::move(text);
  return e;
}

// The arguments are input, output, cache read, cache write and reasoning. The event sends no
// record by itself; it shows up in the lifecycle's counts.
ACPEvent usage(int64_t in, int64_t out, int64_t cr, int64_t cw, int64_t rs) {
  auto e = typed(acp::kEventTurnUsage);
  e.turn_usage = acp::TurnUsageEvent{.input_tokens = in,
                                     .output_tokens = out,
                                     .cache_read_tokens = cr,
                                     .cache_write_tokens = cw,
                                     .reasoning_tokens = rs};
  return e;
}

ACPEvent complete(std::string stop = "end_turn") {
  auto e = typed(acp::kEventComplete);
  e.stop_reason = std::move(stop);
  return e;
}

// The title is made from the id, so "a" gives "sub a", and an empty input counts as not set. A
// status of completed or failed closes the sub-agent, any other opens or refreshes it.
ACPEvent launch(std::string id, std::string status, std::string input) {
  auto e = typed(acp::kEventToolCall);
  e.native_subagent_launch = true;
  e.tool_call_id = std::move(id);
  e.tool_status = std::move(status);
  // Reads the id from the event because the parameter has been moved from.
  e.tool_title = "sub " + e.tool_call_id;
  e.parent_tool_call_id = "parent";
  e.tool_input = std::move(input);
  e.tool_input_set = !e.tool_input.empty();
  return e;
}

// What a translation sent, as wire text, so every key's presence is checked.
struct Run {
  std::vector<std::string> sent;
  base::Status result;
};

// The LC prefix tells a lifecycle from an update, since both are JSON objects with a turn id.
std::string text(const rp::Message& m) {
  if (const auto* te = std::get_if<rp::TurnEvent>(&m)) return rp::ToJSONText(*te);
  if (const auto* lc = std::get_if<rp::TurnLifecycle>(&m)) return "LC" + rp::ToJSONText(*lc);
  return "other";
}

// Feeds `events` through a closed channel. With `cancel` the channel stays
// open and the context ends once the token "cancel now" went out, so every
// event before it is translated first.
Run live(const std::vector<ACPEvent>& events, TranslateState* state = nullptr, bool close = true,
         bool cancel = false) {
  Run r;
  // Two slots more than the events, so the added cancel token fits as well.
  base::Channel<ACPEventPtr> ch(events.size() + 2);
  for (const auto& e : events) EXPECT_TRUE(ch.TrySend(ev(e)));
  if (close) ch.Close();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  // Queued last, so the given events are translated first. The channel must still be open for this
  // send, so a caller asking for a cancel also passes close as false.
  if (cancel) {
    EXPECT_TRUE(ch.TrySend(ev(token("cancel now"))));
  }
  // The context is ended from within the callback. The token was the last event queued, so the
  // next receive finds an empty open channel and an ended context.
  r.result = TranslateTurnWithState(ctx, "t1", ch, state, [&, stop = stop](rp::Message m) {
    r.sent.push_back(text(m));
    if (cancel && r.sent.back().find("cancel now") != std::string::npos) stop();
  });
  stop();
  return r;
}

// The ending when no usage was stored: it has no count keys at all.
constexpr std::string_view kCompleted = R"(LC{"turn_id":"t1","status":"completed"})";

TEST(ACPExecTranslationTest, EachEventTypeBecomesItsUpdate) {
  // The 123 milliseconds show that the start time is not rounded to whole seconds.
  auto ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // Has a kind but neither name nor title, so the kind becomes the tool name. The two copies below
  // add a title and then a name, one step of the fallback at a time.
  ACPEvent call = typed(acp::kEventToolCall);
  call.tool_call_id = "c1";
  call.tool_kind = "read";
  call.tool_status = "pending";
  call.timestamp = ts;
  call.tool_input = R"({"path":"a.txt"})";
  call.tool_input_set = true;
  ACPEvent titled = call;
  titled.tool_title = "Read a.txt";
  titled.tool_locations = {{.path = "a.txt", .range = acp::Range{{1, 2}, {3, 4}}}};
  titled.tool_content = {{.type = "diff", .path = "a.txt", .old_text = "x", .new_text = "y"}};
  ACPEvent named = titled;
  named.tool_name = "fs_read";

  ACPEvent upd = typed(acp::kEventToolUpdate);
  upd.tool_call_id = "c1";
  upd.tool_status = "completed";
  upd.tool_kind = "read";  // an update never carries the kind
  upd.tool_name = "fs_read";
  upd.timestamp = ts;
  // An update can state null, a list or an empty list. With the plain update, which states
  // nothing, that makes four different wire forms.
  ACPEvent upd_null = upd;
  upd_null.tool_location_state = {.set = true, .null = true};
  ACPEvent upd_list = upd;
  upd_list.tool_location_state = {.set = true, .value = {{.path = "b.txt"}}};
  ACPEvent upd_empty = upd;
  upd_empty.tool_location_state = {.set = true};
  upd_empty.tool_locations = {{.path = "stale"}};  // the plain list is not what an update states

  ACPEvent thought = typed(acp::kEventThought);
  thought.thought = "hmm";
  ACPEvent plan = typed(acp::kEventPlan);
  plan.plan = {{.content = "step", .priority = "high", .status = "pending"}, {.content = "two"}};
  ACPEvent mode = typed(acp::kEventModeChange);
  ACPEvent mode_set = mode;
  mode_set.mode_change = acp::ModeChangeEvent{.mode_id = "architect", .source = "agent"};
  ACPEvent use = typed(acp::kEventUsageUpdate);
  use.usage_update = acp::UsageUpdateEvent{.context_used = 10, .context_size = 100};
  // A total of 0 gives way to the amount 0.25, and a total of 1.5 wins over it. All zeros leave no
  // total_cost key, so the flag alone shows that a cost was given.
  ACPEvent use_amount = use;
  use_amount.usage_update->cost = acp::UsageCost{.total_cost = 0, .amount = 0.25};
  ACPEvent use_total = use;
  use_total.usage_update->cost = acp::UsageCost{.total_cost = 1.5, .amount = 0.25};
  ACPEvent use_zero = use;
  use_zero.usage_update->cost = acp::UsageCost{};

  struct Case {
    const char* name;
    ACPEvent in;
    std::string want;  // empty: nothing sent
  } cases[] = {
      {"token", token("hi <b>"),
       R"({"turn_id":"t1","seq":1,"type":"token","token":"hi \u003cb\u003e"})"},
      {"thought", thought, R"({"turn_id":"t1","seq":1,"type":"thinking","thinking":"hmm"})"},
      {"call named by kind, locations always present", call,
       R"({"turn_id":"t1","seq":1,"type":"tool_call","tool_call_id":"c1","tool_name":"read",)"
       R"("tool_input":{"path":"a.txt"},"tool_kind":"read","tool_status":"pending",)"
       R"("tool_input_set":true,"tool_started_at_ms":1700000000123,"tool_locations":[]})"},
      {"call named by title, content and locations copied", titled,
       R"({"turn_id":"t1","seq":1,"type":"tool_call","tool_call_id":"c1","tool_name":"Read a.txt",)"
       R"("tool_input":{"path":"a.txt"},"tool_title":"Read a.txt","tool_kind":"read",)"
       R"("tool_status":"pending","tool_input_set":true,"tool_started_at_ms":1700000000123,)"
       R"("tool_content":[{"type":"diff","path":"a.txt","old_text":"x","new_text":"y"}],)"
       R"("tool_locations":[{"path":"a.txt","range":{"start":{"line":1,"character":2},)"
       R"("end":{"line":3,"character":4}}}]})"},
      {"call keeps its own name", named, ""},  // checked below for the name only
      {"update without stated locations", upd,
       R"({"turn_id":"t1","seq":1,"type":"tool_update","tool_call_id":"c1","tool_status":"completed"})"},
      {"update stating null", upd_null,
       R"({"turn_id":"t1","seq":1,"type":"tool_update","tool_call_id":"c1","tool_status":"completed",)"
       R"("tool_locations":[],"tool_locations_null":true})"},
      {"update stating a list", upd_list,
       R"({"turn_id":"t1","seq":1,"type":"tool_update","tool_call_id":"c1","tool_status":"completed",)"
       R"("tool_locations":[{"path":"b.txt"}]})"},
      {"update stating an empty list", upd_empty,
       R"({"turn_id":"t1","seq":1,"type":"tool_update","tool_call_id":"c1","tool_status":"completed",)"
       R"("tool_locations":[]})"},
      {"plan", plan,
       R"({"turn_id":"t1","seq":1,"type":"plan","plan":[{"content":"step","priority":"high",)"
       R"("status":"pending"},{"content":"two"}]})"},
      {"empty plan", typed(acp::kEventPlan), ""},
      {"mode change without its record", mode, ""},
      {"mode change", mode_set,
       R"({"turn_id":"t1","seq":1,"type":"mode_change","mode_id":"architect"})"},
      {"usage without cost", use,
       R"({"turn_id":"t1","seq":1,"type":"usage_update","context_used":10,"context_size":100})"},
      {"usage cost total zero takes amount", use_amount,
       R"({"turn_id":"t1","seq":1,"type":"usage_update","context_used":10,"context_size":100,)"
       R"("total_cost":0.25,"has_total_cost":true})"},
      {"usage cost total wins", use_total,
       R"({"turn_id":"t1","seq":1,"type":"usage_update","context_used":10,"context_size":100,)"
       R"("total_cost":1.5,"has_total_cost":true})"},
      {"usage cost all zero still flagged", use_zero,
       R"({"turn_id":"t1","seq":1,"type":"usage_update","context_used":10,"context_size":100,)"
       R"("has_total_cost":true})"},
      {"usage update without its record", typed(acp::kEventUsageUpdate), ""},
      {"session info", typed(acp::kEventSessionInfo), ""},
      {"model change", typed(acp::kEventModelChange), ""},
      {"permission request", typed(acp::kEventPermissionRequest), ""},
      {"process state", typed(acp::kEventProcessState), ""},
      {"unknown type", typed("brand_new"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no state passed in, each case starts numbering at 1. The closed channel supplies the
    // completed lifecycle, which therefore follows even an event that sends nothing.
    auto r = live({c.in});
    ASSERT_TRUE(r.result.has_value());
    // This case checks one key and leaves its expected text empty, so it must skip the full
    // comparison, which would read the empty text as nothing sent.
    if (std::string_view(c.name) == "call keeps its own name") {
      ASSERT_EQ(r.sent.size(), 2u);
      EXPECT_NE(r.sent[0].find(R"("tool_name":"fs_read")"), std::string::npos) << r.sent[0];
      continue;
    }
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    want.emplace_back(kCompleted);
    EXPECT_EQ(r.sent, want);
  }
}

TEST(ACPExecTranslationTest, EndingsCarryStoredUsage) {
  // Expected from usage(10, 20, 3, 4, 5). Where two usage events are given the counts of 1 are
  // replaced, not added, or the input count would be 11.
  constexpr std::string_view kWithCounts =
      R"(LC{"turn_id":"t1","status":"completed","input_tokens":10,"output_tokens":20,)"
      R"("cache_read_tokens":3,"cache_write_tokens":4,"reasoning_tokens":5})";
  struct Case {
    const char* name;
    std::vector<ACPEvent> in;
    std::string want_last;
  } cases[] = {
      {"usage then complete", {usage(10, 20, 3, 4, 5), complete()}, std::string(kWithCounts)},
      {"complete ends before later usage",
       {complete(), usage(10, 20, 3, 4, 5)},
       std::string(kCompleted)},
      {"later usage wins",
       {usage(1, 1, 1, 1, 1), usage(10, 20, 3, 4, 5), complete()},
       std::string(kWithCounts)},
      {"channel closed keeps usage", {usage(10, 20, 3, 4, 5)}, std::string(kWithCounts)},
      {"usage without counts is ignored", {typed(acp::kEventTurnUsage)}, std::string(kCompleted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, or the counts of one would show up in the ending of the next.
    TranslateState st;
    auto r = live(c.in, &st);
    ASSERT_TRUE(r.result.has_value());
    // One record in total: usage events send nothing themselves, and nothing is translated after
    // the complete event.
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent.back(), c.want_last);
  }
  TranslateState st;
  // Seeded with an old reason to show that the turn records its own. The token after the ending
  // must not be sent.
  st.stop_reason = "stale";
  auto r = live({complete("max_tokens"), token("after the end")}, &st);
  EXPECT_EQ(st.stop_reason, "max_tokens");
  EXPECT_EQ(r.sent, std::vector<std::string>{std::string(kCompleted)});
}

TEST(ACPExecTranslationTest, CancelAndErrorEndTheTurn) {
  // A cancelled turn carries no counts and returns the context's error; the
  // channel is left open so only the context can end it.
  auto r = live({usage(1, 2, 3, 4, 5)}, nullptr, /*close=*/false, /*cancel=*/true);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(base::Is(r.result.error(), base::ErrCanceled));
  // The usage event before the cancel stored the counts 1 to 5, yet none of them appears.
  EXPECT_EQ(r.sent.back(), R"(LC{"turn_id":"t1","status":"cancelled"})");

  ACPEvent bare = typed(acp::kEventError);
  // A normalized error with an empty message is not the same as none: the default text is for an
  // event that has neither a text nor a normalized error.
  ACPEvent empty_norm = bare;
  empty_norm.acp_error = acp::NormalizedError{.name = "x", .message = ""};
  ACPEvent texted = empty_norm;
  texted.error = "agent exploded";
  texted.acp_error->message = "normalized";
  struct Case {
    const char* name;
    ACPEvent in;
    std::string message;
  } cases[] = {
      {"no text, no normalized", bare, "ACP turn failed"},
      {"empty normalized message", empty_norm, ""},
      {"error text wins", texted, "agent exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token after the error checks that the turn stops there, with two records: the error
    // update and the failed lifecycle, which still carries the stored counts.
    auto out = live({usage(7, 0, 0, 0, 0), c.in, token("never")});
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.sent.size(), 2u);
    EXPECT_NE(out.sent[0].find(R"("type":"error")"), std::string::npos) << out.sent[0];
    EXPECT_TRUE(out.sent[1].starts_with(R"(LC{"turn_id":"t1","status":"failed","input_tokens":7)"))
        << out.sent[1];
    if (!c.message.empty()) {
      EXPECT_NE(out.sent[1].find(R"("error":")" + c.message + "\""), std::string::npos)
          << out.sent[1];
    }
  }
}

TEST(ACPExecTranslationTest, WireErrorCopiesEveryPart) {
  ACPEvent e = typed(acp::kEventError);
  e.provider_name = "claude";
  // The message here differs from the "msg" passed in, so mixing up the two levels would show.
  e.acp_error = acp::NormalizedError{.name = "authentication_required",
                                     .code = -32000,
                                     .message = "log in",
                                     .data = "d",
                                     .stage = "session_prompt",
                                     .issue_kind = "auth",
                                     .display_summary = "Sign in"};
  e.recovery = acp::RecoveryHint{.kind = "authenticate", .user_actionable = true};
  e.auth_methods = {{.type = "terminal",
                     .args = {"login"},
                     .env = {{"K", "V"}},
                     .name = "n",
                     .url = "u",
                     .description = "desc"}};
  EXPECT_EQ(
      rp::ToJSONText(WireErrorFromACP(e, "msg")),
      R"({"message":"msg","normalized":{"name":"authentication_required","code":-32000,)"
      R"("message":"log in","data":"d","stage":"session_prompt","issue_kind":"auth",)"
      R"("display_summary":"Sign in"},"recovery":{"kind":"authenticate","user_actionable":true},)"
      R"("auth_methods":[{"type":"terminal","args":["login"],"env":{"K":"V"},"name":"n",)"
      R"("url":"u","description":"desc"}],"provider_name":"claude"})");
  // With nothing but a message, the optional parts must be absent and not sent as empty objects or
  // lists.
  EXPECT_EQ(rp::ToJSONText(WireErrorFromACP(typed(acp::kEventError), "only")),
            R"({"message":"only"})");
}

TEST(ACPExecTranslationTest, EventsOfAnotherTurnAreSkipped) {
  ACPEvent old = token("old");
  old.origin_turn_id = "t0";
  ACPEvent mine = token("mine");
  mine.origin_turn_id = "t1";
  // An ending of t0 placed before this turn's tokens: if it were obeyed, neither token would be
  // sent.
  ACPEvent old_end = complete();
  old_end.origin_turn_id = "t0";
  // The skipped events take no sequence number, so "mine" is 1 and "plain" is 2. The event without
  // an origin belongs to the running turn.
  auto r = live({old, old_end, mine, token("plain")});
  EXPECT_EQ(r.sent,
            (std::vector<std::string>{R"({"turn_id":"t1","seq":1,"type":"token","token":"mine"})",
                                      R"({"turn_id":"t1","seq":2,"type":"token","token":"plain"})",
                                      std::string(kCompleted)}));
}

TEST(ACPExecTranslationTest, ReplayWithholdsEarlierEndings) {
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> sent;
  EmitFunc emit = [&](rp::Message m) { sent.push_back(text(m)); };
  // One state serves the whole test: the tail token is number 1, the earlier error 2 and the live
  // token 3.
  TranslateState st;
  // This count must outlast the replay's usage event of 5 and appear in the live ending.
  st.usage = acp::TurnUsageEvent{.input_tokens = 99};

  // Nothing collected: nothing sent.
  ASSERT_TRUE(TranslateBetweenTurnEvents(ctx, "t1", {}, &st, emit).has_value());
  EXPECT_TRUE(sent.empty());

  // An earlier prompt's tail and its "complete": updates only, no lifecycle.
  ACPEvent other_turn = token("x");
  other_turn.origin_turn_id = "t0";
  ASSERT_TRUE(
      TranslateBetweenTurnEvents(ctx, "t1",
                                 {ev(other_turn), ev(token("tail")), ev(usage(5, 5, 5, 5, 5)),
                                  ev(complete()), ev(token("after"))},
                                 &st, emit)
          .has_value());
  // The foreign token is skipped, the usage event sends nothing, and the complete event ends the
  // replay with its lifecycle held back, so the token after it is not sent.
  EXPECT_EQ(sent,
            std::vector<std::string>{R"({"turn_id":"t1","seq":1,"type":"token","token":"tail"})"});
  ASSERT_TRUE(st.usage.has_value());
  EXPECT_EQ(st.usage->input_tokens, 99) << "the replay's usage must not reach this turn";

  // An error of the earlier prompt: its update, no failed lifecycle.
  sent.clear();
  ACPEvent err = typed(acp::kEventError);
  err.error = "earlier failure";
  ASSERT_TRUE(TranslateBetweenTurnEvents(ctx, "t1", {ev(err)}, &st, emit).has_value());
  // The failed lifecycle that follows the error update in a live turn is filtered out, which
  // leaves one record.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with(R"({"turn_id":"t1","seq":2,"type":"error")")) << sent[0];

  // The live stream goes on numbering after the replay.
  sent.clear();
  base::Channel<ACPEventPtr> ch(4);
  ASSERT_TRUE(ch.TrySend(ev(token("live"))));
  ASSERT_TRUE(ch.TrySend(ev(complete())));
  ASSERT_TRUE(TranslateTurnWithState(ctx, "t1", ch, &st, emit).has_value());
  // Zero counts are not written, so of the stored usage just the input count of 99 appears.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"turn_id":"t1","seq":3,"type":"token","token":"live"})",
                      R"(LC{"turn_id":"t1","status":"completed","input_tokens":99})"}));

  // A context already ended: the cancelled lifecycle does pass.
  sent.clear();
  stop();
  // The list must not be empty here, as an empty one returns Ok before the context is looked at.
  // The token is not translated; the cancelled lifecycle goes out in its place.
  auto r = TranslateBetweenTurnEvents(ctx, "t1", {ev(token("late"))}, &st, emit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sent, std::vector<std::string>{R"(LC{"turn_id":"t1","status":"cancelled"})"});
}

TEST(ACPExecTranslationTest, NativeSubagentsCloseInIdOrderAsDisconnected) {
  // Sent right after the first launch of b, so it must survive the relaunch that replaces the
  // launch data.
  ACPEvent out_b = typed(acp::kEventNativeSubagentOutput);
  out_b.tool_call_id = "b";
  out_b.content = "found <it>";
  // No launch has this id, so the output must be dropped and no closing update may appear for it.
  ACPEvent out_stray = out_b;
  out_stray.tool_call_id = "nobody";
  // Unsorted keys on two levels: the top level is sorted on closing, while the nested object keeps
  // y before x.
  ACPEvent launch_a = launch("a", "in_progress", R"({"z":1,"a":{"y":2,"x":[1,2]}})");
  launch_a.tool_content = {{.type = "content", .content = R"({"type":"text","text":"start"})"}};
  // Already has a subagentState, which the closing input must overwrite and not repeat.
  ACPEvent relaunch_b = launch("b", "in_progress", R"({"subagentState":"running","p":"q"})");
  // Launched b before a and c, c finished, a relaunched, b with output.
  auto r = live({launch("b", "pending", "{}"), out_b, launch("c", "in_progress", "[1]"), launch_a,
                 relaunch_b, launch("c", "completed", ""), out_stray},
                nullptr, /*close=*/false, /*cancel=*/true);
  ASSERT_FALSE(r.result.has_value());
  ASSERT_GE(r.sent.size(), 3u);
  // The two closings and the lifecycle come last. Before them are five launch events and the
  // cancel token, numbers 1 to 6; the two output events take no number.
  std::vector<std::string> tail(r.sent.end() - 3, r.sent.end());
  // Here a comes first though b was launched earlier. It had no output, so the content of its
  // launch event is used.
  EXPECT_EQ(
      tail[0],
      R"({"parent_tool_call_id":"parent","turn_id":"t1","seq":7,"type":"tool_update",)"
      R"("tool_call_id":"a","tool_input":{"a":{"y":2,"x":[1,2]},"subagentState":"disconnected",)"
      R"("z":1},"tool_title":"sub a","tool_status":"failed",)"
      R"("tool_content":[{"type":"content","content":{"type":"text","text":"start"}}]})");
  // The output of b takes the place of launch content as one text block, with the angle brackets
  // escaped on the wire.
  EXPECT_EQ(tail[1],
            R"({"parent_tool_call_id":"parent","turn_id":"t1","seq":8,"type":"tool_update",)"
            R"("tool_call_id":"b","tool_input":{"p":"q","subagentState":"disconnected"},)"
            R"("tool_title":"sub b","tool_status":"failed","tool_content":[{"type":"content",)"
            R"("content":{"text":"found \u003cit\u003e","type":"text"}}]})");
  EXPECT_EQ(tail[2], R"(LC{"turn_id":"t1","status":"cancelled"})");

  // Launch inputs that are not an object, broken or hostile, closed on
  // "complete": the closing input holds only the state.
  const std::string too_deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  // None of these gives members to copy: an array, broken text, null, a string, nothing at all,
  // and an object holding 20000 nested arrays, whose "a" must be missing from the result as well.
  for (std::string input : {std::string("[1,2]"), std::string("{"), std::string("null"),
                            std::string("\"text\""), std::string(), too_deep}) {
    SCOPED_TRACE(input.substr(0, 20));
    auto done = live({launch("x", "pending", input), complete()});
    // The launch itself, the closing update and the lifecycle.
    ASSERT_EQ(done.sent.size(), 3u);
    EXPECT_NE(done.sent[1].find(R"("tool_input":{"subagentState":"disconnected"})"),
              std::string::npos)
        << done.sent[1].substr(0, 200);
    EXPECT_EQ(done.sent[2], kCompleted);
  }

  // A sub-agent whose launch events end completed sends no closing update.
  auto finished = live({launch("y", "pending", "{}"), launch("y", "completed", "{}")});
  // Two tool calls, pending and completed, plus the lifecycle; a closing update would make four.
  EXPECT_EQ(finished.sent.size(), 3u);
  EXPECT_EQ(finished.sent.back(), kCompleted);
}

}  // namespace
}  // namespace velmora::acpexec

namespace velmora::acpexec {
namespace {

// A turn ends at its ending event even when more are already queued: what
// the agent sent after it stays on the process for the next turn's replay.
TEST(ACPExecTranslationTest, EventsAfterTheEndingStayQueued) {
  ACPEvent failed = typed(acp::kEventError);
  failed.error = "boom";
  for (const ACPEvent& ending : {complete(), failed}) {
    SCOPED_TRACE(ending.type);
    // Five events are queued before the turn starts. They would fit in a single batch of up to
    // 256, so it is the ending that must stop the taking.
    base::Channel<ACPEventPtr> ch(8);
    for (const ACPEvent& e : {token("a"), token("b"), ending, token("late"), complete()}) {
      ASSERT_TRUE(ch.TrySend(ev(e)));
    }
    std::vector<std::string> sent;
    ASSERT_TRUE(
        TranslateTurnWithState(base::Context::Background(), "t1", ch, nullptr, [&](rp::Message m) {
          sent.push_back(text(m));
        }).has_value());
    // Tokens a and b and the lifecycle make 3; an error adds its own update, which makes 4.
    EXPECT_EQ(sent.size(), ending.type == acp::kEventComplete ? 3u : 4u)
        << ::testing::PrintToString(sent);
    // The late token and the second complete event are left, still in order.
    ASSERT_EQ(ch.Size(), 2u);
    auto next = ch.TryReceive();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->content, "late");
  }
}

// A process whose event stream fills while the turn reads it and then
// vanishes (the channel closes): every token arrives once, in order, and the
// turn completes.
TEST(ACPExecTranslationTest, StreamFromAnotherTaskThenProcessGone) {
  // Much smaller than the 2000 tokens, so the producer depends on the reader making room while the
  // turn runs.
  base::Channel<acp::ACPEventPtr> ch(8);
  constexpr int kTokens = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kTokens; ++i) {
      acp::ACPEvent e;
      e.type = std::string(acp::kEventToken);
      e.content = std::to_string(i);
      if (!ch.Send(base::Context::Background(), std::make_shared<const acp::ACPEvent>(e))) return;
    }
    // Closing is what ends this turn, as no complete event is sent.
    ch.Close();
  });
  std::vector<runnerproto::TurnEvent> updates;
  std::vector<runnerproto::TurnLifecycle> ends;
  // The callback runs on this thread inside the call, so the two vectors need no lock.
  auto st = TranslateTurnWithState(
      base::Context::Background(), "t1", ch, nullptr, [&](runnerproto::Message m) {
        if (auto* te = std::get_if<runnerproto::TurnEvent>(&m)) {
          updates.push_back(*te);
        } else if (auto* lc = std::get_if<runnerproto::TurnLifecycle>(&m)) {
          ends.push_back(*lc);
        }
      });
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test program.
  producer.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(updates.size(), static_cast<size_t>(kTokens));
  for (int i = 0; i < kTokens; ++i) {
    // Numbering starts at 1, so token "0" has number 1 and token "1999" has 2000. A lost, doubled
    // or swapped token would show up in these checks.
    EXPECT_EQ(updates[i].seq, i + 1);
    EXPECT_EQ(updates[i].token, std::to_string(i));
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, "completed");
}

}  // namespace
}  // namespace velmora::acpexec
