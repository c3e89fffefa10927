// A crash ends the agent's work with it, on the real `velmora api` and its
// real runner driving the scripted agent: what the agent leaves when it
// dies (a helper in its group that shrugs off a closed pipe and SIGTERM, and
// writes into the checkout later; a command in a session of its own whose
// starter has exited) ends when the server is killed, when the runner alone
// is killed, and when both are gone and the server comes back, and neither
// ever writes its file. The jobs an agent's commands put in the background
// (setsid, a double fork, nohup, a daemon, a terminal the agent asked for)
// end with its chat, its stop and the programs, however these end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// The real server with the scripted agent as "fake-agent", and the ways its
// programs end.
class AgentEndsE2E : public ::testing::Test {
 protected:
  // A turn of the agent on the chat.
  void StartAgentTurn(const std::string& prompt = "work on") {
    auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", prompt}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
  }

  // SIGKILL for the server, and the wait for its runner's own end.
  void KillServer() {
    const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
    server_.Kill();
    for (const pid_t runner : runners) {
      EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(runner); }))
          << "velmora-runner " << runner << " outlived the killed server";
    }
  }

  // Neither program can end anything: the runner frozen, then both killed,
  // with `alive` still running; then the server back.
  void KillBothAndRestart(const std::vector<pid_t>& alive) {
    ASSERT_EQ(::kill(runner_, SIGSTOP), 0);
    server_.Kill();
    ASSERT_EQ(::kill(runner_, SIGKILL), 0);
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(runner_); }));
    for (const pid_t pid : alive) ASSERT_FALSE(base::testing::ProcessEnded(pid));
    ASSERT_TRUE(server_.RestartOnAnotherPort());
  }

  // The server, signed in, with a chat.
  void StartChat(const char* name) {
    ASSERT_TRUE(server_.Start(name));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
  }

  void DeleteChat() { testing::DeleteChat(server_, chat_.chat_id); }
  void StopAgent() { testing::StopChatAgent(server_, chat_.chat_id); }

  testing::ApiServer server_;
  testing::ChatIDs chat_;
  pid_t runner_ = 0;
};

// The jobs an agent's turn leaves, and their end by each of a table's ways.
class AgentJobsE2E : public AgentEndsE2E {
 protected:
  struct EndRow {
    const char* name;
    std::function<void()> end;
  };

