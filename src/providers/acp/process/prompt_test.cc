// Prompt turns against the scripted agent: closing events after the
// updates, cancellation, time-outs and steering.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;

// Keeps the order of the queue, so comparing the result checks the sequence of events as well as
// their types.
std::vector<std::string> PromptTypes(const std::vector<ACPEventPtr>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e->type);
  return out;
}

// Both values are in seconds. A 0 does not end a turn at once: with (1, 0) a turn of about two
// seconds still completes.
config::SystemConfig Timeouts(int64_t idle, int64_t absolute) {
  config::SystemConfig c;
  c.acp.prompt_idle_timeout = idle;
  c.acp.prompt_absolute_timeout = absolute;
  return c;
}

TEST(PromptTurnTest, UpdatesComeBeforeUsageAndComplete) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  // A slot that was never opened counts as done, so this returns at once instead of blocking the
  // test.
  EXPECT_TRUE(h.process->Prompt().WaitDone(base::Context::Background()));  // none yet
  ASSERT_TRUE(
      h.process->SendPrompt(base::Context::Background(),
                            AgentHarness::Steps(R"([{"op":"updates","n":3},{"op":"reply","result":{
          "stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,
          "cachedReadTokens":4,"cacheWriteTokens":2}}}])")));
  // The closing events are queued by now: the barrier held them back until
  // the three updates had become events.
  auto evs = h.process->Events().Drain();
  // Drain does not wait, so all five events must already be queued when SendPrompt returns. Usage
  // comes before "complete", which a reader can therefore take as the last event of the turn.
  ASSERT_EQ(PromptTypes(evs),
            (std::vector<std::string>{"token", "token", "token", "turn_usage", "complete"}));
  // The scripted updates are numbered from 0, so the third token reads "2"; a lost or reordered
  // update would show here.
  EXPECT_EQ(evs[2]->content, "2");
  EXPECT_EQ(evs[3]->turn_usage->cache_read_tokens, 4);
  EXPECT_EQ(evs[3]->turn_usage->cache_write_tokens, 2);
  EXPECT_EQ(evs[4]->stop_reason, "end_turn");
  EXPECT_EQ(h.process->Lifecycle().State(), "ready");
  auto states = h.States();
  // One turn enters "prompting" exactly once; the updates and the closing events do not enter it
  // again.
  EXPECT_EQ(std::count(states.begin(), states.end(), "prompting"), 1);

  // Without usage only "complete".
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps("[]")));
  EXPECT_EQ(PromptTypes(h.process->Events().Drain()), (std::vector<std::string>{"complete"}));
}

