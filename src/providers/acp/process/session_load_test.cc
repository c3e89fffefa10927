// Session load against the scripted agent: the replay is counted and kept
// out of the events, its state adopted, its tool calls kept out of later
// turns; every way a load fails tells the caller whether to fall back.
#include "providers/acp/process/session_load.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/testing.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;

std::string Chunk(std::string_view kind, std::string_view text,
                  std::string_view session = "old_1") {
  return fmt::format(R"({{"op":"update","session":"{}","update":{{"sessionUpdate":"{}",)"
                     R"("content":{{"type":"text","text":"{}"}}}}}})",
                     session, kind, text);
}

std::string Replayed(std::string_view update) {
  return fmt::format(R"({{"op":"update","session":"old_1","update":{}}})", update);
}

// An initialized process (no session yet) over an agent whose session/load
// runs `load_steps`.
class LoadingAgent {
 public:
  explicit LoadingAgent(const std::string& load_steps, std::string initialize = "",
                        std::optional<std::chrono::milliseconds> replay_limit = std::nullopt)
      : log_(dir_.File("methods.jsonl")),
        h_({.scenario = "{\"methods\":{\"session/load\":" + load_steps + "}," +
                        (initialize.empty() ? "" : "\"initialize\":" + initialize + ",") +
                        "\"methods_log\":" + base::DumpJSON(nlohmann::json(log_)) + "}",
            .load_replay_limit = replay_limit}) {}

  base::Status Init() {
    VM_RETURN_IF_ERROR(h_.process->Start());
    return h_.process->Initialize(base::Context::Background(), ClientInfo{"velmora", "", "t"});
  }
  base::Result<LoadSessionOutcome> Load(const std::string& id,
                                        const base::Context& ctx = base::Context::Background()) {
    return h_.process->Sessions().LoadSessionWithParams(ctx, id, h_.Dir(), {});
  }
  std::vector<nlohmann::json> Received(std::string_view method) const {
    std::ifstream f(log_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      if (v && (*v)["method"] == method) out.push_back((*v)["params"]);
    }
    return out;
  }
  AgentHarness& h() { return h_; }
  Process& p() { return *h_.process; }

 private:
  base::testing::TempDir dir_;
  std::string log_;
  AgentHarness h_;
};

TEST(SessionLoadTest, ReplayIsCountedAdoptedAndSilent) {
  const std::string steps =
      "[" + Chunk("user_message_chunk", "a") + "," + Chunk("user_message_chunk", "b") + "," +
      Chunk("agent_thought_chunk", "hmm") + "," + Chunk("agent_message_chunk", "c") + "," +
      Chunk("user_message_chunk", "other session", "old_2") + "," +
      Replayed(R"({"sessionUpdate":"plan","entries":[]})") + "," +
      Replayed(R"({"sessionUpdate":"usage_update","used":5,"size":10})") + "," +
      Replayed(R"({"sessionUpdate":"tool_call","toolCallId":"call_old","title":"Run"})") + "," +
      Replayed(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})") + "," +
      Replayed(R"({"sessionUpdate":"config_option_update","configOptions":[
          {"id":"effort","name":"E","type":"select","currentValue":"high","options":[]}]})") +
      "," + Replayed(R"({"sessionUpdate":"available_commands_update","availableCommands":[
          {"name":"review","description":" Review "}]})") +
      "," +
      // A broken replayed chunk is dropped with a warning; the load goes on.
      Replayed(R"({"sessionUpdate":"user_message_chunk","content":7})") + "," +
      Chunk("agent_message_chunk", "d") + "," + Chunk("agent_message_chunk", "e") +
      R"(,{"op":"reply","result":{"models":{"currentModelId":"m1",
          "availableModels":[{"modelId":"m1","name":"One"}]}}}])";
  LoadingAgent a(steps);
  ASSERT_TRUE(a.Init());
  auto out = a.Load("old_1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->loaded_visible_messages, 2);
  EXPECT_EQ(out->last_visible_role, "assistant");
  EXPECT_EQ(out->last_visible_content, "cde");
  EXPECT_TRUE(a.p().Events().Drain().empty());  // nothing of the replay became an event

  EXPECT_EQ(a.p().Sessions().SessionID(), "old_1");
  EXPECT_EQ(a.p().Lifecycle().State(), "ready");
  EXPECT_FALSE(a.p().Session().GetModeState().has_value());  // no mode state to change
  ASSERT_EQ(a.p().Session().GetConfigOptions().size(), 1u);
  EXPECT_EQ(a.p().Session().GetConfigOptions()[0].current_value, "high");
  ASSERT_TRUE(a.p().Session().GetCommands().has_value());
  EXPECT_EQ(a.p().Session().GetCommands()->at(0).name, "/review");
  EXPECT_EQ(a.p().Session().GetCommands()->at(0).description, "Review");
  EXPECT_EQ(a.p().Session().availableModelIDs(), std::vector<std::string>{"m1"});
  EXPECT_EQ(a.h().CountLogged("failed to process bootstrap session update"), 1u);
  EXPECT_TRUE(a.h().Logged("session loaded"));

  auto sent = a.Received("session/load");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sessionId"], "old_1");
  EXPECT_EQ(sent[0]["cwd"], a.h().Dir());
  EXPECT_EQ(sent[0]["mcpServers"], nlohmann::json::array());

  // The next live turn: the replayed call's update stays out of it, the
  // rest of the turn comes through.
  auto handler = std::make_shared<testing::FakeHandler>();
  auto scope = testing::TurnScope("t1");
  ASSERT_TRUE(a.p().BindTurnBinding({.scope = scope, .handler = handler}));
  ASSERT_TRUE(a.p().SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(
          "[" + Replayed(R"({"sessionUpdate":"tool_call_update","toolCallId":"call_old",
              "status":"completed"})") +
          "," + Chunk("agent_message_chunk", "live") + "," +
          Replayed(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})") + "]")));
  std::vector<std::string> types;
  for (const auto& ev : a.p().Events().Drain()) {
    types.push_back(ev->type);
    if (ev->type == "token") {
      EXPECT_EQ(ev->content, "live");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"token", "mode_change", "complete"}));
}

