/*
 * Checks the diagnostics service against the machine's real process table, with the test process
 * as the runner, and against fixed collectors that fail or return a table without a match. The
 * fixture starts a small process tree as the agent and waits until it has settled. Its tests then
 * pass hand-made states to a fresh service and search the reply's groups by id and pid.
 */
#include "runnertool/diagnosticops/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/subprocess.h"
#include "base/testing.h"
#include "runnerproto/wire.h"

namespace velmora::diagnosticops {
namespace {

// The pointer leads into `r`, so the response must outlive it; null means that no group has this
// id. `groups` is dereferenced unchecked, which holds because the service fills it in before it
// can return.
const rp::DiagnosticsProcessGroup* FindGroup(const rp::DiagnosticsProcessesResponse& r,
                                             std::string_view id) {
  for (const auto& g : *r.groups) {
    if (g.group_id == id) return &g;
  }
  return nullptr;
}

// A group lists its processes flat, with the depth as a field, so a process at any level of the
// tree is found.
bool Holds(const rp::DiagnosticsProcessGroup& g, int64_t pid) {
  for (const auto& e : *g.processes) {
    if (e.pid == pid) return true;
  }
  return false;
}

TEST(LiveProcessStatusesTest, OnlyActiveStatesWithPidChatAndProcessId) {
  // Each rejected row breaks just one condition, so a check that gets lost shows up as an extra
  // result.
  const std::vector<rp::ACPProcessState> states = {
      {.chat_id = "c", .process_id = "ok", .state = "busy", .pid = 10, .active = true},
      {.chat_id = "c", .process_id = "empty-state", .pid = 11, .active = true},
      {.chat_id = "c", .process_id = "inactive", .pid = 12, .active = false},
      {.chat_id = "c", .process_id = "no-pid", .pid = 0, .active = true},
      {.chat_id = "c", .process_id = "negative-pid", .pid = -4, .active = true},
      {.chat_id = "", .process_id = "no-chat", .pid = 13, .active = true},
      {.chat_id = "c", .process_id = "", .pid = 14, .active = true},
  };
  std::vector<processdiag::ProcessStatus> got = LiveProcessStatuses(states);
  // An ASSERT, because the indexed reads below would run past the end of a shorter vector.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].process_id, "ok");
  EXPECT_EQ(got[0].state, "busy");
  EXPECT_EQ(got[1].process_id, "empty-state");
  EXPECT_EQ(got[1].state, "ready");
  EXPECT_EQ(got[1].pid, 11);
}

// This test process plays the runner; a shell with a child of its own plays
// a live agent process below it.
class RunnerProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell puts one sleep in the background and then becomes the second one through `exec`.
    // The agent thus keeps the pid it was started with, changes its name to "sleep" and has one
    // child.
    auto agent = base::Subprocess::Start(
        {.argv = {"/bin/sh", "-c", "/bin/sleep 300 & exec /bin/sleep 301"}});
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    // Fork and exec take time, so the table is polled until the agent has a child and is itself
    // named "sleep". Stopping earlier could show a tree that is still changing.
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto snap = processdiag::CollectOSProcessSnapshot(base::Context::Background());
      if (!snap) return false;
      for (const auto& [pid, p] : *snap) {
        if (p.parent_pid == agent_->pid()) {
          grandchild_ = pid;
          return snap->at(agent_->pid()).name == "sleep";
        }
      }
      return false;
    }));
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when `agent_` may still be null.
    // The group kill reaches the background sleep as well, and the wait reaps the agent, which
    // would otherwise stay a zombie below the test process and show up in the next test's table.
    if (agent_) {
      (void)agent_->KillGroup();
      (void)agent_->Wait(base::Context::Background());
    }
  }
  // `runner_pid` and `collect` are left unset, so the service takes this process as the runner and
  // reads the real table.
  rp::DiagnosticsProcessesResponse Processes(std::vector<rp::ACPProcessState> states) {
    Service svc = New({.process_states = [states] { return states; }});
    auto r = svc.Processes(base::Context::Background(), {});
    EXPECT_TRUE(r.has_value());
    return r.value_or(rp::DiagnosticsProcessesResponse{});
  }

  std::unique_ptr<base::Subprocess> agent_;
  int grandchild_ = 0;
};

