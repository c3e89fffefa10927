/*
 * Checks the process report step by step: text and procfs parsing, root detection, tree building,
 * and the merge into one report. Table and fixture cases feed the parsers, while small hand-made
 * snapshots drive grouping without touching the system. One case starts real children and follows
 * them through collection, indexing and grouping. Cases that reach the desktop lookup pin
 * VELMORA_DESKTOP_ROOT_PID first, because the groups they expect depend on it.
 */
#include "processdiag/processdiag.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::processdiag {
namespace {

// A file that cannot be opened gives an empty string, not a failure, so a wrong name shows up only
// in the caller's checks.
std::string Fixture(const char* name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/src/processdiag/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseTopMemoryBytesTest, Table) {
  struct Case {
    std::string value;
    std::optional<uint64_t> want;  // nullopt: refused
    // Left empty on a refused row, this leaves the message unchecked; the -5M row asks only for a
    // refusal.
    std::string error;
  };
  // Suffixes count in powers of 1024: 1.5G is 1.5 * 1073741824 = 1610612736. The + and - marks
  // after a value are dropped, and a value with nothing left is 0. 1.0000005K is 1024.000512 bytes
  // and comes back as 1024.
  const Case cases[] = {
      {"45M", 47185920, ""},
      {"1.5G+", 1610612736, ""},
      {"512K", 524288, ""},
      {"512k", 524288, ""},
      {"0", 0, ""},
      {"", 0, ""},
      {" +-", 0, ""},
      {"1.25M", 1310720, ""},
      {"2T", 2199023255552, ""},
      {"1.0000005K", 1024, ""},
      {"12B", std::nullopt, "unsupported top memory suffix 'B'"},
      {"7X", std::nullopt, "unsupported top memory suffix 'X'"},
      {"abcM", std::nullopt, "parse top memory value \"abc\": invalid number"},
      {"M", std::nullopt, "parse top memory value \"\": invalid number"},
      {"-5M", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseTopMemoryBytes(c.value);
    // Has to stop the case on a mismatch: the branch below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ParseDarwinTopProcessSnapshotTest, Fixture) {
  auto snap = ParseDarwinTopProcessSnapshot(Fixture("top.txt"));
  ASSERT_TRUE(snap) << snap.error().message();
  std::vector<int> pids;
  for (const auto& [pid, p] : *snap) pids.push_back(pid);
  // The comparison is ordered, so it also relies on the snapshot iterating by ascending pid.
  EXPECT_EQ(pids, (std::vector<int>{123, 456, 791, 792, 793}));
  EXPECT_EQ(snap->at(123).name, "node-again");  // a later line replaces
  // 46 * 1024 * 1024.
  EXPECT_EQ(snap->at(123).memory_bytes, 48234496u);
  // The name column may hold blanks, so a row cannot simply be split into four words. The command
  // repeats the name here.
  EXPECT_EQ(snap->at(456).name, "Google Chrome He");
  EXPECT_EQ(snap->at(456).command, "Google Chrome He");
  EXPECT_EQ(snap->at(456).parent_pid, 123);
  EXPECT_EQ(snap->at(456).memory_bytes, 1610612736u);
  EXPECT_EQ(snap->at(793).memory_bytes, 1310720u);

  // Neither a header line nor a closing newline is needed.
  auto line = ParseDarwinTopProcessSnapshot("123 1 node 45M");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at(123).memory_bytes, 47185920u);

  // A header alone is an error, not an empty snapshot, so a caller cannot take it for a system
  // without processes.
  auto none = ParseDarwinTopProcessSnapshot("PID PPID COMMAND MEM\n\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "top process snapshot returned no process rows");
  // The good row ahead of the overlong line does not save the result: the whole parse fails.
  // ParsePIDCommandLines, tested below, keeps such rows instead.
  auto huge = ParseDarwinTopProcessSnapshot("1 0 a 1M\n" + std::string(70000, 'x') + "\n");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("scan top process snapshot: "));
}

TEST(ParsePIDCommandLinesTest, Fixture) {
  auto got = ParsePIDCommandLines(Fixture("ps.txt"));
  // Checked before the lookups, since got[pid] would insert an empty entry for a missing pid and
  // change the size.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got[123], "/usr/local/bin/node /srv/app/server.js --port 3000");
  EXPECT_EQ(got[791], "/usr/bin/tiny -v");
  EXPECT_EQ(got[999], "/bin/unlisted");
  // A line over the limit ends the parse, keeping what was read.
  auto cut = ParsePIDCommandLines("1 a\n2 " + std::string(70000, 'b') + "\n3 c\n");
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[1], "a");
}

TEST(GuessProcessNameTest, Table) {
  // Inside an app bundle the name may hold blanks, so it runs up to the first option and not to
  // the first blank; the bundle directories match in either case. Elsewhere the first word or
  // quoted part counts, and a trailing slash is ignored. Blank or empty-quoted commands fall back
  // to "process".
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome Helper --type=renderer",
       "Google Chrome Helper"},
      {"/Applications/Velmora.app/contents/macos/Velmora Beta", "Velmora Beta"},
      {"\"/usr/local/bin/node\" server.js", "node"},
      {"'/opt/x/velmora-runner' -engine-url=ws://x", "velmora-runner"},
      {"python3 -m http.server", "python3"},
      {"   ", "process"},
      {"\"\"", "process"},
      {"/usr/bin/", "bin"},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(GuessProcessName(cmd), want) << cmd;
}