TEST(SessionLoadTest, AReplayGoingOnAfterTheAnswerIsStillHistory) {
  // The agent answers after the first replayed chunk and replays the rest
  // after its answer, with a pause: all of it is counted as history, none
  // of it reaches the events, and the first live turn holds only its own
  // text. Its replayed mode is the history's; the answer's is the current.
  const std::string steps =
      "[" + Chunk("user_message_chunk", "hello") +
      R"(,{"op":"reply","result":{"modes":{"currentModeId":"default","availableModes":[
          {"id":"default","name":"D"},{"id":"plan","name":"P"}]}}},)" +
      Chunk("agent_message_chunk", "ack MARK-a") + "," + Chunk("user_message_chunk", "more") +
      R"(,{"op":"sleep","s":0.1},)" + Chunk("agent_message_chunk", "ack ") + "," +
      Replayed(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})") + "," +
      Chunk("agent_message_chunk", "MARK-b") + "]";
  LoadingAgent a(steps);
  ASSERT_TRUE(a.Init());
  auto out = a.Load("old_1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->loaded_visible_messages, 4);
  EXPECT_EQ(out->last_visible_role, "assistant");
  EXPECT_EQ(out->last_visible_content, "ack MARK-b");
  EXPECT_TRUE(a.p().Events().Drain().empty());
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "default");

  auto handler = std::make_shared<testing::FakeHandler>();
  ASSERT_TRUE(a.p().BindTurnBinding({.scope = testing::TurnScope("t1"), .handler = handler}));
  ASSERT_TRUE(
      a.p().SendPrompt(base::Context::Background(),
                       AgentHarness::Steps("[" + Chunk("agent_message_chunk", "fresh") + "]")));
  std::string text;
  for (const auto& ev : a.p().Events().Drain()) {
    if (ev->type == "token") text += ev->content;
  }
  EXPECT_EQ(text, "fresh");
}

