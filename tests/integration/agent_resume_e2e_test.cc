// A chat whose agent process is stopped and started again through the real
// `velmora api` and its real runner, the scripted agent as the custom agent:
// what the user picked comes back after the session is loaded again, a
// changed agent reaches the chat that is open, and a failed turn leaves the
// chat ready for its next message.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http/client/client.h"
#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

// A model request the agent's provider refused, as the agent reports it.
constexpr const char* kRefusedPrompt =
    R"(steps:[{"op":"reply_error","error":{"code":-32603,)"
    R"("message":"Internal error: API Error: 400 {\"type\":\"invalid_request_error\"}"}}])";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The agent's modes and models as its new session gives them: "default"
// and "plan", "m1" and "m2", the first of each current.
Json Modes() {
  return {{"currentModeId", "default"},
          {"availableModes",
           {{{"id", "default"}, {"name", "Default"}}, {{"id", "plan"}, {"name", "Plan"}}}}};
}
Json Models() {
  return {{"currentModelId", "m1"},
          {"availableModels",
           {{{"modelId", "m1"}, {"name", "One"}}, {{"modelId", "m2"}, {"name", "Two"}}}}};
}

class AgentResumeE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The agent's definition as the custom agent "fake-agent": the scripted
  // agent with the scenario file, its pid file and `env` besides.
  Json Definition(const Json& env = Json::object(), const Json& args = Json::array()) const {
    Json env_vars = {{"ACP_AGENT_SCENARIO", scratch_ / "scenario.json"},
                     {"ACP_AGENT_PIDFILE", pidfile_}};
    env_vars.update(env);
    Json argv = Json::array({std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"});
    for (const Json& a : args) argv.push_back(a);
    return {{"name", "fake-agent"}, {"display_name", "Fake"},  {"runtime_channel", "binary"},
            {"command", "python3"}, {"args", std::move(argv)}, {"env_vars", std::move(env_vars)}};
  }

  // The server with its real runner, signed in, a chat, and the scripted
  // agent playing `scenario` (each prompt's steps ride in its text) with the
  // session's history kept across its processes.
  void Boot(Json scenario = Json::object(), const Json& env = Json::object()) {
    scratch_ = std::filesystem::temp_directory_path() /
               ("velmora-agent-resume-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    methods_ = scratch_ / "methods.jsonl";
    pidfile_ = scratch_ / "agent.pid";
    scenario["methods_log"] = methods_;
    scenario["history_file"] = scratch_ / "history.jsonl";
    std::ofstream(scratch_ / "scenario.json") << scenario;
    ASSERT_TRUE(server_.Start("velmora-agent-resume"));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    auto made = server_.Call("POST", "/api/acp/custom-agents", Definition(env).dump());
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
  }

  std::string Chat(const std::string& rest) const { return "/api/chats/" + chat_.chat_id + rest; }

  // Sends `prompt` to the agent (or to what `route` names) and waits for
  // the turn's end.
  void Turn(const std::string& prompt, Json route = {{"provider", "fake-agent"}}) {
    route["prompt"] = prompt;
    auto turn = server_.Call("POST", Chat("/turns"), route.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
    ASSERT_TRUE(TurnEnded());
  }
  bool TurnEnded() {
    return base::testing::Eventually([&] {
      return server_.Call("GET", Chat("/turns/active")).body.value("active", true) == false;
    });
  }

  // A first answered turn, checkpointed: later turns resume its session.
  void FirstTurn() {
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":1}])"));
    ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, 1).size(), 1u);
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return testing::CheckpointedSession(server_, chat_.chat_id) == "sess_1"; }));
  }

  // The pid of the agent process started last.
  pid_t AgentPid() const {
    auto lines = testing::JSONLines(pidfile_);
    return lines.empty() ? 0 : lines.back()["pid"].get<pid_t>();
  }

  // The agent's session requests since its last session/load, by method.
  std::vector<std::string> SinceLastLoad() const {
    std::vector<std::string> out;
    for (const Json& m : testing::JSONLines(methods_)) {
      const std::string method = m.value("method", "");
      if (method == "session/load") out.clear();
      if (method.starts_with("session/")) out.push_back(method);
    }
    return out;
  }
  std::vector<Json> Loads() const {
    std::vector<Json> out;
    for (const Json& m : testing::JSONLines(methods_)) {
      if (m.value("method", "") == "session/load") out.push_back(m["params"]);
    }
    return out;
  }

  // acp/stop, and the wait for the agent's end.
  void StopAgent() {
    const pid_t agent = AgentPid();
    auto stopped = server_.Call("POST", Chat("/acp/stop"));
    ASSERT_LT(stopped.status, 300) << stopped.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
  }

  // The idle stop after `seconds` without a prompt.
  void IdleAfter(int seconds) { testing::SetAgentIdleTimeout(server_, seconds); }
  bool AgentActive() { return server_.Call("GET", Chat("/acp/status")).body.value("active", true); }

  Json SessionState() {
    auto state = server_.Call("GET", Chat("/acp/session-state"));
    EXPECT_EQ(state.status, 200) << state.raw;
    return state.body;
  }

  ApiServer server_;
  testing::ChatIDs chat_;
  std::filesystem::path scratch_, methods_, pidfile_;
};