  void TearDown() override {
    for (const pid_t pid : jobs_) {
      if (pid > 0 && !base::testing::ProcessEnded(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::string Job(const std::string& role, const char* shape) const {
    return "python3 " + std::string(VELMORA_FAKES_DIR) + "/agent_job.py " + base_.string() + " " +
           role + " 30 " + shape;
  }

  // The scripted agent whose one prompt runs `steps`, and a turn of it.
  void StartSteps(const Json& steps, Json env = Json::object()) {
    ASSERT_NO_FATAL_FAILURE(
        server_.AddScriptedAgent(Json{{"prompts", Json::array({steps})}}.dump(), std::move(env)));
    const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
    ASSERT_EQ(runners.size(), 1u);
    runner_ = runners[0];
    ASSERT_NO_FATAL_FAILURE(StartAgentTurn());
  }

  template <class Shapes>
  static std::vector<std::string> RolesOf(const Shapes& shapes) {
    std::vector<std::string> roles;
    for (const auto& sh : shapes) roles.emplace_back(sh.role);
    return roles;
  }

  // For each row: `start` leaves the jobs (the one of `roles[i]` each),
  // the row ends them, and every job ends soon without having written its
  // file.
  void EndEach(const std::vector<EndRow>& rows, const std::function<void()>& start,
               const std::vector<std::string>& roles) {
    for (const EndRow& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_NO_FATAL_FAILURE(start());
      ASSERT_NO_FATAL_FAILURE(row.end());
      for (size_t i = 0; i < jobs_.size(); ++i) {
        EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(jobs_[i]); },
                                              std::chrono::seconds(20)))
            << "the agent's " << roles[i] << " job " << jobs_[i] << " lives on";
        EXPECT_FALSE(std::filesystem::exists(base_.string() + "." + roles[i] + ".written"))
            << roles[i];
      }
      TearDown();
      KillServer();
    }
  }

  std::filesystem::path base_;
  std::vector<pid_t> jobs_;
};

class AgentCrashCleanupE2E : public AgentEndsE2E {
 protected:
  void TearDown() override {
    // Only what this test's agent started, and only if it outlived the test.
    for (const pid_t pid : {writer_, session_}) {
      if (pid > 0 && !base::testing::ProcessEnded(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The server signed in, a chat, and a turn of the scripted agent that has
  // left its helper and its session command running and waits.
  void StartTurn() {
    ASSERT_NO_FATAL_FAILURE(StartChat("velmora-agent-crash"));
    leftovers_ = server_.home() / "leftovers.json";
    const Json prompts = {{{{"op", "updates"}, {"n", 1}}, {{"op", "wait_cancel"}}}};
    ASSERT_NO_FATAL_FAILURE(server_.AddScriptedAgent(Json{{"prompts", prompts}}.dump(),
                                                     Json{{"ACP_AGENT_LEFTOVERS", leftovers_}}));
    ASSERT_NO_FATAL_FAILURE(StartAgentTurn());
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(leftovers_); }));
    const Json pids = Json::parse(std::ifstream(leftovers_));
    writer_ = pids.at("writer").get<pid_t>();
    session_ = pids.at("session").get<pid_t>();
    const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
    ASSERT_EQ(runners.size(), 1u);
    runner_ = runners[0];
    // Nothing waits for the runner to have seen the session command: it
    // carries the agent's mark from its start.
  }

  bool Written(const std::string& role) const {
    return std::filesystem::exists(leftovers_.string() + "." + role + ".written");
  }

  std::filesystem::path leftovers_;
  pid_t writer_ = 0;
  pid_t session_ = 0;
};

TEST_F(AgentCrashCleanupE2E, WhatTheAgentLeftEndsWhenTheServerOrItsRunnerIsKilled) {
  struct Row {
    const char* name;
    std::function<void()> crash;
  };
  const Row rows[] = {
      // The runner lives on a moment and ends its agents' processes.
      {"server killed", [&] { KillServer(); }},
      // The server sees its runner die and ends what that one had on record.
      {"runner killed", [&] { ASSERT_EQ(::kill(runner_, SIGKILL), 0); }},
      // Neither can end anything: the runner frozen, then both killed. The
      // server, back, ends what the record lists as it starts, before any
      // need for a runner.
      {"both killed, server back",
       [&] {
         KillBothAndRestart({session_, writer_});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartTurn());
    ASSERT_NO_FATAL_FAILURE(row.crash());
    for (const pid_t pid : {writer_, session_}) {
      EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }))
          << (pid == writer_ ? "the agent's helper " : "the agent's session command ") << pid
          << " lives on";
    }
    EXPECT_FALSE(Written("writer"));
    EXPECT_FALSE(Written("session"));
    TearDown();
    KillServer();
  }
}

// What an agent's commands leave in the background, in every shape that
// leaves the agent's group or session, against every way its chat, its
// agent or the programs end: nothing of the agent is left, no file is
// written after. Each job says its pid once it runs in its final shape, and
// the end comes at once after.
class AgentJobCleanupE2E : public AgentJobsE2E {
 protected:
  struct Shape {
    const char* role;
    // The agent's shell command; {job} is the job's own command line.
    const char* command;
    bool through_terminal;  // run by the runner for the agent (terminal/create)
  };

  // A chat whose agent's one turn leaves every job of `shapes` and ends.
  void StartJobs() {
    ASSERT_NO_FATAL_FAILURE(StartChat("velmora-agent-jobs"));
    base_ = server_.home() / "job";
    Json steps = Json::array();
    for (const Shape& sh : kShapes) {
      std::string command = sh.command;
      const std::string shape = std::string(sh.role) == "ignores-term" ? "ignore-term"
                                : std::string(sh.role) == "daemon"     ? "daemon"
                                                                       : "plain";
      command.replace(command.find("{job}"), 5, Job(sh.role, shape.c_str()));
      if (sh.through_terminal) {
        steps.push_back(
            {{"op", "request"},
             {"method", "terminal/create"},
             {"params",
              {{"sessionId", "sess_1"}, {"command", "/bin/sh"}, {"args", {"-c", command}}}}});
      } else {
        steps.push_back({{"op", "shell"}, {"command", command}});
      }
    }
    ASSERT_NO_FATAL_FAILURE(StartSteps(steps));
    jobs_.clear();
    for (const Shape& sh : kShapes) {
      const std::string pidfile = base_.string() + "." + sh.role + ".pid";
      ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile); }))
          << sh.role << " never started";
      pid_t pid = 0;
      std::ifstream(pidfile) >> pid;
      ASSERT_GT(pid, 0);
      jobs_.push_back(pid);
    }
  }

  static constexpr Shape kShapes[] = {
      {"setsid", "setsid {job} </dev/null >/dev/null 2>&1 &", false},
      {"double-fork", "( {job} </dev/null >/dev/null 2>&1 & )", false},
      {"nohup", "nohup {job} </dev/null >/dev/null 2>&1 &", false},
      {"ignores-term", "setsid {job} </dev/null >/dev/null 2>&1 &", false},
      {"daemon", "{job} </dev/null >/dev/null 2>&1", false},
      {"terminal-setsid", "setsid {job} </dev/null >/dev/null 2>&1 &", true},
  };
};

