// Agent turns through the real `velmora-runner --acp`: the runner dialled
// into the fake gateway, a custom agent (python3 running the scripted agent)
// as the chat's agent child. The gateway answers the runner's callbacks the
// way the server does; the turns must stream their tokens and end with one
// lifecycle, the second turn must reuse the agent process, and no agent may
// outlive the runner or see its connect token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "fake_gateway_driver.h"

namespace velmora {
namespace {

using testing::FakeGateway;
using testing::RunnerProcess;
using Json = nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct AcpTurnSeen {
  std::vector<Json> updates;
  Json lifecycle;
  std::vector<std::string> callbacks;  // methods of the runner's requests, in order
  std::vector<std::string> order;      // those methods and "update", as they came
  std::string Tokens() const {
    std::string out;
    for (const auto& u : updates) {
      if (u.value("type", "") == "token") out += u.value("token", "");
    }
    return out;
  }
};

class ACPRunnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.File("work");
    std::filesystem::create_directories(work_);
    std::ofstream(work_ + "/notes.txt") << "from the worktree";
    ASSERT_TRUE(gw_.Start());
    ASSERT_TRUE(runner_.Start(RunnerArgs(), RunnerEnv()));
    ASSERT_FALSE(gw_.Next("hello").is_null());
    ASSERT_TRUE(runner_.WaitForStderr("runner connected"));
  }

  void TearDown() override {
    if (!runner_.child) return;
    runner_.Signal(SIGINT);
    const RunnerProcess::Ended ended = runner_.Wait();
    // What the runner logged tells why a turn went astray.
    if (HasFailure()) std::fprintf(stderr, "runner's standard error:\n%s", ended.err.c_str());
  }

  std::vector<std::string> RunnerArgs() const {
    return {"--acp", "--trust-all-paths", "--engine-url", gw_.URL(), "--runner-id", "r-acp"};
  }
  std::vector<std::string> RunnerEnv() const {
    return {"VELMORA_RUNNER_TOKEN=connect-secret-1f3a", "TMPDIR=" + dir_.path(),
            "XDG_CACHE_HOME=" + dir_.File("cache")};
  }

