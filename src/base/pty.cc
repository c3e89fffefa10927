#include "base/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_launch.h"
#include "base/subprocess.h"

namespace velmora::base {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

Result<std::unique_ptr<Pty>> Pty::Open() {
  std::unique_ptr<Pty> pty(new Pty());
  pty->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master_ < 0) return Fail(Errorf("posix_openpt: {}", errnoText(errno)));
  if (::grantpt(pty->master_) != 0) return Fail(Errorf("grantpt: {}", errnoText(errno)));
  if (::unlockpt(pty->master_) != 0) return Fail(Errorf("unlockpt: {}", errnoText(errno)));
  char name[128];
  if (int rc = ::ptsname_r(pty->master_, name, sizeof name); rc != 0) {
    return Fail(Errorf("ptsname: {}", errnoText(rc)));
  }
  pty->slave_path_ = name;
  int flags = ::fcntl(pty->master_, F_GETFL);
  if (flags < 0 || ::fcntl(pty->master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(Errorf("fcntl: {}", errnoText(errno)));
  }
  return pty;
}

Pty::~Pty() {
  bool running;
  {
    std::lock_guard l(mu_);
    running = !reaped_ && pid_ > 0;
  }
  if (running) {
    (void)KillGroup(SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    NoteChildLeaderReaped(pid_);
  }
  CloseMaster();
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

Status Pty::Start(const PtyCommand& cmd) {
  if (pid_ > 0) return Fail(Error::New("pty: already started"));
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail(Error::New("exec: no command"));
  if (!cmd.cwd.empty()) {
    struct stat st;
    if (::stat(cmd.cwd.c_str(), &st) != 0) {
      return Fail(Errorf("chdir {}: {}", cmd.cwd, errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chdir {}: {}", cmd.cwd, errnoText(ENOTDIR)));
  }
  std::string path = cmd.argv[0];
  if (path.find('/') == std::string::npos) {
    VM_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  // The new session comes before the terminal side is opened, and opened
  // without O_NOCTTY it becomes the child's controlling terminal. A shell
  // gets SIGHUP and SIGINT as usual: dispositions start at their defaults.
  ChildLaunch launch{.path = std::move(path),
                     .argv = cmd.argv,
                     .env = cmd.env,
                     .cwd = cmd.cwd,
                     .group = ChildLaunch::Group::kNewSession};
  launch.streams[0] = {.open_path = slave_path_, .open_flags = O_RDWR};
  launch.streams[1] = {.open_path = slave_path_, .open_flags = O_RDWR | O_NOCTTY};
  launch.streams[2] = {.open_path = slave_path_, .open_flags = O_RDWR | O_NOCTTY};
  VM_ASSIGN_OR_RETURN(pid_t pid, LaunchChild(launch));
  pid_ = pid;
  exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd_ < 0) {
    // Without it the caller learns of the exit through EIO alone.
    exit_fd_ = -1;
  }
  return Ok();
}

Status Pty::Resize(int cols, int rows) {
  if (master_ < 0) return Fail(Errorf("resize pty: {}", errnoText(EBADF)));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
    return Fail(Errorf("resize pty: {}", errnoText(errno)));
  }
  return Ok();
}

Status Pty::signal(int sig, bool group) {
  std::lock_guard l(mu_);
  if (reaped_ || pid_ <= 0) return Ok();
  // The child isn't reaped yet, so its pid (and group id) can't be reused.
  if (::kill(group ? -pid_ : pid_, sig) != 0 && errno != ESRCH) {
    return Fail(Errorf("kill {}: {}", group ? -pid_ : pid_, errnoText(errno)));
  }
  return Ok();
}

Status Pty::Kill(int sig) { return signal(sig, false); }
Status Pty::KillGroup(int sig) { return signal(sig, true); }

Result<ExitStatus> Pty::Wait() {
  if (outcome_) return *outcome_;
  if (pid_ <= 0) return Fail(Error::New("pty: not started"));
  // Wait without reaping first, so a concurrent Kill never hits a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      outcome_ = Fail(Errorf("wait: {}", errnoText(errno)));
      return *outcome_;
    }
  }
  {
    std::lock_guard l(mu_);
    siginfo_t reaped;
    while (::waitid(P_PID, pid_, &reaped, WEXITED) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  NoteChildLeaderReaped(pid_);
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.code = -1;
    st.signal = info.si_status;
  }
  outcome_ = st;
  return *outcome_;
}

void Pty::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

}  // namespace velmora::base
