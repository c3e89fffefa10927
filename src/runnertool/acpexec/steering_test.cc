// Steering of a running agent turn against the scripted agent as a real
// child process: deliveries, repeats, refusals and the fence.
#include "runnertool/acpexec/steering.h"

#include <gtest/gtest.h>

#include <thread>

#include "runnertool/acpexec/runner_test_peer.h"

namespace velmora::acpexec {
namespace {

using namespace testing;
using base::testing::Eventually;

// The scripted agent waits in its prompt until the turn is cancelled.
constexpr std::string_view kBusyPrompt = R"([{"op":"wait_cancel"}])";

// Drives the Runner directly: StartTurn prompts the agent and registers the turn, Req builds a
// request that fits it, and Got flattens the answer for comparison. Tests then check the agent's
// call log and the fence to see what really reached the agent.
class ACPExecSteeringTest : public ACPExecFixture {
 protected:
  // exec stays null when the prompt could not be started, so tests assert on it before they use
  // process.
  struct Turn {
    std::shared_ptr<acp::Process> process;
    std::shared_ptr<SteeringExecution> exec;
    base::Context ctx;
    base::Context::CancelFunc cancel;
  };

  void TearDown() override {
    // Cancelled before the base teardown, since an agent running kBusyPrompt waits in its prompt
    // until then. A test may already have cancelled its turn, so a cancel function can run twice
    // here.
    for (auto& c : cancels_) c();
    ACPExecFixture::TearDown();
  }

  // A registered turn whose prompt is running (or, with other steps, ran).
  Turn StartTurn(const std::string& chat, const rp::ACPProviderSpec& spec,
                 std::string_view steps = kBusyPrompt, const std::string& turn_id = "turn_1") {
    auto [turn_ctx, cancel] = base::Context::WithCancel(ctx);
    // Stored before the prompt is sent, so that a turn whose start fails is cancelled at teardown
    // as well.
    cancels_.push_back(cancel);
    Turn t{.ctx = turn_ctx, .cancel = cancel};
    t.process = Prompt(chat, spec, std::string(steps), turn_ctx);
    if (!t.process) return t;
    // A short script may have finished before the state is polled, so waiting for the prompting
    // state makes sense only for the busy prompt.
    if (steps == kBusyPrompt) {
      EXPECT_TRUE(
          Eventually([&] { return t.process->Lifecycle().State() == acp::kStatePrompting; }));
    }
    t.exec = RunnerTestPeer::Capture(*runner, turn_ctx, t.process,
                                     rp::DispatchTurn{.turn_id = turn_id, .chat_id = chat});
    return t;
  }

  // Names turn_1 whatever id the turn was registered with. The last step of the refusal test
  // relies on this to address a turn that has been replaced.
  rp::TurnSteerRequest Req(const std::string& chat, const Turn& t, const std::string& attempt,
                           const std::string& prompt = "also update the README") {
    return rp::TurnSteerRequest{.chat_id = chat,
                                .turn_id = "turn_1",
                                .process_id = t.process ? t.process->Identity().id : "",
                                .attempt_id = attempt,
                                .prompt = prompt};
  }

  // outcome/reason of a steering answer.
  static std::string Got(const base::Result<rp::TurnSteerReceipt>& r) {
    if (!r) return "error: " + r.error().message();
    return r->outcome + "/" + r->reason;
  }

  // Goes through the session state, so it checks the capability as callers of GetSessionState see
  // it. A failed lookup or a state without steering gives a default value, and the test then fails
  // on its comparison instead of reading an empty result.
  rp::ACPSteeringCapability Capability(const std::string& chat) {
    auto s = runner->GetSessionState(ctx, chat);
    return s && s->steering ? *s->steering : rp::ACPSteeringCapability{};
  }