// The mode and model a user picked are set again on the loaded session
// before the next message's prompt, after a stop and after a failed turn
// alike, although the agent loads every session in its own defaults; the
// mode picker and the "mode" option both show the picked mode.
TEST_F(AgentResumeE2E, WhatTheUserPickedSurvivesAResumedSession) {
  const Json mode_option = {
      {"id", "mode"},
      {"name", "Mode"},
      {"category", "mode"},
      {"type", "select"},
      {"currentValue", "default"},
      {"options",
       {{{"value", "default"}, {"name", "Default"}}, {{"value", "plan"}, {"name", "Plan"}}}}};
  ASSERT_NO_FATAL_FAILURE(Boot({{"session_new",
                                 {{"sessionId", "sess_1"},
                                  {"modes", Modes()},
                                  {"models", Models()},
                                  {"configOptions", Json::array({mode_option})}}}}));
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", "plan"}}.dump());
  ASSERT_EQ(mode.status, 200) << mode.raw;
  auto model = server_.Call("POST", Chat("/acp/model"), Json{{"model_id", "m2"}}.dump());
  ASSERT_EQ(model.status, 200) << model.raw;

  struct Case {
    const char* name;
    std::function<void()> stop;
  } cases[] = {
      {"acp/stop", [&] { ASSERT_NO_FATAL_FAILURE(StopAgent()); }},
      {"a failed turn", [&] { ASSERT_NO_FATAL_FAILURE(Turn(kRefusedPrompt)); }},
  };
  size_t answers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t before = AgentPid();
    ASSERT_NO_FATAL_FAILURE(c.stop());
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
    auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
    ASSERT_EQ(got.size(), answers);
    EXPECT_EQ(got.back()["content"], "01");
    EXPECT_NE(AgentPid(), before);
    EXPECT_EQ(SinceLastLoad(), (std::vector<std::string>{"session/load", "session/set_mode",
                                                         "session/set_model", "session/prompt"}));
    Json state;
    EXPECT_TRUE(base::testing::Eventually([&] {
      state = SessionState();
      std::string option;
      for (const Json& o : state["config_options"]["config_options"]) {
        if (o.value("id", "") == "mode") option = o.value("current_value", "");
      }
      return state["modes"].value("current_mode_id", "") == "plan" && option == "plan" &&
             state["models"].value("current_model_id", "") == "m2";
    })) << state.dump();
  }
}