  // The scripted agent's launch record, as the server sends it.
  Json AgentSpec(const std::vector<std::string>& agent_env = {}) {
    const std::string scenario =
        dir_.Write("scenario.json", Json({{"methods_log", dir_.File("methods.log")}}).dump());
    Json env_vars = {"ACP_AGENT_PIDFILE=" + dir_.File("agent.pid"),
                     "ACP_AGENT_ENVFILE=" + dir_.File("agent.env"),
                     "ACP_AGENT_SCENARIO=" + scenario};
    for (const std::string& e : agent_env) env_vars.push_back(e);
    return {{"name", "scripted"},
            {"command", "python3"},
            {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
            {"env_vars", env_vars},
            {"channel", "binary"},
            {"source", "custom"}};
  }

  void Dispatch(const std::string& turn_id, const std::string& steps, Json extra = Json::object(),
                const std::vector<std::string>& agent_env = {}) {
    Json spec = AgentSpec(agent_env);
    Json params = {{"turn_id", turn_id},
                   {"chat_id", "chat_acp"},
                   {"root_chat_id", "chat_acp"},
                   {"workspace_id", "ws_acp"},
                   {"account_id", "acct_acp"},
                   {"provider", "scripted"},
                   {"provider_family", "acp"},
                   {"messages", {{{"role", "user"}, {"content", "steps:" + steps}}}},
                   {"working_dir", work_},
                   {"acp_provider", spec}};
    params.update(extra);
    gw_.Send({{"jsonrpc", "2.0"}, {"method", "turn/dispatch"}, {"params", params}});
  }

  // Requests of the runner's agents, by method, in the order received.
  std::vector<std::string> AgentMethods() {
    std::vector<std::string> out;
    std::ifstream f(dir_.File("methods.log"));
    for (std::string line; std::getline(f, line);) {
      Json v = Json::parse(line, nullptr, false);
      if (v.is_object()) out.push_back(v.value("method", ""));
    }
    return out;
  }

  // Reads the turn up to its lifecycle, answering the runner's callbacks as
  // the server would: permission granted once, every other one with {}.
  AcpTurnSeen ReadTurn(const std::string& turn_id) {
    AcpTurnSeen seen;
    Json lc = gw_.NextWhere([&](const Json& ev) {
      if (ev.value("event", "") != "message") return false;
      const Json& m = ev["message"];
      std::string method = m.value("method", "");
      if (m.contains("id") && !method.empty()) {
        seen.callbacks.push_back(method);
        seen.order.push_back(method);
        Json result = Json::object();
        if (method == "permission/request") {
          result = {{"outcome", "selected"}, {"option_id", "allow_once"}};
        }
        gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}});
        return false;
      }
      if (!m.contains("params") || !m["params"].is_object()) return false;
      const Json& p = m["params"];
      if (method == "turn/updates") {
        for (const auto& u : p.value("events", Json::array())) {
          if (u.value("turn_id", "") != turn_id) continue;
          seen.updates.push_back(u);
          seen.order.push_back("update");
        }
        return false;
      }
      if (p.value("turn_id", "") != turn_id) return false;
      if (method == "turn/update") {
        seen.updates.push_back(p);
        seen.order.push_back("update");
      }
      return method == "turn/lifecycle";
    });
    if (!lc.is_null()) seen.lifecycle = lc["message"]["params"];
    return seen;
  }

  // Answers the runner's callbacks (as ReadTurn does) until `done` holds;
  // false when it never does.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + FakeGateway::kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      gw_.NextWhere(
          [&](const Json& ev) {
            if (ev.value("event", "") != "message") return false;
            const Json& m = ev["message"];
            if (!m.contains("id") || m.value("method", "").empty()) return false;
            Json result = Json::object();
            if (m.value("method", "") == "permission/request") {
              result = {{"outcome", "selected"}, {"option_id", "allow_once"}};
            }
            gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}});
            return true;
          },
          std::chrono::milliseconds(200));
    }
    return true;
  }

  base::testing::TempDir dir_;
  std::string work_;
  FakeGateway gw_;
  RunnerProcess runner_;
};