// How the agent's reply to the prompt ends the turn.
TEST(PromptTurnTest, ReplyResults) {
  // A missing stop reason is accepted and passed on as empty, but a member of the wrong type fails
  // the turn. With "usage":"lots" even the valid stop reason is given up: there is a single
  // "error" event, no "complete", and the process ends in the error state.
  struct Case {
    std::string reply;
    std::vector<std::string> events;
    std::string stop_reason;  // of the "complete" event
    std::string error;        // start of the returned error; empty: success
    std::string state;
  };
  const Case cases[] = {
      {R"({"op":"reply","result":{"stopReason":"max_tokens"}})",
       {"complete"},
       "max_tokens",
       "",
       "ready"},
      // A null result is an empty one: completed, with the stop reason as
      // sent (none).
      {R"({"op":"reply","null":true})", {"complete"}, "", "", "ready"},
      {R"({"op":"reply","result":{}})", {"complete"}, "", "", "ready"},
      {R"({"op":"reply","result":{"stopReason":"end_turn","usage":{"inputTokens":1}}})",
       {"turn_usage", "complete"},
       "end_turn",
       "",
       "ready"},
      {R"({"op":"reply","result":{"stopReason":7}})",
       {"error"},
       "",
       "parse session/prompt result: ",
       "error"},
      {R"({"op":"reply","result":["end_turn"]})",
       {"error"},
       "",
       "parse session/prompt result: ",
       "error"},
      {R"({"op":"reply","result":{"stopReason":"end_turn","usage":"lots"}})",
       {"error"},
       "",
       "parse session/prompt result: ",
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The failing rows leave their process in the error state, so each row starts an agent of its
    // own.
    AgentHarness h;
    ASSERT_TRUE(h.Handshake());
    auto st = h.process->SendPrompt(base::Context::Background(),
                                    AgentHarness::Steps("[" + c.reply + "]"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    auto evs = h.process->Events().Drain();
    EXPECT_EQ(PromptTypes(evs), c.events);
    // Only "complete" carries a stop reason worth checking; the rows that end in "error" leave the
    // wanted value empty.
    if (!evs.empty() && evs.back()->type == "complete") {
      EXPECT_EQ(evs.back()->stop_reason, c.stop_reason);
    }
    EXPECT_EQ(h.process->Lifecycle().State(), c.state);
  }
}

TEST(PromptTurnTest, NoSessionNoPrompt) {
  AgentHarness h;
  // Start without the handshake gives a running process that has no session yet. The prompt is
  // refused and the state stays "starting", so the handshake is not spoiled by the early call.
  ASSERT_TRUE(h.Start());
  auto st = h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps("[]"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no session created");
  EXPECT_EQ(h.process->Lifecycle().State(), "starting");
}

TEST(PromptTurnTest, UnsupportedModelLeavesTheProcessReady) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  // The odd capitals in the message show that the text is matched without regard to case.
  auto st =
      h.process->SendPrompt(base::Context::Background(),
                            AgentHarness::Steps(R"([{"op":"reply_error","error":{"code":-32602,
          "message":"Requested Model Is NOT Supported"}}])"));
  ASSERT_FALSE(st.has_value());
  // The caller gets a short technical error, while the event queue carries a sentence for the user
  // and a recovery hint. Both come from the same reply.
  EXPECT_EQ(st.error().message(), "session/prompt call: unsupported model");
  EXPECT_EQ(h.process->Lifecycle().State(), "ready");
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "error");
  EXPECT_EQ(ev->error,
            "The selected model is not available right now. Reconnect the provider, then choose a "
            "supported model and try again.");
  EXPECT_EQ(ev->recovery->kind, "select_model");
  // The error is not kept as the state of the process, since only the choice of model was wrong.
  // The prompt after it succeeds on the same process and session.
  EXPECT_FALSE(h.process->Lifecycle().currentClassifiedError().has_value());
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps("[]")));

  // Any other error reply fails the process.
  auto other = h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"reply_error","error":{"code":-32603,"message":"boom"}}])"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "session/prompt call: RPC error -32603: boom");
  EXPECT_EQ(h.process->Lifecycle().State(), "error");
}

TEST(PromptTurnTest, CancelWaitsForTheLateReplyAndLeavesWhatCameBeforeItOut) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // SendPrompt blocks this thread until the turn is over, so the cancel has to come from another
  // one. The delay gives the prompt time to go out first; a cancel before that is the subject of
  // the next test.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  // After session/cancel the agent still writes, then answers the cancelled
  // prompt: the cancel waits for that answer, which makes no event.
  auto st = h.process->SendPrompt(
      ctx, AgentHarness::Steps(R"([{"op":"updates","n":1},{"op":"wait_cancel"},
                                   {"op":"sleep","s":0.1},
                                   {"op":"update","update":{"sessionUpdate":"agent_message_chunk",
                                    "content":{"type":"text","text":"late"}}},
                                   {"op":"update","update":{"sessionUpdate":"current_mode_update",
                                    "currentModeId":"plan"}},
                                   {"op":"reply","result":{"stopReason":"cancelled"}}])"));
  // The thread is joined before the first ASSERT, because a failing ASSERT returns and destroying
  // a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(h.process->Lifecycle().State(), "ready");
  // The request stays registered until the late answer arrives. Were it forgotten at the cancel,
  // that answer would be logged as belonging to no request.
  EXPECT_FALSE(h.Logged("response for unknown request"));
  // What the cancelled prompt said is its own: the next turn gets only the
  // state change.
  auto evs = h.process->DrainBetweenTurnEvents();
  // Of the cancelled turn the first token, the late text and the answer itself all vanish. The
  // change of mode is kept, because it describes the session, which goes on after the turn.
  EXPECT_EQ(PromptTypes(evs), (std::vector<std::string>{"mode_change"}));
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps("[]")));
  // The dropping ends with the next prompt: the events of a turn that was not cancelled come
  // through the same call.
  EXPECT_EQ(PromptTypes(h.process->DrainBetweenTurnEvents()),
            (std::vector<std::string>{"complete"}));
}