TEST(SessionLoadTest, AnAgentThatNeverFallsQuietStillGetsItsSession) {
  // Chunks every 100 ms after the answer, for longer than the load waits
  // (3 s here): the load ends within its bound, and what comes later is
  // live again.
  std::string steps = R"([{"op":"reply"})";
  for (int i = 0; i < 80; ++i) {
    steps += R"(,{"op":"sleep","s":0.1},)" + Chunk("agent_message_chunk", "r");
  }
  steps += "]";
  LoadingAgent a(steps, "", 3s);
  ASSERT_TRUE(a.Init());
  const auto start = std::chrono::steady_clock::now();
  auto out = a.Load("old_1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(out->loaded_visible_messages, 1);
  EXPECT_EQ(a.p().Lifecycle().State(), "ready");
  EXPECT_TRUE(base::testing::Eventually([&] {
    for (const auto& ev : a.p().Events().Drain()) {
      if (ev->type == "token") return true;
    }
    return false;
  }));
}

TEST(SessionLoadTest, NullResultKeepsTheReplayCounts) {
  LoadingAgent a("[" + Chunk("user_message_chunk", "") + "," + Chunk("user_message_chunk", "x") +
                 "," + Chunk("agent_message_chunk", "y") + "," + Chunk("user_message_chunk", "z") +
                 R"(,{"op":"reply","null":true}])");
  ASSERT_TRUE(a.Init());
  auto out = a.Load("old_1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->loaded_visible_messages, 3);
  EXPECT_EQ(out->last_visible_role, "user");
  EXPECT_EQ(out->last_visible_content, "z");
  EXPECT_FALSE(a.p().Session().GetModelState().has_value());
  EXPECT_FALSE(a.p().Session().GetCommands().has_value());
}

TEST(SessionLoadTest, FailuresSayWhetherToFallBack) {
  struct Case {
    std::string name;
    std::string initialize;  // empty: the agent advertises loadSession
    std::string steps;
    std::string session_id;
    std::string reason;
    std::string text;  // the error's text, or its start when `prefix`
    bool prefix = false;
    bool sent = true;
  } cases[] = {
      {"unsupported", R"({"protocolVersion":1,"agentCapabilities":{}})", "[]", "old_1",
       "load_session_unsupported", "load_session_unsupported", false, false},
      {"no capabilities", R"({"protocolVersion":1})", "[]", "old_1", "load_session_unsupported",
       "load_session_unsupported", false, false},
      {"blank id", "", "[]", " \t", "missing_session_id", "missing_session_id", false, false},
      {"error reply", "",
       R"([{"op":"reply_error","error":{"code":-32002,"message":"session not found"}}])", "old_1",
       "load_session_rpc_failed", "load_session_rpc_failed: RPC error -32002: session not found"},
      {"result not an object", "", R"([{"op":"reply","result":[1]}])", "old_1",
       "load_session_parse_failed", "load_session_parse_failed: ", true},
      {"bad modes", "", R"([{"op":"reply","result":{"modes":5}}])", "old_1",
       "load_session_parse_failed", "load_session_parse_failed: ", true},
      {"agent exits", "", R"([{"op":"exit","code":3}])", "old_1", "load_session_rpc_failed",
       "load_session_rpc_failed: client stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadingAgent a(c.steps, c.initialize);
    ASSERT_TRUE(a.Init());
    auto out = a.Load(c.session_id);
    ASSERT_FALSE(out.has_value());
    auto rec = AsLoadSessionRecoveryError(out.error());
    ASSERT_TRUE(rec.has_value()) << out.error().message();
    EXPECT_EQ(rec->reason, c.reason);
    if (c.prefix) {
      EXPECT_TRUE(out.error().message().starts_with(c.text)) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.text);
    }
    EXPECT_EQ(rec->Text(), out.error().message());
    EXPECT_EQ(rec->err.has_value(), c.text != c.reason);
    EXPECT_EQ(a.Received("session/load").size(), c.sent ? 1u : 0u);
    EXPECT_EQ(a.p().Sessions().SessionID(), "");
    if (c.name != "agent exits") {
      EXPECT_EQ(a.p().Lifecycle().State(), "initializing");
    }
    EXPECT_EQ(a.h().Logged("ACP session/load failed"), c.reason == "load_session_rpc_failed");
  }
}

TEST(SessionLoadTest, CancelledCallerGetsItsCancellation) {
  LoadingAgent a(R"([{"op":"no_reply"}])");
  ASSERT_TRUE(a.Init());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(base::testing::Eventually([&] { return !a.Received("session/load").empty(); }));
    cancel();
  });
  auto out = a.Load("old_1", ctx);
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_FALSE(AsLoadSessionRecoveryError(out.error()).has_value());
  EXPECT_FALSE(a.h().Logged("ACP session/load failed"));

  // The record is gone with the call: the next updates are live again.
  ASSERT_TRUE(a.p().Sessions().NewSessionWithParams(base::Context::Background(), a.h().Dir(), {},
                                                    std::nullopt));
  ASSERT_TRUE(a.p().SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps("[" + Chunk("agent_message_chunk", "hi", "sess_1") + "]")));
  auto evs = a.p().Events().Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->content, "hi");
}