TEST(BaseNameTest, Table) {
  // Outer blanks, letter case and an .exe ending are ignored, but the rest must match in full:
  // velmora-runner2 is refused below.
  EXPECT_TRUE(baseNameMatchesBinary(" VELMORA-RUNNER.EXE ", "velmora-runner"));
  EXPECT_TRUE(baseNameMatchesBinary("velmora-runner", "velmora-runner"));
  EXPECT_FALSE(baseNameMatchesBinary("velmora-runner2", "velmora-runner"));
  EXPECT_TRUE(processBaseNameEquals("/opt/bin/velmora-runner", "velmora-runner"));
  EXPECT_TRUE(processCommandBaseNameEquals("\"/opt/velmora-runner\" -x", "velmora-runner"));
  // Only the program itself counts. A shell that is merely given the runner's name as an argument
  // is no runner.
  EXPECT_FALSE(processCommandBaseNameEquals("/bin/sh velmora-runner", "velmora-runner"));
}

// Without cmd the command repeats the name, so a case spells one out only where the two must
// differ.
OSProcess P(int pid, int ppid, std::string name, uint64_t mem, std::string cmd = "") {
  return OSProcess{pid, ppid, name, cmd.empty() ? name : cmd, mem};
}

// Keyed by pid: a pid listed twice keeps the later entry.
Snapshot Make(std::initializer_list<OSProcess> ps) {
  Snapshot s;
  for (const OSProcess& p : ps) s[p.pid] = p;
  return s;
}

// Reduces a group to (pid, depth) pairs, so that one comparison checks membership, order and
// nesting together.
std::vector<std::pair<int, int>> PidsAndDepths(const Group& g) {
  std::vector<std::pair<int, int>> out;
  for (const Entry& e : g.processes) out.emplace_back(e.pid, e.depth);
  return out;
}

TEST(BuildEngineProcessesTest, ServerGroupLeavesRunnersOutAndOrdersChildren) {
  base::testing::ScopedEnv env("VELMORA_DESKTOP_ROOT_PID", nullptr);
  Snapshot s = Make({
      P(1, 0, "launchd", 10),
      P(100, 1, "Velmora", 500, "/Applications/Velmora.app/Contents/MacOS/Velmora"),
      P(200, 100, "velmora", 300),
      P(201, 200, "bbb", 50),
      P(202, 200, "aaa", 50),
      P(203, 200, "aaa", 50),
      P(204, 200, "big", 90),
      P(205, 203, "grandchild", 5),
      P(210, 200, "VELMORA-RUNNER.EXE", 70),
      P(211, 210, "agent", 40),
      P(220, 204, "node", 1, "/opt/velmora-runner --x"),  // by its command
      P(101, 100, "helper", 20),
  });
  Report r = BuildEngineProcesses(200, s);
  ASSERT_TRUE(r.available) << r.collection_error;
  ASSERT_EQ(r.groups.size(), 2u);
  const Group& desktop = r.groups[0];
  EXPECT_EQ(desktop.group_id, "application:velmora-desktop");
  EXPECT_EQ(desktop.label, "velmora desktop");
  EXPECT_EQ(desktop.category, "application");
  // The server, 200, is a child of 100 but is missing here: the desktop tree stops at it, which
  // keeps the two groups disjoint.
  EXPECT_EQ(PidsAndDepths(desktop), (std::vector<std::pair<int, int>>{{100, 0}, {101, 1}}));
  const Group& server = r.groups[1];
  EXPECT_EQ(server.group_id, "server:velmora-server");
  EXPECT_EQ(server.root_name, "velmora");
  // Memory descending, then name, then pid; runners and their trees left out.
  EXPECT_EQ(PidsAndDepths(server),
            (std::vector<std::pair<int, int>>{
                {200, 0}, {204, 1}, {202, 1}, {203, 1}, {205, 2}, {201, 1}}));
  // Of the 12 processes, 1 belongs to neither tree, 100 and 101 are the desktop's, 210 and 220 are
  // runners and 211 sits below one, which leaves 6. The order is depth-first: 205 follows its
  // parent 203 and comes before 201, although it holds only 5 bytes.
  EXPECT_EQ(server.process_count, 6);
  EXPECT_EQ(server.total_memory_bytes, 300u + 90 + 50 + 50 + 5 + 50);
  // The groups share no pid, so their numbers simply add up: 2 + 6 processes, and 520 + 545 bytes.
  EXPECT_EQ(r.unique_process_count, 8);
  EXPECT_EQ(r.unique_memory_bytes, 520u + 545u);
}