TEST_F(AgentJobCleanupE2E, NothingAnAgentLeftOutlivesItsChatItsStopOrTheProgramsEnd) {
  EndEach(
      {
          {"chat deleted", [&] { DeleteChat(); }},
          {"acp/stop", [&] { StopAgent(); }},
          {"server killed", [&] { KillServer(); }},
          // At once: the runner cannot have had a look at the jobs yet.
          {"runner killed", [&] { ASSERT_EQ(::kill(runner_, SIGKILL), 0); }},
          {"both killed, server back", [&] { KillBothAndRestart(jobs_); }},
      },
      [&] { StartJobs(); }, RolesOf(kShapes));
}

// Jobs that clear their environment (env -i) carry no mark, so they are
// ended by the group or session they were seen in beside the agent's
// marked processes: a `nohup` job in the session of the agent's tool shell
// after the shell has gone, a job in the agent's own group, a session
// leader that was seen marked and then cleared its environment with exec.
// Each is seen by the runner before it loses its last marked companion;
// then the chat's delete, `acp/stop`, or both programs killed and the
// server back ends it, and it writes nothing after.
class AgentClearedJobCleanupE2E : public AgentJobsE2E {
 protected:
  struct Shape {
    const char* role;
    // The agent's shell command; {job} is the job's command line, {gate}
    // waits for the test's gate, {seen} is a file for the pid the runner
    // must have seen when the job is not yet itself, {shell} one for the
    // tool shell's.
    const char* command;
    bool tool_session;  // the agent's shell runs in a session of its own
  };
  static constexpr Shape kShapes[] = {
      {"group-nohup", "env -i nohup {job} </dev/null >/dev/null 2>&1 &", false},
      {"session-exec",
       "setsid sh -c 'echo $$ >{seen}; {gate}; exec env -i {job}' </dev/null >/dev/null 2>&1 &",
       false},
      // Last: its shell waits for the gate before it ends.
      {"tool-shell-nohup",
       "echo $$ >{shell}; env -i nohup {job} </dev/null >/dev/null 2>&1 & {gate}", true},
  };

