// AgentChild: the agent's operating-system process. It launches the agent
// in a process group of its own with three pipes, watches for its exit (its
// exit watcher is the only one that waits for it), ends the whole group on
// stop and keeps the tail of the agent's standard error for the failure
// texts. The agent is reaped only once its group is ended (by the stop, or
// the destructor): until then the group's number can't lead a stranger's
// group, so no signal to it reaches anyone else.
//
//   AgentChild child(logger);
//   VM_ASSIGN_OR_RETURN(AgentChild::Streams s, child.Launch(argv, dir, env));
//   // s.out_fd and s.in_fd now belong to the caller (the JSON-RPC client)
//   tasks.Go("exit", [&] { auto how = child.WatchExit(); ... });  // "exit status 3", ...
//   child.Stop();               // SIGTERM to the group, SIGKILL after the grace
//   child.WakeStderrReader();   // the reader ends even while a grandchild holds the pipe
//
// The child reaps its process and reads its standard error on tasks of its
// own, so an agent stopped while it starts may be left to finish its setup
// and stopped later, on a task of the caller's choosing, after its owner
// let go of it: a package manager signalled while it unpacks leaves a
// broken cache behind. The last owner to let go joins those tasks.
//
// Stop gives the agent two seconds after SIGTERM to save its session, then
// kills the group; what the leader left behind in its group (a helper that
// ignored SIGTERM) gets the rest of the grace, then SIGKILL, and Stop
// returns only once nothing of the group runs. A standard-error line over
// 1 MiB is dropped, never the reader: a pipe nobody reads would block the
// agent for good. The tail holds the last 8 KiB of lines.
//
// What reaches the log is bounded, the tail is not: each line is logged cut
// to 4 KiB, and once the current window (the start, then each prompt, see
// NewStderrLogWindow) put 32 KiB in the log further lines are only counted;
// when the window closes, one "ACP process stderr truncated" line says how
// many bytes and lines the log left out. The window counts what the log
// takes, not what the agent wrote: each record's own fields and the line as
// escaped, so a flood of short lines fills it as fast as a few long ones.
//
// Thread-safety: thread-safe; the watchers run on their own threads. One
// lock guards the exit record, the tail and the log window's counts, with
// one condition variable for the exit and the reader's end; it is a leaf:
// no signal is sent, no child waited for and nothing logged while it is
// held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "base/task.h"

namespace velmora::acp {

class AgentChild {
 public:
  // Our ends of the agent's standard output and input.
  struct Streams {
    int out_fd = -1;
    int in_fd = -1;
  };

  explicit AgentChild(log::Logger logger);
  // Reaps a child not reaped yet (after its whole group is killed).
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  // Once. The standard error pipe stays here; its reader and the reaper
  // start on the child's own tasks.
  base::Result<Streams> Launch(std::vector<std::string> argv, std::string cwd,
                               std::vector<std::string> env);
  pid_t Pid() const { return pid_.load(); }

  // The exit watcher: waits for the child's exit and returns how it ended
  // ("exit status N", "signal: <name>"; none for a clean exit, "signal:
  // killed" when the wait itself failed). Returns none at once, the child
  // still running, once ReleaseWatcher let go of it.
  std::optional<base::Error> WatchExit();
  // How the child ended, waiting at most `limit` for it; nullopt when it has
  // not ended by then (an inner none is a clean exit).
  std::optional<std::optional<base::Error>> ExitWithin(std::chrono::milliseconds limit);
  // Closes the current log window (noting what it left out) and opens a
  // fresh one; called as each prompt starts.
  void NewStderrLogWindow();
  // The tail, trimmed; empty when the agent wrote nothing.
  std::string StderrTail() const;
  // Waits up to `limit` for the reader to end (what a dying agent wrote
  // last is then in the tail).
  void WaitStderrDrained(std::chrono::milliseconds limit);

  // Ends the group (see above) and logs how the agent ended; `hurry`
  // ending cuts the grace short.
  void Stop(const base::Context& hurry = base::Context::Background());
  // WatchExit returns from now on without waiting for the exit.
  void ReleaseWatcher();
  bool Exited() const { return exited(); }
  // Ends the group now (SIGKILL).
  void Kill();
  void WakeStderrReader();

 private:
  // The stop in two halves: Terminate sends SIGTERM to the group (when the
  // child still runs) and notes when; Finish waits up to `grace` from then
  // for the group to end, SIGKILLs what is left, and logs how the agent
  // ended. `hurry` ending cuts the grace short.
  void Terminate();
  void Finish(std::chrono::milliseconds grace, const base::Context& hurry);
  // The exit result and whether the exit came within `limit`.
  std::pair<std::optional<base::Error>, bool> awaitExit(std::chrono::milliseconds limit);
  bool launched() const;
  bool exited() const;
  // The standard error reader: logs each line (within the window's bound)
  // and keeps the tail, until the pipe ends or WakeStderrReader.
  void readStderr();
  void reap();
  // Keeps a stderr line in the tail and logs it within the window's bound,
  // under one hold of the lock.
  void takeStderrLine(std::string_view line);
  // Logs what the closed window left out, if anything.
  void noteTruncated(size_t bytes, size_t lines) const;
  void endGroup(std::chrono::steady_clock::time_point deadline, const base::Context& hurry);

  const log::Logger logger_;
  // Set once by Launch, before any watcher runs.
  std::unique_ptr<base::Subprocess> child_;
  int stderr_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<pid_t> pid_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // the child exited, or the reader ended
  bool launched_ = false;
  bool exited_ = false;
  std::optional<base::Error> exit_err_;
  std::string tail_;
  bool stderr_done_ = false;
  bool watcher_released_ = false;
  std::chrono::steady_clock::time_point term_sent_{};
  // The current log window: bytes it put in the log, and what it left out.
  size_t window_logged_ = 0;
  size_t window_truncated_bytes_ = 0;
  size_t window_truncated_lines_ = 0;

  // The reaper and the standard error reader; joined by the destructor.
  base::TaskGroup own_;
};

}  // namespace velmora::acp
