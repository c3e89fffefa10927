#include "base/child_group_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_mark.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

struct Stat {
  long session = 0;
  unsigned long long start = 0;
};

Stat statOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  Stat st;
  for (int i = 3; in >> field; ++i) {
    if (i == 6) st.session = std::stol(field);
    if (i == 22) {
      st.start = std::stoull(field);
      break;
    }
  }
  return st;
}

// A writer that has ended and that no other run on the machine can name: our
// own pid with a start time it never had, which the sweep takes for an ended
// writer. A sweep ends every process anywhere that carries the mark of an
// ended writer it read, so a fixed one would end the sleepers of another test
// run beside us; `n` keeps apart the tests of this run.
struct EndedWriter {
  std::string owner;     // the "owner" line's values
  std::string instance;  // its mark's instance
  unsigned long long start = 0;
};
EndedWriter uniqueEndedWriter(unsigned n) {
  const unsigned long long start = statOf(::getpid()).start + 1000ULL * n;
  return {std::to_string(::getpid()) + " " + std::to_string(start),
          MarkInstanceOf(::getpid(), start), start};
}

std::string bootID() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  f >> id;
  return id;
}

std::unique_ptr<Subprocess> startSleeper() {
  auto p = Subprocess::Start({.argv = {"sleep", "60"}});
  return p ? std::move(*p) : nullptr;
}

bool signalledDead(Subprocess& p) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto st = p.Wait(ctx);
  cancel();
  return st && st->signal == SIGKILL;
}

// A child of ours, forked here rather than launched, that leads a new group
// (or session) and waits for its end; -1 when it could not start.
pid_t forkLeader(bool session) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ::_exit(1);
    // SIGTERM ends it, so what ended it tells whether anything else did first.
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    const char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool up = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (pid > 0 && !up) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return up ? pid : -1;
}

// Sets the kernel's last pid, so the next process gets `last` + 1 if it is
// free; false when it cannot be set here.
bool setLastPid(pid_t last) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(last);
  const bool set = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return set;
}

// Pid reuse made to happen: a leader as above whose pid is `number` (free
// again) and that started later than `after`, had by setting the kernel's
// last pid just below it. -1 when the number went to someone else meanwhile;
// -2 when the last pid cannot be set here.
pid_t forkLeaderAs(pid_t number, bool session, unsigned long long after) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!setLastPid(number - 1)) return -2;
    const pid_t pid = forkLeader(session);
    if (pid == number && statOf(pid).start > after) return pid;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Start times count clock ticks: the next try comes a tick later.
    if (pid == number) std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// A stranger's daemon on `number` (free again): a leader with that pid, in
// a session (or group) of its own, forks a worker there and exits. The
// worker's pid, started no earlier than `after`; -1 when the number went to
// someone else meanwhile, -2 when the last pid cannot be set here.
pid_t forkStrangerAs(pid_t number, bool session, unsigned long long after) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!setLastPid(number - 1)) return -2;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t leader = ::fork();
    if (leader == 0) {
      pid_t w = 0;
      if (::getpid() == number && (session ? ::setsid() >= 0 : ::setpgid(0, 0) == 0)) {
        w = ::fork();
        if (w == 0) {
          for (;;) ::pause();
        }
      }
      (void)!::write(out[1], &w, sizeof w);
      ::_exit(0);
    }
    ::close(out[1]);
    pid_t w = 0;
    const bool got = leader > 0 && ::read(out[0], &w, sizeof w) == sizeof w;
    ::close(out[0]);
    if (leader > 0) ::waitpid(leader, nullptr, 0);
    // Started no earlier than the recorded leader, as every later process.
    if (got && w > 0) return statOf(w).start >= after ? w : -1;
  }
  return -1;
}