TEST(BuildEngineProcessesTest, DesktopRootRules) {
  Snapshot s = Make({
      P(1, 0, "init", 1),
      P(10, 1, "grandparent", 1),
      P(20, 10, "velmora-desktop-shell", 1, "/opt/velmora-desktop/bin/shell"),
      P(30, 20, "velmora", 1),
      P(40, 1, "stranger", 1),
  });
  struct Case {
    const char* env;
    std::optional<int> want;
  };
  // Walking up from 30 gives 20, 10 and 1, and the candidate search settles on 20. A wanted 20
  // therefore marks a row whose variable was passed over.
  const Case cases[] = {
      {"10", 10},                // an ancestor, even one that matches no rule
      {" 10 ", 10}, {"40", 20},  // not an ancestor: the candidate search decides
      {"30", 20},                // the server itself is never configured
      {"abc", 20},  {nullptr, 20},
  };
  for (const Case& c : cases) {
    base::testing::ScopedEnv env("VELMORA_DESKTOP_ROOT_PID", c.env);
    EXPECT_EQ(findVelmoraDesktopRootPID(30, s), c.want) << (c.env ? c.env : "unset");
  }
  base::testing::ScopedEnv env("VELMORA_DESKTOP_ROOT_PID", nullptr);
  // The server alone is a candidate: no desktop group.
  Snapshot alone = Make({P(1, 0, "init", 1), P(30, 1, "velmora", 1)});
  EXPECT_EQ(findVelmoraDesktopRootPID(30, alone), std::nullopt);
  Report r = BuildEngineProcesses(30, alone);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].category, "server");
  // A parent loop ends the walk instead of spinning.
  Snapshot loop = Make({P(5, 6, "velmora.exe", 1), P(6, 5, "x", 1), P(7, 5, "velmora", 1)});
  // The parents of 7 run 5, 6, 5 and so on. The walk must end by itself and still return the match
  // found on 5.
  EXPECT_EQ(findVelmoraDesktopRootPID(7, loop), 5);
}

TEST(BuildEngineProcessesTest, EmptyAndUnmatchedSnapshots) {
  base::testing::ScopedEnv env("VELMORA_DESKTOP_ROOT_PID", nullptr);
  // The two failures carry different messages: no data at all, and data in which the server's pid
  // does not occur.
  Report empty = BuildEngineProcesses(1, {});
  EXPECT_FALSE(empty.available);
  EXPECT_EQ(empty.collection_error, "process snapshot was empty");
  Report none = BuildEngineProcesses(99, Make({P(1, 0, "init", 1)}));
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.collection_error, "no process groups matched snapshot");
}

TEST(FinishTest, OrdersGroupsAndCountsEachPidOnce) {
  Snapshot s = Make({P(1, 0, "a", 10), P(2, 1, "b", 20), P(3, 0, "c", 5), P(4, 0, "d", 7)});
  ChildIndex idx = indexChildProcesses(s);
  std::vector<Group> groups;
  for (GroupDescription d : {GroupDescription{.label = "z", .category = "other", .root_pid = 4},
                             GroupDescription{.label = "r2", .category = "runner", .root_pid = 3},
                             GroupDescription{.label = "r1", .category = "runner", .root_pid = 2},
                             GroupDescription{.label = "s", .category = "server", .root_pid = 1},
                             GroupDescription{.label = "acp", .category = "acp", .root_pid = 2}}) {
    // Dereferenced without a check, so each root_pid above has to exist in the snapshot.
    groups.push_back(*buildGroup(d, s, idx));
  }
  Report r = finish(groups);
  std::vector<std::string> labels;
  for (const Group& g : r.groups) labels.push_back(g.label);
  // Category decides first: server, runner, acp, then anything else. Within the runners, r1 with
  // 20 bytes precedes r2 with 5. The groups were passed in a different order, so finish has to
  // sort them.
  EXPECT_EQ(labels, (std::vector<std::string>{"s", "r1", "r2", "acp", "z"}));
  EXPECT_EQ(r.unique_process_count, 4);
  // Pid 2 sits in three groups (s, r1 and acp) but adds its 20 bytes once: 10 + 20 + 5 + 7.
  EXPECT_EQ(r.unique_memory_bytes, 42u);
}

