#include "base/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/child_launch.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/scope_exit.h"

extern char** environ;

namespace velmora::base {

std::vector<char*> SpawnArgv(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

std::string errnoText(int err) { return std::strerror(err); }

Error startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
  }
  return Errorf("fork/exec {}: {}", program, errnoText(err));
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

ExitStatus decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{-1, info.si_status};
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  // 0 when `p` is a regular file we may execute, else the reason.
  auto refusal = [](const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(p.c_str(), X_OK) == 0 ? 0 : errno;
  };
  auto executable = [&](const std::string& p) { return refusal(p) == 0; };
  if (program.find('/') != std::string::npos) {
    const int err = refusal(program);
    if (err == 0) return program;
    return Fail(startError(program, err));
  }
  const std::string path = LookupEnv("PATH").value_or("/bin:/usr/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(startError(program, ENOENT));
}

ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  // A write that the reader's close cut short returns what it wrote and
  // still raises SIGPIPE, so the signal is taken whenever this write raised
  // it, not only on EPIPE.
  sigemptyset(&pending);
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SubprocessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail(Error::New("exec: no command"));
  const std::string& program = opts.argv[0];
  if (!opts.cwd.empty()) {
    // Checked here so a bad directory isn't reported as a missing program.
    struct stat st;
    if (::stat(opts.cwd.c_str(), &st) != 0) {
      return Fail(Errorf("chdir {}: {}", opts.cwd, errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chdir {}: {}", opts.cwd, errnoText(ENOTDIR)));
  }

  std::unique_ptr<Subprocess> proc(new Subprocess());
  proc->own_group_ = opts.new_process_group;
  int child_ends[3] = {-1, -1, -1};
  auto closeChildEnds = [&] {
    for (int& fd : child_ends) {
      closeQuietly(fd);
      fd = -1;
    }
  };
  const bool piped[3] = {opts.pipe_stdin, opts.pipe_stdout, opts.pipe_stderr};
  const bool inherited[3] = {false, opts.inherit_stdout && !opts.pipe_stdout,
                             opts.inherit_stderr && !opts.pipe_stderr};
  int* our_ends[3] = {&proc->stdin_fd_, &proc->stdout_fd_, &proc->stderr_fd_};
  for (int i = 0; i < 3; ++i) {
    if (!piped[i]) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int err = errno;
      closeChildEnds();
      return Fail(Errorf("pipe: {}", errnoText(err)));  // `proc` closes our ends
    }
    // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
    child_ends[i] = i == 0 ? p[0] : p[1];
    *our_ends[i] = i == 0 ? p[1] : p[0];
  }

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) {
      closeChildEnds();
      proc->reaped_ = true;  // nothing to kill or reap
      return Fail(found.error());
    }
    path = *found;
  }
  ChildLaunch launch{
      .path = std::move(path),
      .argv = opts.argv,
      .env = opts.env,
      .cwd = opts.cwd,
      .group = opts.new_process_group ? ChildLaunch::Group::kNewGroup : ChildLaunch::Group::kShare,
      .death_signal = opts.death_signal};
  for (int i = 0; i < 3; ++i) {
    if (piped[i]) {
      launch.streams[i].dup_from = child_ends[i];
    } else if (i == 2 && opts.stderr_to_stdout && piped[1]) {
      // One pipe for both keeps the two streams in the order of their writes.
      launch.streams[i].dup_from = child_ends[1];
    } else {
      launch.streams[i].inherit = inherited[i];
    }
  }
  auto pid = LaunchChild(launch);
  closeChildEnds();
  if (!pid) {
    proc->reaped_ = true;  // nothing to kill or reap
    return Fail(pid.error());
  }
  proc->pid_ = *pid;
  return proc;
}