// Which recorded groups the next instance kills: only those of a writer
// that has ended, from this boot, that are still the recorded ones.
TEST(ChildGroupRecord, SweepKillsOnlyTheGroupsOfAnEndedWriterThatAreStillOurs) {
  const Stat self = statOf(::getpid());
  struct Row {
    const char* name;
    std::string owner;  // the "owner" line's values
    std::string boot;   // the "boot" line's value
    long start_skew;    // added to the group's recorded start time
    long session_skew;  // added to its recorded session
    bool leader_gone;   // the leader exited, a member of its group lives on
    bool cut_short;     // the file lacks its "end" line
    bool killed;
    bool file_left;
    // Added to the start time the member is listed with; not listed when none.
    std::optional<long> member_skew = std::nullopt;
  };
  const std::string ended_owner = "999999999 1";
  const std::string live_owner = std::to_string(::getpid()) + " " + std::to_string(self.start);
  // A writer that ended but was never reaped.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(zombie); }));
  const std::string zombie_owner =
      std::to_string(zombie) + " " + std::to_string(statOf(zombie).start);
  const std::vector<Row> rows = {
      {"ended writer", ended_owner, bootID(), 0, 0, false, false, true, false},
      // Its number may name a user's process by now: not judged by it.
      {"ended writer, leader gone, member left", ended_owner, bootID(), 0, 0, true, false, false,
       false},
      {"writer still running", live_owner, bootID(), 0, 0, false, false, false, true},
      {"writer ended, not reaped", zombie_owner, bootID(), 0, 0, false, false, true, false},
      {"another boot", ended_owner, "0-other-boot", 0, 0, false, false, false, false},
      {"cut short", ended_owner, bootID(), 0, 0, false, true, false, false},
      {"pid reused: the leader started later", ended_owner, bootID(), -1, 0, false, false, false,
       false},
      {"leader gone, members started before it", ended_owner, bootID(), 1000, 0, true, false, false,
       false},
      {"leader gone, members in another session", ended_owner, bootID(), 0, 1, true, false, false,
       false},
      // A member seen there holds the number while it lives.
      {"leader gone, its listed member left", ended_owner, bootID(), 0, 0, true, false, true, false,
       0},
      {"leader gone, the listed member's number reused", ended_owner, bootID(), 0, 0, true, false,
       false, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    pid_t pgid = 0;
    std::unique_ptr<Subprocess> victim;  // the process the sweep may kill
    std::unique_ptr<Subprocess> leader;
    Stat recorded;
    std::string member_line;
    if (row.leader_gone) {
      // The leader starts a member of its group, says its pid and leaves.
      auto sh = Subprocess::Start(
          {.argv = {"/bin/sh", "-c", "sleep 60 >/dev/null & echo $!"}, .pipe_stdout = true});
      ASSERT_TRUE(sh);
      leader = std::move(*sh);
      pgid = leader->pid();
      recorded = statOf(pgid);
      std::string out;
      char buf[64];
      ssize_t n;
      while ((n = ::read(leader->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
      ASSERT_TRUE(leader->Wait(Context::Background()));
      const pid_t member = std::stoi(out);
      ASSERT_FALSE(testing::ProcessEnded(member));
      std::ofstream(dir.File("member")) << member;
      if (row.member_skew) {
        member_line =
            "member " + std::to_string(pgid) + " " + std::to_string(member) + " " +
            std::to_string(static_cast<long long>(statOf(member).start) + *row.member_skew) + "\n";
      }
    } else {
      victim = startSleeper();
      ASSERT_NE(victim, nullptr);
      pgid = victim->pid();
      recorded = statOf(pgid);
    }
    {
      std::ofstream f(dir.File("1-1.groups"));
      f << "velmora-child-groups 1\nboot " << row.boot << "\nowner " << row.owner << "\ngroup "
        << pgid << " " << static_cast<long long>(recorded.start) + row.start_skew << " "
        << recorded.session + row.session_skew << "\n"
        << member_line << (row.cut_short ? "" : "end\n");
    }
    const ChildGroupSweep swept = SweepChildGroupRecords(dir.path());
    EXPECT_EQ(swept.groups_killed, row.killed ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(dir.File("1-1.groups")), row.file_left);
    if (victim) {
      if (row.killed) {
        EXPECT_TRUE(signalledDead(*victim));
      } else {
        EXPECT_FALSE(testing::ProcessEnded(victim->pid()));
      }
    } else {
      pid_t member = 0;
      std::ifstream(dir.File("member")) >> member;
      if (row.killed) {
        EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(member); }));
      } else {
        EXPECT_FALSE(testing::ProcessEnded(member));
        ::kill(member, SIGKILL);
      }
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

// A user's daemon that takes a recorded number after the recorded leader
// is gone (it makes a session or a group, forks a worker, and its leader
// exits) is no process of ours: the sweep leaves the worker alone.
TEST(ChildGroupRecord, AStrangerOnARecordedNumberSurvivesTheSweep) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "session" : "group");
    testing::TempDir dir;
    pid_t worker = -1;
    pid_t number = 0;
    Stat recorded;
    for (int round = 0; round < 20 && worker == -1; ++round) {
      const pid_t leader = forkLeader(session);
      ASSERT_GT(leader, 0);
      recorded = statOf(leader);
      ::kill(leader, SIGKILL);
      ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
      number = leader;
      worker = forkStrangerAs(leader, session, recorded.start);
      if (worker == -2) GTEST_SKIP() << "the kernel's last pid cannot be set here";
    }
    ASSERT_GT(worker, 0) << "no pid could be reused";
    {
      std::ofstream f(dir.File("1-1.groups"));
      // Every process listed of it is gone, the number of one (started
      // before the stranger's worker) taken by that worker: none holds the
      // number for us any more.
      f << "velmora-child-groups 1\nboot " << bootID() << "\nowner 999999999 1\ngroup " << number
        << " " << recorded.start << " " << (session ? number : recorded.session) << "\nmember "
        << number << " " << number << " " << recorded.start << "\nmember " << number << " "
        << worker << " " << statOf(worker).start - 1 << "\nend\n";
    }
    const ChildGroupSweep swept = SweepChildGroupRecords(dir.path());
    EXPECT_EQ(swept.records, 1);
    EXPECT_EQ(swept.groups_killed, 0);
    EXPECT_FALSE(testing::ProcessEnded(worker)) << "the stranger's worker was killed";
    ::kill(worker, SIGKILL);
  }
}

// The sweep ends what an ended writer marked, in whatever group or session
// it is and whether or not it was ever recorded: every mark of that writer,
// and no other (another writer's, one that merely begins alike, none). A
// record from another pid namespace names no writer here.
TEST(ChildGroupRecord, TheSweepEndsWhatAnEndedWriterMarked) {
  struct Proc {
    std::string mark;  // "": none
    bool ended;
  };
  const EndedWriter writer = uniqueEndedWriter(1);
  const Proc procs[] = {{writer.instance + ":acp_1.1", true},
                        {writer.instance + ":runner", true},
                        {writer.instance + "2:acp_1.1", false},
                        {MarkInstanceOf(::getpid(), writer.start + 1) + ":acp_1.1", false},
                        {"", false}};
  for (const bool same_namespace : {false, true}) {
    SCOPED_TRACE(same_namespace ? "our pid namespace" : "another pid namespace");
    testing::TempDir dir;
    std::vector<std::unique_ptr<Subprocess>> running;
    for (const Proc& p : procs) {
      std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH"))};
      if (!p.mark.empty()) env.push_back(AgentMarkEntry(p.mark));
      auto sleeper = Subprocess::Start({.argv = {"sleep", "60"}, .env = std::move(env)});
      ASSERT_TRUE(sleeper);
      running.push_back(std::move(*sleeper));
    }
    char ns[128] = {};
    ASSERT_GT(::readlink("/proc/self/ns/pid", ns, sizeof ns - 1), 0);
    dir.Write("1-1.groups", "velmora-child-groups 1\nboot " + bootID() + "\npidns " +
                                (same_namespace ? std::string(ns) : "pid:[1]") + "\nowner " +
                                writer.owner + "\nend\n");
    const ChildGroupSweep swept = SweepChildGroupRecords(dir.path());
    EXPECT_EQ(swept.records, 1);
    EXPECT_EQ(swept.processes_killed, same_namespace ? 2 : 0);
    for (size_t i = 0; i < running.size(); ++i) {
      SCOPED_TRACE(procs[i].mark.empty() ? "no mark" : procs[i].mark);
      if (same_namespace && procs[i].ended) {
        EXPECT_TRUE(signalledDead(*running[i]));
      } else {
        EXPECT_FALSE(testing::ProcessEnded(running[i]->pid()));
      }
    }
  }
}

// A runner's start sweeps every folder under the records root, not its own
// alone: a writer that has ended (or lingers as a zombie) has its groups
// ended and its folder removed wherever it kept its file; a writer still
// running keeps both, in whatever folder. A link to a folder elsewhere is
// not followed. The home may be shared by other containers or hosts: in
// another runner's folder, a record whose owner our /proc cannot judge
// (another boot or pid namespace, or none written) is kept, groups and all;
// in our own, one of another boot is dropped, as before.
TEST(ChildGroupRecord, TheFolderSweepEndsWhatEndedWritersLeftInEveryFolder) {
  const Stat self = statOf(::getpid());
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(zombie); }));
  const std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  struct Row {
    const char* name;
    std::string folder;              // under the root
    std::string owner;               // the "owner" line's values
    bool killed;                     // and the folder gone
    std::string boot = "";           // the "boot" line's value; "" for ours
    std::string pid_namespace = "";  // the "pidns" line's value; "" for ours
    bool pid_namespace_line = true;  // whether there is one
    bool file_left = false;          // when not killed, the record is left
  };
  const std::string ended = uniqueEndedWriter(2).owner;
  const std::vector<Row> rows = {
      {"ended writer, another folder", "by-url-40001", ended, true},
      {"ended writer, not reaped, another folder", "by-url-40002",
       std::to_string(zombie) + " " + std::to_string(statOf(zombie).start), true},
      {.name = "writer still running, another folder",
       .folder = "by-server",
       .owner = std::to_string(::getpid()) + " " + std::to_string(self.start),
       .killed = false,
       .file_left = true},
      {"pid of a running process, another start", "by-url-40003",
       std::to_string(::getpid()) + " " + std::to_string(self.start + 1), true},
      {.name = "another boot, another folder",
       .folder = "by-url-40004",
       .owner = ended,
       .killed = false,
       .boot = "0-other-boot",
       .file_left = true},
      {.name = "another pid namespace, another folder",
       .folder = "by-url-40005",
       .owner = ended,
       .killed = false,
       .pid_namespace = "pid:[1]",
       .file_left = true},
      {.name = "no pid namespace written, another folder",
       .folder = "by-url-40006",
       .owner = ended,
       .killed = false,
       .pid_namespace_line = false,
       .file_left = true},
      {.name = "another boot, our own folder",
       .folder = "own",
       .owner = ended,
       .killed = false,
       .boot = "0-other-boot",
       .file_left = false},
  };
  testing::TempDir root, elsewhere;
  std::vector<std::unique_ptr<Subprocess>> victims;
  auto record = [&](const std::string& dir, const Row& row, Subprocess& victim) {
    const Stat st = statOf(victim.pid());
    std::filesystem::create_directories(dir);
    std::ofstream f(dir + "/1-1.groups");
    f << "velmora-child-groups 1\nboot " << (row.boot.empty() ? bootID() : row.boot) << "\n";
    if (row.pid_namespace_line) {
      f << "pidns " << (row.pid_namespace.empty() ? ns : row.pid_namespace) << "\n";
    }
    f << "owner " << row.owner << "\ngroup " << victim.pid() << " " << st.start << " " << st.session
      << "\nend\n";
  };
  for (const Row& row : rows) {
    victims.push_back(startSleeper());
    ASSERT_NE(victims.back(), nullptr);
    record(root.File(row.folder), row, *victims.back());
  }
  auto beyond = startSleeper();
  ASSERT_NE(beyond, nullptr);
  record(elsewhere.File("d"), {.name = "beyond", .owner = ended, .killed = false}, *beyond);
  std::filesystem::create_symlink(elsewhere.File("d"), root.File("link"));
  root.Write("stray.groups", "velmora-child-groups 1\n");

  const ChildGroupSweep swept = SweepChildGroupRecordFolders(root.path(), root.File("own"));
  int killed = 0, taken = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].killed) {
      ++killed;
      EXPECT_TRUE(signalledDead(*victims[i]));
    } else {
      EXPECT_FALSE(testing::ProcessEnded(victims[i]->pid()));
    }
    if (!rows[i].file_left) ++taken;
    EXPECT_EQ(std::filesystem::exists(root.File(rows[i].folder + "/1-1.groups")),
              rows[i].file_left);
    EXPECT_EQ(std::filesystem::exists(root.File(rows[i].folder)), rows[i].file_left);
  }
  EXPECT_EQ(swept.groups_killed, killed);
  EXPECT_EQ(swept.records, taken);
  EXPECT_FALSE(testing::ProcessEnded(beyond->pid()));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.File("d/1-1.groups")));
  EXPECT_TRUE(std::filesystem::exists(root.File("stray.groups")));
  EXPECT_EQ(SweepChildGroupRecordFolders(root.File("missing"), root.File("missing/own")).records,
            0);
  ::waitpid(zombie, nullptr, 0);
}