// Whether `pid` is in the group.
bool Has(const Group& g, int pid) {
  for (const Entry& e : g.processes) {
    if (e.pid == pid) return true;
  }
  return false;
}

TEST(CollectOSProcessSnapshotTest, RealProcessTreeBelowThisProcess) {
  base::testing::ScopedEnv env("VELMORA_DESKTOP_ROOT_PID", nullptr);
  // A parent named like the runner, with two children and a grandchild.
  base::testing::TempDir dir;
  const std::string runner = dir.path() + "/velmora-runner";
  // Starting the shell through this link is what gives the process the runner's name, which the
  // search by name needs.
  std::filesystem::create_symlink("/bin/sh", runner);
  // The "; true" keeps the inner shell from replacing itself with its last command, which would
  // lose the grandchild. The final wait keeps the outer shell alive as the root of the tree.
  auto parent = base::Subprocess::Start(
      {.argv = {runner, "-c", "sleep 300 & /bin/sh -c 'sleep 301; true' & wait"}});
  ASSERT_TRUE(parent) << parent.error().message();
  const int runner_pid = (*parent)->pid();

  // Wait (without a time bound of our own: the children appear quickly) for
  // the whole tree.
  Snapshot snap;
  // At most 2000 tries, 5 ms apart. If the tree never completes, the last snapshot goes on to the
  // checks below, which then fail.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    auto got = CollectOSProcessSnapshot(base::Context::Background());
    ASSERT_TRUE(got) << got.error().message();
    snap = std::move(*got);
    // Counts children of the runner and their children: two and one, so 3 means the tree is
    // complete.
    int below = 0;
    for (const auto& [pid, p] : snap) {
      if (p.parent_pid == runner_pid) {
        ++below;
        for (const auto& [pid2, q] : snap) below += q.parent_pid == pid ? 1 : 0;
      }
    }
    if (below >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const int self = ::getpid();
  ASSERT_TRUE(snap.contains(self));
  ASSERT_TRUE(snap.contains(runner_pid));
  EXPECT_EQ(snap.at(runner_pid).name, "velmora-runner");
  EXPECT_TRUE(snap.at(runner_pid).command.starts_with(runner + " -c sleep 300"))
      << snap.at(runner_pid).command;
  EXPECT_GT(snap.at(self).memory_bytes, 0u);

  ChildIndex idx = indexChildProcesses(snap);
  // Compared as a whole list: neither the processes below the runner nor this test may appear as
  // further roots.
  EXPECT_EQ(findVelmoraRunnerRootPIDs(self, snap, idx), std::vector<int>{runner_pid});

  // The server group: this process without the runner's tree, and without
  // any helper process of the collector (it starts none).
  Report r = BuildEngineProcesses(self, snap);
  ASSERT_TRUE(r.available) << r.collection_error;
  // Points into r.groups, so r must stay alive and unchanged until the last use below.
  const Group* server = nullptr;
  for (const Group& g : r.groups) {
    if (g.category == "server") server = &g;
  }
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->root_pid, self);
  EXPECT_FALSE(Has(*server, runner_pid));
  for (const Entry& e : server->processes) {
    EXPECT_NE(e.name, "ps");
    EXPECT_NE(e.name, "top");
    EXPECT_NE(e.name, "sleep");
  }

  // The runner side groups the same tree under its root.
  auto runner_group = buildGroup(
      {.group_id = "runner:x", .label = "runner", .category = "runner", .root_pid = runner_pid},
      snap, idx);
  ASSERT_TRUE(runner_group);
  // The shell, its two children and the grandchild.
  ASSERT_EQ(runner_group->process_count, 4);
  std::vector<int> depths;
  for (const Entry& e : runner_group->processes) depths.push_back(e.depth);
  // Siblings are ordered by memory, which differs from run to run, so only the sorted depths can
  // be compared.
  std::sort(depths.begin(), depths.end());
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 1, 2}));
  // The runner group is passed twice on purpose: its 4 pids must still count once.
  Report both = finish({*server, *runner_group, *runner_group});
  EXPECT_EQ(both.unique_process_count, server->process_count + 4);

  // Signals the whole group, because the sleeps would otherwise outlive their shells by minutes;
  // the Wait after it collects the parent.
  ASSERT_TRUE((*parent)->KillGroup());
  (void)(*parent)->Wait(base::Context::Background());
}

