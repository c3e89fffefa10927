// Pseudo-terminals: a shell (or any program) on the terminal side of a new
// PTY pair, as the session leader with that terminal as its controlling
// terminal; we keep the controlling side (the master).
//
// Only the child holds the terminal side, so once the last process holding
// it is gone, reads from the master fail with EIO: that is the end of the
// output, not a failure. The master is non-blocking, for a caller that polls
// it together with other wake-ups. `exit_fd` becomes readable when the
// child exits (a pidfd), for a child that ends while a background process
// it left still holds the terminal.
//
//   VM_ASSIGN_OR_RETURN(std::unique_ptr<Pty> pty, Pty::Open());
//   VM_RETURN_IF_ERROR(pty->Start({.argv = {"/bin/sh"}, .cwd = dir, .env = env}));
//   (void)pty->Resize(80, 24);
//   ... poll pty->master_fd(), read until EIO ...
//   ExitStatus st = pty->Wait().value();
//
// Glibc and Linux only (posix_openpt, ptsname_r, pidfd). The child ends with
// us, however we end (see child_launch.h).
// Thread-safety: one owner thread, except Kill and KillGroup, which any
// thread may call.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace velmora::base {

struct PtyCommand {
  std::vector<std::string> argv{};  // argv[0] is a path or looked up in our PATH
  std::string cwd{};                // empty keeps ours
  std::vector<std::string> env{};   // the whole environment, "K=V"
};

class Pty {
 public:
  // A new PTY pair; the terminal side is opened only by the child.
  static Result<std::unique_ptr<Pty>> Open();

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // Kills the child's group and reaps it when still running; closes the fds.
  ~Pty();

  // Starts the program on the terminal side, in a session of its own (so
  // its process group id is its pid), with default signal dispositions.
  // Once only.
  Status Start(const PtyCommand& cmd);

  int master_fd() const { return master_; }
  // Readable once the child has exited; -1 before Start.
  int exit_fd() const { return exit_fd_; }
  pid_t pid() const { return pid_; }
  const std::string& terminal_path() const { return slave_path_; }

  // Sets the window size (the child gets SIGWINCH).
  Status Resize(int cols, int rows);

  // Signals the child alone, or its whole process group; a reaped child is
  // never signalled (its pid may be reused), which is no error.
  Status Kill(int sig = SIGKILL);
  Status KillGroup(int sig = SIGKILL);

  // Blocks until the child exits and reaps it; again gives the same status.
  Result<ExitStatus> Wait();

  // Closes the master: the child's terminal hangs up.
  void CloseMaster();

 private:
  Pty() = default;
  Status signal(int sig, bool group);

  int master_ = -1;
  int exit_fd_ = -1;
  std::string slave_path_;
  pid_t pid_ = -1;

  std::mutex mu_;  // guards reaped_: no signal may reach a reaped (reusable) pid
  bool reaped_ = false;
  std::optional<Result<ExitStatus>> outcome_;
};

}  // namespace velmora::base
