/*
 * Runs BuildRunnerProcesses on a stored process tree and checks how it is split between the runner
 * and its agents. The fixture is read with the real procfs collector, so stat, cmdline and status
 * parsing take part as well. The cases cover agents inside, outside and missing from the runner's
 * tree, a runner without agents, and snapshots that yield no report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processdiag/processdiag.h"

namespace velmora::processdiag {
namespace {

// A runner (100) with a helper (101), a stray child (400) and two agent
// processes below it (claude 200 with node 201, gemini 300), and an agent
// that left the runner's tree (opencode 500, a child of init).
Snapshot RunnerFixture() {
  auto snap =
      CollectProcSnapshot(base::Context::Background(), std::string(VELMORA_SOURCE_DIR) +
                                                           "/src/processdiag/testdata/runner_proc");
  EXPECT_TRUE(snap) << snap.error().message();
  // ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
  // above and an empty snapshot goes back to the caller.
  return snap.value_or(Snapshot{});
}

std::vector<int> Pids(const Group& g) {
  std::vector<int> pids;
  for (const Entry& e : g.processes) pids.push_back(e.pid);
  return pids;
}

base::TimePoint At(int seconds) { return base::TimePoint{} + std::chrono::seconds(seconds); }

TEST(BuildRunnerProcessesTest, AgentTreesLeaveTheRunnerTreeAndCountOnce) {
  const Snapshot snap = RunnerFixture();
  ASSERT_EQ(snap.size(), 8u);
  // The last two must yield no group: 999 is not in the snapshot, and a pid of 0 means no process.
  // Pid 500 gets its group although it is not below the runner.
  const std::vector<ProcessStatus> statuses = {
      {.process_id = "p-gemini", .provider_name = "gemini", .chat_id = "c2", .pid = 300},
      {.process_id = "p-claude",
       .provider_name = "claude-acp",
       .chat_id = "c1",
       .session_id = "s1",
       .state = "busy",
       .started_at = At(5),
       .pid = 200},
      {.process_id = "p-open", .provider_name = "opencode", .chat_id = "c3", .pid = 500},
      {.process_id = "p-gone", .provider_name = "claude-acp", .chat_id = "c4", .pid = 999},
      {.process_id = "p-nopid", .provider_name = "claude-acp", .chat_id = "c5", .pid = 0},
  };
  Report r = BuildRunnerProcesses(100, snap, statuses);
  ASSERT_TRUE(r.available) << r.collection_error;
  EXPECT_EQ(r.collection_error, "");

  struct Want {
    std::string group_id, label, category;
    std::vector<int> pids;
    uint64_t memory_kb;
  };
  // Runner first, then the agents by memory, largest first.
  const std::vector<Want> want = {
      {"runner:100", "velmora-runner", "runner", {100, 101, 400}, 53000},
      {"acp:p-claude", "claude-acp", "acp", {200, 201}, 130000},
      {"acp:p-gemini", "gemini", "acp", {300}, 40000},
      {"acp:p-open", "opencode", "acp", {500}, 10000},
  };
  // Stops here on a mismatch, because the loop indexes r.groups by the length of want.
  ASSERT_EQ(r.groups.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].group_id);
    const Group& g = r.groups[i];
    EXPECT_EQ(g.group_id, want[i].group_id);
    EXPECT_EQ(g.label, want[i].label);
    EXPECT_EQ(g.category, want[i].category);
    EXPECT_EQ(Pids(g), want[i].pids);
    // The table is in kB: 53000 for the runner means 54272000 bytes.
    EXPECT_EQ(g.total_memory_bytes, want[i].memory_kb * 1024);
    EXPECT_EQ(g.process_count, static_cast<int>(want[i].pids.size()));
  }
  const Group& claude = r.groups[1];
  EXPECT_EQ(claude.root_name, "claude");
  EXPECT_EQ(claude.root_command, "/home/u/.local/bin/claude --acp");
  EXPECT_EQ(claude.process_id, "p-claude");
  EXPECT_EQ(claude.provider_name, "claude-acp");
  EXPECT_EQ(claude.chat_id, "c1");
  EXPECT_EQ(claude.session_id, "s1");
  EXPECT_EQ(claude.state, "busy");
  // Depth counts from the group's own root: 201 is 1 below claude, although it is two levels below
  // the runner.
  EXPECT_EQ(claude.processes[1].depth, 1);
  // The agent fields stay empty on the runner's group.
  EXPECT_EQ(r.groups[0].process_id, "");

  // 3 + 2 + 1 + 1. The eighth process of the snapshot belongs to no group.
  EXPECT_EQ(r.unique_process_count, 7);
  EXPECT_EQ(r.unique_memory_bytes, (53000u + 130000 + 40000 + 10000) * 1024);
}

TEST(BuildRunnerProcessesTest, WithoutAgentsTheRunnerHoldsItsWholeTree) {
  Report r = BuildRunnerProcesses(100, RunnerFixture(), {});
  ASSERT_EQ(r.groups.size(), 1u);
  // Depth-first, children by memory, largest first.
  EXPECT_EQ(Pids(r.groups[0]), (std::vector<int>{100, 200, 201, 300, 101, 400}));
  // With no statuses nothing is excluded, so 200, 201 and 300 fall back to the runner: 3 + 3. Pid
  // 500 is outside its tree and goes unreported.
  EXPECT_EQ(r.unique_process_count, 6);
}

TEST(BuildRunnerProcessesTest, EmptyOrUnmatchedSnapshotIsUnavailable) {
  struct Case {
    std::string what;
    Snapshot snap;
    int runner_pid;
    std::vector<ProcessStatus> statuses;
    std::string message;
  };
  // The second case has a full snapshot, but neither 4242 nor 999 occurs in it, so the message
  // must differ from that for an empty one.
  const std::vector<Case> cases = {
      {"empty snapshot", {}, 100, {}, "process snapshot was empty"},
      {"runner gone, agents gone",
       RunnerFixture(),
       4242,
       {{.process_id = "p", .chat_id = "c", .pid = 999}},
       "no process groups matched snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r = BuildRunnerProcesses(c.runner_pid, c.snap, c.statuses);
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.collection_error, c.message);
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.unique_process_count, 0);
  }
  // An agent alone still makes a report when the runner's root is missing.
  Report agent_only = BuildRunnerProcesses(
      4242, RunnerFixture(), {{.process_id = "p", .provider_name = "gemini", .pid = 300}});
  // Pid 300 is enough for a report: a missing runner root does not make it unavailable.
  ASSERT_TRUE(agent_only.available);
  ASSERT_EQ(agent_only.groups.size(), 1u);
  EXPECT_EQ(agent_only.groups[0].group_id, "acp:p");
}

}  // namespace
}  // namespace velmora::processdiag