TEST(CollectProcSnapshotTest, SkipsBrokenAndVanishedEntries) {
  base::testing::TempDir dir;
  // Creates the directories on the way first, since opening an ofstream does not, and writes
  // binary so that NUL bytes stay as given.
  auto put = [&](const std::string& rel, const std::string& body) {
    std::filesystem::create_directories(
        std::filesystem::path(dir.path() + "/" + rel).parent_path());
    std::ofstream(dir.path() + "/" + rel, std::ios::binary) << body;
  };
  // The name holds blanks and parentheses of its own. Ending it at the first ')' would give "my
  // (odd", so it has to run to the last one.
  put("7/stat", "7 (my (odd) name) S 1 7 7 0");
  // The explicit length, 8 + 1 + 6 + 1 = 16, keeps the NUL separators; without it the string would
  // end at the first.
  put("7/cmdline", std::string("/bin/odd\0--flag\0", 16));
  // VmPeak stands ahead of VmRSS as a line that must not be picked up.
  put("7/status", "Name:\tx\nVmPeak:\t 9 kB\nVmRSS:\t    12 kB\n");
  put("8/stat", "8 (kthread) S 2 0 0 0");  // no cmdline, no VmRSS
  put("9/stat", "garbage");
  std::filesystem::create_directories(dir.path() + "/10");  // vanished: nothing to read
  // Files that open but fail to read, as a /proc file does once its process
  // is gone (ESRCH): a directory stands in for each.
  std::filesystem::create_directories(dir.path() + "/11/stat");
  put("12/stat", "12 (half) S 1 12 12 0");
  std::filesystem::create_directories(dir.path() + "/12/cmdline");
  std::filesystem::create_directories(dir.path() + "/12/status");
  // A directory whose name is no number is not a process, even with a well-formed stat inside.
  put("self/stat", "1 (x) S 0");
  auto snap = CollectProcSnapshot(base::Context::Background(), dir.path());
  ASSERT_TRUE(snap) << snap.error().message();
  // 7, 8 and 12 remain. Only stat is required: 9, 10 and 11 fail on it and are dropped without
  // failing the collection.
  ASSERT_EQ(snap->size(), 3u);
  // With cmdline and status unreadable the entry stays, its command falling back to the name and
  // its memory to 0.
  EXPECT_EQ(snap->at(12).command, "half");
  EXPECT_EQ(snap->at(12).memory_bytes, 0u);
  EXPECT_EQ(snap->at(7).name, "my (odd) name");
  EXPECT_EQ(snap->at(7).parent_pid, 1);
  EXPECT_EQ(snap->at(7).command, "/bin/odd --flag");
  EXPECT_EQ(snap->at(7).memory_bytes, 12u * 1024);
  EXPECT_EQ(snap->at(8).command, "kthread");
  EXPECT_EQ(snap->at(8).memory_bytes, 0u);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // A cancelled context and a missing root are errors, unlike a single bad entry, so a caller
  // never gets a partial or empty snapshot for them.
  EXPECT_FALSE(CollectProcSnapshot(ctx, dir.path()));
  EXPECT_FALSE(CollectProcSnapshot(base::Context::Background(), dir.path() + "/missing"));
}

// Redacted while /proc still keeps the arguments apart: a secret holding a
// space goes whole.
TEST(CollectProcSnapshotTest, CommandLinesAreRedactedArgumentByArgument) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/7");
  std::ofstream(dir.path() + "/7/stat") << "7 (agent) S 1 7 7 0";
  // Covers a secret in the argument after its option and one behind an equals sign; -p 8080 must
  // come through unchanged.
  const std::string argv[] = {"/usr/bin/agent", "--password", "two words",
                              "--api-key=k",    "-p",         "8080"};
  std::string cmdline;
  // Each argument ends in a NUL, as in /proc. Joined with blanks before redaction, "two words"
  // would look like two arguments and its second half could remain.
  for (const std::string& a : argv) cmdline += a + '\0';
  std::ofstream(dir.path() + "/7/cmdline", std::ios::binary) << cmdline;
  auto snap = CollectProcSnapshot(base::Context::Background(), dir.path());
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(snap->contains(7));
  EXPECT_EQ(snap->at(7).command,
            "/usr/bin/agent --password [REDACTED] --api-key=[REDACTED] -p 8080");
}

}  // namespace
}  // namespace velmora::processdiag