  std::vector<base::Context::CancelFunc> cancels_;
};

// Needs no agent, because the mapping depends on its arguments alone. The "Injected" case pins
// down that outcomes are matched with case, and the "promptRequired" pair that the reason counts
// too.
TEST(ACPExecSteeringOutcomeTest, AgentAnswersMapToReceipts) {
  const struct {
    std::string outcome, reason, want;
  } cases[] = {
      {"injected", "", "injected/"},
      {"injected", "whatever", "injected/"},
      {"failed", "", "uncertain/adapter_failed"},
      {"promptRequired", "noRunningTurn", "not_consumed/noRunningTurn"},
      {"promptRequired", "other", "uncertain/rpc_error"},
      {"startedNewTurn", "", "uncertain/detached_turn"},
      {"Injected", "", "uncertain/rpc_error"},
      {"", "", "uncertain/rpc_error"},
  };
  for (const auto& c : cases) {
    // Starts with values that no case expects, so a field left untouched would show up. For
    // "injected" the "x" must be cleared, not just ignored.
    rp::TurnSteerReceipt r{.outcome = "not_consumed", .reason = "x"};
    ApplySteeringOutcome(r, c.outcome, c.reason);
    EXPECT_EQ(r.outcome + "/" + r.reason, c.want) << c.outcome << " " << c.reason;
  }
}

TEST_F(ACPExecSteeringTest, MalformedRequestsAreErrorsAndNothingIsRecorded) {
  // Exactly the permitted size; adding one "x" below makes the smallest prompt that is too long.
  const std::string mib(rp::kMaxSteeringPromptBytes, 'x');
  const struct {
    rp::TurnSteerRequest req;
    std::string want;
  } cases[] = {
      {{"", "t", "p", "a", "x"},
       "error: steering requires chat, turn, process, attempt and "
       "nonempty prompt"},
      {{"c", " \t", "p", "a", "x"},
       "error: steering requires chat, turn, process, attempt and "
       "nonempty prompt"},
      {{"c", "t", "p", "a", " \n "},
       "error: steering requires chat, turn, process, attempt and "
       "nonempty prompt"},
      {{"c", "t", "p", "a", mib + "x"}, "error: steering prompt exceeds 1 MiB"},
      // Exactly the limit passes the check; no turn is registered.
      {{"c", "t", "p", "a", mib}, "not_consumed/execution_mismatch"},
  };
  for (const auto& c : cases) {
    // Prints the prompt's size on failure, as the text itself can be a mebibyte long.
    EXPECT_EQ(Got(runner->SteerTurn(ctx, c.req)), c.want) << c.req.prompt.size();
  }
}

TEST_F(ACPExecSteeringTest, InjectedOnceThoughTheAttemptIsRepeated) {
  const auto spec = Spec();
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  auto first = runner->SteerTurn(ctx, Req("chat_1", t, "a1"));
  ASSERT_TRUE(first) << first.error().message();
  // The reason is left out of the expected receipt and is therefore empty, as it must be after an
  // injection.
  EXPECT_EQ(*first,
            (rp::TurnSteerReceipt{"chat_1", "turn_1", t.process->Identity().id, "a1", "injected"}));
  // The id and the digest both match, so the stored receipt comes back without a second delivery.
  // The call count below would be 2 if the attempt had not been remembered.
  auto again = runner->SteerTurn(ctx, Req("chat_1", t, "a1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Calls("_session/steering"), 1);
  // The text went as one text block of the session.
  const std::string log = ReadText(dir.File("methods-scripted.log"));
  EXPECT_NE(log.find(R"("prompt": [{"type": "text", "text": "also update the README"}])"),
            std::string::npos)
      << log;

  // The id is known but the digest differs, which is an error and not a refusal: returning the old
  // receipt would claim that the new text had been handled.
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1", "something else"))),
            "error: steering attempt identity conflicts with previously submitted content");
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a2", "and the changelog"))), "injected/");
  EXPECT_EQ(Calls("_session/steering"), 2);
  EXPECT_FALSE(RunnerTestPeer::Fenced(*runner, t.exec));
}

TEST_F(ACPExecSteeringTest, RefusalsAreRememberedPerAttemptAndMismatchesAreNot) {
  const auto spec = Spec();
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);

  // The turn and process ids are compared before the attempt is looked up or stored. That is why
  // "a1" can be used for three mismatches and still deliver afterwards.
  auto wrong_turn = Req("chat_1", t, "a1");
  wrong_turn.turn_id = "turn_0";
  EXPECT_EQ(Got(runner->SteerTurn(ctx, wrong_turn)), "not_consumed/execution_mismatch");
  auto wrong_process = Req("chat_1", t, "a1");
  wrong_process.process_id = "acp_99";
  EXPECT_EQ(Got(runner->SteerTurn(ctx, wrong_process)), "not_consumed/execution_mismatch");
  auto other_chat = Req("chat_2", t, "a1");
  EXPECT_EQ(Got(runner->SteerTurn(ctx, other_chat)), "not_consumed/execution_mismatch");
  // A mismatch records nothing: the id is still free, for other text too.
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1", "fresh text"))), "injected/");

  auto [done_ctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // Cancellation is checked after the other refusals and replaces their reason. Unlike a mismatch,
  // it is stored under "a2", so the next request gets the same answer although its own context is
  // live.
  EXPECT_EQ(Got(runner->SteerTurn(done_ctx, Req("chat_1", t, "a2"))),
            "not_consumed/request_cancelled");
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a2"))), "not_consumed/request_cancelled");
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a2", "other"))),
            "error: steering attempt identity conflicts with previously submitted content");
  // The one call is the delivery of "fresh text"; none of the refusals reached the agent.
  EXPECT_EQ(Calls("_session/steering"), 1);

  // No delivery is pending, so this marks the turn terminal and returns at once.
  RunnerTestPeer::Finish(*runner, t.exec);
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a3"))), "not_consumed/no_active_turn");
  EXPECT_EQ(Capability("chat_1").reason, "no_active_turn");

  // The chat's next turn replaces the record: the earlier turn no longer matches.
  t.cancel();
  // The agent must have left the cancelled prompt before the chat's next one is sent.
  ASSERT_TRUE(Eventually([&] { return t.process->Lifecycle().State() == acp::kStateReady; }));
  Turn next = StartTurn("chat_1", spec, kBusyPrompt, "turn_2");
  ASSERT_TRUE(next.exec);
  // The request names turn_1 while the chat's record now holds turn_2.
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", next, "a4"))),
            "not_consumed/execution_mismatch");
}

TEST_F(ACPExecSteeringTest, AnEndedTurnContextIsNoActiveTurn) {
  const auto spec = Spec();
  auto [turn_ctx, cancel] = base::Context::WithCancel(ctx);
  auto process = Prompt("chat_1", spec, std::string(kBusyPrompt), turn_ctx);
  ASSERT_TRUE(process);
  auto exec = RunnerTestPeer::Capture(*runner, turn_ctx, process,
                                      rp::DispatchTurn{.turn_id = "turn_1", .chat_id = "chat_1"});
  // The turn is not finished here, so its terminal flag is still false and the refusal must come
  // from the ended context alone.
  cancel();
  // Built by hand because Req reads nothing but the process from it.
  Turn t{.process = process, .exec = exec};
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))), "not_consumed/no_active_turn");
}