Subprocess::~Subprocess() {
  bool running;
  {
    std::lock_guard l(mu_);
    running = !reaped_;
  }
  if (running && pid_ > 0) {
    (void)KillGroup(SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (own_group_) NoteChildLeaderReaped(pid_);
  }
  closeFd(stdin_fd_);
  closeFd(stdout_fd_);
  closeFd(stderr_fd_);
}

void Subprocess::closeFd(int& fd) {
  closeQuietly(fd);
  fd = -1;
}

void Subprocess::CloseStdin() { closeFd(stdin_fd_); }
void Subprocess::CloseStdout() { closeFd(stdout_fd_); }

int Subprocess::TakeFd(int& fd) {
  const int out = fd;
  fd = -1;
  return out;
}

Status Subprocess::KillGroup(int sig) {
  std::lock_guard l(mu_);
  if (reaped_ || pid_ <= 0) return Ok();
  // The leader isn't reaped yet, so its pid (and group id) can't be reused.
  int rc = own_group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  if (rc != 0 && errno != ESRCH) {
    return Fail(Errorf("kill {}: {}", own_group_ ? -pid_ : pid_, errnoText(errno)));
  }
  return Ok();
}

Status Subprocess::Signal(int sig) {
  std::lock_guard l(mu_);
  if (reaped_ || pid_ <= 0) return Ok();
  if (::kill(pid_, sig) != 0 && errno != ESRCH) {
    return Fail(Errorf("kill {}: {}", pid_, errnoText(errno)));
  }
  return Ok();
}

bool ProcessGroupHasLiveMembers(pid_t pgid) {
  if (pgid <= 0) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool live = false;
  while (!live) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parens.
    const char* paren = std::strrchr(buf, ')');
    if (paren == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    live = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(dir);
  return live;
}

Result<ExitStatus> Subprocess::Wait(const Context& ctx) {
  if (outcome_) return *outcome_;
  std::atomic<bool> killed{false};
  ContextCallback on_done = ctx.OnDone([this, &killed] {
    {
      // Ended before we reaped the child: the outcome is the ctx error.
      std::lock_guard l(mu_);
      if (reaped_) return;
      killed = true;
    }
    (void)KillGroup(SIGKILL);
  });

  // Wait without reaping first, so a concurrent KillGroup never signals a pid
  // that could already belong to someone else.
  Result<ExitStatus> exited = AwaitExit();
  if (!exited) return Fail(exited.error());
  {
    std::lock_guard l(mu_);
    siginfo_t reaped;
    while (::waitid(P_PID, pid_, &reaped, WEXITED) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (own_group_) NoteChildLeaderReaped(pid_);
  on_done.Release();  // waits for a kill in progress; `killed` is final after this
  if (killed) {
    outcome_ = Fail(ctx.Err().error());
  } else {
    outcome_ = *exited;
  }
  return *outcome_;
}

Result<ExitStatus> Subprocess::AwaitExit() {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) == 0) return decodeStatus(info);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ECHILD) {
      // Reaped by someone else: the number may be anyone's now.
      std::lock_guard l(mu_);
      reaped_ = true;
    }
    return Fail(Errorf("wait {}: {}", pid_, errnoText(err)));
  }
}

Result<CommandResult> RunCommand(const Context& ctx, SubprocessOptions opts,
                                 std::string_view stdin_data, RunLimits limits) {
  opts.pipe_stdout = true;
  opts.pipe_stderr = !opts.stderr_to_stdout;
  if (!stdin_data.empty()) opts.pipe_stdin = true;
  VM_ASSIGN_OR_RETURN(std::unique_ptr<Subprocess> proc, Subprocess::Start(opts));

  // Wakes the poll below when ctx ends, so a stream held open by a process
  // outside the group can't keep us here.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Fail(Errorf("eventfd: {}", errnoText(errno)));
  ScopeExit wake_closer([wake_fd] { ::close(wake_fd); });
  ContextCallback on_done = ctx.OnDone([&proc, wake_fd] {
    (void)proc->KillGroup(SIGKILL);
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  CommandResult result;
  size_t written = 0;
  int in_fd = proc->stdin_fd();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (stdin_data.empty()) proc->CloseStdin();
  }
  bool out_open = true, err_open = proc->stderr_fd() >= 0;
  char buf[64 * 1024];
  while (out_open || err_open) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake_fd, POLLIN, 0};
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) {
      out_idx = n;
      fds[n++] = {proc->stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
      err_idx = n;
      fds[n++] = {proc->stderr_fd(), POLLIN, 0};
    }
    if (proc->stdin_fd() >= 0) {
      in_idx = n;
      fds[n++] = {proc->stdin_fd(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", errnoText(errno)));  // the destructor kills the child
    }
    if (fds[0].revents != 0) break;  // ctx ended
    auto drain = [&](int idx, std::string* into, size_t cap, bool& open) -> bool {
      if (idx < 0 || fds[idx].revents == 0) return true;
      ssize_t got = ::read(fds[idx].fd, buf, sizeof buf);
      if (got > 0) {
        if (into == nullptr) return true;
        if (static_cast<size_t>(got) > cap - std::min(cap, into->size())) return false;
        into->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
      return true;
    };
    if (!drain(out_idx, &result.out, limits.max_out, out_open)) {
      // Over the cap: nothing more is read, and the child must not sit
      // blocked on a full pipe, so the group ends here.
      result.out_exceeded = true;
      out_open = false;
      err_open = false;
      (void)proc->KillGroup(SIGKILL);
      break;
    }
    (void)drain(err_idx, limits.discard_err ? nullptr : &result.err, static_cast<size_t>(-1),
                err_open);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t put = WriteNoSigpipe(proc->stdin_fd(), stdin_data.data() + written,
                                   stdin_data.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Done, or the child stopped reading (EPIPE): either way stdin is over.
      if (written == stdin_data.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        proc->CloseStdin();
      }
    }
  }
  proc->CloseStdin();
  auto status = proc->Wait(ctx);
  on_done.Release();
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail(Error::New("exec: no command"));
  VM_ASSIGN_OR_RETURN(std::string path, LookPath(argv[0]));
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args = SpawnArgv(argv);
  int report[2];  // the grandchild writes errno here when exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", errnoText(errno)));

  pid_t mid = ForkOwned();
  if (mid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(Errorf("fork: {}", errnoText(err)));
  }
  if (mid == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    ::execve(path.c_str(), args.data(), environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the grandchild exec'd (close-on-exec) or exited.
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) return Fail(startError(argv[0], exec_err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("fork/exec {}: could not start", argv[0]));
  }
  return Ok();
}

}  // namespace velmora::base