// The mode the agent's last prompt ran in, from its mode file.
std::string LastMode(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::string last;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// A pick outlives the server and its runner: picked with no turn after it,
// or switched to by the agent during a turn, then the server restarted in
// order, or both programs killed at once, the next message runs in it, the
// agent's own default included (this agent loads a session in the mode its
// last message ran in).
TEST_F(AgentResumeE2E, APickOutlivesARestartOfServerAndRunner) {
  const auto mode_file = std::filesystem::temp_directory_path() /
                         ("velmora-agent-resume-modes-" + std::to_string(::getpid()));
  std::filesystem::remove(mode_file);
  ASSERT_NO_FATAL_FAILURE(
      Boot({{"session_new", {{"sessionId", "sess_1"}, {"modes", Modes()}, {"models", Models()}}},
            {"mode_file", mode_file}}));
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  ASSERT_EQ(LastMode(mode_file), "default");
  auto model = server_.Call("POST", Chat("/acp/model"), Json{{"model_id", "m2"}}.dump());
  ASSERT_EQ(model.status, 200) << model.raw;

  struct Case {
    const char* name;
    const char* pick;      // picked with the mode setter
    const char* switched;  // else the agent switched to it during a turn
    std::function<void()> restart;
  } cases[] = {
      {"an orderly restart", "plan", "", [&] { ASSERT_TRUE(server_.Restart()); }},
      {"both killed, the default picked again", "default", "",
       [&] {
         server_.KillWithRunner();
         ASSERT_TRUE(server_.Restart());
       }},
      {"the agent's own switch in a turn, both killed", "", "plan",
       [&] {
         server_.KillWithRunner();
         ASSERT_TRUE(server_.Restart());
       }},
  };
  size_t answers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.pick;
    if (*c.pick) {
      auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", c.pick}}.dump());
      ASSERT_EQ(mode.status, 200) << mode.raw;
    } else {
      want = c.switched;
      ASSERT_NO_FATAL_FAILURE(
          Turn(R"(steps:[{"op":"update","update":{"sessionUpdate":"current_mode_update",)"
               R"("currentModeId":")" +
               want + R"("}}])"));
      ++answers;
      ASSERT_NE(LastMode(mode_file), want);  // the turn began in the other mode
    }
    ASSERT_NO_FATAL_FAILURE(c.restart());
    ASSERT_TRUE(server_.SignIn());
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
    auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
    ASSERT_EQ(got.size(), answers);
    EXPECT_EQ(got.back()["content"], "01");
    EXPECT_EQ(LastMode(mode_file), want);
    const std::vector<std::string> since = SinceLastLoad();
    EXPECT_EQ(std::ranges::count(since, "session/set_model"), 1) << ::testing::PrintToString(since);
    Json state;
    EXPECT_TRUE(base::testing::Eventually([&] {
      state = SessionState();
      return state["modes"].value("current_mode_id", "") == want &&
             state["models"].value("current_model_id", "") == "m2";
    })) << state.dump();
  }
  std::filesystem::remove(mode_file);
}

// A select option of `category` (also its id) over `values`, the first current.
Json CategoryOption(const std::string& category, const std::vector<std::string>& values) {
  Json choices = Json::array();
  for (const auto& v : values) choices.push_back({{"value", v}, {"name", v}});
  return {{"id", category},   {"name", category},          {"category", category},
          {"type", "select"}, {"currentValue", values[0]}, {"options", std::move(choices)}};
}