TEST(PromptTurnTest, ATurnCancelledBeforeItsPromptWentOutSendsNone) {
  base::testing::TempDir dir;
  const std::string methods = dir.File("methods.jsonl");
  // The agent is given a file in which it logs what it receives, one JSON object to a line, so the
  // test can see the traffic from the agent's side.
  AgentHarness h({.scenario = R"({"methods_log":")" + methods + R"("})"});
  ASSERT_TRUE(h.Handshake());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is already over when SendPrompt is called, so there is no race with the write as
  // there would be with a cancelling thread.
  cancel();
  auto st = h.process->SendPrompt(ctx, AgentHarness::Steps(R"([{"op":"updates","n":1}])"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(h.process->Lifecycle().State(), "ready");
  EXPECT_TRUE(h.process->DrainBetweenTurnEvents().empty());
  // The next turn is the first the agent hears of.
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps("[]")));
  std::vector<std::string> received;
  std::ifstream in(methods);
  for (std::string line; std::getline(in, line);) {
    auto v = base::ParseJSON(line);
    received.push_back(v ? v->value("method", "") : "");
  }
  // One "session/prompt" for two calls: it belongs to the second turn. There is no
  // "session/cancel" either, since the agent had nothing to cancel.
  EXPECT_EQ(received, (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  EXPECT_EQ(PromptTypes(h.process->Events().Drain()), (std::vector<std::string>{"complete"}));
}

TEST(PromptTurnTest, IdleTimeOutIsResetByProgressAndEndsASilentTurn) {
  AgentHarness h({.system_config = Timeouts(1, 0)});
  ASSERT_TRUE(h.Handshake());
  // Updates every 0.4 s for about 2 s: never idle for 1 s.
  std::string steps = "[";
  // Five rounds of 0.4 s make 2 s in all, twice the idle limit, but no single gap comes near 1 s.
  // The turn completes only if each update restarts the timer.
  for (int i = 0; i < 5; ++i) steps += R"({"op":"updates","n":1},{"op":"sleep","s":0.4},)";
  steps += R"({"op":"reply"}])";
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(steps)));
  EXPECT_EQ(PromptTypes(h.process->Events().Drain()).back(), "complete");

  // The agent stays silent until it is cancelled, so only the idle limit can end this turn. The
  // result is a deadline error and, unlike after a cancel by the caller, a process that no longer
  // runs.
  auto st = h.process->SendPrompt(base::Context::Background(),
                                  AgentHarness::Steps(R"([{"op":"wait_cancel"},{"op":"reply"}])"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(h.process->Lifecycle().State(), "timed_out");
  EXPECT_FALSE(h.process->Lifecycle().IsRunning());
  // One error event tells the reader of the queue the turn is over.
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "error");
  EXPECT_EQ(ev->acp_error->stage, "session_prompt");
  EXPECT_EQ(ev->acp_error->message, "prompt timed out: context deadline exceeded");
  // Nothing follows the error. Whether the agent's late answer to the
  // cancel is read first depends on how fast it replies before the stop
  // ends it, so it is not asserted here (the cancel test above sees it).
  EXPECT_EQ(h.Next(200ms), nullptr);
}

// Time spent in a handler is no progress: a permission wait longer than
// the idle time-out ends the turn.
TEST(PromptTurnTest, APermissionWaitIsNoProgress) {
  auto handler = std::make_shared<testing::FakeHandler>();
  // The handler holds the permission request open, so no answer goes back and the agent has
  // nothing more to say. The request itself is a message from the agent, but the wait that follows
  // it counts as idle time.
  handler->block_permission = true;
  AgentHarness h({.system_config = Timeouts(1, 0), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  auto st = h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"request","method":"session/request_permission",
          "params":{"sessionId":"sess_1","options":[{"optionId":"a","name":"A"}]}}])"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(h.process->Lifecycle().State(), "timed_out");
}