// What is not a record of ours is not read: a FIFO (which would block an
// open for reading), a link, a file of another name.
TEST(ChildGroupRecord, SweepReadsNoFifoLinkOrStrangeName) {
  testing::TempDir dir;
  auto victim = startSleeper();
  ASSERT_NE(victim, nullptr);
  const Stat st = statOf(victim->pid());
  const std::string body = "velmora-child-groups 1\nboot " + bootID() + "\nowner 999999999 1\n" +
                           "group " + std::to_string(victim->pid()) + " " +
                           std::to_string(st.start) + " " + std::to_string(st.session) + "\nend\n";
  ASSERT_TRUE(testing::MakeFifo(dir.File("fifo.groups")));
  dir.Write("target", body);
  std::filesystem::create_symlink(dir.File("target"), dir.File("link.groups"));
  dir.Write("other.txt", body);
  dir.Write(".hidden.groups", body);
  EXPECT_EQ(SweepChildGroupRecords(dir.path()).groups_killed, 0);
  EXPECT_FALSE(testing::ProcessEnded(victim->pid()));
  EXPECT_EQ(SweepChildGroupRecords(dir.path() + "/missing").records, 0);
}

// While installed, the record lists every group our children lead, until
// the leader is reaped and no member is left; its file goes with it.
TEST(ChildGroupRecord, ListsGroupsUntilTheyAreGone) {
  testing::TempDir dir;
  auto record = ChildGroupRecord::Open(dir.File("a/b"));
  ASSERT_TRUE(record) << record.error().message();
  struct stat st;
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  SetChildGroupObserver(record->get());

  auto plain = Subprocess::Start({.argv = {"true"}});
  ASSERT_TRUE(plain);
  auto shared = Subprocess::Start({.argv = {"true"}, .new_process_group = false});
  ASSERT_TRUE(shared);
  auto lasting = Subprocess::Start(
      {.argv = {"/bin/sh", "-c", "sleep 60 >/dev/null & echo $!"}, .pipe_stdout = true});
  ASSERT_TRUE(lasting);
  EXPECT_EQ((*record)->Size(), 2u);  // not the one in our own group
  std::ifstream f((*record)->path());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("group " + std::to_string((*plain)->pid()) + " "), std::string::npos);

  ASSERT_TRUE((*plain)->Wait(Context::Background()));
  ASSERT_TRUE((*shared)->Wait(Context::Background()));
  EXPECT_EQ((*record)->Size(), 1u);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read((*lasting)->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  ASSERT_TRUE((*lasting)->Wait(Context::Background()));
  // The leader is gone, its background job is not: the group's number is
  // no longer known to be ours, and the job (it carries no mark) is left.
  EXPECT_EQ((*record)->Size(), 0u);
  (*record)->KillAll();
  EXPECT_FALSE(testing::ProcessEnded(std::stoi(out)));
  ::kill(std::stoi(out), SIGKILL);

  SetChildGroupObserver(nullptr);
  const std::string path = (*record)->path();
  // Another instance's file keeps the directory; without one it goes.
  dir.Write("a/b/2-2.groups", "");
  record->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir.File("a/b/2-2.groups")));
  auto alone = ChildGroupRecord::Open(dir.File("a/d"));
  ASSERT_TRUE(alone) << alone.error().message();
  alone->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.File("a/d")));
  // So does a sweep that leaves nothing behind.
  dir.Write("c/1-1.groups",
            "velmora-child-groups 1\nboot " + bootID() + "\nowner 999999999 1\nend\n");
  EXPECT_EQ(SweepChildGroupRecords(dir.File("c")).records, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("c")));
}

