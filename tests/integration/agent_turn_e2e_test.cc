// An agent chat through the real `velmora api` process: a custom agent, the
// scripted agent runner as the server's own runner child, and a turn that
// streams to its stored answer; the next turn is handed the first one. Then
// the same with the real runner driving the scripted agent as a child,
// and a start of it cut short: by the agent's death and by a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

class AgentTurnE2E : public ::testing::Test {
 protected:
  // The server with `env`, signed in, a chat and the custom agent
  // "fake-agent" described by `agent` (name and display name filled in).
  void Boot(const std::vector<std::string>& env, Json agent) {
    ASSERT_TRUE(server_.Start("velmora-agent-turn", {.env = env}));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    agent["name"] = "fake-agent";
    agent["display_name"] = "Fake";
    agent["runtime_channel"] = "binary";
    auto made = server_.Call("POST", "/api/acp/custom-agents", agent.dump());
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
  }

  // A turn whose agent has started a member of its own group and waits to
  // be cancelled, on the server's one runner.
  struct GroupMemberTurn {
    pid_t agent_pid = 0;
    pid_t grandchild = 0;
    pid_t runner = 0;
  };
  void StartGroupMemberTurn(GroupMemberTurn& out) {
    ASSERT_NO_FATAL_FAILURE(
        BootWithRealRunner({{{{"op", "updates"}, {"n", 1}}, {{"op", "wait_cancel"}}}},
                           {{"ACP_AGENT_GRANDCHILD", "1"}}));
    auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "run until told"}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return Received("session/prompt") == 1; }));
    const Json agent = JSONLines(pidfile_).at(0);
    out.agent_pid = agent["pid"].get<pid_t>();
    out.grandchild = agent.value("grandchild", 0);
    ASSERT_GT(out.grandchild, 0);
    const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
    ASSERT_EQ(runners.size(), 1u);
    out.runner = runners[0];
  }

  void TearDown() override {
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // Where BootWithRealRunner keeps the agent's files.
  static std::filesystem::path RealRunnerScratch() {
    return std::filesystem::temp_directory_path() /
           ("velmora-agent-real-" + std::to_string(::getpid()));
  }

  // The server's own runner (the real program) and the scripted agent as
  // the custom agent, taking `prompts` one per turn; it logs what it
  // receives, its pid, group and directory, and its environment's names.
  void BootWithRealRunner(const Json& prompts, const Json& agent_env = Json::object(),
                          const Json& scenario_extra = Json::object()) {
    scratch_ = RealRunnerScratch();
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    methods_ = scratch_ / "methods.jsonl";
    pidfile_ = scratch_ / "agent.pid";
    envfile_ = scratch_ / "agent.env";
    const auto scenario = scratch_ / "scenario.json";
    Json described = scenario_extra;
    described["methods_log"] = methods_;
    described["prompts"] = prompts;
    std::ofstream(scenario) << described;
    Json env_vars = {{"ACP_AGENT_SCENARIO", scenario},
                     {"ACP_AGENT_PIDFILE", pidfile_},
                     {"ACP_AGENT_ENVFILE", envfile_}};
    env_vars.update(agent_env);
    Boot({}, Json{{"command", "python3"},
                  {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                  {"env_vars", env_vars}});
  }

  // How many requests or notifications named `method` the agent received.
  long Received(const std::string& method) {
    return std::ranges::count_if(JSONLines(methods_),
                                 [&](const Json& m) { return m.value("method", "") == method; });
  }

  // The scripted agent runner as the server's runner child.
  void BootWithScriptedRunner() {
    Boot({"VELMORA_RUNNER_BIN=" + std::string(VELMORA_FAKES_DIR) + "/acp_runner.py"},
         Json{{"command", "/bin/sh"}});
  }

  // The chat's stored assistant messages once `count` of them are final.
  // The answer is stored before the turn has ended; the chat takes the next
  // message once its turn is no longer active.
  bool TurnEnded() {
    return base::testing::Eventually([&] {
      return server_.Call("GET", "/api/chats/" + chat_.chat_id + "/turns/active")
                 .body.value("active", true) == false;
    });
  }

  // Stops the chat's agent process `agent` and sends the next turn, which
  // starts a new one.
  void StopTheAgentAndSendAgain(pid_t agent) {
    auto stopped = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/acp/stop");
    ASSERT_LT(stopped.status, 300) << stopped.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
    ASSERT_TRUE(TurnEnded());
    auto next = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "again"}}.dump());
    ASSERT_EQ(next.status, 201) << next.raw;
  }

  std::vector<Json> FinalAnswers(size_t count) {
    return testing::FinalAnswers(server_, chat_.chat_id, count);
  }

  std::vector<Json> Journal() { return JSONLines(server_.home() / "fake-acp-runner.jsonl"); }

  static std::vector<Json> JSONLines(const std::filesystem::path& path) {
    return testing::JSONLines(path);
  }

  // The turn's stream as the npm EventSource client saw it, one entry per
  // event (its data frame), until "message_complete" or the client gave up.
  std::vector<Json> Follow(const std::string& turn_id) {
    const std::string dir = std::string(VELMORA_FAKES_DIR) + "/eventsource-check";
    auto node = base::Subprocess::Start(
        {.argv = {"node", dir + "/follow.mjs", std::to_string(server_.port()),
                  "/api/chats/" + chat_.chat_id + "/turns/" + turn_id + "/stream", "1000000000",
                  server_.token()},
         .pipe_stdout = true,
         .inherit_stderr = true});
    EXPECT_TRUE(node) << node.error().message();
    if (!node) return {};
    std::string out;
    char buf[4096];
    // The client bounds itself (a minute), so reading to its end cannot hang.
    for (ssize_t n; (n = ::read((*node)->stdout_fd(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    (void)(*node)->Wait(base::Context::Background());
    std::vector<Json> frames;
    bool done = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line == "done") done = true;
      if (!line.starts_with("data ")) continue;
      const size_t at = line.find(' ', 5);
      frames.push_back(Json::parse(line.substr(at + 1), nullptr, false));
    }
    EXPECT_TRUE(done) << out;
    return frames;
  }

  // The first column of each row `sql` selects from the server's SQLite
  // file, with the chat's id bound to its one parameter ("" for NULL).
  std::vector<std::string> ChatRows(const std::string& sql) {
    const std::string uri =
        "file:" + (server_.home() / ".velmora-dev" / "velmora.dev.db").string() + "?mode=ro";
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, chat_.chat_id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(st, 0);
          out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // A column of the chat's row, "" when unset.
  std::string ChatColumn(const std::string& column) {
    // `column` is one of this test's own fixed names.
    auto rows = ChatRows("SELECT " + column + " FROM chats WHERE id = ?");
    return rows.empty() ? "" : rows[0];
  }

  // Rewrites the scenario the agent's next process plays: `extra` with the
  // methods log and no queued prompts (the steps ride in each prompt).
  void WriteScenario(const std::filesystem::path& path, Json extra) {
    extra["methods_log"] = methods_;
    extra["prompts"] = Json::array();
    std::ofstream(path) << extra;
  }

  // Sends `prompt` on `chat` and waits for the turn's end; its id.
  std::string TurnOn(const std::string& chat, const std::string& prompt) {
    auto turn = server_.Call("POST", "/api/chats/" + chat + "/turns",
                             Json{{"prompt", prompt}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(turn.status, 201) << turn.raw;
    EXPECT_TRUE(base::testing::Eventually([&] {
      return server_.Call("GET", "/api/chats/" + chat + "/turns/active")
                 .body.value("active", true) == false;
    }));
    return turn.body.value("turn_id", "");
  }

  // The data of the turn's "error" frame as its stream replays it; null
  // when it has none.
  Json ErrorFrame(const std::string& chat, const std::string& turn_id) {
    auto stream = server_.Call("GET", "/api/chats/" + chat + "/turns/" + turn_id + "/stream");
    EXPECT_EQ(stream.status, 200) << stream.raw;
    std::istringstream lines(stream.raw);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data:")) continue;
      Json frame = Json::parse(line.substr(5), nullptr, false);
      if (frame.is_object() && frame.value("type", "") == "error") return frame["data"];
    }
    ADD_FAILURE() << "no error frame in " << stream.raw;
    return nullptr;
  }

  // The chat's runtime in its session state once it reads "failed".
  Json FailedRuntime(const std::string& chat) {
    Json runtime;
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto state = server_.Call("GET", "/api/chats/" + chat + "/acp/session-state");
      runtime = state.body.value("runtime", Json::object());
      return state.status == 200 && runtime.value("phase", "") == "failed";
    })) << runtime.dump();
    return runtime;
  }

  ApiServer server_;
  testing::ChatIDs chat_;
  std::filesystem::path scratch_, methods_, pidfile_, envfile_;
};