// The mode and the model picked last hold, whichever of its two routes
// (the mode or model route, the option of that category) or the agent's
// own switch during a turn picked them, after a stop, an orderly restart
// and both programs killed: the agent's next prompt runs in them, and the
// mode and model views show them as the options do.
TEST_F(AgentResumeE2E, TheLastPickOfASettingHoldsWhicheverRoutePickedIt) {
  const std::filesystem::path states =
      std::filesystem::temp_directory_path() /
      ("velmora-agent-resume-states-" + std::to_string(::getpid()));
  std::filesystem::remove(states);
  Json modes = Modes();
  modes["availableModes"].push_back({{"id", "accept"}, {"name", "Accept"}});
  Json models = Models();
  models["availableModels"].push_back({{"modelId", "m3"}, {"name", "Three"}});
  ASSERT_NO_FATAL_FAILURE(
      Boot({{"session_new",
             {{"sessionId", "sess_1"},
              {"modes", modes},
              {"models", models},
              {"configOptions", Json::array({CategoryOption("mode", {"default", "plan", "accept"}),
                                             CategoryOption("model", {"m1", "m2", "m3"})})}}},
            {"one_state", states}}));
  ASSERT_NO_FATAL_FAILURE(FirstTurn());

  // `by`: "acp/mode", "acp/model", "option" (the option of the same name),
  // or "agent" (its own switch in a turn) of `setting`.
  struct Pick {
    std::string by, setting, value;
  };
  struct Order {
    const char* name;
    std::vector<Pick> picks;
    const char* mode;
    const char* model;
  } orders[] = {
      {"the option, then the route",
       {{"option", "mode", "accept"},
        {"acp/mode", "mode", "plan"},
        {"option", "model", "m2"},
        {"acp/model", "model", "m3"}},
       "plan",
       "m3"},
      {"the route, then the option",
       {{"acp/mode", "mode", "plan"},
        {"option", "mode", "accept"},
        {"acp/model", "model", "m3"},
        {"option", "model", "m2"}},
       "accept",
       "m2"},
      {"the agent's switch, then a pick",
       {{"option", "mode", "accept"},
        {"agent", "mode", "plan"},
        {"acp/mode", "mode", "default"},
        {"option", "model", "m2"},
        {"agent", "model", "m3"},
        {"acp/model", "model", "m1"}},
       "default",
       "m1"},
      {"a pick, then the agent's switch",
       {{"option", "mode", "accept"},
        {"agent", "mode", "plan"},
        {"option", "model", "m2"},
        {"agent", "model", "m3"}},
       "plan",
       "m3"},
  };
  struct End {
    const char* name;
    std::function<void()> end;
  } ends[] = {
      {"acp/stop", [&] { ASSERT_NO_FATAL_FAILURE(StopAgent()); }},
      {"an orderly restart", [&] { ASSERT_TRUE(server_.Restart()); }},
      {"both killed",
       [&] {
         server_.KillWithRunner();
         ASSERT_TRUE(server_.Restart());
       }},
  };
  auto pick = [&](const Pick& p) {
    SCOPED_TRACE(p.by + " " + p.setting + "=" + p.value);
    if (p.by == "agent") {
      const bool mode = p.setting == "mode";
      Json update = {{"sessionUpdate", mode ? "current_mode_update" : "current_model_update"},
                     {mode ? "currentModeId" : "currentModelId", p.value}};
      ASSERT_NO_FATAL_FAILURE(
          Turn("steps:" + Json::array({{{"op", "update"}, {"update", update}}}).dump()));
      return;
    }
    auto picked =
        p.by == "option"
            ? server_.Call("POST", Chat("/acp/config-option"),
                           Json{{"config_id", p.setting}, {"value", p.value}}.dump())
            : server_.Call("POST", Chat("/" + p.by), Json{{p.setting + "_id", p.value}}.dump());
    ASSERT_EQ(picked.status, 200) << picked.raw;
  };
  for (const End& e : ends) {
    for (const Order& o : orders) {
      SCOPED_TRACE(std::string(o.name) + ", " + e.name);
      for (const Pick& p : o.picks) ASSERT_NO_FATAL_FAILURE(pick(p));
      ASSERT_NO_FATAL_FAILURE(e.end());
      ASSERT_TRUE(server_.SignIn());
      const pid_t before = AgentPid();
      ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":1}])"));
      ASSERT_NE(AgentPid(), before);
      const std::vector<Json> ran = testing::JSONLines(states);
      ASSERT_FALSE(ran.empty());
      EXPECT_EQ(ran.back(), (Json{{"mode", o.mode}, {"model", o.model}}));
      Json state;
      EXPECT_TRUE(base::testing::Eventually([&] {
        state = SessionState();
        std::map<std::string, std::string> option;
        for (const Json& opt : state["config_options"]["config_options"]) {
          option[opt.value("id", "")] = opt.value("current_value", "");
        }
        return state["modes"].value("current_mode_id", "") == o.mode && option["mode"] == o.mode &&
               state["models"].value("current_model_id", "") == o.model &&
               option["model"] == o.model;
      })) << state.dump();
    }
  }
  std::filesystem::remove(states);
}

