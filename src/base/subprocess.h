// Child processes: start, pipe, wait with a context, kill the whole group.
//
// Every child starts in its own process group by default, so cancelling the
// work it does (a build, a shell command, an agent CLI) also ends whatever it
// started itself. Pipes are owned by the Subprocess; file descriptors are
// close-on-exec so they don't leak into unrelated children. Streams that are
// neither piped nor inherited are connected to /dev/null. Every child is
// killed when this process ends, however it ends (see child_launch.h).
//
//   SubprocessOptions opts{.argv = {"git", "status", "--porcelain"}, .cwd = repo};
//   VM_ASSIGN_OR_RETURN(CommandResult r, RunCommand(ctx, opts));
//   if (!r.status.Success()) return Fail(Errorf("git status: {}", r.err));
//
// Thread-safety: a Subprocess is used by one owner thread at a time, except
// KillGroup, which any thread may call. RunCommand and SpawnDetached are
// thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::base {

// Members have default initializers so designated initializers may omit any.
struct SubprocessOptions {
  // Program and arguments; a program without a slash is looked up in our
  // own PATH (not the one in `env`).
  std::vector<std::string> argv{};
  // Working directory; empty keeps ours.
  std::string cwd{};
  // The whole environment as "K=V" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env{};
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // An output stream that is not piped is the child's /dev/null unless it
  // is inherited: then it is our own (a long-lived helper program whose
  // output belongs in the server's log).
  bool inherit_stdout = false;
  bool inherit_stderr = false;
  // The child's stderr is its stdout pipe (with pipe_stdout, when stderr is
  // not piped itself): one combined stream, interleaved as written.
  bool stderr_to_stdout = false;
  // Own process group (pgid = pid), so KillGroup reaches grandchildren.
  bool new_process_group = true;
  // What the child gets when we end (ChildLaunch::death_signal).
  int death_signal = SIGKILL;
};

struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return code == 0; }
};

// One started child. See the header comment.
class Subprocess {
 public:
  // Starts the child. Fails, naming the program, when it can't be found or
  // executed, or naming the directory when `cwd` doesn't exist.
  static Result<std::unique_ptr<Subprocess>> Start(const SubprocessOptions& opts);

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills (the group, when it has its own) and reaps a child still running,
  // and closes the pipes.
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes, or -1 when not piped (or closed). Owned here.
  // Writing to stdin after the child closed it fails with EPIPE; the process
  // must ignore SIGPIPE for that (RunCommand handles it itself).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Closes our end of stdin so the child reads end of file.
  void CloseStdin();
  // Closes our end of stdout: a reader that gives up closes it, so the
  // child's next write fails instead of blocking on a pipe nobody reads.
  void CloseStdout();
  // Hand our end of a pipe over to the caller, who then owns (and closes)
  // it; the accessor above returns -1 from then on. -1 when not piped.
  int TakeStdin() { return TakeFd(stdin_fd_); }
  int TakeStdout() { return TakeFd(stdout_fd_); }
  int TakeStderr() { return TakeFd(stderr_fd_); }

  // Sends `sig` to the child's process group (to the child alone when it
  // shares ours). A child already reaped is not signalled (its pid may have
  // been reused); that is not an error.
  Status KillGroup(int sig = SIGKILL);

  // Sends `sig` to the child alone, never to its group: for a child that
  // shuts down its own descendants in order when asked (SIGTERM). Same
  // rules as KillGroup for a reaped child.
  Status Signal(int sig);

  // Waits for the child to exit without reaping it. Until Wait reaps it,
  // its pid, and the group id it leads, can't be given to anyone else, so
  // KillGroup still reaches what it left in its group (a helper that
  // ignored SIGTERM) and nothing but that. Fails as Wait does when the wait
  // itself fails; a child that is no longer ours to wait for is signalled
  // no more. May run beside KillGroup and Signal on another thread.
  Result<ExitStatus> AwaitExit();

  // Waits for the child to exit and reaps it. When `ctx` ends first, kills the
  // whole group with SIGKILL, reaps the child and returns the ctx error.
  // Calling it again returns the same outcome.
  Result<ExitStatus> Wait(const Context& ctx);

 private:
  Subprocess() = default;
  void closeFd(int& fd);
  static int TakeFd(int& fd);

  pid_t pid_ = -1;
  bool own_group_ = true;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;

  std::mutex mu_;  // guards reaped_: no signal may reach a reaped (reusable) pid
  bool reaped_ = false;
  std::optional<Result<ExitStatus>> outcome_;
};

// True while a process that is not a zombie belongs to process group
// `pgid` (read from /proc): a zombie no longer runs, and one whose parent
// does not reap it may linger in the group for good.
bool ProcessGroupHasLiveMembers(pid_t pgid);

struct CommandResult {
  ExitStatus status;
  std::string out;
  std::string err;
  // The child wrote more to stdout than RunLimits::max_out allowed: `out`
  // holds what fitted, the group was killed and `status` says so.
  bool out_exceeded = false;
};

// Bounds on what RunCommand keeps in memory.
struct RunLimits {
  // The most stdout bytes kept. A read that would pass it stores nothing of
  // its chunk, kills the group and stops reading, so a child that prints
  // gigabytes costs at most this much (and `out` may hold exactly this).
  size_t max_out = static_cast<size_t>(-1);
  // Read and drop stderr instead of keeping it.
  bool discard_err = false;
};

// Runs the command to completion with stdout and stderr captured (both read
// at once, so a chatty child can't stall on a full pipe) and `stdin_data` fed
// to its stdin (or /dev/null when empty and opts.pipe_stdin is false). A
// non-zero exit is a result, not an error. When `ctx` ends first, kills the
// group and returns the ctx error. With opts.stderr_to_stdout both streams
// arrive interleaved in `out` and `err` stays empty.
Result<CommandResult> RunCommand(const Context& ctx, SubprocessOptions opts,
                                 std::string_view stdin_data = {}, RunLimits limits = {});

// write() that turns a closed pipe into EPIPE without raising SIGPIPE, even
// when the process doesn't ignore it.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len);

// Null-terminated char* views of `strings` for the spawn functions, valid
// while `strings` lives.
std::vector<char*> SpawnArgv(const std::vector<std::string>& strings);

// The executable `program` names, found the way the spawn functions find
// it: `program` itself when it holds a slash (relative to our working
// directory), else the first regular, executable match in our PATH (an empty
// PATH element is "."). The result is relative when `program` or the PATH
// element is. Fails like a start of `program` would ("exec: \"x\":
// executable file not found in $PATH", "fork/exec x: <reason>").
Result<std::string> LookPath(const std::string& program);

// Starts a program we don't wait for (such as a browser), detached into its
// own session with its streams on /dev/null, leaving no zombie. Fails when the
// program can't be found or executed.
Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace velmora::base