TEST_F(AgentTurnE2E, ACustomAgentChatStreamsToItsAnswerAndHandsItOver) {
  ASSERT_NO_FATAL_FAILURE(BootWithScriptedRunner());
  auto first = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "first ask"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], "chunk0 chunk1 chunk2 ");

  // The runner checkpoints its session after it completed: the next turn
  // resumes it once the server has taken it.
  ASSERT_TRUE(base::testing::Eventually([&] {
    for (const Json& line : Journal()) {
      if (line.value("reply_to_method", "") == "session/checkpoint" && line.contains("result")) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(TurnEnded());
  auto second = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "second ask"}}.dump());
  ASSERT_EQ(second.status, 201) << second.raw;
  ASSERT_EQ(FinalAnswers(2).size(), 2u);

  std::vector<Json> dispatches, histories;
  for (const Json& line : Journal()) {
    if (line.value("method", "") == "turn/dispatch") dispatches.push_back(line["params"]);
    if (line.value("reply_to_method", "") == "session/history/get") {
      histories.push_back(line.value("result", Json()));
    }
  }
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[0]["provider_family"], "acp");
  EXPECT_EQ(dispatches[0]["provider"], "fake-agent");
  // A regular chat's turn carries no session plan.
  EXPECT_FALSE(dispatches[0].contains("session_kind")) << dispatches[0].dump();
  // The catalogue's launch record goes with it, and the second turn resumes
  // the session the first one checkpointed.
  ASSERT_TRUE(dispatches[0].contains("acp_provider")) << dispatches[0].dump();
  EXPECT_EQ(dispatches[0]["acp_provider"]["command"], "/bin/sh");
  EXPECT_EQ(dispatches[1].value("resume_acp_session_id", ""), "fake-sess-1");
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[0], Json::object());
  EXPECT_NE(histories[1].dump().find("first ask"), std::string::npos) << histories[1].dump();

  // The second turn's end names the agent session the chat held then, and
  // the checkpoint still holds it.
  std::vector<std::string> completed;
  EXPECT_TRUE(base::testing::Eventually([&] {
    completed = ChatRows(
        "SELECT acp_session_id FROM chat_provider_events WHERE chat_id = ? AND "
        "event_type = 'turn_completed' ORDER BY created_at, rowid");
    return completed.size() == 2;
  }));
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[1], "fake-sess-1");
  EXPECT_EQ(ChatColumn("last_completed_acp_session_id"), "fake-sess-1");
}

// The runner's checkpoint of the session lands after the turn's end (the
// scripted runner holds it back until the next turn): the first completion
// names the session its lifecycle carries; a completion from a runner that
// sends none names the stored checkpoint's.
TEST_F(AgentTurnE2E, TheCompletionNamesTheSessionItsLifecycleCarries) {
  ASSERT_NO_FATAL_FAILURE(BootWithScriptedRunner());
  auto completions = [&](size_t n) {
    std::vector<std::string> rows;
    EXPECT_TRUE(base::testing::Eventually([&] {
      rows = ChatRows(
          "SELECT acp_session_id FROM chat_provider_events WHERE chat_id = ? AND "
          "event_type = 'turn_completed' ORDER BY created_at, rowid");
      return rows.size() >= n;
    }));
    return rows;
  };
  auto first =
      server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                   Json{{"prompt", "LIFECYCLE_SESSION first"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_TRUE(TurnEnded());
  EXPECT_EQ(completions(1), std::vector<std::string>{"fake-sess-1"});
  EXPECT_EQ(ChatColumn("last_completed_acp_session_id"), "");  // not checkpointed yet

  auto second = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "second"}}.dump());
  ASSERT_EQ(second.status, 201) << second.raw;
  EXPECT_EQ(completions(2), (std::vector<std::string>{"fake-sess-1", "fake-sess-1"}));
}

bool EventSourceClientInstalled() {
  return std::filesystem::exists(std::string(VELMORA_FAKES_DIR) +
                                 "/eventsource-check/node_modules/eventsource/package.json") &&
         (std::filesystem::exists("/usr/bin/node") ||
          std::filesystem::exists("/usr/local/bin/node"));
}

TEST_F(AgentTurnE2E, TheRealRunnerDrivesTheAgentInTheWorktreeAndLeavesNoProcess) {
  if (!EventSourceClientInstalled()) {
    GTEST_SKIP() << "node or the npm packages of tests/fakes/eventsource-check are missing "
                    "(scripts/install-deps.sh installs them)";
  }
  const Json tool_call = {{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"},
                          {"title", "Look around"},       {"kind", "read"},
                          {"status", "pending"},          {"locations", Json::array()}};
  const Json tool_done = {
      {"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-1"}, {"status", "completed"}};
  ASSERT_NO_FATAL_FAILURE(
      BootWithRealRunner({// 1: a tool call and its update between tokens
                          {{{"op", "updates"}, {"n", 2}},
                           {{"op", "update"}, {"update", tool_call}},
                           {{"op", "update"}, {"update", tool_done}},
                           {{"op", "updates"}, {"n", 5}}},
                          // 2: a worktree file by its relative path
                          {{{"op", "request"},
                            {"method", "fs/read_text_file"},
                            {"params", {{"sessionId", "sess_1"}, {"path", "notes.txt"}}}}},
                          // 3: runs until cancelled
                          {{{"op", "updates"}, {"n", 1}},
                           {{"op", "wait_cancel"}},
                           {{"op", "reply"}, {"result", {{"stopReason", "cancelled"}}}}}}));

  auto first = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  std::vector<Json> frames = Follow(first.body.value("turn_id", ""));
  // Tokens in order around the tool call and its update, numbered upwards,
  // and the completion last.
  std::vector<std::string> seen;
  int64_t last_seq = 0;
  for (const Json& f : frames) {
    const std::string type = f.value("type", "");
    const Json& data = f["data"];
    if (type == "token") seen.push_back(data.value("content", ""));
    if (type == "tool_call") seen.push_back("call " + data.value("tool_call_id", ""));
    if (type == "tool_update") {
      seen.push_back("update " + data.value("tool_call_id", "") + " " + data.value("status", ""));
    }
    if (type == "message_complete") seen.push_back("complete " + data.value("content", ""));
    EXPECT_GT(f.value("seq", int64_t{0}), last_seq) << f.dump();
    last_seq = f.value("seq", int64_t{0});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "call call-1", "update call-1 completed", "0",
                                            "1", "2", "3", "4", "complete 0101234"}));
  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], "0101234");
  EXPECT_NE(answers[0].dump().find(R"("status":"completed")"), std::string::npos)
      << answers[0].dump();
  // The agent's session is checkpointed on the chat for a later resume.
  EXPECT_TRUE(base::testing::Eventually([&] {
    return ChatColumn("last_completed_acp_session_id") == "sess_1";
  })) << ChatColumn("last_completed_acp_session_id");

  // The agent is a group of its own, started in the session's worktree
  // without the runner's connect token.
  const Json agent = JSONLines(pidfile_).at(0);
  const pid_t agent_pid = agent["pid"].get<pid_t>();
  EXPECT_EQ(agent["pgid"], agent_pid);
  EXPECT_NE(::getpgid(server_.pid()), agent_pid);
  for (pid_t runner : testing::RunnerChildrenOf(server_.pid())) {
    EXPECT_NE(::getpgid(runner), agent_pid);
  }
  auto session = server_.Call("GET", "/api/sessions/" + chat_.session_id);
  ASSERT_EQ(session.status, 200) << session.raw;
  const std::string worktree = session.body.value("worktree_path", "");
  ASSERT_FALSE(worktree.empty()) << session.raw;
  EXPECT_EQ(std::filesystem::canonical(agent["cwd"].get<std::string>()),
            std::filesystem::canonical(worktree));
  const Json env = JSONLines(envfile_).at(0);
  ASSERT_TRUE(env.is_array()) << env.dump();
  EXPECT_EQ(std::ranges::find(env, Json("VELMORA_RUNNER_TOKEN")), env.end()) << env.dump();

  // The second turn reuses the process and reads a worktree file by its
  // relative path through the client's file capability.
  { std::ofstream(std::filesystem::path(worktree) / "notes.txt") << "worktree notes"; }
  ASSERT_TRUE(TurnEnded());
  auto second = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "read the notes"}}.dump());
  ASSERT_EQ(second.status, 201) << second.raw;
  (void)Follow(second.body.value("turn_id", ""));
  answers = FinalAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  const Json read = Json::parse(answers[1].value("content", ""), nullptr, false);
  EXPECT_EQ(read.value("result", Json()).value("content", ""), "worktree notes")
      << answers[1].dump();
  EXPECT_EQ(JSONLines(pidfile_).at(0)["pid"], agent_pid);
  EXPECT_EQ(Received("initialize"), 1);
  EXPECT_EQ(Received("session/prompt"), 2);

  // A turn cancelled through the route: the agent is told, the turn ends
  // and the chat takes the next one.
  auto third = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "run until told"}}.dump());
  ASSERT_EQ(third.status, 201) << third.raw;
  const std::string third_id = third.body.value("turn_id", "");
  ASSERT_TRUE(base::testing::Eventually([&] { return Received("session/prompt") == 3; }));
  auto cancelled =
      server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns/" + third_id + "/cancel");
  EXPECT_LT(cancelled.status, 300) << cancelled.raw;
  EXPECT_TRUE(base::testing::Eventually([&] { return Received("session/cancel") == 1; }));
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto active = server_.Call("GET", "/api/chats/" + chat_.chat_id + "/turns/active");
    return active.status == 200 && !active.body.value("active", true);
  }));

  // No agent process outlives the server.
  server_.Stop();
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent_pid); }))
      << "agent " << agent_pid << " outlived the server";
  if (!base::testing::ProcessEnded(agent_pid)) ::kill(-agent_pid, SIGKILL);
}