TEST_F(ACPRunnerE2E, AgentTurnsStreamReuseTheProcessAndEndWithTheRunner) {
  Dispatch("turn-1",
           R"([{"op":"request","method":"fs/read_text_file",)"
           R"("params":{"sessionId":"sess_1","path":"notes.txt"}},{"op":"updates","n":3}])");
  AcpTurnSeen first = ReadTurn("turn-1");
  ASSERT_FALSE(first.lifecycle.is_null());
  EXPECT_EQ(first.lifecycle.value("status", ""), "completed") << first.lifecycle.dump();
  const std::string process_id = first.lifecycle.value("process_id", "");
  EXPECT_TRUE(process_id.starts_with("acp_")) << first.lifecycle.dump();
  // The file came through the turn's handler by its worktree-relative path.
  EXPECT_NE(first.Tokens().find("from the worktree"), std::string::npos) << first.Tokens();
  EXPECT_TRUE(first.Tokens().ends_with("012")) << first.Tokens();
  for (size_t i = 0; i < first.updates.size(); ++i) {
    EXPECT_EQ(first.updates[i].value("seq", int64_t{-1}), static_cast<int64_t>(i + 1));
  }
  // The start-up story went out before the first update.
  auto first_update = std::find(first.order.begin(), first.order.end(), "update");
  auto last_event = std::find(first.order.rbegin(), first.order.rend(), "session/provider-event");
  ASSERT_NE(last_event, first.order.rend());
  EXPECT_LT(first.order.rend() - last_event - 1, first_update - first.order.begin());

  // The agent: its own process group, without the runner's connect token.
  ASSERT_TRUE(
      base::testing::Eventually([&] { return std::filesystem::exists(dir_.File("agent.pid")); }));
  Json pids = Json::parse(ReadFile(dir_.File("agent.pid")), nullptr, false);
  ASSERT_TRUE(pids.is_object());
  const pid_t agent = pids.value("pid", 0);
  EXPECT_EQ(pids.value("pgid", -1), agent);
  Json env = Json::parse(ReadFile(dir_.File("agent.env")), nullptr, false);
  ASSERT_TRUE(env.is_array());
  for (const auto& name : env) EXPECT_NE(name, "VELMORA_RUNNER_TOKEN");

  Dispatch("turn-2", R"([{"op":"updates","n":2}])");
  AcpTurnSeen second = ReadTurn("turn-2");
  ASSERT_FALSE(second.lifecycle.is_null());
  EXPECT_EQ(second.lifecycle.value("status", ""), "completed");
  EXPECT_EQ(second.lifecycle.value("process_id", ""), process_id);
  EXPECT_EQ(second.Tokens(), "01");
  for (const auto& m : second.callbacks) EXPECT_NE(m, "session/provider-event");

  // The runner's process diagnostics show the chat's agent.
  gw_.Send({{"jsonrpc", "2.0"},
            {"id", 61},
            {"method", "diagnostics/processes"},
            {"params", Json::object()}});
  Json diag = gw_.Reply(61);
  ASSERT_FALSE(diag.is_null());
  EXPECT_NE(diag.dump().find(process_id), std::string::npos) << diag.dump();
  EXPECT_NE(diag.dump().find("chat_acp"), std::string::npos) << diag.dump();

  runner_.Signal(SIGINT);
  EXPECT_EQ(runner_.Wait().status, 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
}

TEST_F(ACPRunnerE2E, AfterAProcessStopTheNextTurnLoadsTheCheckpointedSession) {
  Dispatch("turn-a", R"([{"op":"updates","n":1}])");
  AcpTurnSeen first = ReadTurn("turn-a");
  ASSERT_EQ(first.lifecycle.value("status", ""), "completed") << first.lifecycle.dump();
  // Answered while the turn was read, or still to come.
  Json checkpoint;
  for (const auto& m : gw_.SeenMethod("session/checkpoint")) checkpoint = m;
  if (checkpoint.is_null()) {
    Json ev = gw_.NextWhere([&](const Json& ev) {
      const Json& m = ev.value("message", Json::object());
      if (m.value("method", "") != "session/checkpoint") return false;
      gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
      return true;
    });
    if (!ev.is_null()) checkpoint = ev["message"];
  }
  ASSERT_FALSE(checkpoint.is_null());
  const std::string session = checkpoint["params"].value("acp_session_id", "");
  ASSERT_FALSE(session.empty());

  gw_.Send({{"jsonrpc", "2.0"},
            {"id", 51},
            {"method", "session/process/stop"},
            {"params", {{"chat_id", "chat_acp"}, {"reason", "api_stop"}}}});
  Json stopped = gw_.Reply(51);
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped["result"].value("stopped", false), true) << stopped.dump();

  Dispatch("turn-b", R"([{"op":"updates","n":1}])", {{"resume_acp_session_id", session}});
  AcpTurnSeen second = ReadTurn("turn-b");
  ASSERT_EQ(second.lifecycle.value("status", ""), "completed") << second.lifecycle.dump();
  EXPECT_NE(second.lifecycle.value("process_id", ""), first.lifecycle.value("process_id", ""));
  auto methods = AgentMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/load"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/new"), 1);
}