TEST_F(ACPExecSteeringTest, AnIdleAgentTakesNothing) {
  const auto spec = Spec();
  // With no steps to run the prompt ends by itself, yet the turn stays registered because nothing
  // has closed it.
  Turn t = StartTurn("chat_1", spec, "[]");
  ASSERT_TRUE(t.exec);
  ASSERT_TRUE(UntilComplete(*t.process));
  ASSERT_TRUE(Eventually([&] { return t.process->Lifecycle().State() == acp::kStateReady; }));
  // This answer is not one of the runner's own refusals: the request passes those checks and the
  // reason comes back from SendSteering. Since the outcome is certain, the turn is not fenced and
  // the agent keeps running.
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))), "not_consumed/noRunningTurn");
  EXPECT_EQ(Calls("_session/steering"), 0);
  EXPECT_FALSE(RunnerTestPeer::Fenced(*runner, t.exec));
  EXPECT_EQ(t.process->Lifecycle().State(), acp::kStateReady);
}

TEST_F(ACPExecSteeringTest, AnAgentWithoutTheExtensionIsUnsupported) {
  // The initialize answer is replaced by one that does not advertise steering.
  const auto spec = Spec(R"({"initialize": {"protocolVersion": 1,
                                            "agentInfo": {"name": "plain", "version": "1"}}})");
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))),
            "not_consumed/unsupported_runtime");
  // A refused capability still names the turn and process, so a caller can tell which turn the
  // reason belongs to.
  EXPECT_EQ(Capability("chat_1"), (rp::ACPSteeringCapability{.available = false,
                                                             .turn_id = "turn_1",
                                                             .process_id = t.process->Identity().id,
                                                             .reason = "unsupported_runtime"}));
  EXPECT_EQ(Calls("_session/steering"), 0);
}

