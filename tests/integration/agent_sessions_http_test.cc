// A chat's agent session controlled through the real `velmora api` and its
// local runner: ensure, connect, mode and state, the workspace's process
// list, the rules file deciding permission requests, stop and status; and
// the same routes refusing what they must.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"
#include "tests/integration/rival_answers_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

// Edits of NOTE.md are allowed, commands refused, the rest asked.
constexpr const char* kRules = R"(version: 1
default: ask
rules:
  edit:
    action: ask
    patterns:
      - pattern: "NOTE.md"
        action: allow
  execute:
    action: deny
)";

class AgentSessionsHTTPTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_pid_ > 0 && !base::testing::ProcessEnded(agent_pid_)) ::kill(-agent_pid_, SIGKILL);
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The server with the rules file in its data directory, signed in, and a
  // chat without an agent; the custom agent "fake-agent" runs the scripted
  // agent with `scenario`.
  void Boot(Json scenario) {
    scratch_ = std::filesystem::temp_directory_path() /
               ("velmora-agent-sessions-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    methods_ = scratch_ / "methods.jsonl";
    pidfile_ = scratch_ / "agent.pid";
    signals_ = scratch_ / "agent.signals";
    answers_ = scratch_ / "answers.jsonl";
    scenario["methods_log"] = methods_;
    std::ofstream(scratch_ / "scenario.json") << scenario.dump();
    ASSERT_TRUE(
        server_.Start("velmora-agent-sessions", {.prepare = [](const std::filesystem::path& home) {
                        const auto data = home / ".velmora-dev";
                        std::filesystem::create_directories(data);
                        std::filesystem::permissions(data, std::filesystem::perms::owner_all);
                        std::ofstream(data / "permissions.yaml") << kRules;
                      }}));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    auto made = server_.Call("POST", "/api/acp/custom-agents",
                             Json{{"name", "fake-agent"},
                                  {"display_name", "Fake"},
                                  {"runtime_channel", "binary"},
                                  {"command", "python3"},
                                  {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                                  {"env_vars",
                                   {{"ACP_AGENT_SCENARIO", (scratch_ / "scenario.json").string()},
                                    {"ACP_AGENT_PIDFILE", pidfile_.string()},
                                    {"ACP_AGENT_SIGNALFILE", signals_.string()},
                                    {"ACP_AGENT_REPLIES", answers_.string()}}}}
                                 .dump());
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
  }

  std::string Chat(const std::string& rest) const { return "/api/chats/" + chat_.chat_id + rest; }

  // The messages of the server's log records, in order.
  std::vector<Json> LogRecords() const {
    std::vector<Json> out;
    const auto logs = server_.home() / ".velmora-dev" / "logs";
    if (!std::filesystem::is_directory(logs)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().extension() != ".jsonl") continue;
      for (Json& r : testing::JSONLines(entry.path())) out.push_back(std::move(r));
    }
    return out;
  }

  // The agent session the chat's resume checkpoint holds, "" when none.
  std::string CheckpointedSession() const {
    return testing::CheckpointedSession(server_, chat_.chat_id);
  }

  long Received(const std::string& method) const {
    long n = 0;
    for (const Json& m : testing::JSONLines(methods_)) n += m.value("method", "") == method;
    return n;
  }

  // Moves the workspace to an account the signed-in developer is no member
  // of, straight in the server's SQLite file.
  void GiveWorkspaceAway(const std::string& workspace_id) {
    const auto path = server_.home() / ".velmora-dev" / "velmora.dev.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const std::string sql =
        "INSERT OR IGNORE INTO accounts (id, name, kind, created_at, updated_at) VALUES "
        "('acct-stranger', 'Stranger', 'personal', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z');"
        "DELETE FROM workspace_memberships WHERE workspace_id = '" +
        workspace_id +
        "';"
        "UPDATE workspaces SET account_id = 'acct-stranger' WHERE id = '" +
        workspace_id + "';";
    char* err = nullptr;
    // The id is the server's own answer, not input of this test's making.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  ApiServer server_;
  testing::ChatIDs chat_;
  // The client's answers to the agent's own requests, as the agent read them.
  std::filesystem::path scratch_, methods_, pidfile_, signals_, answers_;
  pid_t agent_pid_ = -1;
};

TEST_F(AgentSessionsHTTPTest, WithoutAnAgentNothingRunsAndTheRulesFileIsLoaded) {
  ASSERT_NO_FATAL_FAILURE(Boot(Json::object()));

  auto ensured = server_.Call("POST", Chat("/acp/ensure"));
  ASSERT_EQ(ensured.status, 200) << ensured.raw;
  EXPECT_EQ(ensured.body["status"], "stopped") << ensured.raw;
  EXPECT_EQ(ensured.body["modes"]["supported"], false) << ensured.raw;
  EXPECT_FALSE(std::filesystem::exists(pidfile_)) << "no agent may start for ensure";

  auto processes = server_.Call("GET", "/api/workspaces/" + chat_.workspace_id + "/acp/processes");
  ASSERT_EQ(processes.status, 200) << processes.raw;
  EXPECT_EQ(processes.body, Json({{"processes", Json::array()}}));

  auto install = server_.Call("POST", "/api/acp/providers/none/install");
  EXPECT_EQ(install.status, 404);
  EXPECT_NE(install.raw.find("install failed: unknown provider: none"), std::string::npos)
      << install.raw;

  // The rules file of the data directory, named as the source.
  const std::string rules = (server_.home() / ".velmora-dev" / "permissions.yaml").string();
  bool loaded = false;
  for (const Json& r : LogRecords()) {
    if (r.value("msg", "") == "permission config loaded") {
      loaded = true;
      EXPECT_EQ(r.value("source", ""), rules) << r.dump();
    }
    EXPECT_NE(r.value("msg", ""), "failed to load permission config") << r.dump();
  }
  EXPECT_TRUE(loaded) << "no \"permission config loaded\" record";

  // Refusals: a body that is not the object asked for, no sign-in, another
  // account's chat and a chat that does not exist; none starts an agent.
  struct Row {
    const char* what;
    std::string method, path, body;
    bool signed_in;
    int status;
  };
  const std::vector<Row> rows = {
      {"truncated body", "POST", Chat("/acp/connect"), R"({"provider_name":)", true, 400},
      {"provider not a string", "POST", Chat("/acp/connect"), R"({"provider_name":["x"]})", true,
       400},
      {"body an array", "POST", Chat("/acp/mode"), R"(["mode_id"])", true, 400},
      {"no mode", "POST", Chat("/acp/mode"), R"({"mode_id":""})", true, 400},
      {"anonymous connect", "POST", Chat("/acp/connect"), R"({"provider_name":"fake-agent"})",
       false, 401},
      {"anonymous stop", "POST", Chat("/acp/stop"), "", false, 401},
      {"unknown chat", "POST", "/api/chats/no-such-chat/acp/connect",
       R"({"provider_name":"fake-agent"})", true, 404},
  };
  for (const Row& row : rows) {
    auto got = server_.Call(row.method, row.path, row.body, row.signed_in);
    EXPECT_EQ(got.status, row.status) << row.what << ": " << got.raw;
  }

  // A second chat, then handed to another account: every route refuses it.
  std::filesystem::create_directories(server_.home() / "other");
  testing::ChatIDs other = testing::BootstrapChat(
      server_.home() / "other", [&](const std::string& m, const std::string& p,
                                    const std::string& b) { return server_.Call(m, p, b); });
  ASSERT_FALSE(other.chat_id.empty());
  ASSERT_NO_FATAL_FAILURE(GiveWorkspaceAway(other.workspace_id));
  const std::string theirs = "/api/chats/" + other.chat_id;
  for (const auto& [method, path, body] : std::vector<std::array<std::string, 3>>{
           {"POST", theirs + "/acp/connect", R"({"provider_name":"fake-agent"})"},
           {"POST", theirs + "/acp/ensure", ""},
           {"POST", theirs + "/acp/stop", ""},
           {"GET", theirs + "/acp/status", ""},
           {"GET", theirs + "/acp/session-state", ""},
           {"POST", theirs + "/acp/mode", R"({"mode_id":"code"})"},
           {"GET", theirs + "/acp/debug", ""},
           {"GET", "/api/workspaces/" + other.workspace_id + "/acp/processes", ""},
       }) {
    auto got = server_.Call(method, path, body);
    EXPECT_TRUE(got.status == 403 || got.status == 404) << method << " " << path << ": " << got.raw;
  }
  EXPECT_FALSE(std::filesystem::exists(pidfile_)) << "a refused request started an agent";
}

TEST_F(AgentSessionsHTTPTest, ConnectModeRulesAndStopThroughTheRealRunner) {
  const Json modes = {
      {"currentModeId", "ask"},
      {"availableModes", {{{"id", "ask"}, {"name", "Ask"}}, {{"id", "code"}, {"name", "Code"}}}}};
  const Json options = {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                        {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}};
  auto ask = [&](const char* id, const char* kind, const char* title) {
    return Json{{"op", "request"},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "sess_1"},
                  {"toolCall", {{"toolCallId", id}, {"kind", kind}, {"title", title}}},
                  {"options", options}}}};
  };
  ASSERT_NO_FATAL_FAILURE(Boot({{"session_new", {{"sessionId", "sess_1"}, {"modes", modes}}},
                                {"prompt",
                                 {ask("edit-1", "edit", "NOTE.md"),
                                  {{"op", "update"},
                                   {"update",
                                    {{"sessionUpdate", "agent_message_chunk"},
                                     {"content", {{"type", "text"}, {"text", "|"}}}}}},
                                  ask("run-1", "execute", "make clean")}}}));

  auto connected =
      server_.Call("POST", Chat("/acp/connect"), Json{{"provider_name", "fake-agent"}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.raw;
  EXPECT_EQ(connected.body["status"], "ready") << connected.raw;
  EXPECT_EQ(connected.body["session_id"], "sess_1") << connected.raw;
  EXPECT_EQ(connected.body["modes"]["supported"], true) << connected.raw;
  EXPECT_EQ(connected.body["modes"]["current_mode_id"], "ask") << connected.raw;
  EXPECT_EQ(connected.body["modes"]["available_modes"].size(), 2u) << connected.raw;
  const std::string process_id = connected.body.value("process_id", "");
  EXPECT_FALSE(process_id.empty()) << connected.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
  agent_pid_ = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();

  // A second connect answers from the live session without asking again.
  auto again =
      server_.Call("POST", Chat("/acp/connect"), Json{{"provider_name", "fake-agent"}}.dump());
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["process_id"], process_id);
  EXPECT_EQ(Received("session/new"), 1);

  auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", "code"}}.dump());
  ASSERT_EQ(mode.status, 200) << mode.raw;
  EXPECT_EQ(mode.body, Json({{"success", true}, {"current_mode_id", "code"}}));
  EXPECT_EQ(Received("session/set_mode"), 1);
  auto state = server_.Call("GET", Chat("/acp/session-state"));
  ASSERT_EQ(state.status, 200) << state.raw;
  EXPECT_EQ(state.body["modes"]["current_mode_id"], "code") << state.raw;
  EXPECT_EQ(state.body["chat_id"], chat_.chat_id);
  EXPECT_EQ(state.body["workspace_id"], chat_.workspace_id);
  EXPECT_EQ(state.body["active"], true) << state.raw;

  // The workspace lists the chat's process (the runner reports it on its own).
  const std::string listing = "/api/workspaces/" + chat_.workspace_id + "/acp/processes";
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto got = server_.Call("GET", listing);
    return got.status == 200 && got.body["processes"].size() == 1;
  })) << server_.Call("GET", listing).raw;
  const Json listed = server_.Call("GET", listing).body["processes"][0];
  EXPECT_NE(listed.dump().find(chat_.chat_id), std::string::npos) << listed.dump();
  EXPECT_NE(listed.dump().find(process_id), std::string::npos) << listed.dump();

  // A turn whose two permission requests the rules decide: nobody answers
  // here, so the turn only ends if neither was asked.
  auto turn = server_.Call("POST", Chat("/turns"),
                           Json{{"prompt", "edit and run"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  auto answers = testing::FinalAnswers(server_, chat_.chat_id, 1);
  ASSERT_EQ(answers.size(), 1u);
  const std::string content = answers[0].value("content", "");
  const size_t bar = content.find('|');
  ASSERT_NE(bar, std::string::npos) << content;
  auto edit = base::ParseJSON(content.substr(0, bar));
  auto run = base::ParseJSON(content.substr(bar + 1));
  ASSERT_TRUE(edit && run) << content;
  EXPECT_EQ((*edit)["result"]["outcome"], Json({{"outcome", "selected"}, {"optionId", "yes"}}))
      << content;
  EXPECT_EQ((*run)["result"]["outcome"], Json({{"outcome", "selected"}, {"optionId", "no"}}))
      << content;
  EXPECT_EQ(Received("session/new"), 1) << "the turn must reuse the connected session";

  // Stop: the agent is asked to end with SIGTERM, and the chat is inactive.
  auto stopped = server_.Call("POST", Chat("/acp/stop"));
  EXPECT_EQ(stopped.status, 204) << stopped.raw;
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent_pid_); }));
  std::ifstream got_signals(signals_);
  std::string first_signal;
  std::getline(got_signals, first_signal);
  EXPECT_EQ(first_signal, "SIGTERM");
  auto status = server_.Call("GET", Chat("/acp/status"));
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["active"], false) << status.raw;
}