TEST_F(ACPRunnerE2E, ACancelledTurnEndsCancelledAndTheNextTurnStillRuns) {
  Dispatch("turn-c", R"([{"op":"updates","n":1},{"op":"wait_cancel"}])");
  Json first = gw_.NextWhere([&](const Json& ev) {
    if (ev.value("event", "") != "message") return false;
    const Json& m = ev["message"];
    std::string method = m.value("method", "");
    if (m.contains("id") && !method.empty()) {
      gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
      return false;
    }
    return method == "turn/update" || method == "turn/updates";
  });
  ASSERT_FALSE(first.is_null());
  gw_.Send({{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", "turn-c"}}}});
  AcpTurnSeen cancelled = ReadTurn("turn-c");
  ASSERT_FALSE(cancelled.lifecycle.is_null());
  EXPECT_EQ(cancelled.lifecycle.value("status", ""), "cancelled");

  Dispatch("turn-d", R"([{"op":"updates","n":2}])");
  AcpTurnSeen next = ReadTurn("turn-d");
  ASSERT_FALSE(next.lifecycle.is_null());
  EXPECT_EQ(next.lifecycle.value("status", ""), "completed") << next.lifecycle.dump();
  EXPECT_TRUE(next.Tokens().ends_with("01")) << next.Tokens();
}

// One standard error line far over the reader's limit is dropped, and the
// reader goes on: the agent's writes never stall on a pipe nobody reads, and
// its turn ends as usual.
TEST_F(ACPRunnerE2E, AnOverlongStderrLineNeitherStallsTheAgentNorEndsTheReader) {
  Dispatch("turn-e",
           R"([{"op":"stderr_big","n":2097152},{"op":"stderr","text":"after the long line"},)"
           R"({"op":"updates","n":2}])");
  AcpTurnSeen turn = ReadTurn("turn-e");
  ASSERT_FALSE(turn.lifecycle.is_null());
  EXPECT_EQ(turn.lifecycle.value("status", ""), "completed") << turn.lifecycle.dump();
  EXPECT_TRUE(turn.Tokens().ends_with("01")) << turn.Tokens();
  std::string err;
  EXPECT_TRUE(runner_.WaitForStderr("after the long line", &err));
  EXPECT_NE(err.find("ACP process stderr line too long; dropped"), std::string::npos) << err;
  EXPECT_NE(err.find("line_bytes=2097152"), std::string::npos) << err;

  // The process is the same one, and answers the next turn.
  Dispatch("turn-f", R"([{"op":"stderr_big","n":1500000},{"op":"updates","n":1}])");
  AcpTurnSeen next = ReadTurn("turn-f");
  ASSERT_FALSE(next.lifecycle.is_null());
  EXPECT_EQ(next.lifecycle.value("status", ""), "completed") << next.lifecycle.dump();
  EXPECT_EQ(next.lifecycle.value("process_id", ""), turn.lifecycle.value("process_id", ""));
}

// A runner killed mid-turn leaves nothing running once the next runner of
// the same server has started: the agent dies with it, and the member of the
// agent's group that would outlive it (reparented to init) is ended by the
// next runner from the record the killed one kept.
TEST_F(ACPRunnerE2E, AKilledRunnersAgentAndItsGroupEndByTheNextRunnersStart) {
  Dispatch("turn-k", R"([{"op":"updates","n":1},{"op":"wait_cancel"}])", Json::object(),
           {"ACP_AGENT_GRANDCHILD=1"});
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(dir_.File("agent.pid")); }));
  Json pids = Json::parse(ReadFile(dir_.File("agent.pid")), nullptr, false);
  ASSERT_TRUE(pids.is_object());
  const pid_t agent = pids.value("pid", 0);
  const pid_t grandchild = pids.value("grandchild", 0);
  ASSERT_GT(agent, 0);
  ASSERT_GT(grandchild, 0);

  runner_.Signal(SIGKILL);
  EXPECT_EQ(runner_.Wait().status, -1);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
  // Reparented and still running: only the record knows it now.
  EXPECT_FALSE(base::testing::ProcessEnded(grandchild));

  ASSERT_TRUE(runner_.Start(RunnerArgs(), RunnerEnv()));
  std::string err;
  ASSERT_TRUE(runner_.WaitForStderr("runner connected", &err));
  EXPECT_NE(err.find("ended the processes a previous runner left"), std::string::npos) << err;
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(grandchild); }));
}