TEST(SessionLoadTest, ACallerCancelledWhileTheReplayGoesOnStillGetsAllOfItAsHistory) {
  // Twenty messages after the answer, 50 ms apart; the caller goes away
  // after the third. The load still waits for the replay's end: nothing of
  // it becomes an event, and the outcome counts it all.
  std::string steps = R"([{"op":"reply"})";
  for (int i = 0; i < 20; ++i) {
    steps += R"(,{"op":"sleep","s":0.05},)" +
             Chunk(i % 2 == 0 ? "user_message_chunk" : "agent_message_chunk", "m");
  }
  steps += "]";
  LoadingAgent a(steps);
  ASSERT_TRUE(a.Init());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto record = a.p().Sessions().LoadRecord();
      return record && record->Outcome().loaded_visible_messages >= 3;
    }));
    cancel();
  });
  auto out = a.Load("old_1", ctx);
  canceller.join();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->loaded_visible_messages, 20);
  EXPECT_EQ(a.p().Lifecycle().State(), "ready");
  EXPECT_EQ(a.p().Sessions().SessionID(), "old_1");
  EXPECT_TRUE(a.p().Events().Drain().empty());
}

TEST(SessionLoadTest, RecoveryErrorSurvivesWrapping) {
  base::Error cause = base::Error::New("RPC error -32000: gone");
  base::Error err =
      base::Wrap(NewLoadSessionRecoveryError(kLoadSessionRPCFailed, cause), "ensure ready");
  EXPECT_EQ(err.message(), "ensure ready: load_session_rpc_failed: RPC error -32000: gone");
  auto rec = AsLoadSessionRecoveryError(err);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->reason, "load_session_rpc_failed");
  ASSERT_TRUE(rec->err.has_value());
  EXPECT_TRUE(rec->err->SameAs(cause));
  EXPECT_TRUE(base::Is(err, cause));
  auto bare = AsLoadSessionRecoveryError(
      base::Wrap(NewLoadSessionRecoveryError(kLoadSessionMissingID), "x"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->reason, "missing_session_id");
  EXPECT_FALSE(bare->err.has_value());
  // An error that merely reads like a reason is none.
  EXPECT_FALSE(AsLoadSessionRecoveryError(base::Error::New("missing_session_id")).has_value());
  EXPECT_FALSE(AsLoadSessionRecoveryError(cause).has_value());
}

// The replay leaves the "mode" option on the history's mode; the answer
// names the mode the agent loaded in, without an option list: both views
// show the answer's mode.
TEST(SessionLoadTest, TheAnswersModeIsShownByTheModeOptionToo) {
  const std::string steps = "[" +
                            Replayed(R"({"sessionUpdate":"config_option_update","configOptions":[
          {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"plan",
           "options":[{"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]}]})") +
                            R"(,{"op":"reply","result":{"modes":{"currentModeId":"default",
          "availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]}}}])";
  LoadingAgent a(steps);
  ASSERT_TRUE(a.Init());
  auto out = a.Load("old_1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(a.p().Session().GetModeState().has_value());
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "default");
  ASSERT_EQ(a.p().Session().GetConfigOptions().size(), 1u);
  EXPECT_EQ(a.p().Session().GetConfigOptions()[0].current_value, "default");
  EXPECT_TRUE(a.p().Events().Drain().empty());  // adopted silently, as the rest of a load
}

TEST(SessionLoadTest, OutcomeReadWhileLateReplayAppends) {
  // The agent may go on replaying after its reply, while the loading task
  // reads the outcome: every read sees one whole message, never a torn one.
  SessionLoadBootstrap record("s");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      const bool user = (i / 7) % 2 == 0;
      record.appendVisible(user ? "user" : "assistant", user ? "u" : "aaaaaaaaaaaaaaaa");
    }
    done = true;
  });
  while (!done) {
    LoadSessionOutcome o = record.Outcome();
    const char want = o.last_visible_role == "user" ? 'u' : 'a';
    EXPECT_EQ(o.last_visible_content.find_first_not_of(want), std::string::npos);
  }
  writer.join();
  EXPECT_EQ(record.Outcome().loaded_visible_messages, (20000 + 6) / 7);
  record.appendVisible("  ", "ignored");
  EXPECT_EQ(record.Outcome().loaded_visible_messages, (20000 + 6) / 7);
}

}  // namespace
}  // namespace velmora::acp