TEST_F(ACPExecSteeringTest, AStoppedThenUnregisteredProcessIsRefused) {
  const auto spec = Spec();
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  EXPECT_EQ(Capability("chat_1"),
            (rp::ACPSteeringCapability{
                .available = true, .turn_id = "turn_1", .process_id = t.process->Identity().id}));
  // Stops the process behind the manager's back. It is still the registered one, so the refusal
  // comes from its state.
  ASSERT_TRUE(t.process->Stop());
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))), "not_consumed/process_stopped");
  ASSERT_TRUE(runner->manager().StopProcess("chat_1"));
  // The registered process is compared before the state is read, so the reason changes once the
  // manager has let go of it. A new attempt id is needed, because "a1" would repeat its stored
  // refusal.
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a2"))), "not_consumed/process_replaced");
  EXPECT_EQ(Calls("_session/steering"), 0);
}

// The cases cover the two named failures, an unknown outcome, a reason that does not match, an
// answer of the wrong shape, an error reply and an agent that exits. What they share is that
// nobody knows whether the text was taken.
TEST_F(ACPExecSteeringTest, AnUncertainDeliveryFencesTheTurnAndStopsTheAgent) {
  const struct {
    std::string scenario, want;
  } cases[] = {
      {R"({"steering": {"outcome": "startedNewTurn"}})", "uncertain/detached_turn"},
      {R"({"steering": {"outcome": "failed"}})", "uncertain/adapter_failed"},
      {R"({"steering": {"outcome": "swallowed"}})", "uncertain/rpc_error"},
      {R"({"steering": {"outcome": "promptRequired", "reason": "busy"}})", "uncertain/rpc_error"},
      {R"({"steering": "injected"})", "uncertain/rpc_error"},
      {R"({"methods": {"_session/steering": [
          {"op": "reply_error", "error": {"code": -32603, "message": "boom"}}]}})",
       "uncertain/rpc_error"},
      // The agent vanishes while the delivery waits for its answer.
      {R"({"methods": {"_session/steering": [{"op": "exit", "code": 3}]}})", "uncertain/rpc_error"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case has its own chat and agent name, so a fenced turn cannot affect the next case and
    // the call count starts at zero.
    const std::string chat = "chat_" + std::to_string(++i);
    const auto spec = Spec(c.scenario, "agent" + std::to_string(i));
    Turn t = StartTurn(chat, spec);
    ASSERT_TRUE(t.exec);
    EXPECT_EQ(Got(runner->SteerTurn(ctx, Req(chat, t, "a1"))), c.want);
    EXPECT_TRUE(RunnerTestPeer::Fenced(*runner, t.exec));
    // Read without polling, because SteerTurn stops the process before it returns.
    EXPECT_EQ(t.process->Lifecycle().State(), acp::kStateStopped);
    // Later requests, and a repeat of the same attempt, never deliver again.
    EXPECT_EQ(Got(runner->SteerTurn(ctx, Req(chat, t, "a2"))), "not_consumed/delivery_uncertain");
    EXPECT_EQ(Got(runner->SteerTurn(ctx, Req(chat, t, "a1"))), c.want);
    EXPECT_EQ(Capability(chat).reason, "delivery_uncertain");
    EXPECT_EQ(Calls("_session/steering", "agent" + std::to_string(i)), 1);
  }
}