// The same for a terminal command the agent runs through the host: the
// command's shell dies with the runner, and what it started is ended by the
// next one.
TEST_F(ACPRunnerE2E, AKilledRunnersTerminalCommandEndsByTheNextRunnersStart) {
  const std::string pidfile = dir_.File("terminal.pids");
  const Json create = {{"op", "request"},
                       {"method", "terminal/create"},
                       {"params",
                        {{"sessionId", "sess_1"},
                         {"command", "sh"},
                         {"args",
                          {"-c", "sleep 300 & echo $$ $! > " + pidfile + ".tmp; mv " + pidfile +
                                     ".tmp " + pidfile + "; wait"}}}}};
  Dispatch("turn-t", Json::array({create, {{"op", "wait_cancel"}}}).dump());
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(pidfile); }));
  pid_t shell = 0, job = 0;
  {
    std::ifstream f(pidfile);
    f >> shell >> job;
  }
  ASSERT_GT(shell, 0);
  ASSERT_GT(job, 0);
  ASSERT_FALSE(base::testing::ProcessEnded(job));

  runner_.Signal(SIGKILL);
  EXPECT_EQ(runner_.Wait().status, -1);
  EXPECT_FALSE(base::testing::ProcessEnded(job));

  ASSERT_TRUE(runner_.Start(RunnerArgs(), RunnerEnv()));
  ASSERT_TRUE(runner_.WaitForStderr("runner connected"));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessEnded(job) && base::testing::ProcessEnded(shell); }));
  // Nothing is on record for the next runner after this one ends in order.
  runner_.Signal(SIGINT);
  EXPECT_EQ(runner_.Wait().status, 0);
  size_t records = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("cache"))) {
    if (e.path().extension() == ".groups") ++records;
  }
  EXPECT_EQ(records, 0u);
}