// An agent that confirms a mode only through its "mode" option, and that
// option only through a mode update: after either route both pickers show
// the mode the agent is in, and the mode route answers it.
TEST_F(AgentSessionsHTTPTest, BothModePickersShowTheModeAnAgentConfirmedThroughTheOther) {
  const Json values = {{{"value", "default"}, {"name", "Manual"}},
                       {{"value", "acceptEdits"}, {"name", "Accept edits"}},
                       {{"value", "plan"}, {"name", "Plan"}}};
  const Json modes = {{"currentModeId", "default"},
                      {"availableModes",
                       {{{"id", "default"}, {"name", "Manual"}},
                        {{"id", "acceptEdits"}, {"name", "Accept edits"}},
                        {{"id", "plan"}, {"name", "Plan"}}}}};
  const Json mode_option = {{"id", "mode"},
                            {"name", "Mode"},
                            {"category", "mode"},
                            {"type", "select"},
                            {"currentValue", "default"},
                            {"options", values}};
  ASSERT_NO_FATAL_FAILURE(Boot(
      {{"session_new",
        {{"sessionId", "sess_1"}, {"modes", modes}, {"configOptions", Json::array({mode_option})}}},
       {"mode_via_option", "mode"},
       {"option_via_mode", "mode"}}));
  auto connected =
      server_.Call("POST", Chat("/acp/connect"), Json{{"provider_name", "fake-agent"}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
  agent_pid_ = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();

  // Both views of the mode as the state route reads them.
  auto views = [&] {
    auto state = server_.Call("GET", Chat("/acp/session-state"));
    EXPECT_EQ(state.status, 200) << state.raw;
    std::string option;
    for (const Json& o : state.body["config_options"]["config_options"]) {
      if (o.value("id", "") == "mode") option = o.value("current_value", "");
    }
    return std::pair{state.body["modes"].value("current_mode_id", ""), option};
  };
  auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", "acceptEdits"}}.dump());
  ASSERT_EQ(mode.status, 200) << mode.raw;
  EXPECT_EQ(mode.body, Json({{"success", true}, {"current_mode_id", "acceptEdits"}}));
  EXPECT_EQ(views(), (std::pair<std::string, std::string>{"acceptEdits", "acceptEdits"}));

  auto option = server_.Call("POST", Chat("/acp/config-option"),
                             Json{{"config_id", "mode"}, {"value", "plan"}}.dump());
  ASSERT_EQ(option.status, 200) << option.raw;
  EXPECT_EQ(option.body, Json({{"success", true}, {"config_id", "mode"}, {"value", "plan"}}));
  EXPECT_EQ(views(), (std::pair<std::string, std::string>{"plan", "plan"}));
  EXPECT_EQ(Received("session/set_mode"), 1);
  EXPECT_EQ(Received("session/set_config_option"), 1);
}

// An agent that shows its model as options too (the model and its effort
// apart) and announces them before it answers session/set_model: the model
// route and the state route both name the model now in force.
TEST_F(AgentSessionsHTTPTest, TheModelRouteNamesTheNewModelWhenOptionsComeFirst) {
  auto option = [](const char* id, const char* category, const char* value) {
    return Json{{"id", id},
                {"name", id},
                {"category", category},
                {"type", "select"},
                {"currentValue", value},
                {"options", Json::array()}};
  };
  const Json models = {{"currentModelId", "m[medium]"},
                       {"availableModels",
                        {{{"modelId", "m[medium]"}, {"name", "M"}},
                         {{"modelId", "gpt-5.6-sol[low]"}, {"name", "Sol"}}}}};
  const Json announced = {{"op", "update"},
                          {"update",
                           {{"sessionUpdate", "config_option_update"},
                            {"configOptions",
                             {option("model", "model", "gpt-5.6-sol"),
                              option("reasoning_effort", "thought_level", "low")}}}}};
  ASSERT_NO_FATAL_FAILURE(Boot(
      {{"session_new",
        {{"sessionId", "sess_1"},
         {"models", models},
         {"configOptions",
          {option("model", "model", "m"), option("reasoning_effort", "thought_level", "medium")}}}},
       {"methods", {{"session/set_model", {announced, {{"op", "reply"}}}}}}}));
  auto connected =
      server_.Call("POST", Chat("/acp/connect"), Json{{"provider_name", "fake-agent"}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
  agent_pid_ = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();

  auto model =
      server_.Call("POST", Chat("/acp/model"), Json{{"model_id", "gpt-5.6-sol[low]"}}.dump());
  ASSERT_EQ(model.status, 200) << model.raw;
  EXPECT_EQ(model.body, Json({{"success", true}, {"current_model_id", "gpt-5.6-sol[low]"}}));
  auto state = server_.Call("GET", Chat("/acp/session-state"));
  ASSERT_EQ(state.status, 200) << state.raw;
  EXPECT_EQ(state.body["models"].value("current_model_id", ""), "gpt-5.6-sol[low]") << state.raw;
  std::vector<std::string> values;
  for (const Json& o : state.body["config_options"]["config_options"]) {
    values.push_back(o.value("current_value", ""));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"gpt-5.6-sol", "low"})) << state.raw;
  EXPECT_EQ(Received("session/set_model"), 1);
}

// An agent that offers its modes only as the "mode" option, and no model
// choice: the mode route sets that option, and a change the agent cannot
// make is refused in a sentence of its own, not a chain of call names.
TEST_F(AgentSessionsHTTPTest, TheModeRouteSetsTheModeOptionOfAnAgentWithoutModes) {
  const Json mode_option = {
      {"id", "agent"},
      {"name", "Agent"},
      {"category", "mode"},
      {"type", "select"},
      {"currentValue", "build"},
      {"options",
       {{{"value", "build"}, {"name", "Build"}}, {{"value", "plan"}, {"name", "Plan"}}}}};
  ASSERT_NO_FATAL_FAILURE(Boot(
      {{"session_new", {{"sessionId", "sess_1"}, {"configOptions", Json::array({mode_option})}}}}));
  auto connected =
      server_.Call("POST", Chat("/acp/connect"), Json{{"provider_name", "fake-agent"}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
  agent_pid_ = testing::JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
  EXPECT_EQ(connected.body["modes"]["supported"], false) << connected.raw;

  auto mode = server_.Call("POST", Chat("/acp/mode"), Json{{"mode_id", "plan"}}.dump());
  ASSERT_EQ(mode.status, 200) << mode.raw;
  EXPECT_EQ(mode.body, Json({{"success", true}, {"current_mode_id", "plan"}}));
  EXPECT_EQ(Received("session/set_mode"), 0);
  ASSERT_EQ(Received("session/set_config_option"), 1);
  bool sent = false;
  for (const Json& m : testing::JSONLines(methods_)) {
    if (m.value("method", "") != "session/set_config_option") continue;
    sent = m["params"].value("configId", "") == "agent" && m["params"].value("value", "") == "plan";
  }
  EXPECT_TRUE(sent) << "the mode went out as another option or value";
  auto state = server_.Call("GET", Chat("/acp/session-state"));
  ASSERT_EQ(state.status, 200) << state.raw;
  ASSERT_EQ(state.body["config_options"]["config_options"].size(), 1u) << state.raw;
  EXPECT_EQ(state.body["config_options"]["config_options"][0]["current_value"], "plan")
      << state.raw;

  // The agent drops its options in a turn: now it offers no mode choice.
  const Json steps = {
      {{"op", "update"},
       {"update", {{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array()}}}},
      {{"op", "update"},
       {"update",
        {{"sessionUpdate", "agent_message_chunk"},
         {"content", {{"type", "text"}, {"text", "ok"}}}}}}};
  auto turn =
      server_.Call("POST", Chat("/turns"),
                   Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, 1).size(), 1u);

  struct Refusal {
    const char* route;
    Json body;
    std::string text;
  };
  for (const Refusal& c :
       {Refusal{"/acp/mode", {{"mode_id", "build"}}, "modes not supported by this agent"},
        Refusal{
            "/acp/model", {{"model_id", "m1"}}, "model selection not supported by this agent"}}) {
    auto got = server_.Call("POST", Chat(c.route), c.body.dump());
    EXPECT_EQ(got.status, 400) << c.route << ": " << got.raw;
    EXPECT_TRUE(got.raw.ends_with("\r\n\r\n" + c.text + "\n")) << got.raw;
  }
  EXPECT_EQ(Received("session/set_mode") + Received("session/set_model"), 0);
  EXPECT_EQ(Received("session/set_config_option"), 1);
}

// Rival answers to a question an agent waits on, sent at the same moment
// through the real server, each choosing its own option: the first reaches
// the agent and is answered 200, every other one 409. On the chat's first
// turn the agent session may not be checkpointed yet when the question
// comes (it is then kept in memory only); on the second it is, and the
// question has a durable copy, written while it is already answerable.
// Both ways one answer wins.
TEST_F(AgentSessionsHTTPTest, RivalAnswersToAWaitingAgentLetTheFirstWin) {
  const Json options = {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                        {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}};
  auto ask = [&](const std::string& call) {
    return Json::array(
        {{{"op", "request"},
          {"method", "session/request_permission"},
          {"params",
           {{"sessionId", "sess_1"},
            {"toolCall", {{"toolCallId", call}, {"kind", "read"}, {"title", "a.txt"}}},
            {"options", options}}}}});
  };
  ASSERT_NO_FATAL_FAILURE(Boot({{"session_new", {{"sessionId", "sess_1"}}},
                                {"prompts", Json::array({ask("read-1"), ask("read-2")})}}));
  const std::string pending = "/api/workspaces/" + chat_.workspace_id + "/permissions/pending";
  const std::vector<std::string> choices = {"yes", "no", "yes", "no", "yes", "no"};
  for (size_t turn_no = 1; turn_no <= 2; ++turn_no) {
    SCOPED_TRACE("turn " + std::to_string(turn_no));
    if (turn_no == 2) {
      // The first turn's checkpoint of the agent session has landed.
      ASSERT_TRUE(base::testing::Eventually([&] { return CheckpointedSession() == "sess_1"; }));
      ASSERT_TRUE(base::testing::Eventually([&] {
        return server_.Call("GET", Chat("/turns/active")).body.value("active", true) == false;
      }));
    }
    auto turn = server_.Call("POST", Chat("/turns"),
                             Json{{"prompt", "read"}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
    std::string id;
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto got = server_.Call("GET", pending);
      if (got.status != 200 || !got.body.is_array() || got.body.empty()) return false;
      id = got.body[0].value("id", got.body[0].value("permission_id", ""));
      return !id.empty();
    })) << server_.Call("GET", pending).raw;

    auto answers = testing::AnswerAtOnce(choices, [&](const std::string& body) {
      return server_.Call("POST", "/api/permissions/" + id + "/respond", body);
    });
    std::optional<size_t> winner = testing::OnlyWinner(answers);
    ASSERT_TRUE(winner.has_value());
    // The agent got the winner's option and the turn ended with it.
    auto final_answers = testing::FinalAnswers(server_, chat_.chat_id, turn_no);
    ASSERT_EQ(final_answers.size(), turn_no);
    const std::string content = final_answers.back().value("content", "");
    EXPECT_NE(content.find("\"optionId\":\"" + choices[*winner] + "\""), std::string::npos)
        << content;
    // Nothing is left waiting for an answer.
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto got = server_.Call("GET", pending);
      return got.status == 200 && got.body.is_array() && got.body.empty();
    })) << server_.Call("GET", pending).raw;
  }
}