// An orderly end kills, and the list keeps, only what is still ours: a
// listed number that now leads someone else's group (or session) is left
// alone, whether the record heard of its leader's reap or not.
TEST(ChildGroupRecord, ANumberTakenByAnotherGroupIsNeitherKeptNorKilled) {
  struct Row {
    const char* name;
    bool session;          // the entry stands for a whole session
    bool told_of_reaping;  // the record hears of the reap after the number was taken
  };
  for (const Row& row :
       {Row{"group, orderly end", false, false}, Row{"session, orderly end", true, false},
        Row{"group, leader reaped", false, true}, Row{"session, leader reaped", true, true}}) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto record = ChildGroupRecord::Open(dir.File("r"));
    ASSERT_TRUE(record) << record.error().message();
    pid_t other = -1;
    // Another process may take the freed number first: then again.
    for (int round = 0; round < 20 && other == -1; ++round) {
      const pid_t leader = forkLeader(row.session);
      ASSERT_GT(leader, 0);
      (*record)->GroupStarted(leader);
      const unsigned long long started = statOf(leader).start;
      ::kill(leader, SIGKILL);
      ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
      other = forkLeaderAs(leader, row.session, started);
      if (other == -2) GTEST_SKIP() << "the kernel's last pid cannot be set here";
      if (other == -1) (*record)->LeaderReaped(leader);  // gone for good: off the list
    }
    ASSERT_GT(other, 0) << "no pid could be reused";
    ASSERT_EQ((*record)->Size(), 1u);
    if (row.told_of_reaping) {
      (*record)->LeaderReaped(other);
      EXPECT_EQ((*record)->Size(), 0u);
    }
    (*record)->KillAll();
    EXPECT_EQ((*record)->Size(), 0u);
    // A SIGKILL sent by the orderly end would be what ended it.
    ::kill(other, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "killed by the orderly end";
  }
}

