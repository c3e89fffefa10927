#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

SubprocessOptions Shell(const std::string& script) {
  return SubprocessOptions{.argv = {"/bin/sh", "-c", script}};
}

// True once `pid` is gone or a zombie, waiting up to 10 s for it.
bool EndsSoon(pid_t pid) {
  return testing::Eventually([&] { return testing::ProcessEnded(pid); }, 10s);
}

using testing::TempDir;

TEST(SubprocessTest, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    int signal;
  };
  for (const Case& c : {Case{"true", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, 15},
                        Case{"kill -KILL $$", -1, 9}}) {
    SCOPED_TRACE(c.script);
    auto r = RunCommand(Context::Background(), Shell(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
    EXPECT_EQ(r->status.Success(), c.code == 0);
  }

  // KillGroup from outside, then Wait; signalling after the reap is a no-op.
  auto proc = Subprocess::Start(SubprocessOptions{.argv = {"sleep", "100"}});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE((*proc)->KillGroup(SIGTERM));
  auto st = (*proc)->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->code, -1);
  EXPECT_TRUE((*proc)->KillGroup());
  auto again = (*proc)->Wait(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGTERM);
}

// The reader goes away while a large write is blocked: the write returns
// what it put in the pipe, the kernel raises SIGPIPE all the same, and the
// process (which does not ignore it) must live on; the next write is EPIPE.
TEST(WriteNoSigpipeTest, AReaderClosingDuringABlockedWriteDoesNotKillTheProcess) {
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(4 << 20, 'x');
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ::close(fds[0]);
  });
  const ssize_t first = WriteNoSigpipe(fds[1], big.data(), big.size());
  closer.join();
  const ssize_t second = WriteNoSigpipe(fds[1], big.data(), big.size());
  const int second_errno = errno;
  ::close(fds[1]);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<ssize_t>(big.size()));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(second_errno, EPIPE);
}

TEST(SubprocessTest, LargeOutputOnBothPipesAndStdin) {
  // cat echoes 2 MiB of stdin while the script also floods stderr: this only
  // finishes when stdin is written while both outputs are read.
  std::string input(2 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  auto r =
      RunCommand(Context::Background(), Shell("head -c 3000000 /dev/zero >&2 & cat; wait"), input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success());
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err.size(), 3000000u);

  // A child that never reads its stdin doesn't break the run.
  auto ignored = RunCommand(Context::Background(), Shell("exit 0"), input);
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_TRUE(ignored->status.Success());
}

// The stdout cap: exactly the cap fits; one byte more stops the read, keeps
// nothing of the chunk that passed it and kills the whole group (a child that
// would print forever still ends). stderr can be dropped or combined.
TEST(SubprocessTest, CappedStdoutAndCombinedOrDiscardedStderr) {
  struct Case {
    std::string script;
    size_t cap;
    bool exceeded;
    std::string out;
  };
  for (const Case& c :
       {Case{"printf abcd", 4, false, "abcd"}, Case{"printf abcde", 4, true, ""},
        Case{"printf ab; sleep 0.2; printf cdef", 4, true, "ab"}, Case{"yes", 1 << 20, true, ""}}) {
    SCOPED_TRACE(c.script);
    auto r = RunCommand(Context::Background(), Shell(c.script), {}, {.max_out = c.cap});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out_exceeded, c.exceeded);
    EXPECT_LE(r->out.size(), c.cap);
    if (c.script != "yes") {
      EXPECT_EQ(r->out, c.out);
    } else {
      // A child still writing is killed; one that already ended is reaped.
      EXPECT_EQ(r->status.signal, SIGKILL);
    }
  }

  auto dropped =
      RunCommand(Context::Background(), Shell("echo out; echo err >&2"), {}, {.discard_err = true});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->out, "out\n");
  EXPECT_EQ(dropped->err, "");

  SubprocessOptions both = Shell("echo one; echo two >&2; echo three");
  both.stderr_to_stdout = true;
  auto combined = RunCommand(Context::Background(), both);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->out, "one\ntwo\nthree\n");
  EXPECT_EQ(combined->err, "");
}

TEST(SubprocessTest, WorkingDirectoryEnvironmentAndNullStdin) {
  TempDir dir;
  SubprocessOptions opts = Shell("pwd; echo \"$FOO\"; cat; echo end");
  opts.cwd = dir.path();
  opts.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  auto r = RunCommand(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().message();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, std::string(real) + "\nbar baz\nend\n");  // cat saw end of file at once
}