// A question the agent gave up while the developer had not answered it,
// through the real server and runner: the agent answers its prompt with an
// error (as one whose model process died), or withdraws the request with
// $/cancel_request. Either way the turn ends with what the agent said, the
// question leaves the pending lists, the agent is told "cancelled", and an
// answer sent afterwards reaches nobody: the write it guarded is not made.
TEST_F(AgentSessionsHTTPTest, AQuestionTheAgentGaveUpEndsWithItsTurn) {
  ASSERT_NO_FATAL_FAILURE(Boot({{"session_new", {{"sessionId", "sess_1"}}}}));
  const std::string pending = "/api/workspaces/" + chat_.workspace_id + "/permissions/pending";
  auto nothingPending = [&] {
    auto got = server_.Call("GET", pending);
    return got.status == 200 && got.body.is_array() && got.body.empty() &&
           testing::StoredText(server_,
                               "SELECT COUNT(*) FROM runtime_pending_permissions WHERE chat_id = ? "
                               "AND status = 'pending'",
                               chat_.chat_id) == "0";
  };
  auto active = [&] {
    return server_.Call("GET", Chat("/turns/active")).body.value("active", true);
  };
  auto chunk = [](const std::string& text) {
    return Json{{"op", "update"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  struct Case {
    std::string name;
    Json gave_up;  // the agent's steps once the question is pending
    // The agent goes on with its turn, until told to finish.
    bool goes_on = false;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the prompt answered with an error",
       {chunk("giving up"),
        {{"op", "reply_error"}, {"error", {{"code", -32603}, {"message", "model process died"}}}}},
       false,
       "giving up"},
      {"the request withdrawn", {{{"op", "cancel"}, {"id", 7}}}, true, "went on"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::filesystem::remove(answers_);
    const std::string tag = std::to_string(n);
    const std::filesystem::path asked = scratch_ / ("asked-" + tag);
    const std::filesystem::path finish = scratch_ / ("finish-" + tag);
    const std::filesystem::path written = scratch_ / ("written-" + tag);
    Json steps = {
        {{"op", "request"},
         {"method", "session/request_permission"},
         {"id", 7},
         {"params",
          {{"sessionId", "sess_1"},
           {"toolCall", {{"toolCallId", "edit-" + tag}, {"kind", "edit"}, {"title", "plan.md"}}},
           {"options",
            {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
             {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}}},
        {{"op", "wait_file"}, {"path", asked.string()}}};
    for (const Json& s : c.gave_up) steps.push_back(s);
    // Should the answer still reach it, the agent makes its write.
    steps.push_back(
        {{"op", "await"},
         {"id", 7},
         {"on_option",
          {{"yes", {{{"op", "shell"}, {"command", "touch '" + written.string() + "'"}}}}}}});
    if (c.goes_on) {
      steps.push_back({{"op", "wait_file"}, {"path", finish.string()}});
      steps.push_back(chunk("went on"));
    }
    auto turn =
        server_.Call("POST", Chat("/turns"),
                     Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
    std::string id;
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto got = server_.Call("GET", pending);
      if (got.status != 200 || !got.body.is_array() || got.body.size() != 1) return false;
      id = got.body[0].value("id", got.body[0].value("permission_id", ""));
      return !id.empty();
    })) << server_.Call("GET", pending).raw;
    std::ofstream(asked.string()) << "asked";

    // The question leaves the lists of itself (permissions have no
    // time-out), while the turn still runs when the agent goes on.
    EXPECT_TRUE(base::testing::Eventually(nothingPending, std::chrono::seconds(30)))
        << server_.Call("GET", pending).raw;
    // The agent was told its request was cancelled.
    ASSERT_TRUE(base::testing::Eventually([&] { return !testing::JSONLines(answers_).empty(); }));
    const Json told = testing::JSONLines(answers_)[0];
    EXPECT_EQ(told["id"], 7);
    EXPECT_EQ(told["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}})) << told.dump();
    if (c.goes_on) {
      EXPECT_TRUE(active());
    }
    // An answer now is one to a question that has ended.
    auto late = server_.Call("POST", "/api/permissions/" + id + "/respond",
                             Json{{"selected_option_id", "yes"}}.dump());
    EXPECT_NE(late.status, 200) << late.raw;
    std::ofstream(finish.string()) << "finish";

    EXPECT_TRUE(base::testing::Eventually([&] { return !active(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(nothingPending());
    auto chat = server_.Call("GET", Chat(""));
    std::string said;
    for (const Json& m : chat.body.value("messages", Json::array())) {
      if (m.value("role", "") == "assistant") said = m.value("content", "");
    }
    EXPECT_NE(said.find(c.said), std::string::npos) << chat.raw;
    EXPECT_EQ(testing::JSONLines(answers_).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(written));
  }
}

}  // namespace
}  // namespace velmora