// A changed agent definition reaches the open chat's next message: a new
// process with the new launch, which loads the chat's session and answers;
// a change made while a turn runs lets that turn end where it began.
TEST_F(AgentResumeE2E, AChangedAgentReachesTheOpenChat) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  auto put = [&](const Json& definition) {
    auto r = server_.Call("PUT", "/api/acp/custom-agents/fake-agent", definition.dump());
    ASSERT_EQ(r.status, 200) << r.raw;
  };
  struct Case {
    const char* name;
    Json definition;
    std::string launched;  // in the new agent's command line or environment
  } cases[] = {
      {"a new key", Definition({{"FAKE_API_KEY", "mended"}}), "FAKE_API_KEY=mended"},
      {"new arguments", Definition({{"FAKE_API_KEY", "mended"}}, {"--base-url=http://127.0.0.1:1"}),
       "--base-url=http://127.0.0.1:1"},
  };
  size_t answers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t before = AgentPid();
    const size_t loads = Loads().size();
    ASSERT_NO_FATAL_FAILURE(put(c.definition));
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
    auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
    ASSERT_EQ(got.size(), answers);
    EXPECT_EQ(got.back()["content"], "01");
    const pid_t now = AgentPid();
    ASSERT_NE(now, before);
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(before); }));
    const std::string proc = "/proc/" + std::to_string(now);
    EXPECT_NE((ReadFile(proc + "/cmdline") + ReadFile(proc + "/environ")).find(c.launched),
              std::string::npos);
    auto loaded = Loads();
    ASSERT_EQ(loaded.size(), loads + 1);
    EXPECT_EQ(loaded.back().value("sessionId", ""), "sess_1");
  }

  // Changed while a turn runs: the turn ends on its agent, the next one
  // starts the new launch.
  const auto gate = scratch_ / "gate";
  const pid_t running = AgentPid();
  auto turn = server_.Call("POST", Chat("/turns"),
                           Json{{"prompt", R"(steps:[{"op":"wait_file","path":")" + gate.string() +
                                               R"("},{"op":"updates","n":3}])"},
                                {"provider", "fake-agent"}}
                               .dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto sent = SinceLastLoad();
    return std::ranges::count(sent, "session/prompt") == 2;
  }));
  ASSERT_NO_FATAL_FAILURE(put(Definition({{"FAKE_API_KEY", "third"}})));
  std::ofstream(gate).close();
  ASSERT_TRUE(TurnEnded());
  auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
  ASSERT_EQ(got.size(), answers);
  EXPECT_EQ(got.back()["content"], "012");
  EXPECT_EQ(AgentPid(), running);
  ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":1}])"));
  ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, ++answers).size(), answers);
  ASSERT_NE(AgentPid(), running);
  EXPECT_NE(ReadFile("/proc/" + std::to_string(AgentPid()) + "/environ").find("FAKE_API_KEY=third"),
            std::string::npos);
}

// A failed turn ends only itself: the chat's session state reads idle, the
// phase the next message finds, with that turn's error; the next message
// is answered.
TEST_F(AgentResumeE2E, AFailedTurnLeavesTheChatIdleWithItsError) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  ASSERT_NO_FATAL_FAILURE(Turn(kRefusedPrompt));
  Json state;
  EXPECT_TRUE(base::testing::Eventually([&] {
    state = SessionState();
    return state["runtime"].value("error", "").find("API Error: 400") != std::string::npos;
  })) << state.dump();
  EXPECT_EQ(state["active"], false) << state.dump();
  EXPECT_EQ(state["runtime"]["phase"], "idle") << state.dump();
  EXPECT_EQ(state["runtime"]["provider_name"], "fake-agent") << state.dump();
  EXPECT_EQ(state["runtime"]["recovery"], Json({{"kind", "none"}, {"user_actionable", false}}))
      << state.dump();

  ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
  auto got = testing::FinalAnswers(server_, chat_.chat_id, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back()["content"], "01");
  EXPECT_TRUE(base::testing::Eventually([&] {
    state = SessionState();
    return state["runtime"] == Json({{"phase", "ready"}, {"provider_name", "fake-agent"}});
  })) << state.dump();
}

// An agent that ends on its own while nothing is asked of it, by exiting 0
// or by a SIGKILL, leaves the chat idle: the next message starts the agent
// again, which loads the chat's session and answers.
TEST_F(AgentResumeE2E, AnAgentThatEndsWhileIdleIsStartedAgainByTheNextMessage) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  struct Case {
    const char* name;
    std::string prompt;  // of the turn before the agent ends
    bool kill;           // the agent is killed after it, else it exits itself
  } cases[] = {
      {"exit 0",
       R"(steps:[{"op":"updates","n":1},{"op":"reply"},{"op":"sleep","s":1},)"
       R"({"op":"exit","code":0}])",
       false},
      {"SIGKILL", R"(steps:[{"op":"updates","n":1}])", true},
  };
  size_t answers = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Turn(c.prompt));
    ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, ++answers).size(), answers);
    const pid_t ended = AgentPid();
    if (c.kill) ::kill(ended, SIGKILL);
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(ended); }));
    Json state;
    EXPECT_TRUE(base::testing::Eventually([&] {
      state = SessionState();
      return state["runtime"].value("phase", "") == "idle";
    })) << state.dump();

    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
    auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
    ASSERT_EQ(got.size(), answers);
    EXPECT_EQ(got.back()["content"], "01");
    EXPECT_NE(AgentPid(), ended);
    EXPECT_EQ(SinceLastLoad().front(), "session/load");
  }
}