TEST(SubprocessTest, CancelKillsTheWholeGroup) {
  // The shell prints its background sleep's pid, then waits for it.
  SubprocessOptions opts = Shell("sleep 100 & echo $!; wait");
  opts.pipe_stdout = true;
  auto proc = Subprocess::Start(opts);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string line;
  char c;
  while (::read((*proc)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto st = (*proc)->Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_TRUE(EndsSoon(grandchild));

  // RunCommand under a deadline: same, with the deadline's error.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunCommand(timed, Shell("sleep 100 & sleep 100"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  cancel_timed();
}

TEST(SubprocessTest, InheritedStreamsAndSignalToTheChildAlone) {
  // Our own stdout and stderr go to a file for a moment, so what an
  // inheriting child writes can be read back.
  TempDir dir;
  std::string path = dir.File("streams.txt");
  int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(file, 1);
  ::dup2(file, 2);
  struct Case {
    bool inherit_out, inherit_err;
    std::string tag;
  };
  for (const Case& c : {Case{true, true, "both"}, Case{true, false, "out"},
                        Case{false, true, "err"}, Case{false, false, "none"}}) {
    SubprocessOptions opts = Shell("echo " + c.tag + "-stdout; echo " + c.tag + "-stderr >&2");
    opts.inherit_stdout = c.inherit_out;
    opts.inherit_stderr = c.inherit_err;
    auto proc = Subprocess::Start(opts);
    ASSERT_TRUE(proc) << proc.error().message();
    ASSERT_TRUE((*proc)->Wait(Context::Background()));
  }
  // A piped stream is piped even when also marked inherited.
  SubprocessOptions piped = Shell("echo piped-stdout");
  piped.pipe_stdout = true;
  piped.inherit_stdout = true;
  auto r = RunCommand(Context::Background(), piped);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "piped-stdout\n");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "both-stdout\nboth-stderr\nout-stdout\nerr-stderr\n");

  // Signal reaches the child and leaves the rest of its group alone.
  SubprocessOptions opts = Shell("sleep 100 & echo $!; wait");
  opts.pipe_stdout = true;
  auto proc = Subprocess::Start(opts);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string line;
  char ch;
  while (::read((*proc)->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  pid_t group = (*proc)->pid();
  ASSERT_TRUE((*proc)->Signal(SIGTERM));
  auto st = (*proc)->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was signalled too";
  EXPECT_TRUE((*proc)->Signal(SIGTERM));  // reaped: nothing is sent, no error
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(EndsSoon(grandchild));
}

TEST(SubprocessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto proc = Subprocess::Start(SubprocessOptions{.argv = {"sleep", "100"}});
    ASSERT_TRUE(proc);
    pid = (*proc)->pid();
  }
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(SubprocessTest, MissingProgramOrDirectory) {
  struct Case {
    SubprocessOptions opts;
    std::string needle;
  };
  for (const Case& c : {Case{{.argv = {"velmora-no-such-program"}}, "\"velmora-no-such-program\""},
                        Case{{.argv = {"/nonexistent/velmora-tool"}}, "/nonexistent/velmora-tool"},
                        Case{{.argv = {"true"}, .cwd = "/nonexistent/dir"}, "/nonexistent/dir"}}) {
    auto p = Subprocess::Start(c.opts);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find(c.needle), std::string::npos) << p.error().message();
    auto r = RunCommand(Context::Background(), c.opts);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(Subprocess::Start({}).error().message(), "exec: no command");

  auto d = SpawnDetached({"velmora-no-such-program"});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("velmora-no-such-program"), std::string::npos);
}

TEST(SubprocessTest, SpawnDetachedRunsWithoutLeavingAChild) {
  TempDir dir;
  std::string marker = dir.path() + "/ran";
  ASSERT_TRUE(
      SpawnDetached({"/bin/sh", "-c", "echo ok > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", marker}));
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours, not even a zombie
  EXPECT_EQ(errno, ECHILD);
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = ::access(marker.c_str(), F_OK) == 0;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

TEST(LookPathTest, FindsWhatTheSpawnWouldRun) {
  testing::TempDir dir;
  const std::string tool = dir.Write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string plain = dir.Write("bin/plain", "not executable\n");
  ASSERT_EQ(::mkdir(dir.File("bin/adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("bin/fifo").c_str(), 0755), 0);
  testing::ScopedEnv path("PATH", (dir.File("bin") + ":/usr/bin:/bin").c_str());

  EXPECT_EQ(LookPath("tool").value(), tool);
  EXPECT_EQ(LookPath(tool).value(), tool);
  // A directory, a FIFO or a file without execute bits is no program, by
  // name or by path.
  for (const char* name : {"plain", "adir", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto by_name = LookPath(name);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message(),
              std::string("exec: \"") + name + "\": executable file not found in $PATH");
    auto by_path = LookPath(dir.File(std::string("bin/") + name));
    ASSERT_FALSE(by_path);
    EXPECT_TRUE(by_path.error().message().starts_with("fork/exec "));
  }
}

}  // namespace
}  // namespace velmora::base