TEST(PromptTurnTest, AbsoluteTimeOutAndCallerDeadline) {
  {
    AgentHarness h({.system_config = Timeouts(0, 1)});
    ASSERT_TRUE(h.Handshake());
    std::string steps = "[";
    // Twenty rounds of 0.2 s would take about 4 s. The updates never stop, so this turn can only
    // be ended by the absolute limit of 1 s, which progress does not extend.
    for (int i = 0; i < 20; ++i) steps += R"({"op":"updates","n":1},{"op":"sleep","s":0.2},)";
    steps += R"({"op":"reply"}])";
    auto st = h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(steps));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(h.process->Lifecycle().State(), "timed_out");
    // The tokens sent before the limit are still in the queue, so the test reads past them up to
    // the error.
    auto evs = h.EventsUntil("error");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()->type, "error");
  }
  {
    AgentHarness h;
    ASSERT_TRUE(h.Handshake());
    // A deadline set by the caller is treated like the time-outs of the configuration: the process
    // ends up "timed_out", whereas a plain cancel leaves it "ready".
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
    auto st = h.process->SendPrompt(ctx, AgentHarness::Steps(R"([{"op":"no_reply"}])"));
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(h.process->Lifecycle().State(), "timed_out");
  }
}

TEST(PromptTurnTest, AProcessStoppedDuringAPromptEndsIt) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  // The agent never replies, so the prompt can only return because of the Stop, which has to come
  // from a second thread. The delay lets the prompt get under way first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    (void)h.process->Stop();
  });
  auto st = h.process->SendPrompt(base::Context::Background(),
                                  AgentHarness::Steps(R"([{"op":"no_reply"}])"));
  stopper.join();
  ASSERT_FALSE(st.has_value());
  // Only the start of the message is compared, as more text may follow it.
  EXPECT_TRUE(st.error().message().starts_with("process stopped during prompt"))
      << st.error().message();
}

TEST(PromptTurnTest, SteeringOutcomes) {
  // The agent uses up one scripted answer for each steering request it gets. The three calls made
  // before the prompt must therefore send nothing, or the answers would no longer line up with the
  // list of wants below.
  AgentHarness h({.scenario = R"({"steering":[{"outcome":"injected"},
      {"outcome":"startedNewTurn"},{"outcome":"promptRequired","reason":"busy"},
      {"outcome":"promptRequired","reason":"noRunningTurn"},"not an object",{}]})"});
  ASSERT_TRUE(h.Handshake());
  auto ctx = base::Context::Background();
  const std::vector<std::string> text{R"({"type":"text","text":"more"})"};

  // Not prompting: nothing is sent.
  auto idle = h.process->SendSteering(ctx, text);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->outcome, "promptRequired");
  EXPECT_EQ(idle->reason, "noRunningTurn");
  // The content is checked before the state: no turn is running, and still both bad calls give an
  // error instead of "promptRequired".
  auto empty = h.process->SendSteering(ctx, {});
  EXPECT_EQ(empty.error().message(), "ACP steering requires content");
  auto bad = h.process->SendSteering(ctx, {R"({"text":"no type"})"});
  EXPECT_EQ(bad.error().message(), "ACP steering requires valid content blocks");

  std::thread prompt([&] {
    // Ended by the Stop below.
    EXPECT_FALSE(h.process->SendPrompt(ctx, AgentHarness::Steps(R"([{"op":"no_reply"}])")));
  });
  // Steering is answered locally until the process is prompting, so starting the loop earlier
  // could miss the scripted answers.
  ASSERT_TRUE(
      base::testing::Eventually([&] { return h.process->Lifecycle().State() == "prompting"; }));
  struct Want {
    std::string outcome;
    std::string error;
  };
  // The rows match the scripted answers one by one. "promptRequired" is accepted with the reason
  // "noRunningTurn" but not with "busy". A string in place of an object is malformed, and an empty
  // object is unknown. Both errors say that it is uncertain whether the agent took the text, so a
  // caller cannot simply send it again.
  const Want wants[] = {
      {"injected", ""},
      {"startedNewTurn", ""},
      {"", "unknown ACP steering response; consumption uncertain"},
      {"promptRequired", ""},
      {"", "malformed ACP steering response; consumption uncertain"},
      {"", "unknown ACP steering response; consumption uncertain"},
  };
  for (const Want& w : wants) {
    auto r = h.process->SendSteering(ctx, text);
    if (w.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->outcome, w.outcome);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), w.error);
    }
  }
  EXPECT_EQ(h.process->Lifecycle().State(), "prompting");  // steering never changes it
  (void)h.process->Stop();
  // The prompt has no reply to wait for and returns only because of the Stop, so joining before it
  // would hang.
  prompt.join();
}

}  // namespace
}  // namespace velmora::acp