// A record of ours, installed and looked after by a watch every 5 ms, for
// one case; both are gone again at its end.
struct WatchedRecord {
  WatchedRecord() {
    if (auto opened = ChildGroupRecord::Open(dir.File("r"))) record = std::move(*opened);
    SetChildGroupObserver(record.get());
    watch.emplace(record.get(), 5ms);
  }
  ~WatchedRecord() {
    watch.reset();
    SetChildGroupObserver(nullptr);
  }
  testing::TempDir dir;
  std::unique_ptr<ChildGroupRecord> record;
  std::optional<DescendantWatch> watch;
};

// What our descendants start on their own, in sessions or groups no child
// of ours leads, stays below us once its starter exits (we adopt it); what
// carries our mark is listed while its leader lives and ends by the mark,
// what carries none (a user's job of a terminal) is neither listed nor
// ended; the adopted ones are reaped.
TEST(DescendantWatch, AdoptsListsAndEndsWhatDescendantsStartOnTheirOwn) {
  struct Row {
    const char* name;
    const char* python;  // the starter's background job
    bool marked;
    bool listed;  // as a session or group of its own
  };
  const Row rows[] = {
      {"a session of its own", "os.setsid()", true, true},
      {"a group of its own in our session", "os.setpgid(0, 0)", true, true},
      {"a job in the group of our child", "pass", true, false},
      {"an unmarked session of its own", "os.setsid()", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedRecord w;
    ASSERT_NE(w.record, nullptr);
    const std::string job = std::string("python3 -c 'import os, time\n") + row.python +
                            "\ntime.sleep(60)' </dev/null >/dev/null 2>&1 & echo $!";
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH"))};
    if (row.marked) env.push_back(AgentMarkEntry(AgentMark("acp_1.1")));
    auto starter = Subprocess::Start(
        {.argv = {"/bin/sh", "-c", job}, .env = std::move(env), .pipe_stdout = true});
    ASSERT_TRUE(starter) << starter.error().message();
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read((*starter)->stdout_fd(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE((*starter)->Wait(Context::Background()));
    const pid_t left = std::stoi(out);
    auto listed = [&] {
      std::ifstream f(w.record->path());
      const std::string text((std::istreambuf_iterator<char>(f)), {});
      return text.find("\ngroup " + std::to_string(left) + " ") != std::string::npos;
    };
    // Adopted by us, in its own session or group once it has made it, and
    // then listed (or not, for a few looks of the watch).
    const std::string_view made(row.python);
    EXPECT_TRUE(testing::Eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      pid_t ppid = 0;
      pid_t pgrp = 0;
      pid_t session = 0;
      rest >> state >> ppid >> pgrp >> session;
      const bool shaped = made.starts_with("os.setsid")    ? session == left
                          : made.starts_with("os.setpgid") ? pgrp == left
                                                           : true;
      return ppid == ::getpid() && shaped && (!row.listed || listed());
    }));
    if (!row.listed) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(listed());
    }

    // The job, and a launcher of python3 that waits for it where there is one.
    EXPECT_EQ(EndMarkedInstance(MarkInstance()) > 0, row.marked);
    if (row.marked) {
      // Ended and reaped: no zombie is left of it.
      EXPECT_TRUE(testing::Eventually(
          [&] { return !std::filesystem::exists("/proc/" + std::to_string(left)); }));
      EXPECT_TRUE(testing::Eventually([&] { return !listed(); }));
    } else {
      EXPECT_FALSE(testing::ProcessEnded(left));
      ::kill(left, SIGKILL);
    }
  }
}