// A message sent while the idle stop still ends an agent slow to go (it
// shrugs off SIGTERM, and loads a session slowly) is answered on the next
// process, in the mode the user picked, whenever during the stop it came.
TEST_F(AgentResumeE2E, AMessageSentWhileTheIdleStopEndsTheAgentIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(Boot({{"session_new", {{"sessionId", "sess_1"}, {"modes", Modes()}}},
                                {"methods", {{"session/load", {{{"op", "sleep"}, {"s", 3}}}}}}},
                               {{"ACP_AGENT_IGNORE_TERM", "1"}}));
  ASSERT_NO_FATAL_FAILURE(FirstTurn());
  auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", "plan"}}.dump());
  ASSERT_EQ(mode.status, 200) << mode.raw;
  struct Row {
    const char* name;
    std::function<void(pid_t)> until;  // given the agent being stopped
  };
  const Row rows[] = {
      {"the agent still ending",
       [&](pid_t agent) {
         ASSERT_TRUE(base::testing::Eventually([&] { return !AgentActive(); }));
         ASSERT_FALSE(base::testing::ProcessEnded(agent));
       }},
      {"the agent just ended",
       [&](pid_t agent) {
         ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
       }},
      {"the stop over",
       [&](pid_t agent) {
         ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
         ASSERT_TRUE(base::testing::Eventually(
             [&] { return SessionState()["runtime"].value("phase", "") == "idle"; }));
       }},
  };
  ASSERT_NO_FATAL_FAILURE(IdleAfter(1));
  size_t answers = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t agent = AgentPid();
    ASSERT_NO_FATAL_FAILURE(row.until(agent));
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":2}])"));
    auto got = testing::FinalAnswers(server_, chat_.chat_id, ++answers);
    ASSERT_EQ(got.size(), answers);
    EXPECT_EQ(got.back()["content"], "01");
    EXPECT_NE(AgentPid(), agent);
    EXPECT_EQ(SinceLastLoad(),
              (std::vector<std::string>{"session/load", "session/set_mode", "session/prompt"}));
  }
}

// What the agent started for the user runs on through our own stops (the
// idle stop, the next message's new launch, the restart after a refused
// prompt); the chat's delete, or its acp/stop, ends what every launch
// started, and none of it writes after.
TEST_F(AgentResumeE2E, TheAgentsJobsOutliveOurStopsAndEndWithTheChat) {
  std::vector<testing::ChatEnd> rows = testing::UserChatEnds(server_, chat_);
  // No agent left to stop: its jobs end all the same.
  rows.push_back(
      {"chat deleted after an idle stop", [&] {
         const pid_t agent = AgentPid();
         ASSERT_NO_FATAL_FAILURE(IdleAfter(1));
         ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
         ASSERT_TRUE(base::testing::Eventually([&] { return !AgentActive(); }));
         testing::DeleteChat(server_, chat_.chat_id);
       }});
  for (const testing::ChatEnd& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Boot());
    const std::string base = (scratch_ / "job").string();
    auto job = [&](const std::string& role) {
      const std::string command = "setsid python3 " + std::string(VELMORA_FAKES_DIR) +
                                  "/agent_job.py " + base + " " + role +
                                  " 30 </dev/null >/dev/null 2>&1 &";
      return "steps:" + Json::array({{{"op", "shell"}, {"command", command}}}).dump();
    };
    std::vector<pid_t> jobs;
    auto started = [&](const std::string& role) {
      const std::filesystem::path file = base + "." + role + ".pid";
      ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(file); }));
      pid_t pid = 0;
      std::ifstream(file) >> pid;
      ASSERT_GT(pid, 0);
      jobs.push_back(pid);
    };
    auto runOn = [&] {
      for (const pid_t pid : jobs) ASSERT_FALSE(base::testing::ProcessEnded(pid)) << pid;
    };
    ASSERT_NO_FATAL_FAILURE(Turn(job("first")));
    ASSERT_NO_FATAL_FAILURE(started("first"));
    const pid_t first = AgentPid();
    ASSERT_NO_FATAL_FAILURE(IdleAfter(1));
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(first); }));
    ASSERT_NO_FATAL_FAILURE(IdleAfter(0));
    ASSERT_NO_FATAL_FAILURE(runOn());
    ASSERT_NO_FATAL_FAILURE(Turn(job("second")));  // a new launch
    ASSERT_NO_FATAL_FAILURE(started("second"));
    ASSERT_NE(AgentPid(), first);
    ASSERT_NO_FATAL_FAILURE(Turn(kRefusedPrompt));
    const pid_t refused = AgentPid();
    ASSERT_NO_FATAL_FAILURE(Turn(R"(steps:[{"op":"updates","n":1}])"));  // restarted
    ASSERT_NE(AgentPid(), refused);
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(refused); }));
    ASSERT_NO_FATAL_FAILURE(runOn());

    ASSERT_NO_FATAL_FAILURE(row.end());
    for (const pid_t pid : jobs) {
      EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }))
          << "job " << pid << " lives on";
    }
    for (const char* role : {"first", "second"}) {
      EXPECT_FALSE(std::filesystem::exists(base + "." + role + ".written")) << role;
    }
    for (const pid_t pid : jobs) {
      if (!base::testing::ProcessEnded(pid)) ::kill(pid, SIGKILL);
    }
    server_.Stop();
  }
}

