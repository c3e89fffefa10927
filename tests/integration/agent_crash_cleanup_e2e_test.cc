// A crash ends the agent's work with it, on the real `velmora api` and its
// real runner driving the scripted agent: what the agent leaves when it
// dies (a helper in its group that shrugs off a closed pipe and SIGTERM, and
// writes into the checkout later; a command in a session of its own whose
// starter has exited) ends when the server is killed, when the runner alone
// is killed, and when both are gone and the server comes back, and neither
// ever writes its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

class AgentCrashCleanupE2E : public ::testing::Test {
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
    ASSERT_TRUE(server_.Start("velmora-agent-crash"));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    leftovers_ = server_.home() / "leftovers.json";
    const auto scenario = server_.home() / "scenario.json";
    const Json prompts = {{{{"op", "updates"}, {"n", 1}}, {{"op", "wait_cancel"}}}};
    std::ofstream(scenario) << Json{{"prompts", prompts}};
    auto made = server_.Call(
        "POST", "/api/acp/custom-agents",
        Json{{"name", "fake-agent"},
             {"display_name", "Fake"},
             {"runtime_channel", "binary"},
             {"command", "python3"},
             {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
             {"env_vars", {{"ACP_AGENT_SCENARIO", scenario}, {"ACP_AGENT_LEFTOVERS", leftovers_}}}}
            .dump());
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.raw;
    auto turn = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "work on"}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(turn.status, 201) << turn.raw;
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(leftovers_); }));
    const Json pids = Json::parse(std::ifstream(leftovers_));
    writer_ = pids.at("writer").get<pid_t>();
    session_ = pids.at("session").get<pid_t>();
    const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
    ASSERT_EQ(runners.size(), 1u);
    runner_ = runners[0];
    // The runner finds the session command a moment after it starts; a
    // runner killed before that cannot have it on record.
    const pid_t sid = ::getsid(session_);
    ASSERT_TRUE(base::testing::Eventually([&] { return OnRecord(sid); }))
        << "the runner never recorded session " << sid;
  }

  // Whether a runner's record under the home lists group or session `id`.
  bool OnRecord(pid_t id) const {
    std::error_code ec;
    const auto root = server_.home() / ".cache/velmora/runner-processes";
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (e.path().extension() != ".groups") continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find("\ngroup " + std::to_string(id) + " ") != std::string::npos) return true;
    }
    return false;
  }

  bool Written(const std::string& role) const {
    return std::filesystem::exists(leftovers_.string() + "." + role + ".written");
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

  testing::ApiServer server_;
  testing::ChatIDs chat_;
  std::filesystem::path leftovers_;
  pid_t writer_ = 0;
  pid_t session_ = 0;
  pid_t runner_ = 0;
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
         ASSERT_EQ(::kill(runner_, SIGSTOP), 0);
         server_.Kill();
         ASSERT_EQ(::kill(runner_, SIGKILL), 0);
         ASSERT_TRUE(
             base::testing::Eventually([&] { return base::testing::ProcessEnded(runner_); }));
         ASSERT_FALSE(base::testing::ProcessEnded(session_));
         ASSERT_FALSE(base::testing::ProcessEnded(writer_));
         ASSERT_TRUE(server_.RestartOnAnotherPort());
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

}  // namespace
}  // namespace velmora