// An agent that writes one standard error line of 2 MiB, then answers:
// its turn ends with the answer, as any other.
TEST_F(AgentTurnE2E, AnAgentsOverlongStderrLineDoesNotHoldItsTurn) {
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(
      {{{{"op", "stderr_big"}, {"n", 2 * 1024 * 1024}}, {{"op", "updates"}, {"n", 2}}}}));
  auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                           Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_TRUE(TurnEnded());
  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], "01") << answers[0].dump();
}

// An answer whose text streams across a progressive save (the agent pauses
// longer than the save interval in the middle of a sentence) is read back
// with one text part per run: the save leaves no seam in it.
TEST_F(AgentTurnE2E, TextStreamedAcrossASaveIsReadBackAsOnePart) {
  auto chunk = [](const std::string& text) {
    return Json{{"op", "update"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  const Json edit = {{"op", "update"},
                     {"update",
                      {{"sessionUpdate", "tool_call"},
                       {"toolCallId", "edit-1"},
                       {"title", "Edit a.txt"},
                       {"kind", "edit"},
                       {"status", "completed"}}}};
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner({{chunk("Hello "),
                                               {{"op", "sleep"}, {"s", 2.5}},
                                               chunk("there, "),
                                               chunk("friend."),
                                               edit,
                                               chunk("Done.")}}));
  auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                           Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_TRUE(TurnEnded());
  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  std::vector<std::string> parts;
  for (const Json& p : answers[0].value("parts", Json::array())) {
    parts.push_back(p.value("type", "") + ":" + p.value("content", ""));
  }
  EXPECT_EQ(parts,
            (std::vector<std::string>{"text:Hello there, friend.", "tool_call:", "text:Done."}))
      << answers[0].dump();
}

// An agent that answers at once: the first turn's completion names the
// agent session the runner holds, though the runner's checkpoint of it may
// not have landed yet.
TEST_F(AgentTurnE2E, AFastAgentsFirstTurnCompletionNamesItsSession) {
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner({{{{"op", "reply"}}}}));
  auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                           Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_TRUE(TurnEnded());
  std::vector<std::string> completed;
  EXPECT_TRUE(base::testing::Eventually([&] {
    completed = ChatRows(
        "SELECT acp_session_id FROM chat_provider_events WHERE chat_id = ? AND "
        "event_type = 'turn_completed'");
    return !completed.empty();
  }));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], "sess_1");
}

// The server's runner killed with SIGKILL mid-turn: the agent dies with it,
// the member of the agent's group that outlived it ends once the server has
// seen the runner die, and a replacement runner starts.
TEST_F(AgentTurnE2E, AKilledRunnersAgentGroupEndsAndAReplacementStarts) {
  GroupMemberTurn t;
  ASSERT_NO_FATAL_FAILURE(StartGroupMemberTurn(t));
  const pid_t agent_pid = t.agent_pid;
  const pid_t grandchild = t.grandchild;
  const std::vector<pid_t> runners = {t.runner};

  ASSERT_EQ(::kill(runners[0], SIGKILL), 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent_pid); }));
  // The next runner comes with the server's next need for one.
  EXPECT_TRUE(base::testing::Eventually([&] {
    (void)server_.Call("GET", "/api/sessions/" + chat_.session_id + "/git/status");
    auto now = testing::RunnerChildrenOf(server_.pid());
    return !now.empty() && now[0] != runners[0];
  }));
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(grandchild); }))
      << "the agent's group member " << grandchild << " outlived the next runner's start";
  if (!base::testing::ProcessEnded(grandchild)) ::kill(grandchild, SIGKILL);
}

// The server killed with SIGKILL mid-turn, with its runner frozen so it
// cannot end its agents' processes, and the runner then killed too: the
// agent dies with them, not the member of the agent's group that outlived
// them. That ends once the server is back on another port.
TEST_F(AgentTurnE2E, AKilledServersAgentGroupEndsWithItsNextRunnerOnAnotherPort) {
  GroupMemberTurn t;
  ASSERT_NO_FATAL_FAILURE(StartGroupMemberTurn(t));
  const pid_t agent_pid = t.agent_pid;
  const pid_t grandchild = t.grandchild;
  const std::vector<pid_t> runners = {t.runner};

  ASSERT_EQ(::kill(runners[0], SIGSTOP), 0);
  server_.Kill();
  ASSERT_EQ(::kill(runners[0], SIGKILL), 0);
  EXPECT_TRUE(base::testing::Eventually([&] {
    return base::testing::ProcessEnded(runners[0]) && base::testing::ProcessEnded(agent_pid);
  }));
  EXPECT_FALSE(base::testing::ProcessEnded(grandchild));
  ASSERT_TRUE(server_.RestartOnAnotherPort());
  ASSERT_TRUE(server_.SignIn());
  // The next runner comes with the server's first need for one.
  auto status = server_.Call("GET", "/api/workspaces/" + chat_.workspace_id +
                                        "/git/status?session_id=" + chat_.session_id);
  EXPECT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(testing::RunnerChildrenOf(server_.pid()).size(), 1u);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(grandchild); }))
      << "the agent's group member " << grandchild << " outlived the next runner's start";
  if (!base::testing::ProcessEnded(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(AgentTurnE2E, AfterTheProcessStopsTheNextTurnLoadsTheCheckpointedSession) {
  if (!EventSourceClientInstalled()) {
    GTEST_SKIP() << "node or the npm packages of tests/fakes/eventsource-check are missing";
  }
  ASSERT_NO_FATAL_FAILURE(
      BootWithRealRunner({{{{"op", "updates"}, {"n", 2}}}, {{{"op", "updates"}, {"n", 3}}}}));
  auto first = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_EQ(FinalAnswers(1).size(), 1u);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ChatColumn("last_completed_acp_session_id") == "sess_1"; }));
  const pid_t first_agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();

  ASSERT_NO_FATAL_FAILURE(StopTheAgentAndSendAgain(first_agent));
  auto answers = FinalAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  // A new agent process starts its scenario again: its first prompt's steps.
  EXPECT_EQ(answers[1]["content"], "01");
  EXPECT_NE(JSONLines(pidfile_).at(0)["pid"], first_agent);
  std::vector<Json> loads;
  for (const Json& m : JSONLines(methods_)) {
    if (m.value("method", "") == "session/load") loads.push_back(m["params"]);
  }
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].value("sessionId", ""), "sess_1");
}