// A switch of the chat by its next message to another agent or to a
// model is one of our own stops: the agent ends, and the job it started
// runs on through the answered turn; the chat's delete ends it.
TEST_F(AgentResumeE2E, TheAgentsJobsOutliveASwitchAndEndWithTheChat) {
  testing::PythonFake model;
  ASSERT_TRUE(model.Start("model_apis.py"));
  struct Row {
    const char* name;
    std::function<void()> next;  // the message of the switch
  };
  const Row rows[] = {
      {"to another agent",
       [&] {
         Json other = Definition();
         other["name"] = "other-agent";
         auto made = server_.Call("POST", "/api/acp/custom-agents", other.dump());
         ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
         ASSERT_NO_FATAL_FAILURE(
             Turn(R"(steps:[{"op":"updates","n":1}])", {{"provider", "other-agent"}}));
       }},
      {"to a model",
       [&] {
         auto provider = server_.Call("POST", "/api/llm/local-providers",
                                      Json{{"id", "lab-gpu"},
                                           {"display_name", "Lab GPU"},
                                           {"base_url", model.base + "/v1"},
                                           {"api_key", "sk-local-test"},
                                           {"models", {{{"id", "qwen"}}}}}
                                          .dump());
         ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;
         http::Client client;
         auto scripted = client.Fetch(
             base::Context::Background(),
             {.method = "POST",
              .url = model.base + "/_fake/script",
              .body = Json{{"script", "openai_text"}, {"tokens", {"from ", "the model"}}}.dump()},
             1 << 20);
         ASSERT_TRUE(scripted && scripted->status == 200);
         ASSERT_NO_FATAL_FAILURE(Turn("Go on", {{"provider", "lab-gpu"}, {"model", "qwen"}}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Boot());
    const std::string base = (scratch_ / "job").string();
    const std::string command = "setsid python3 " + std::string(VELMORA_FAKES_DIR) +
                                "/agent_job.py " + base +
                                " switched 30 </dev/null >/dev/null 2>&1 &";
    ASSERT_NO_FATAL_FAILURE(
        Turn("steps:" + Json::array({{{"op", "shell"}, {"command", command}}}).dump()));
    const std::filesystem::path file = base + ".switched.pid";
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(file); }));
    pid_t job = 0;
    std::ifstream(file) >> job;
    ASSERT_GT(job, 0);
    const pid_t agent = AgentPid();

    ASSERT_NO_FATAL_FAILURE(row.next());
    ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, 2).size(), 2u);
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
    EXPECT_FALSE(base::testing::ProcessEnded(job)) << "the switch ended job " << job;

    ASSERT_NO_FATAL_FAILURE(testing::DeleteChat(server_, chat_.chat_id));
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(job); }))
        << "job " << job << " lives on";
    EXPECT_FALSE(std::filesystem::exists(base + ".switched.written"));
    if (!base::testing::ProcessEnded(job)) ::kill(job, SIGKILL);
    server_.Stop();
  }
}

}  // namespace
}  // namespace velmora
