// A resumed agent session through the real `velmora api` process and its
// real runner: the scripted agent answers session/load and goes on
// replaying its history after the answer. What it replays stays history,
// however long the replay runs and whether or not the turn that started
// the load is cancelled meanwhile; a cancelled turn's prompt never reaches
// the agent. A stop or the server's end during a start or a replay ends
// that agent at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

class AgentLoadSettleE2E : public ::testing::Test {
 protected:
  // The server with its real runner and the scripted agent, which keeps its
  // history across processes and, on session/load, replays `chunks` more
  // chunks after its answer, one every `pace` seconds.
  void Boot(int chunks, double pace) {
    ASSERT_NO_FATAL_FAILURE(
        BootWith({{"load_replay_after", {{"chunks", chunks}, {"pace", pace}, {"marks", ""}}}}));
  }

  // The server and the scripted agent, which plays `extra` (its history
  // kept across processes; a "marks" left blank is filled in).
  void BootWith(Json extra) {
    ASSERT_TRUE(server_.Start("velmora-load-settle"));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    const std::filesystem::path dir = server_.home() / "agent";
    std::filesystem::create_directories(dir);
    methods_ = dir / "methods.jsonl";
    marks_ = dir / "replayed.txt";
    pidfile_ = dir / "agent.pid";
    history_ = dir / "history.jsonl";
    if (extra.contains("load_replay_after")) extra["load_replay_after"]["marks"] = marks_;
    ASSERT_NO_FATAL_FAILURE(server_.AddScriptedAgent(Plays(std::move(extra)).dump(),
                                                     Json{{"ACP_AGENT_PIDFILE", pidfile_}}));
  }

  // The scenario `extra` with the methods log and the kept history.
  Json Plays(Json extra) const {
    extra["methods_log"] = methods_;
    extra["history_file"] = history_;
    return extra;
  }

  // The agent's next processes play `extra` (the agent reads its scenario
  // as it starts).
  void Replays(Json extra) const {
    std::ofstream(server_.home() / "scenario.json") << Plays(std::move(extra)).dump();
  }

  // The stored status of turn `id`, "" without its row.
  std::string TurnStatus(const std::string& id) {
    return testing::StoredText(server_, "SELECT status FROM runtime_turns WHERE id = ?", id);
  }

  // Starts a turn whose agent answers `answer`; its id.
  std::string Start(const std::string& prompt, const std::string& answer) {
    const Json steps = {{{"op", "update"},
                         {"update",
                          {{"sessionUpdate", "agent_message_chunk"},
                           {"content", {{"type", "text"}, {"text", answer}}}}}}};
    auto turn = server_.Call(
        "POST", "/api/chats/" + chat_.chat_id + "/turns",
        Json{{"prompt", prompt + " steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(turn.status, 201) << turn.raw;
    return turn.body.value("turn_id", "");
  }

  bool TurnEnded() {
    return base::testing::Eventually([&] {
      return server_.Call("GET", "/api/chats/" + chat_.chat_id + "/turns/active")
                 .body.value("active", true) == false;
    });
  }

  // Sends a turn and waits for its end.
  void Say(const std::string& prompt, const std::string& answer) {
    ASSERT_FALSE(Start(prompt, answer).empty());
    ASSERT_TRUE(TurnEnded());
  }

  // Stops the chat's agent process, so the next turn loads its session on
  // a new one.
  void StopTheAgent() {
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return testing::CheckpointedSession(server_, chat_.chat_id) == "sess_1"; }));
    const pid_t agent = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
    auto stopped = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/acp/stop");
    ASSERT_LT(stopped.status, 300) << stopped.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
    std::filesystem::remove(marks_);
  }