TEST_F(ACPExecSteeringTest, ADeliveryCancelledMidwayIsUncertain) {
  const auto spec = Spec(R"({"methods": {"_session/steering": [{"op": "sleep", "s": 30}]}})");
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  auto [req_ctx, cancel] = base::Context::WithCancel(ctx);
  std::jthread canceller([&, cancel = cancel] {
    // Cancelling before the call is logged could end in request_cancelled, with no delivery and no
    // fence. Waiting for the log entry puts the cancel in the middle of the delivery.
    EXPECT_TRUE(Eventually([&] { return Calls("_session/steering") == 1; }));
    cancel();
  });
  // The delivery context is derived from the request's, so the cancel ends the wait long before
  // the agent's 30-second sleep. No answer has arrived, and the receipt keeps its preset uncertain
  // outcome.
  EXPECT_EQ(Got(runner->SteerTurn(req_ctx, Req("chat_1", t, "a1"))), "uncertain/rpc_error");
  EXPECT_TRUE(RunnerTestPeer::Fenced(*runner, t.exec));
  EXPECT_EQ(t.process->Lifecycle().State(), acp::kStateStopped);
}

TEST_F(ACPExecSteeringTest, OneDeliveryAtATimeAndRepeatsWaitForIt) {
  const auto spec = Spec(R"({"methods": {"_session/steering": [
      {"op": "sleep", "s": 1}, {"op": "reply", "result": {"outcome": "injected"}}]}})");
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  // A placeholder that the sender thread overwrites; it is read only after the join, so it needs
  // no lock.
  base::Result<rp::TurnSteerReceipt> first = base::Fail(base::Error::New("not run"));
  std::jthread sender([&] { first = runner->SteerTurn(ctx, Req("chat_1", t, "a1")); });
  // Waits until "a1" is the pending delivery. Without this, "a2" could get in first and be
  // delivered itself.
  ASSERT_TRUE(Eventually([&] { return Capability("chat_1").reason == "steering_busy"; }));
  EXPECT_FALSE(Capability("chat_1").available);

  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a2"))), "not_consumed/steering_busy");
  // A repeat that gives up waiting leaves the first delivery alone.
  auto [short_ctx, release] = base::Context::WithTimeout(ctx, 50ms);
  EXPECT_EQ(Got(runner->SteerTurn(short_ctx, Req("chat_1", t, "a1"))),
            "uncertain/attempt_in_flight");
  EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))), "injected/");
  sender.join();
  EXPECT_EQ(Got(first), "injected/");
  EXPECT_EQ(Calls("_session/steering"), 1);
  EXPECT_FALSE(RunnerTestPeer::Fenced(*runner, t.exec));
  // The pending delivery is cleared under the same lock that publishes its receipt, so steering is
  // available again once the first answer is out.
  EXPECT_TRUE(Capability("chat_1").available);
}

TEST_F(ACPExecSteeringTest, ClosingTheTurnWaitsForTheDeliveryItsFenceThenFails) {
  const auto spec = Spec(R"({"methods": {"_session/steering": [
      {"op": "sleep", "s": 0.5}, {"op": "reply", "result": {"outcome": "startedNewTurn"}}]}})");
  Turn t = StartTurn("chat_1", spec);
  ASSERT_TRUE(t.exec);
  std::jthread sender([&] {
    EXPECT_EQ(Got(runner->SteerTurn(ctx, Req("chat_1", t, "a1"))), "uncertain/detached_turn");
  });
  // If the turn closed before the delivery was pending, there would be nothing to wait for and the
  // request would be refused with no_active_turn.
  ASSERT_TRUE(Eventually([&] { return Capability("chat_1").reason == "steering_busy"; }));
  // Blocks until the delivery's signal is raised. SteerTurn sets the fence and stops the agent
  // before raising it, so both can be checked below without polling.
  RunnerTestPeer::Finish(*runner, t.exec);
  // The delivery had its final answer before the turn could close.
  EXPECT_TRUE(RunnerTestPeer::Fenced(*runner, t.exec));
  EXPECT_EQ(t.process->Lifecycle().State(), acp::kStateStopped);
}

}  // namespace
}  // namespace velmora::acpexec