TEST_F(RunnerProcessesTest, AgentTreeIsItsOwnGroupAndLeavesTheRunners) {
  // No `state` is given, so the reply must show the default "ready".
  rp::DiagnosticsProcessesResponse r = Processes({{.chat_id = "chat-1",
                                                   .process_id = "proc-1",
                                                   .provider_name = "claude-acp",
                                                   .session_id = "sess-1",
                                                   .pid = agent_->pid(),
                                                   .active = true}});
  EXPECT_TRUE(r.operation_result.ok);
  ASSERT_TRUE(r.available) << r.collection_error;
  const std::string runner_id = "runner:" + std::to_string(::getpid());
  const auto* runner = FindGroup(r, runner_id);
  const auto* agent = FindGroup(r, "acp:proc-1");
  ASSERT_NE(runner, nullptr);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(r.groups->front().group_id, runner_id) << "the runner comes before its agents";
  EXPECT_EQ(runner->label, "velmora-runner");
  EXPECT_EQ(runner->category, "runner");
  // Both are descendants of the test process too. Were they left in the runner's group, they would
  // be counted twice and the two sums at the end would not hold.
  EXPECT_FALSE(Holds(*runner, agent_->pid()));
  EXPECT_FALSE(Holds(*runner, grandchild_));

  EXPECT_EQ(agent->label, "claude-acp");
  EXPECT_EQ(agent->category, "acp");
  EXPECT_EQ(agent->root_pid, agent_->pid());
  EXPECT_EQ(agent->state, "ready");
  EXPECT_EQ(agent->chat_id, "chat-1");
  EXPECT_EQ(agent->session_id, "sess-1");
  // The process that was the shell and its background sleep; after the `exec` there is no third
  // one.
  EXPECT_EQ(agent->process_count, 2);
  EXPECT_TRUE(Holds(*agent, grandchild_));
  EXPECT_EQ(r.unique_process_count, runner->process_count + agent->process_count);
  EXPECT_EQ(r.unique_memory_bytes, runner->total_memory_bytes + agent->total_memory_bytes);
}

TEST_F(RunnerProcessesTest, WithoutLiveAgentsTheRunnerHoldsEverythingBelowIt) {
  // No state, an inactive one and one without a chat: each list is filtered down to nothing, so
  // the agent's tree must fall back under the runner.
  const std::vector<std::vector<rp::ACPProcessState>> cases = {
      {},
      {{.chat_id = "c", .process_id = "p", .pid = agent_->pid(), .active = false}},
      {{.chat_id = "", .process_id = "p", .pid = agent_->pid(), .active = true}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    rp::DiagnosticsProcessesResponse r = Processes(cases[i]);
    ASSERT_EQ(r.groups->size(), 1u);
    const auto& runner = r.groups->front();
    EXPECT_EQ(runner.group_id, "runner:" + std::to_string(::getpid()));
    EXPECT_TRUE(Holds(runner, agent_->pid()));
    EXPECT_TRUE(Holds(runner, grandchild_));
  }
  // The same without any state provider wired in (no agent execution).
  auto plain = New().Processes(base::Context::Background(), {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->groups->size(), 1u);
}

TEST(RunnerProcessesReplyTest, FailingOrEmptySnapshotIsOkButUnavailable) {
  struct Case {
    std::string what;
    CollectFunc collect;
    std::string message;
  };
  // The first message is the collector's own error, passed on unchanged. In the other two the
  // collector succeeds and the message comes from the grouping's report.
  const std::vector<Case> cases = {
      {"collector fails",
       [](const base::Context&) -> base::Result<processdiag::Snapshot> {
         return base::Fail(base::Error::New("read /proc: permission denied"));
       },
       "read /proc: permission denied"},
      {"empty snapshot",
       [](const base::Context&) -> base::Result<processdiag::Snapshot> {
         return processdiag::Snapshot{};
       },
       "process snapshot was empty"},
      {"runner not in snapshot",
       [](const base::Context&) -> base::Result<processdiag::Snapshot> {
         return processdiag::Snapshot{{1, {.pid = 1, .name = "init"}}};
       },
       "no process groups matched snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = New({.collect = c.collect}).Processes(base::Context::Background(), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->operation_result.ok);
    EXPECT_FALSE(r->available);
    EXPECT_EQ(r->collection_error, c.message);
    // Checked in the JSON form, because an optional list that was left unset would not encode as
    // the empty array a client expects.
    const rp::Json j = rp::ToJSON(*r);
    ASSERT_TRUE(j.contains("groups"));
    EXPECT_TRUE(j["groups"].is_array() && j["groups"].empty()) << j.dump();
    EXPECT_EQ(j["unique_process_count"], 0);
  }
}

}  // namespace
}  // namespace velmora::diagnosticops