  std::string File(const std::string& role, const char* what) const {
    return base_.string() + "." + role + "." + what;
  }

  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }

  static pid_t PidIn(const std::string& path) {
    pid_t pid = 0;
    if (std::filesystem::exists(path)) std::ifstream(path) >> pid;
    return pid;
  }

  // Whether a runner's record lists `pid` as a member of a group of its.
  bool Recorded(pid_t pid) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(server_.home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".groups") continue;
      std::ifstream f(it->path());
      for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string kind;
        long key = 0;
        pid_t member = 0;
        if (in >> kind >> key >> member && kind == "member" && member == pid) return true;
      }
    }
    return false;
  }

  // A chat whose agent's one turn leaves every job of `shapes` (the last
  // of kShapes among them), each seen by the runner where it is, and ends.
  void StartJobs(std::span<const Shape> shapes = kShapes) {
    ASSERT_NO_FATAL_FAILURE(StartChat("velmora-agent-cleared-jobs"));
    base_ = server_.home() / "job";
    const std::string gate = base_.string() + ".gate";
    Json steps = Json::array();
    for (const Shape& sh : shapes) {
      std::string command = sh.command;
      Replace(command, "{job}", Job(sh.role, "plain"));
      Replace(command, "{gate}", "while [ ! -e " + gate + " ]; do sleep 0.05; done");
      Replace(command, "{seen}", File(sh.role, "seen"));
      Replace(command, "{shell}", File(sh.role, "shell"));
      steps.push_back({{"op", "shell"}, {"command", command}, {"session", sh.tool_session}});
    }
    ASSERT_NO_FATAL_FAILURE(StartSteps(steps, Json{{"ACP_AGENT_PIDFILE", AgentPidFile()}}));
    // Each is seen beside a marked process before the gate lets that one go.
    for (const Shape& sh : shapes) {
      pid_t seen = 0;
      ASSERT_TRUE(base::testing::Eventually([&] {
        seen = PidIn(File(sh.role, "seen"));
        if (seen == 0) seen = PidIn(File(sh.role, "pid"));
        return seen > 0 && Recorded(seen);
      })) << sh.role
          << " was never seen by the runner";
    }
    std::ofstream(gate) << "open";
    jobs_.clear();
    for (const Shape& sh : shapes) {
      pid_t pid = 0;
      ASSERT_TRUE(base::testing::Eventually([&] {
        return (pid = PidIn(File(sh.role, "pid"))) > 0;
      })) << sh.role
          << " never started";
      jobs_.push_back(pid);
    }
    // The tool shell gone, and every job without the mark.
    const pid_t shell = PidIn(File("tool-shell-nohup", "shell"));
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(shell); }));
    ASSERT_TRUE(base::testing::Eventually([&] {
      return std::all_of(jobs_.begin(), jobs_.end(), [](pid_t pid) {
        std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
        const std::string text((std::istreambuf_iterator<char>(env)), {});
        return text.find("VELMORA_AGENT_MARK=") == std::string::npos;
      });
    }));
  }

  // The idle stop ends the agent alone, the jobs run on, and a next
  // message starts another launch of the agent, whose turn ends.
  void IdleStopThenRelaunch() {
    const pid_t first = AgentPid();
    ASSERT_GT(first, 0);
    ASSERT_NO_FATAL_FAILURE(testing::SetAgentIdleTimeout(server_, 1));
    ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(first); },
                                          std::chrono::seconds(20)));
    ASSERT_NO_FATAL_FAILURE(testing::SetAgentIdleTimeout(server_, 0));
    ASSERT_NO_FATAL_FAILURE(StartAgentTurn(R"(steps:[{"op":"updates","n":1}])"));
    ASSERT_TRUE(base::testing::Eventually([&] {
      const pid_t now = AgentPid();
      return now > 0 && now != first &&
             !server_.Call("GET", "/api/chats/" + chat_.chat_id + "/turns/active")
                  .body.value("active", true);
    })) << "no next launch answered";
    for (const pid_t pid : jobs_) {
      ASSERT_FALSE(base::testing::ProcessEnded(pid)) << "the idle stop ended job " << pid;
    }
  }

  std::string AgentPidFile() const { return (server_.home() / "agent.pid").string(); }
  pid_t AgentPid() const {
    std::ifstream f(AgentPidFile());
    const Json got = Json::parse(f, nullptr, false);
    return got.is_object() ? got.value("pid", 0) : 0;
  }
};

TEST_F(AgentClearedJobCleanupE2E, AJobThatClearedItsEnvironmentEndsWithTheGroupItWasSeenIn) {
  EndEach(
      {
          {"chat deleted", [&] { DeleteChat(); }},
          {"acp/stop", [&] { StopAgent(); }},
          {"both killed, server back", [&] { KillBothAndRestart(jobs_); }},
      },
      [&] { StartJobs(); }, RolesOf(kShapes));
}

// The jobs out of the agent's group that an earlier launch of the chat's
// agent left, an idle stop and a next launch since: the chat's delete or
// stop still ends them by where that launch saw them.
TEST_F(AgentClearedJobCleanupE2E, AJobAnEarlierLaunchLeftEndsWithTheChat) {
  const std::span<const Shape> earlier = std::span(kShapes).last(2);
  EndEach(
      {{"chat deleted", [&] { DeleteChat(); }}, {"acp/stop", [&] { StopAgent(); }}},
      [&] {
        ASSERT_NO_FATAL_FAILURE(StartJobs(earlier));
        ASSERT_NO_FATAL_FAILURE(IdleStopThenRelaunch());
      },
      RolesOf(earlier));
}

}  // namespace
}  // namespace velmora