// An agent that keeps its session's history and, on session/load, answers
// after the first replayed chunk and replays the rest after its answer.
// The third turn, on a new agent process that loaded the session, streams
// and stores only its own answer; no earlier answer is stored twice.
TEST_F(AgentTurnE2E, AHistoryReplayedAfterTheLoadAnswerStaysOutOfTheNextAnswer) {
  ASSERT_NO_FATAL_FAILURE(
      BootWithRealRunner(Json::array(), Json::object(),
                         Json{{"history_file", (RealRunnerScratch() / "history.jsonl").string()},
                              {"load_replay", "answer_first"}}));
  auto say = [&](const std::string& prompt, const std::string& answer) {
    const Json steps = {{{"op", "update"},
                         {"update",
                          {{"sessionUpdate", "agent_message_chunk"},
                           {"content", {{"type", "text"}, {"text", answer}}}}}}};
    return server_.Call(
        "POST", "/api/chats/" + chat_.chat_id + "/turns",
        Json{{"prompt", prompt + " steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
  };
  for (const auto& [prompt, answer] : {std::pair{"hello", "ack MARK-a"}, {"more", "ack MARK-b"}}) {
    auto turn = say(prompt, answer);
    ASSERT_EQ(turn.status, 201) << turn.raw;
    ASSERT_TRUE(TurnEnded());
  }
  ASSERT_EQ(FinalAnswers(2).size(), 2u);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ChatColumn("last_completed_acp_session_id") == "sess_1"; }));
  const pid_t first_agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
  auto stopped = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/acp/stop");
  ASSERT_LT(stopped.status, 300) << stopped.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(first_agent); }));

  auto third = say("and now", "fresh answer");
  ASSERT_EQ(third.status, 201) << third.raw;
  ASSERT_TRUE(TurnEnded());
  auto answers = FinalAnswers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(Received("session/load"), 1);
  EXPECT_EQ(answers[0].value("content", ""), "ack MARK-a");
  EXPECT_EQ(answers[1].value("content", ""), "ack MARK-b");
  EXPECT_EQ(answers[2].value("content", ""), "fresh answer");
  auto chat = server_.Call("GET", "/api/chats/" + chat_.chat_id);
  ASSERT_EQ(chat.status, 200) << chat.raw;
  std::vector<std::string> roles;
  for (const Json& m : chat.body["messages"]) roles.push_back(m.value("role", ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user",
                                             "assistant"}))
      << chat.raw;
}

// The entries of a live process's environment, in order, repeats kept.
std::vector<std::string> ProcessEnviron(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  for (std::string e; std::getline(in, e, '\0');) out.push_back(e);
  return out;
}

// The entries of `env` for variable `name`.
std::vector<std::string> EntriesOf(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (e.starts_with(name + "=")) out.push_back(e);
  }
  return out;
}

TEST_F(AgentTurnE2E, TheSettingsEnvironmentOverridesReachTheNextAgentProcess) {
  ASSERT_NO_FATAL_FAILURE(
      BootWithRealRunner({{{{"op", "updates"}, {"n", 1}}}, {{{"op", "updates"}, {"n", 1}}}},
                         Json{{"OVR_SHARED", "agent-own"}}));
  auto put = [&](const std::string& name_value) {
    auto a = server_.Call(
        "PUT", "/api/config",
        Json{{"acp_env_overrides",
              {{"fake-agent", {{"OVR_NAME", name_value}, {"OVR_SHARED", "override"}}}}}}
            .dump());
    EXPECT_EQ(a.status, 200) << a.raw;
  };
  put("from-settings");
  auto first = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "hello"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_EQ(FinalAnswers(1).size(), 1u);
  const pid_t first_agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
  const std::vector<std::string> env = ProcessEnviron(first_agent);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(EntriesOf(env, "OVR_NAME"), std::vector<std::string>{"OVR_NAME=from-settings"});
  // The override wins over the agent's own value, which is not there twice.
  EXPECT_EQ(EntriesOf(env, "OVR_SHARED"), std::vector<std::string>{"OVR_SHARED=override"});

  // A change reaches the next process.
  put("changed");
  ASSERT_NO_FATAL_FAILURE(StopTheAgentAndSendAgain(first_agent));
  ASSERT_EQ(FinalAnswers(2).size(), 2u);
  const pid_t second_agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
  ASSERT_NE(second_agent, first_agent);
  EXPECT_EQ(EntriesOf(ProcessEnviron(second_agent), "OVR_NAME"),
            std::vector<std::string>{"OVR_NAME=changed"});
}

// Faults in the middle of an agent turn through the real server and runner,
// one row each; the agent's steps ride in each prompt, so every row has a
// chat of its own on one server.
TEST_F(AgentTurnE2E, AFaultMidTurnEndsItSoundlyAndTheChatGoesOn) {
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(Json::array()));
  const std::string late_chunk =
      R"({"op":"update","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"late"}}})";
  struct Case {
    const char* name;
    std::string steps;   // the first turn's
    std::string action;  // "stop", "cancel" or none, once the first token is stored
    bool reconnect = false;
  } cases[] = {
      // The first token comes after the save interval, so it is stored as
      // progress before the action.
      {"acp/stop in the middle of a turn cuts it off as a cancel does",
       R"([{"op":"sleep","s":2.5},{"op":"updates","n":1},{"op":"wait_cancel"}])", "stop"},
      {"a cancelled prompt's late text stays out of the next answer",
       R"([{"op":"sleep","s":2.5},{"op":"updates","n":1},{"op":"wait_cancel"},)"
       R"({"op":"sleep","s":0.3},)" +
           late_chunk + R"(,{"op":"reply","result":{"stopReason":"cancelled"}}])",
       "cancel"},
      {"an agent that dies mid-turn leaves the chat telling its way out",
       R"([{"op":"updates","n":1},{"op":"exit","code":3}])", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    const std::string chat_path = "/api/chats/" + chat_.chat_id;
    auto first =
        server_.Call("POST", chat_path + "/turns",
                     Json{{"prompt", "steps:" + c.steps}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(first.status, 201) << first.raw;
    auto stored = [&] {
      std::vector<Json> out;
      auto got = server_.Call("GET", chat_path);
      for (const Json& m : got.body.value("messages", Json::array())) {
        if (m.value("role", "") == "assistant") out.push_back(m);
      }
      return out;
    };
    if (!c.action.empty()) {
      ASSERT_TRUE(base::testing::Eventually([&] {
        auto m = stored();
        return !m.empty() && m.back().value("content", "") == "0";
      }));
      const std::string path =
          c.action == "stop" ? chat_path + "/acp/stop"
                             : chat_path + "/turns/" + first.body.value("turn_id", "") + "/cancel";
      auto acted = server_.Call("POST", path);
      ASSERT_LT(acted.status, 300) << acted.raw;
    }
    ASSERT_TRUE(TurnEnded());
    if (!c.action.empty()) {
      // One answer, cut off and marked so, never a completed one.
      ASSERT_TRUE(base::testing::Eventually([&] {
        auto m = stored();
        return m.size() == 1 && m[0].value("interrupted", false);
      })) << Json(stored()).dump();
      EXPECT_EQ(stored()[0].value("content", ""), "0");
    }

    if (c.reconnect) {
      // The failure the chat keeps, as its session state tells it. The
      // process's exit reaches the runtime apart from the turn's end, so
      // the state may still say ready for a moment after the turn ended.
      auto state = server_.Call("GET", chat_path + "/acp/session-state");
      EXPECT_TRUE(base::testing::Eventually([&] {
        state = server_.Call("GET", chat_path + "/acp/session-state");
        return state.status == 200 && state.body["runtime"].value("phase", "") == "failed";
      })) << state.raw;
      ASSERT_EQ(state.status, 200) << state.raw;
      EXPECT_EQ(state.body["runtime"].value("phase", ""), "failed") << state.raw;
      EXPECT_EQ(state.body["runtime"]["recovery"].value("kind", ""), "reconnect") << state.raw;
      EXPECT_EQ(state.body["runtime"]["recovery"].value("user_actionable", false), true)
          << state.raw;
      auto ensured =
          server_.Call("POST", chat_path + "/acp/ensure", Json{{"provider", "fake-agent"}}.dump());
      ASSERT_LT(ensured.status, 300) << ensured.raw;
      state = server_.Call("GET", chat_path + "/acp/session-state");
      EXPECT_NE(state.body["runtime"].value("phase", ""), "failed") << state.raw;
    }

    const size_t before = stored().size();
    auto next = server_.Call(
        "POST", chat_path + "/turns",
        Json{{"prompt", R"(steps:[{"op":"sleep","s":0.6},{"op":"updates","n":2}])"}}.dump());
    ASSERT_EQ(next.status, 201) << next.raw;
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto m = stored();
      return m.size() > before && !m.back().value("interrupted", false);
    })) << Json(stored()).dump();
    EXPECT_EQ(stored().back().value("content", ""), "01") << Json(stored()).dump();
    ASSERT_TRUE(TurnEnded());
  }
}