// A job that cleared its environment in the group an agent leads, or in
// the session of the agent's tool shell, is seen there beside the marked
// starter and stays listed once the starter has ended: that agent's stop
// and an orderly end kill it, another agent's stop does not.
TEST(DescendantWatch, EndsTheGroupWhereAMarkWasSeenOnceTheMarkIsGone) {
  struct Row {
    const char* name;
    bool session;      // the starter makes a session of its own first
    bool orderly_end;  // KillAll, else the agent's stop
  };
  const Row rows[] = {
      {"the agent's group, its stop", false, false},
      {"the tool shell's session, its stop", true, false},
      {"the agent's group, an orderly end", false, true},
      {"the tool shell's session, an orderly end", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedRecord w;
    ASSERT_NE(w.record, nullptr);
    const std::string mark = AgentMark("acp_1.1");
    const std::string gate = w.dir.File("gate");
    auto starter = Subprocess::Start(
        {.argv = {"python3", "-c",
                  "import os, subprocess, sys, time\n"
                  "if sys.argv[1] == 'session': os.setsid()\n"
                  "job = subprocess.Popen(['env', '-i', 'sleep', '60'], stdin=subprocess.DEVNULL,"
                  " stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                  "print(job.pid, flush=True)\n"
                  "while not os.path.exists(sys.argv[2]): time.sleep(0.01)\n",
                  row.session ? "session" : "group", gate},
         .env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")),
                                         AgentMarkEntry(mark)},
         .pipe_stdout = true,
         // A group leader cannot make a session: that starter stays in ours first.
         .new_process_group = !row.session});
    ASSERT_TRUE(starter) << starter.error().message();
    const pid_t leader = (*starter)->pid();
    std::string out;
    for (char c = 0;;) {
      const ssize_t n = ::read((*starter)->stdout_fd(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      out.push_back(c);
    }
    if (out.empty()) {
      auto st = (*starter)->Wait(Context::Background());
      FAIL() << "no job: " << (st ? st->code : -1) << " " << (st ? st->signal : -1);
    }
    const pid_t job = std::stoi(out);
    ASSERT_TRUE(testing::Eventually([&] { return !ReadAgentMark(job).has_value(); }));
    auto listed = [&] {
      std::ifstream f(w.record->path());
      const std::string text((std::istreambuf_iterator<char>(f)), {});
      return text.find("\nmember " + std::to_string(leader) + " " + std::to_string(job) + " ") !=
             std::string::npos;
    };
    ASSERT_TRUE(testing::Eventually(listed));
    w.dir.Write("gate", "");
    ASSERT_TRUE((*starter)->Wait(Context::Background()));
    // Its leader reaped and the mark gone with it, the group is still ours.
    for (int look = 0; look < 5; ++look) w.record->RecordDescendants();
    EXPECT_TRUE(listed());
    EXPECT_EQ(w.record->EndGroupsOfMark(AgentMark("acp_2.1")), 0);
    EXPECT_FALSE(testing::ProcessEnded(job)) << "another agent's stop ended the job";
    if (row.orderly_end) {
      w.record->KillAll();
    } else {
      EXPECT_EQ(w.record->EndGroupsOfMark(mark), 1);
    }
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(job); }));
    if (!testing::ProcessEnded(job)) ::kill(job, SIGKILL);
  }
}