  // How many chunks the agent has replayed after its last load answer.
  size_t Replayed() {
    std::ifstream in(marks_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // The texts of the prompts the agent received.
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (const Json& m : testing::JSONLines(methods_)) {
      if (m.value("method", "") != "session/prompt") continue;
      out.emplace_back();
      for (const Json& b : m["params"].value("prompt", Json::array())) {
        out.back() += b.value("text", "");
      }
    }
    return out;
  }

  // The contents of the last `n` of the chat's stored final answers, once
  // it has `total` of them (with a failure when they do not come).
  std::vector<std::string> LastAnswers(size_t total, size_t n) {
    std::vector<std::string> out;
    const std::vector<Json> answers = testing::FinalAnswers(server_, chat_.chat_id, total);
    EXPECT_EQ(answers.size(), total);
    for (size_t i = answers.size() >= n ? answers.size() - n : 0; i < answers.size(); ++i) {
      out.push_back(answers[i].value("content", ""));
    }
    return out;
  }

  ApiServer server_;
  testing::ChatIDs chat_;
  std::filesystem::path methods_, marks_, pidfile_, history_;
};

// A turn cancelled while the resumed session still replays, right after the
// load's answer, halfway and late: its prompt is never sent, and the next
// two answers hold their own replies alone.
TEST_F(AgentLoadSettleE2E, ACancelDuringTheLoadsReplayStopsTheMessageItCancels) {
  constexpr int kChunks = 45;
  ASSERT_NO_FATAL_FAILURE(Boot(kChunks, 0.03));
  ASSERT_NO_FATAL_FAILURE(Say("hello", "ack-first"));
  size_t answered = 1;
  for (const size_t point : {1, kChunks / 3, kChunks * 2 / 3}) {
    SCOPED_TRACE("cancelled after " + std::to_string(point) + " replayed chunks");
    const std::string tag = "point" + std::to_string(point);
    ASSERT_NO_FATAL_FAILURE(StopTheAgent());
    const std::string turn = Start("stopped-" + tag, "never-" + tag);
    ASSERT_FALSE(turn.empty());
    ASSERT_TRUE(base::testing::Eventually([&] { return Replayed() >= point; }));
    auto cancelled =
        server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns/" + turn + "/cancel");
    ASSERT_LT(cancelled.status, 300) << cancelled.raw;
    EXPECT_TRUE(cancelled.body.value("cancelled", false)) << cancelled.raw;
    ASSERT_TRUE(TurnEnded());

    ASSERT_NO_FATAL_FAILURE(Say("next-" + tag, "own-a-" + tag));
    ASSERT_NO_FATAL_FAILURE(Say("then-" + tag, "own-b-" + tag));
    answered += 2;
    EXPECT_EQ(LastAnswers(answered, 2), (std::vector<std::string>{"own-a-" + tag, "own-b-" + tag}));
    for (const std::string& prompt : Prompts()) {
      EXPECT_EQ(prompt.find("stopped-" + tag), std::string::npos) << prompt;
    }
  }
}

// A replay that runs on for five seconds after the load's answer: the turn
// that loaded the session and the one after it hold nothing of it.
TEST_F(AgentLoadSettleE2E, AReplayThatKeepsGoingIsStillHistory) {
  constexpr int kChunks = 170;
  ASSERT_NO_FATAL_FAILURE(Boot(kChunks, 0.03));
  ASSERT_NO_FATAL_FAILURE(Say("hello", "ack-first"));
  ASSERT_NO_FATAL_FAILURE(StopTheAgent());
  ASSERT_NO_FATAL_FAILURE(Say("resumed", "own-resumed"));
  // The whole replay is out before the next turn starts.
  ASSERT_TRUE(base::testing::Eventually([&] { return Replayed() == kChunks; }));
  ASSERT_NO_FATAL_FAILURE(Say("after", "own-after"));
  EXPECT_EQ(LastAnswers(3, 2), (std::vector<std::string>{"own-resumed", "own-after"}));
}

// A stop while the chat's agent starts slowly, or while its loaded session
// replays for 40 s after the load's answer, ends that agent at once: the
// turn waiting for it ends cancelled, its prompt never reaches the agent,
// and the next message is answered.
TEST_F(AgentLoadSettleE2E, AStopDuringAStartOrAReplayEndsTheTurnItHolds) {
  const Json replay = {{"load_replay_after", {{"chunks", 400}, {"pace", 0.1}, {"marks", ""}}}};
  ASSERT_NO_FATAL_FAILURE(BootWith(replay));
  ASSERT_NO_FATAL_FAILURE(Say("hello", "ack-first"));
  struct Case {
    const char* name;
    Json plays;  // by the process the stopped turn starts
    std::function<bool()> stop_when;
  } cases[] = {
      {"a replay just begun", replay, [&] { return Replayed() >= 1; }},
      {"a replay halfway through its bound", replay, [&] { return Replayed() >= 100; }},
      {"a slow start",
       {{"on_start", {{{"op", "sleep"}, {"s", 6}}}}},
       [&] { return std::filesystem::exists(pidfile_); }},
  };
  size_t answered = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(answered);
    ASSERT_NO_FATAL_FAILURE(StopTheAgent());
    std::filesystem::remove(pidfile_);
    Json plays = c.plays;
    if (plays.contains("load_replay_after")) plays["load_replay_after"]["marks"] = marks_;
    Replays(plays);
    const std::string turn = Start("stopped-" + tag, "never-" + tag);
    ASSERT_FALSE(turn.empty());
    ASSERT_TRUE(base::testing::Eventually(c.stop_when));
    const auto asked = std::chrono::steady_clock::now();
    auto stopped = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/acp/stop");
    ASSERT_EQ(stopped.status, 204) << stopped.raw;
    ASSERT_TRUE(TurnEnded());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(base::testing::Eventually([&] { return TurnStatus(turn) == "cancelled"; }))
        << TurnStatus(turn);

    Replays(Json::object());
    ASSERT_NO_FATAL_FAILURE(Say("next-" + tag, "own-" + tag));
    ++answered;
    EXPECT_EQ(LastAnswers(answered, 1), (std::vector<std::string>{"own-" + tag}));
    for (const std::string& prompt : Prompts()) {
      EXPECT_EQ(prompt.find("stopped-" + tag), std::string::npos) << prompt;
    }
  }
}

// The server told to end (SIGTERM) while a resumed session replays for
// 40 s: it ends within seconds, not at the replay's end, with no prompt
// sent and the turn ended as the others the server's end meets.
TEST_F(AgentLoadSettleE2E, TheServersEndDuringAReplayIsNotHeldByIt) {
  ASSERT_NO_FATAL_FAILURE(Boot(400, 0.1));
  ASSERT_NO_FATAL_FAILURE(Say("hello", "ack-first"));
  ASSERT_NO_FATAL_FAILURE(StopTheAgent());
  std::filesystem::remove(pidfile_);
  const std::string turn = Start("stopped", "never");
  ASSERT_FALSE(turn.empty());
  ASSERT_TRUE(base::testing::Eventually([&] { return Replayed() >= 1; }));
  const pid_t agent = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
  const auto asked = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); },
                                        std::chrono::seconds(10)));
  for (const std::string& prompt : Prompts()) {
    EXPECT_EQ(prompt.find("stopped"), std::string::npos) << prompt;
  }
  // Its turn ends as every turn the server's end met: cancelled once the
  // server is back.
  ASSERT_TRUE(server_.Restart());
  EXPECT_TRUE(base::testing::Eventually([&] { return TurnStatus(turn) == "cancelled"; }))
      << TurnStatus(turn);
}

}  // namespace
}  // namespace velmora