// A prompt the agent refuses (its model request failed) ends that turn
// only: the next message starts a new agent process, which loads the
// chat's session and answers.
TEST_F(AgentTurnE2E, AFailedModelRequestEndsOnlyItsTurn) {
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(Json::array()));
  (void)TurnOn(chat_.chat_id, R"(steps:[{"op":"updates","n":1}])");
  ASSERT_EQ(FinalAnswers(1).size(), 1u);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ChatColumn("last_completed_acp_session_id") == "sess_1"; }));
  const pid_t first_agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();

  const std::string refused = TurnOn(
      chat_.chat_id,
      R"(steps:[{"op":"reply_error","error":{"code":-32603,)"
      R"("message":"Internal error: API Error: 400 {\"type\":\"invalid_request_error\"}"}}])");
  const Json frame = ErrorFrame(chat_.chat_id, refused);
  EXPECT_NE(frame.value("message", "").find("API Error: 400"), std::string::npos) << frame.dump();

  (void)TurnOn(chat_.chat_id, R"(steps:[{"op":"updates","n":2}])");
  auto answers = FinalAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["content"], "01");
  EXPECT_NE(JSONLines(pidfile_).at(0)["pid"].get<pid_t>(), first_agent);
  EXPECT_EQ(Received("initialize"), 2);
  std::vector<Json> loads;
  for (const Json& m : JSONLines(methods_)) {
    if (m.value("method", "") == "session/load") loads.push_back(m["params"]);
  }
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].value("sessionId", ""), "sess_1");
  EXPECT_EQ(Received("session/prompt"), 3);
}

// An agent that cannot start keeps its chat's failure, answered at once
// without a new try, until the chat is connected again or stopped, or what
// launches the agent changes (its definition, or the settings' environment
// for it).
TEST_F(AgentTurnE2E, AFailedStartIsKeptUntilReconnectedStoppedOrRedefined) {
  const Json refused = {
      {"initialize", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}};
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(Json::array(), Json::object(), refused));
  const auto scenario = scratch_ / "scenario.json";
  const std::string chat_path = "/api/chats/" + chat_.chat_id;
  const std::string first = TurnOn(chat_.chat_id, "hello");
  EXPECT_EQ(ErrorFrame(chat_.chat_id, first).value("message", ""), "Authentication required");
  ASSERT_EQ(Received("initialize"), 1);
  WriteScenario(scenario, Json::object());  // the agent would start now
  const std::string kept = TurnOn(chat_.chat_id, "again");
  EXPECT_EQ(ErrorFrame(chat_.chat_id, kept).value("message", ""), "Authentication required");
  EXPECT_EQ(Received("initialize"), 1);

  auto ensured =
      server_.Call("POST", chat_path + "/acp/ensure", Json{{"provider", "fake-agent"}}.dump());
  ASSERT_LT(ensured.status, 300) << ensured.raw;
  EXPECT_EQ(Received("initialize"), 2);
  (void)TurnOn(chat_.chat_id, R"(steps:[{"op":"updates","n":1}])");
  ASSERT_EQ(FinalAnswers(1).size(), 1u);

  // Each case below: a new chat whose start fails as it is kept (the second
  // message tries nothing), then the agent mended (`scenario` written empty)
  // and the chat's next message started once more through `unkeep`.
  const auto mended = scratch_ / "mended.json";
  int starts = 2;
  auto keptThenTried = [&](const std::filesystem::path& scenario,
                           const std::function<void()>& unkeep, const std::string& chat_id, int n) {
    WriteScenario(scenario, refused);
    (void)TurnOn(chat_id, "hello");
    (void)TurnOn(chat_id, "again");
    ASSERT_EQ(Received("initialize"), ++starts);
    WriteScenario(scenario, Json::object());
    unkeep();
    (void)TurnOn(chat_id, R"(steps:[{"op":"updates","n":)" + std::to_string(n) + "}]");
    EXPECT_EQ(Received("initialize"), ++starts);
    auto answers = testing::FinalAnswers(server_, chat_id, 1);
    ASSERT_EQ(answers.size(), 1u);
    std::string digits;
    for (int i = 0; i < n; ++i) digits += std::to_string(i);
    EXPECT_EQ(answers[0]["content"], digits);
  };
  auto newChat = [&] {
    const testing::ChatIDs made = server_.MakeChat();
    EXPECT_FALSE(made.chat_id.empty());
    return made.chat_id;
  };

  // A fixed agent definition.
  ASSERT_NO_FATAL_FAILURE(keptThenTried(
      scenario,
      [&] {
        WriteScenario(mended, Json::object());
        auto put = server_.Call(
            "PUT", "/api/acp/custom-agents/fake-agent",
            Json{{"display_name", "Fake"},
                 {"runtime_channel", "binary"},
                 {"command", "python3"},
                 {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                 {"env_vars", {{"ACP_AGENT_SCENARIO", mended}, {"ACP_AGENT_PIDFILE", pidfile_}}}}
                .dump());
        ASSERT_EQ(put.status, 200) << put.raw;
      },
      newChat(), 2));

  // The same through the settings' environment for the agent.
  ASSERT_NO_FATAL_FAILURE(keptThenTried(
      mended,
      [&] {
        auto set = server_.Call(
            "PUT", "/api/config",
            Json{{"acp_env_overrides", {{"fake-agent", {{"API_KEY", "fixed"}}}}}}.dump());
        ASSERT_EQ(set.status, 200) << set.raw;
      },
      newChat(), 3));

  // An agent mended outside what launches it (signed in from its own
  // terminal, say): the chat's stop ends the kept failure.
  const std::string fourth = newChat();
  ASSERT_NO_FATAL_FAILURE(keptThenTried(
      mended,
      [&] {
        const std::string path = "/api/chats/" + fourth;
        auto stopped = server_.Call("POST", path + "/acp/stop", "");
        ASSERT_LT(stopped.status, 300) << stopped.raw;
        auto state = server_.Call("GET", path + "/acp/session-state");
        ASSERT_EQ(state.status, 200) << state.raw;
        EXPECT_NE(state.body["runtime"].value("phase", ""), "failed") << state.raw;
      },
      fourth, 4));
}

// What an agent's refusal to start tells: the details its error data holds
// beside a generic message, the same recovery in the turn's error frame and
// in the chat's session state, and the ids of its sign-in methods.
TEST_F(AgentTurnE2E, AnAgentsRefusalTellsItsDetailsRecoveryAndSignInMethods) {
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(Json::array()));
  const auto scenario = scratch_ / "scenario.json";
  const Json login = {
      {"id", "claude-login"}, {"name", "Log in with Claude"}, {"description", "Opens a browser"}};
  struct Case {
    const char* name;
    Json scenario;
    std::string text;
    std::string recovery;
    std::string auth_id;  // of the first sign-in method shown, when any
  } cases[] = {
      {"an internal error whose data is a string",
       {{"initialize",
         {{"error",
           {{"code", -32603},
            {"message", "Internal error"},
            {"data",
             "--dangerously-skip-permissions cannot be used with root/sudo privileges"}}}}}},
       "Internal error: --dangerously-skip-permissions cannot be used with root/sudo privileges",
       "none"},
      {"an internal error whose data carries details",
       {{"session_new",
         {{"error",
           {{"code", -32603},
            {"message", "Internal error"},
            {"data", {{"details", "API Error: 401 invalid x-api-key"}}}}}}}},
       "Internal error: API Error: 401 invalid x-api-key",
       "none"},
      {"a sign-in the agent asks for",
       {{"initialize", {{"protocolVersion", 1}, {"authMethods", {login}}}},
        {"session_new", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}},
       "Authentication required",
       "authenticate",
       "claude-login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScenario(scenario, c.scenario);
    const testing::ChatIDs chat = server_.MakeChat();
    ASSERT_FALSE(chat.chat_id.empty());
    const Json frame = ErrorFrame(chat.chat_id, TurnOn(chat.chat_id, "hello"));
    EXPECT_EQ(frame.value("message", ""), c.text) << frame.dump();
    // The agent's own description stays as it sent it.
    EXPECT_EQ(frame["acp_error"].value("message", ""), c.text.substr(0, c.text.find(':')))
        << frame.dump();
    EXPECT_EQ(frame["recovery"].value("kind", ""), c.recovery) << frame.dump();
    const Json runtime = FailedRuntime(chat.chat_id);
    EXPECT_EQ(runtime.value("error", ""), c.text) << runtime.dump();
    EXPECT_EQ(runtime["recovery"], frame["recovery"]) << runtime.dump();
    if (c.auth_id.empty()) continue;
    ASSERT_TRUE(frame["auth_methods"].is_array()) << frame.dump();
    EXPECT_EQ(frame["auth_methods"][0].value("id", ""), c.auth_id) << frame.dump();
    auto methods = server_.Call("GET", "/api/acp/providers/fake-agent/auth-methods");
    ASSERT_EQ(methods.status, 200) << methods.raw;
    ASSERT_FALSE(methods.body.value("auth_methods", Json::array()).empty()) << methods.raw;
    EXPECT_EQ(methods.body["auth_methods"][0].value("id", ""), c.auth_id) << methods.raw;
    EXPECT_EQ(methods.body["auth_methods"][0].value("name", ""), "Log in with Claude");
  }
}