// Faults around one turn and the next on the same chat, one row each, every
// one through the real runner and the scripted agent: the first turn ends as
// it soundly should, and the next turn's answer holds only its own text.
TEST_F(ACPRunnerE2E, AFaultInATurnEndsItSoundlyAndTheNextTurnKeepsItsOwnAnswer) {
  struct Case {
    const char* name;
    std::string first_steps;
    std::string action;  // once the first turn's first update is in: "cancel", "stop" or none
    std::string first_status;
    std::string second_steps;
    std::string second_status;
    std::string second_tokens;  // checked when the second turn completes
    bool reconnect = false;     // the chat keeps the failure until it is connected again
  } cases[] = {
      // The agent keeps writing after session/cancel until it answers the
      // cancelled prompt; the next turn is still running when that text comes.
      {"a cancelled prompt's late text stays out of the next answer",
       R"([{"op":"updates","n":1},{"op":"wait_cancel"},{"op":"sleep","s":0.3},)"
       R"({"op":"update","update":{"sessionUpdate":"agent_message_chunk",)"
       R"("content":{"type":"text","text":"late"}}},)"
       R"({"op":"reply","result":{"stopReason":"cancelled"}}])",
       "cancel", "cancelled", R"([{"op":"sleep","s":0.6},{"op":"updates","n":2}])", "completed",
       "01"},
      {"a stop in the middle of a turn ends it cancelled",
       R"([{"op":"updates","n":1},{"op":"wait_cancel"}])", "stop", "cancelled",
       R"([{"op":"updates","n":2}])", "completed", "01"},
      {"a prompt answered with a null result completes",
       R"([{"op":"updates","n":1},{"op":"reply","null":true}])", "", "completed",
       R"([{"op":"updates","n":2}])", "completed", "01"},
      {"an agent that dies mid-turn leaves a failure that names its way out",
       R"([{"op":"updates","n":1},{"op":"exit","code":3}])", "", "failed",
       R"([{"op":"updates","n":2}])", "failed", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat_fault_" + std::to_string(++n);
    const Json on_chat = {{"chat_id", chat}, {"root_chat_id", chat}};
    const std::string first_id = chat + "-1";
    Dispatch(first_id, c.first_steps, on_chat);
    if (!c.action.empty()) {
      Json update = gw_.NextWhere([&](const Json& ev) {
        if (ev.value("event", "") != "message") return false;
        const Json& m = ev["message"];
        const std::string method = m.value("method", "");
        if (m.contains("id") && !method.empty()) {
          gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
          return false;
        }
        return method == "turn/update" || method == "turn/updates";
      });
      ASSERT_FALSE(update.is_null());
      if (c.action == "cancel") {
        gw_.Send(
            {{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", first_id}}}});
      } else {
        gw_.Send({{"jsonrpc", "2.0"},
                  {"id", 70 + n},
                  {"method", "session/process/stop"},
                  {"params", {{"chat_id", chat}, {"reason", "api_stop"}}}});
      }
    }
    AcpTurnSeen first = ReadTurn(first_id);
    ASSERT_FALSE(first.lifecycle.is_null());
    EXPECT_EQ(first.lifecycle.value("status", ""), c.first_status) << first.lifecycle.dump();

    Dispatch(chat + "-2", c.second_steps, on_chat);
    AcpTurnSeen second = ReadTurn(chat + "-2");
    ASSERT_FALSE(second.lifecycle.is_null());
    EXPECT_EQ(second.lifecycle.value("status", ""), c.second_status) << second.lifecycle.dump();
    if (c.second_status == "completed") {
      EXPECT_EQ(second.Tokens(), c.second_tokens);
    }
    if (!c.reconnect) continue;

    // The kept failure says what clears it, and the chat's state says so too.
    const Json recovery = second.lifecycle["wire_error"].value("recovery", Json::object());
    EXPECT_EQ(recovery.value("kind", ""), "reconnect") << second.lifecycle.dump();
    EXPECT_EQ(recovery.value("user_actionable", false), true) << second.lifecycle.dump();
    gw_.Send({{"jsonrpc", "2.0"},
              {"id", 80 + n},
              {"method", "session/state/get"},
              {"params", {{"chat_id", chat}}}});
    Json state = gw_.Reply(80 + n);
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["result"].value("active", true), false) << state.dump();
    const Json runtime = state["result"].value("runtime", Json::object());
    EXPECT_EQ(runtime.value("phase", ""), "failed") << state.dump();
    EXPECT_EQ(runtime.value("recovery", Json::object()).value("kind", ""), "reconnect")
        << state.dump();

    // Connecting again is that way out: the next turn runs.
    gw_.Send({{"jsonrpc", "2.0"},
              {"id", 90 + n},
              {"method", "session/connect"},
              {"params",
               {{"chat_id", chat},
                {"workspace_id", "ws_acp"},
                {"account_id", "acct_acp"},
                {"provider", "scripted"},
                {"working_dir", work_},
                {"acp_provider", AgentSpec()}}}});
    Json connected = gw_.Reply(90 + n);
    ASSERT_FALSE(connected.is_null());
    EXPECT_FALSE(connected.contains("error")) << connected.dump();
    EXPECT_FALSE(connected["result"].contains("runtime")) << connected.dump();
    Dispatch(chat + "-3", R"([{"op":"updates","n":2}])", on_chat);
    AcpTurnSeen third = ReadTurn(chat + "-3");
    EXPECT_EQ(third.lifecycle.value("status", ""), "completed") << third.lifecycle.dump();
    EXPECT_EQ(third.Tokens(), "01");
  }
}

// The agent's own view of a permission request the user never answered: when
// its turn was cancelled or has ended it is told "cancelled", whether the
// request waited when the cancel came, came after session/cancel or came after
// the cancelled prompt's answer; only a server that cannot answer (here the
// connection's loss, so it runs last) gets the denial, the reject option.
TEST_F(ACPRunnerE2E, APermissionRequestOfACancelledTurnIsAnsweredCancelled) {
  const std::string ask =
      R"({"op":"request","method":"session/request_permission","params":{"sessionId":"sess_1",)"
      R"("toolCall":{"toolCallId":"call_1","title":"Edit notes.txt","kind":"edit"},)"
      R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"reject","name":"Reject","kind":"reject_once"}]}})";
  const std::string answer_cancelled = R"({"op":"reply","result":{"stopReason":"cancelled"}})";
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  const Json rejected = {{"outcome", {{"outcome", "selected"}, {"optionId", "reject"}}}};
  struct Case {
    const char* name;
    std::string steps;
    std::string trigger;   // what the gateway waits for: "permission" or "update"
    bool lose_connection;  // else the turn is cancelled at the trigger
    Json want;
  } cases[] = {
      {"a request waiting when the turn is cancelled", "[" + ask + "," + answer_cancelled + "]",
       "permission", false, cancelled},
      {"a request sent after session/cancel, before the prompt's answer",
       R"([{"op":"updates","n":1},{"op":"wait_cancel"},)" + ask + "," + answer_cancelled + "]",
       "update", false, cancelled},
      {"a request sent after the prompt was answered cancelled",
       R"([{"op":"updates","n":1},{"op":"wait_cancel"},)" + answer_cancelled + "," + ask + "]",
       "update", false, cancelled},
      {"a request waiting when the connection to the server is lost", "[" + ask + "]", "permission",
       true, rejected},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat_perm_" + std::to_string(++n);
    const std::string turn = chat + "-1";
    const std::string replies = dir_.File(chat + ".replies");
    // The lost connection ends this runner, and its agent with it: an agent
    // that ignores SIGTERM still takes in its answer during the stop's grace.
    std::vector<std::string> env = {"ACP_AGENT_REPLIES=" + replies};
    if (c.lose_connection) env.push_back("ACP_AGENT_IGNORE_TERM=1");
    Dispatch(turn, c.steps, {{"chat_id", chat}, {"root_chat_id", chat}}, env);

    // Up to the trigger; a permission request is left unanswered, as one a
    // person has not looked at yet.
    Json asked;
    Json trigger = gw_.NextWhere([&](const Json& ev) {
      if (ev.value("event", "") != "message") return false;
      const Json& m = ev["message"];
      const std::string method = m.value("method", "");
      if (method == "permission/request") {
        asked = m;
        return c.trigger == "permission";
      }
      if (m.contains("id") && !method.empty()) {
        gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
        return false;
      }
      return c.trigger == "update" && (method == "turn/update" || method == "turn/updates");
    });
    ASSERT_FALSE(trigger.is_null());
    if (c.lose_connection) {
      gw_.CloseConnection();
    } else {
      gw_.Send({{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", turn}}}});
      // To the turn's end, refusing what comes for it as the server refuses
      // callbacks of a finished turn.
      Json lc = gw_.NextWhere([&](const Json& ev) {
        if (ev.value("event", "") != "message") return false;
        const Json& m = ev["message"];
        const std::string method = m.value("method", "");
        if (m.contains("id") && !method.empty()) {
          if (method == "permission/request") {
            gw_.Send(
                {{"jsonrpc", "2.0"},
                 {"id", m["id"]},
                 {"error",
                  {{"code", -32603},
                   {"message", "runner callback: turn \"" + turn +
                                   "\" is terminal (cancelled); refusing permission/request"}}}});
          } else {
            gw_.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
          }
          return false;
        }
        return method == "turn/lifecycle" && m["params"].value("turn_id", "") == turn;
      });
      ASSERT_FALSE(lc.is_null());
      EXPECT_EQ(lc["message"]["params"].value("status", ""), "cancelled");
      // The server answers the waiting request once the turn is over.
      if (!asked.is_null()) {
        gw_.Send({{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", {{"outcome", "cancelled"}}}});
      }
    }

    // What the agent was told, exactly.
    ASSERT_TRUE(base::testing::Eventually([&] { return !ReadFile(replies).empty(); }));
    const std::string first_line = ReadFile(replies).substr(0, ReadFile(replies).find('\n'));
    Json reply = Json::parse(first_line, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << first_line;
    EXPECT_EQ(reply.value("result", Json()), c.want) << first_line;
    if (c.lose_connection) {
      runner_.Wait();
      continue;
    }
    // A decision that reached the server's audit says it was cancelled.
    (void)gw_.NextWhere([](const Json&) { return false; }, std::chrono::milliseconds(300));
    for (const Json& m : gw_.SeenMethod("audit/event")) {
      const Json& p = m["params"];
      if (p.value("turn_id", "") != turn || p.value("op", "") != "permission_decision") continue;
      EXPECT_EQ(p.value("status", ""), "cancelled") << p.dump();
      EXPECT_FALSE(p.value("granted", false)) << p.dump();
    }
  }
}

}  // namespace
}  // namespace velmora