// The watch reaps only what it adopted: every child we started ourselves
// is still there for its owner to reap, with its own exit status.
TEST(DescendantWatch, LeavesOurOwnChildrenToTheirOwners) {
  DescendantWatch watch(nullptr, 1ms);
  for (int i = 0; i < 40; ++i) {
    auto child = Subprocess::Start({.argv = {"/bin/sh", "-c", "exit 7"}});
    ASSERT_TRUE(child) << child.error().message();
    if (i % 2 == 0) std::this_thread::sleep_for(2ms);  // ended before its owner looks, or not
    auto st = (*child)->Wait(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->code, 7);
  }
}

// A child that asked for a death signal of its own gets that one when its
// parent is killed, and can end what it started before it goes.
TEST(ChildLaunch, AChildGetsTheDeathSignalItAskedFor) {
  testing::TempDir dir;
  const std::string said = dir.File("said");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(fds[0]);
    auto child =
        Subprocess::Start({.argv = {"/bin/sh", "-c",
                                    "trap 'echo term > " + said + "; exit 0' TERM; echo > " + said +
                                        ".up; while :; do sleep 0.05; done"},
                           .death_signal = SIGTERM});
    pid_t pid = child ? (*child)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  // The trap is set once the shell says it is up.
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(said + ".up"); }));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(child); }));
  std::ifstream f(said);
  std::string word;
  f >> word;
  EXPECT_EQ(word, "term");
}

// Children are forked from a thread that lives as long as the process, so
// the end of the thread that asked for one does not end the child.
TEST(ChildLaunch, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Subprocess> child;
  std::thread([&] { child = startSleeper(); }).join();
  ASSERT_NE(child, nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(testing::ProcessEnded(child->pid()));
}

// A child dies with its parent, however the parent ends: here a helper
// (this test program, forked) killed with SIGKILL.
TEST(ChildLaunch, AChildDiesWhenItsParentIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(fds[0]);
    auto child = startSleeper();
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(fds[0]);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(testing::ProcessEnded(grandchild));
  ::kill(helper, SIGKILL);
  int status;
  ::waitpid(helper, &status, 0);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(grandchild); }));
}

}  // namespace
}  // namespace velmora::base