// A long turn's answer is stored whatever its size. The chat reads it back
// whole, and the next turn, on an agent that starts afresh (it cannot load
// sessions), is answered with it handed over as history.
class LongAgentTurnE2E : public AgentTurnE2E {
 protected:
  // A turn that takes `step` and then says "long turn done": its answer
  // holds `calls` tool calls, all completed, with `locations` locations over
  // all of them; the next prompt's history holds `handed_over`.
  void TurnIsStoredAndHandedOver(const Json& step, size_t calls, size_t locations,
                                 const std::string& handed_over) {
    ASSERT_NO_FATAL_FAILURE(
        BootWithRealRunner(Json::array(), Json::object(),
                           {{"initialize",
                             {{"protocolVersion", 1},
                              {"agentCapabilities", {{"loadSession", false}}},
                              {"agentInfo", {{"name", "scripted-agent"}, {"version", "0.1"}}}}}}));
    const Json done = {{"op", "update"},
                       {"update",
                        {{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "text"}, {"text", "long turn done"}}}}}};
    auto first = server_.Call(
        "POST", "/api/chats/" + chat_.chat_id + "/turns",
        Json{{"prompt", "steps:" + Json::array({step, done}).dump()}, {"provider", "fake-agent"}}
            .dump());
    ASSERT_EQ(first.status, 201) << first.raw;
    ASSERT_TRUE(TurnEnded());
    auto answers = FinalAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value("content", ""), "long turn done");
    size_t got_calls = 0, got_locations = 0, completed = 0;
    for (const Json& part : answers[0].value("parts", Json::array())) {
      if (part.value("type", "") != "tool_call") continue;
      ++got_calls;
      const Json& call = part["toolCall"];
      if (call.value("status", "") == "completed") ++completed;
      got_locations += call.value("locations", Json::array()).size();
    }
    EXPECT_EQ(got_calls, calls);
    EXPECT_EQ(completed, calls);
    EXPECT_EQ(got_locations, locations);
    EXPECT_EQ(ChatRows("SELECT status FROM runtime_turns WHERE chat_id = ?"),
              std::vector<std::string>{"completed"});

    // A new agent process is handed the chat so far with the next prompt.
    const pid_t agent = JSONLines(pidfile_).at(0)["pid"].get<pid_t>();
    auto stopped = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/acp/stop");
    ASSERT_LT(stopped.status, 300) << stopped.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
    auto next = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", R"(and now? steps:[{"op":"updates","n":2}])"}}.dump());
    ASSERT_EQ(next.status, 201) << next.raw;
    answers = FinalAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].value("content", ""), "01");
    std::string prompt;
    for (const Json& m : JSONLines(methods_)) {
      if (m.value("method", "") == "session/prompt") prompt = m["params"]["prompt"].dump();
    }
    EXPECT_NE(prompt.find("<prior_context>"), std::string::npos) << prompt.substr(0, 4000);
    EXPECT_NE(prompt.find("long turn done"), std::string::npos) << prompt.substr(0, 4000);
    EXPECT_NE(prompt.find(handed_over), std::string::npos) << prompt.substr(0, 4000);

    // Both turns' ends found their stored message: nothing failed on the way.
    std::string log;
    for (const auto& f :
         std::filesystem::directory_iterator(server_.home() / ".velmora-dev" / "logs")) {
      std::ostringstream text;
      text << std::ifstream(f.path()).rdbuf();
      log += text.str();
    }
    ASSERT_NE(log.find("handleACPReplyViaRunner"), std::string::npos);  // the right log
    for (const char* failure :
         {"assistant message save failed", "failed to persist usage turn",
          "failed to append chat provider event", "failed to complete runtime turn"}) {
      EXPECT_EQ(log.find(failure), std::string::npos) << failure;
    }
  }
};

// Each call a tool call with a three-field input, then its completed update
// with one diff block and one location. A sanitizer build, ten times slower,
// plays a quarter of each turn: it looks for races on the same road, not for
// the size that once broke the save; its shorter turn is handed over whole.
TEST_F(LongAgentTurnE2E, SixThousandEditCallsAreStoredReadBackAndHandedOver) {
  constexpr bool kFull = base::testing::kFiguresHold;
  constexpr size_t kCalls = kFull ? 6000 : 1500;
  TurnIsStoredAndHandedOver(
      {{"op", "edit_calls"}, {"n", kCalls}}, kCalls, kCalls,
      kFull ? "[Turn details omitted: 6000 tool calls.]"
            : "Tool used: Edit file_01499.txt; target: /work/src/file_01499.txt");
}

TEST_F(LongAgentTurnE2E, OneUpdateWithAHundredThousandLocationsIsStoredReadBackAndHandedOver) {
  constexpr size_t kLocations = base::testing::kFiguresHold ? 100000 : 25000;
  TurnIsStoredAndHandedOver({{"op", "wide_locations"}, {"n", kLocations}}, 1, kLocations,
                            "Tool used: Search everywhere");
}

// An agent's output larger than one message from the runner to the server
// carries (32 MiB), through the real server, runner and scripted agent: text
// divides, so a 40 MiB message chunk is streamed and stored whole; a 40 MiB
// tool output keeps its preview, marked truncated; a call whose locations
// were cut to the leading ones says so. A sanitizer build, ten times slower,
// plays a seventh of the chunk, of a character that takes six bytes once
// escaped, so it is still over the bound; and only as many locations as
// are still past the server's count of values.
class OversizedAgentOutputE2E : public AgentTurnE2E {
 protected:
  // A turn of `steps` and then the chunk "after-text"; its one stored
  // answer, and in `stream` the turn's stream as the server replays it.
  Json Answer(const Json& steps, std::string* stream = nullptr) {
    Json all = steps;
    all.push_back({{"op", "update"},
                   {"update",
                    {{"sessionUpdate", "agent_message_chunk"},
                     {"content", {{"type", "text"}, {"text", "after-text"}}}}}});
    auto turn =
        server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                     Json{{"prompt", "steps:" + all.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(turn.status, 201) << turn.raw;
    EXPECT_TRUE(TurnEnded());
    if (stream != nullptr) {
      *stream = http::DechunkedBody(server_
                                        .Call("GET", "/api/chats/" + chat_.chat_id + "/turns/" +
                                                         turn.body.value("turn_id", "") + "/stream")
                                        .raw);
    }
    auto answers = FinalAnswers(1);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Json() : answers[0];
  }

  // The stored call `id` of `answer`, after a tool call of that id started it.
  static Json StoredCall(const Json& answer, const std::string& id) {
    for (const Json& part : answer.value("parts", Json::array())) {
      if (part.value("type", "") == "tool_call" && part["toolCall"].value("id", "") == id) {
        return part["toolCall"];
      }
    }
    ADD_FAILURE() << "no call " << id;
    return Json();
  }

  static Json StartCall(const std::string& id) {
    return {{"op", "update"},
            {"update",
             {{"sessionUpdate", "tool_call"},
              {"toolCallId", id},
              {"title", "Print a lot"},
              {"kind", "execute"},
              {"status", "in_progress"}}}};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        BootWithRealRunner(Json::array(), Json::object(),
                           {{"initialize",
                             {{"protocolVersion", 1},
                              {"agentCapabilities", {{"loadSession", false}}},
                              {"agentInfo", {{"name", "scripted-agent"}, {"version", "0.1"}}}}}}));
  }
};

TEST_F(OversizedAgentOutputE2E, AFortyMiBMessageChunkIsStreamedAndStoredWhole) {
  if (base::testing::kSanitizerSlowdown >= 10) {
    // Even the fewest bytes over the bound take ThreadSanitizer's server past
    // the turn's wait; the division itself runs there in RunnerClientOverWire.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
  }
  constexpr bool kFull = base::testing::kFiguresHold;
  constexpr size_t kBytes = kFull ? size_t{40} << 20 : size_t{6} << 20;
  const char unit = kFull ? 'x' : '<';
  std::string stream;
  const Json answer =
      Answer({{{"op", "big"}, {"text_bytes", kBytes}, {"unit", std::string(1, unit)}}}, &stream);
  const std::string content = answer.value("content", "");
  EXPECT_EQ(content.size(), kBytes + 10);
  EXPECT_EQ(content.find_first_not_of(unit), kBytes);
  EXPECT_TRUE(content.ends_with("after-text")) << content.substr(content.size() - 100);
  // The stream carries all of it, in order, and ends complete.
  std::string streamed;
  std::istringstream lines(stream);
  std::string event;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event: ")) event = line.substr(7);
    if (event != "token" || !line.starts_with("data: ")) continue;
    const Json data = Json::parse(line.substr(6), nullptr, false);
    streamed += data.value("content", data.value("data", Json::object()).value("content", ""));
  }
  EXPECT_EQ(streamed.size(), content.size());
  EXPECT_TRUE(streamed == content);
  EXPECT_NE(stream.find("event: message_complete\n"), std::string::npos);
  EXPECT_EQ(ChatRows("SELECT status FROM runtime_turns WHERE chat_id = ?"),
            std::vector<std::string>{"completed"});
}

TEST_F(OversizedAgentOutputE2E, AFortyMiBToolOutputKeepsItsMarkedPreview) {
  const Json answer =
      Answer({StartCall("call-big"),
              {{"op", "oversized_update"}, {"call", "call-big"}, {"bytes", 40 << 20}}});
  EXPECT_EQ(answer.value("content", ""), "after-text");
  const Json call = StoredCall(answer, "call-big");
  EXPECT_EQ(call.value("status", ""), "completed");
  const Json content = call.value("content", Json::array());
  ASSERT_EQ(content.size(), 1u) << call.dump().substr(0, 2000);
  EXPECT_EQ(content[0].value("type", ""), "text_preview");
  EXPECT_EQ(content[0].value("truncated", false), true);
  EXPECT_EQ(content[0].value("totalBytes", 0), 40 << 20);
  EXPECT_EQ(content[0]["headLines"], Json::array({std::string(16384, 'x')}));
  EXPECT_EQ(content[0]["tailLines"], Json::array({std::string(16384, 'x')}));
}

TEST_F(OversizedAgentOutputE2E, ACallCutFromHalfAMillionLocationsReadsAsCut) {
  // Past the values the server takes from one message either way.
  constexpr size_t kLocations = base::testing::kFiguresHold ? 500000 : 200000;
  // The call shows some output first; the cut update carries only locations,
  // so that output stays and the mark is added after it.
  const Json printed = {
      {"op", "update"},
      {"update",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "call-wide"},
        {"content",
         Json::array({{{"type", "content"},
                       {"content", {{"type", "text"}, {"text", "printed so far"}}}}})}}}};
  const Json answer =
      Answer({StartCall("call-wide"),
              printed,
              {{"op", "oversized_update"}, {"call", "call-wide"}, {"locations", kLocations}}});
  EXPECT_EQ(answer.value("content", ""), "after-text");
  const Json call = StoredCall(answer, "call-wide");
  EXPECT_EQ(call.value("status", ""), "completed");
  const size_t kept = call.value("locations", Json::array()).size();
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, kLocations);
  const Json content = call.value("content", Json::array());
  ASSERT_EQ(content.size(), 2u) << call.dump().substr(0, 2000);
  EXPECT_EQ(content[0].value("content", ""), "printed so far") << content[0].dump();
  EXPECT_EQ(content[1].value("type", ""), "text_preview");
  EXPECT_EQ(content[1].value("truncated", false), true);
  EXPECT_EQ(content[1]["headLines"], Json::array({"... " + std::to_string(kLocations - kept) +
                                                  " more locations omitted ..."}));
}

// Chats bound to an activated workflow and one of its agents: connect,
// ensure and a chat's first turn each start the agent with the session plan
// (its agent file's prompt, the guard of an execution agent, the approved
// tools and the workflow's MCP server), and each chat's turn runs past its
// agent's bootstrap to the answer.
TEST_F(AgentTurnE2E, AWorkflowAgentChatConnectsEnsuresAndRunsATurn) {
  const Json ack = {
      {"sessionUpdate", "agent_message_chunk"},
      {"content", {{"type", "text"}, {"text", "Velmora workflow bootstrap acknowledged."}}}};
  // Each agent process first acknowledges its bootstrap, then answers.
  ASSERT_NO_FATAL_FAILURE(BootWithRealRunner(
      {{{{"op", "update"}, {"update", ack}}}, {{{"op", "updates"}, {"n", 3}}}}, Json::object(),
      {{"initialize",
        {{"protocolVersion", 1},
         {"agentCapabilities", {{"loadSession", true}, {"mcpCapabilities", {{"http", true}}}}},
         {"agentInfo", {{"name", "scripted-agent"}, {"version", "0.1"}}}}}}));
  auto activated = server_.Call("POST", "/api/workspaces/" + chat_.workspace_id + "/workflows",
                                R"({"workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(activated.status, 201) << activated.raw;
  const std::string instance = activated.body["instance"]["id"];
  auto bound = [&](const std::string& agent) {
    auto made = server_.Call("POST", "/api/chats",
                             Json{{"session_id", chat_.session_id},
                                  {"provider_type", "acp"},
                                  {"provider_name", "fake-agent"},
                                  {"workflow_instance_id", instance},
                                  {"agent_name", agent}}
                                 .dump());
    EXPECT_EQ(made.status, 201) << made.raw;
    return made.body.value("id", "");
  };
  const std::string builder = bound("builder");
  const std::string planner = bound("planner");
  ASSERT_FALSE(builder.empty());
  ASSERT_FALSE(planner.empty());
  // A third chat's agent is started by its first turn alone.
  const std::string direct = bound("builder");
  ASSERT_FALSE(direct.empty());

  // Connect starts the builder's agent, ensure the planner's; a second
  // connect answers from the running one.
  auto connected = server_.Call("POST", "/api/chats/" + builder + "/acp/connect",
                                R"({"provider_name":"fake-agent"})");
  ASSERT_EQ(connected.status, 200) << connected.raw;
  EXPECT_EQ(connected.body.value("session_id", ""), "sess_1") << connected.raw;
  auto ensured = server_.Call("POST", "/api/chats/" + planner + "/acp/ensure");
  ASSERT_EQ(ensured.status, 200) << ensured.raw;
  EXPECT_EQ(ensured.body.value("session_id", ""), "sess_1") << ensured.raw;
  EXPECT_EQ(server_.Call("POST", "/api/chats/" + builder + "/acp/ensure").status, 200);

  auto turn = server_.Call("POST", "/api/chats/" + builder + "/turns",
                           Json{{"prompt", "build the approved item"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  // The turn's stream ends with its completion, past the bootstrap.
  auto stream = server_.Call(
      "GET", "/api/chats/" + builder + "/turns/" + turn.body.value("turn_id", "") + "/stream");
  ASSERT_EQ(stream.status, 200) << stream.raw;
  EXPECT_NE(stream.raw.find("event: message_complete\n"), std::string::npos) << stream.raw;
  EXPECT_EQ(stream.raw.find("bootstrap acknowledged"), std::string::npos) << stream.raw;
  auto answers = testing::FinalAnswers(server_, builder, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], "012");
  // The planner's agent and the one started cold are bootstrapped at their
  // chats' first message too.
  for (const auto& [chat, prompt] : {std::pair{planner, "plan the next item"},
                                     std::pair{direct, "build it from a cold start"}}) {
    SCOPED_TRACE(prompt);
    auto first =
        server_.Call("POST", "/api/chats/" + chat + "/turns", Json{{"prompt", prompt}}.dump());
    ASSERT_EQ(first.status, 201) << first.raw;
    auto got = testing::FinalAnswers(server_, chat, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["content"], "012");
  }

  // What reached the agents: each session mounts the workflow's MCP server
  // for its own chat, and each chat's first message is preceded by one
  // bootstrap that carries its agent's definition.
  std::vector<std::string> mounted, bootstraps;
  for (const Json& m : JSONLines(methods_)) {
    const std::string method = m.value("method", "");
    if (method == "session/new") {
      for (const Json& server : m["params"].value("mcpServers", Json::array())) {
        mounted.push_back(server.value("name", "") + " " + server.value("type", "") + " " +
                          server.value("url", ""));
      }
    }
    if (method == "session/prompt") {
      const std::string text = m["params"]["prompt"][0].value("text", "");
      if (text.find("host control prompt") != std::string::npos) bootstraps.push_back(text);
    }
  }
  for (const std::string& chat : {builder, planner, direct}) {
    EXPECT_NE(std::ranges::find_if(mounted,
                                   [&](const std::string& m) {
                                     return m.starts_with("spec-tools http") &&
                                            m.ends_with("/api/internal/mcp/spec-tools/" + chat);
                                   }),
              mounted.end())
        << chat << " in " << Json(mounted).dump();
  }
  ASSERT_EQ(bootstraps.size(), 3u);
  int builders = 0, planners = 0;
  for (const std::string& b : bootstraps) {
    SCOPED_TRACE(b);
    EXPECT_NE(b.find("- Workflow ID: spec-driven-dev\n"), std::string::npos);
    EXPECT_NE(b.find("- Workflow instance ID: " + instance + "\n"), std::string::npos);
    if (b.find("- Agent name: planner\n") != std::string::npos) {
      ++planners;
      EXPECT_EQ(b.find("## Execution Agent Guard"), std::string::npos);
      continue;
    }
    ++builders;
    EXPECT_NE(b.find("- Agent name: builder\n"), std::string::npos);
    for (const char* want : {"# Builder\n", "## Execution Agent Guard", "- `artifact_create`"}) {
      EXPECT_NE(b.find(want), std::string::npos) << want;
    }
  }
  EXPECT_EQ(builders, 2);
  EXPECT_EQ(planners, 1);
}

// An agent's start cut short, with the real runner: an agent that dies
// before it answers says how it ended and what it wrote last, in the turn's
// error and the chat's session state; a stop while the agent sets itself up
// (as npx fills its cache) ends the turn at once, lets the agent finish
// what it writes, and the next message is answered.
class AgentStartCutShortE2E : public testing::ModelServerTest {
 protected:
  AgentStartCutShortE2E() : ModelServerTest("velmora-agent-start-end") {}
  // `agent_env` is added to the scripted agent's environment.
  explicit AgentStartCutShortE2E(Json agent_env)
      : ModelServerTest("velmora-agent-start-end"), agent_env_(std::move(agent_env)) {}

  void SetUp() override {
    ModelServerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    chat_ = BootstrapOwnChat().chat_id;
    ASSERT_FALSE(chat_.empty());
    setup_ = home_ / "agent-setup";
    pidfile_ = home_ / "agent-pids.json";
    testing::AddScriptedAgent(
        home_, "{}",
        [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        },
        [&] {
          Json env = agent_env_;
          env["ACP_AGENT_SETUP"] = setup_;
          env["ACP_AGENT_PIDFILE"] = pidfile_;
          return env;
        }());
  }

  // The scenario of the agent's next launches.
  void Scenario(const Json& scenario) { std::ofstream(home_ / "scenario.json") << scenario.dump(); }

  std::string Chat(const std::string& rest) const { return "/api/chats/" + chat_ + rest; }

  std::string SendTurn(const std::string& prompt) {
    Answer sent =
        Call("POST", Chat("/turns"), Json{{"prompt", prompt}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(sent.status, 201) << sent.raw;
    return sent.body.value("turn_id", "");
  }

  bool Idle() {
    return base::testing::Eventually(
        [&] { return Call("GET", Chat("/turns/active")).body.value("active", true) == false; },
        std::chrono::seconds(60));
  }

  // The agent's setup was written whole, and the next message is answered
  // by the agent it set up.
  void ExpectSetupWholeAndTheNextMessageAnswered() {
    std::ifstream written(setup_);
    const std::string text((std::istreambuf_iterator<char>(written)),
                           std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with("end of setup\n")) << text;
    const std::string next = SendTurn(R"(steps:[{"op":"updates","n":2}])");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(LastFrame(next).value("event", ""), "message_complete");
    std::string last;
    for (const Json& m : Call("GET", Chat("")).body.value("messages", Json::array())) {
      if (m.value("role", "") == "assistant") last = m.value("content", "");
    }
    EXPECT_EQ(last, "01");
  }

  // The last frame of the ended turn's stream, {"event", "data"}.
  Json LastFrame(const std::string& turn) {
    Answer stream = Call("GET", Chat("/turns/" + turn + "/stream"));
    EXPECT_EQ(stream.status, 200) << stream.raw.substr(0, 2000);
    Json last;
    std::istringstream lines(stream.raw);
    std::string event;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("data: ")) {
        last = {{"event", event}, {"data", Json::parse(line.substr(6), nullptr, false)}};
      }
    }
    return last;
  }

  std::string chat_;
  std::filesystem::path setup_, pidfile_;
  Json agent_env_ = Json::object();
};

TEST_F(AgentStartCutShortE2E, AStartThatDiesSaysWhyAndAStopDuringSetupLeavesItStartable) {
  std::ofstream(setup_) << "end of setup\n";  // set up already: the agent starts at once
  Scenario({{"on_start",
             {{{"op", "stderr"}, {"text", "Error: Cannot find module 'acp-sdk'"}},
              {{"op", "exit"}, {"code", 1}}}}});
  const std::string failed = SendTurn("hello");
  ASSERT_TRUE(Idle());
  const Json frame = LastFrame(failed);
  ASSERT_EQ(frame.value("event", ""), "error") << frame.dump();
  const Json error = frame["data"].value("data", Json::object());
  EXPECT_EQ(error.value("message", ""),
            "The agent exited while starting (exit status 1): Error: Cannot find module "
            "'acp-sdk'")
      << error.dump();
  EXPECT_EQ(error["acp_error"].value("message", ""),
            "exit status 1: Error: Cannot find module 'acp-sdk'")
      << error.dump();
  Answer state = Call("GET", Chat("/acp/session-state"));
  ASSERT_EQ(state.status, 200) << state.raw;
  EXPECT_NE(state.raw.find("The agent exited while starting (exit status 1): Error: Cannot find "
                           "module 'acp-sdk'"),
            std::string::npos)
      << state.raw;

  // A stop while the agent writes its setup: the turn ends at once, the
  // agent finishes writing, and the next message finds it whole.
  Scenario(Json::object());
  std::filesystem::remove(setup_);
  std::filesystem::remove(pidfile_);
  const std::string stopped = SendTurn("hello");
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup_); }));
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
  const pid_t group = Json::parse(std::ifstream(pidfile_)).at("pgid").get<pid_t>();
  const auto before = std::chrono::steady_clock::now();
  Answer stop = Call("POST", Chat("/acp/stop"));
  ASSERT_LT(stop.status, 300) << stop.raw;
  ASSERT_TRUE(Idle());
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            base::testing::Scaled(std::chrono::seconds(3)));
  EXPECT_TRUE(base::testing::Eventually([&] { return !base::ProcessGroupHasLiveMembers(group); },
                                        std::chrono::seconds(40)));
  ExpectSetupWholeAndTheNextMessageAnswered();
}

// The same with an agent whose setup any SIGTERM cuts half written (as npm
// leaves its cache entry): a stop during its setup leaves the next message
// answered, and a stop or a cancel of that message while it waits for the
// stopped launch ends it cancelled, the chat's status saying it starts
// meanwhile, with no prompt sent then or after.
class AgentStartCutByTermE2E : public AgentStartCutShortE2E {
 protected:
  AgentStartCutByTermE2E()
      : AgentStartCutShortE2E(
            Json{{"ACP_AGENT_SETUP_TERM", "cut"}, {"ACP_AGENT_SETUP_SECONDS", "6"}}) {}

  int Prompts() {
    std::ifstream log(home_ / "methods.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find(R"("session/prompt")") != std::string::npos;
    }
    return n;
  }
};

TEST_F(AgentStartCutByTermE2E, AStopDuringSetupAndDuringTheNextMessagesWaitIsHeeded) {
  Scenario({{"methods_log", (home_ / "methods.log").string()}});
  struct Case {
    const char* name;
    bool stop;  // else the waiting turn is cancelled
  } cases[] = {{"stopped", true}, {"turn-cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(setup_);
    std::filesystem::remove(pidfile_);
    const std::string first = SendTurn("hello");
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup_); }));
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
    const pid_t group = Json::parse(std::ifstream(pidfile_)).at("pgid").get<pid_t>();
    Answer stop = Call("POST", Chat("/acp/stop"));
    ASSERT_LT(stop.status, 300) << stop.raw;
    ASSERT_TRUE(Idle());

    const std::string waiting = SendTurn(R"(steps:[{"op":"updates","n":2}])");
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          return Call("GET", Chat("/acp/session-state")).raw.find(R"("state":"starting")") !=
                 std::string::npos;
        },
        std::chrono::seconds(3)))
        << Call("GET", Chat("/acp/session-state")).raw;
    EXPECT_TRUE(base::ProcessGroupHasLiveMembers(group));  // still setting itself up
    Answer end = c.stop ? Call("POST", Chat("/acp/stop"))
                        : Call("POST", Chat("/turns/" + waiting + "/cancel"));
    ASSERT_LT(end.status, 300) << end.raw;
    if (!c.stop) {
      EXPECT_EQ(end.body.value("cancelled", false), true) << end.raw;
    }
    ASSERT_TRUE(Idle());
    EXPECT_NE(LastFrame(waiting).dump().find("cancel"), std::string::npos)
        << LastFrame(waiting).dump();
    // The stopped launch ends once its setup is whole; nothing is prompted.
    EXPECT_TRUE(base::testing::Eventually([&] { return !base::ProcessGroupHasLiveMembers(group); },
                                          std::chrono::seconds(40)));
    EXPECT_EQ(Json::parse(std::ifstream(pidfile_)).at("pgid").get<pid_t>(), group);
    EXPECT_EQ(Prompts(), 0);
  }

  ExpectSetupWholeAndTheNextMessageAnswered();
  EXPECT_EQ(Prompts(), 1);
}

}  // namespace
}  // namespace velmora
