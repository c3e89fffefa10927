#include "base/child_launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "base/proc_tree.h"
#include "base/subprocess.h"

extern char** environ;

namespace velmora::base {

namespace {

std::shared_mutex observer_mu;
ChildGroupObserver* observer = nullptr;

// The children we started ourselves, by pid and start time, which their
// owners reap. Held from the fork until the child is listed, so the reaper
// of adopted children never takes one that is not listed yet.
alignas(std::mutex) unsigned char owned_mu_storage[sizeof(std::mutex)];
std::mutex* owned_mu_ptr = new (&owned_mu_storage) std::mutex();
// A process forked without exec starts with the lock free (no allocation).
std::mutex& ownedMu() {
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { owned_mu_ptr = new (&owned_mu_storage) std::mutex(); });
  (void)registered;
  return *owned_mu_ptr;
}
std::map<pid_t, unsigned long long>& owned() {
  static auto* m = new std::map<pid_t, unsigned long long>();
  return *m;
}

// Those reaped by their owners leave the list (their pids may come back).
void forgetReapedLocked() {
  std::erase_if(owned(), [](const auto& e) {
    auto st = ReadProcStat(e.first);
    return !st || st->start != e.second;
  });
}

void listOwnedLocked(pid_t pid) {
  // The child has exec'd or ended (a zombie keeps its stat), or, after a
  // plain fork, runs: its stat is there either way.
  if (auto st = ReadProcStat(pid)) owned()[pid] = st->start;
  // Kept to about twice the children alive, also where nothing adopts.
  static size_t prune_at = 64;
  if (owned().size() >= prune_at) {
    forgetReapedLocked();
    prune_at = std::max<size_t>(64, 2 * owned().size());
  }
}

// The thread every child is forked from. It is never joined and its state
// never freed: it must outlive every child's death signal, which fires when
// the forking thread ends, and so lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static const int registered = pthread_atfork(nullptr, nullptr, forgetAfterFork);
    (void)registered;
    std::lock_guard l(*mu);
    if (current == nullptr) current = new Spawner();
    return *current;
  }

  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock l(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // No process-directed signal is ever taken here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "child-spawner");
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      (*job->fn)();
      l.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  // A process forked without exec has no spawner thread: it makes its own.
  // No allocation here, in a child that may be between fork and exec.
  static void forgetAfterFork() {
    mu = new (&mu_storage) std::mutex();
    current = nullptr;
  }

  alignas(std::mutex) static inline unsigned char mu_storage[sizeof(std::mutex)];
  static inline std::mutex* mu = new (&mu_storage) std::mutex();
  static inline Spawner* current = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

[[noreturn]] void reportAndExit(int report) {
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child between fork and exec: async-signal-safe calls only. Reports
// the errno of a failed step on `report` and exits.
[[noreturn]] void childMain(const ChildLaunch& l, char* const* argv, char* const* envp,
                            pid_t parent, int report) {
  auto fail = [report] { reportAndExit(report); };
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (l.group == ChildLaunch::Group::kNewGroup && ::setpgid(0, 0) != 0) fail();
  if (l.group == ChildLaunch::Group::kNewSession && ::setsid() < 0) fail();
  if (::prctl(PR_SET_PDEATHSIG, l.death_signal) != 0) fail();
  // We may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);

  // Sources first moved above the standard numbers, so no dup2 below
  // overwrites a source still to be used.
  int src[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const ChildLaunch::Stream& s = l.streams[i];
    if (s.dup_from >= 0) {
      src[i] = ::fcntl(s.dup_from, F_DUPFD_CLOEXEC, 3);
    } else if (!s.open_path.empty()) {
      src[i] = ::open(s.open_path.c_str(), s.open_flags | O_CLOEXEC);
    } else if (!s.inherit) {
      src[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else {
      continue;
    }
    if (src[i] < 0) fail();
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail();
  }
  if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) fail();
  ::execve(l.path.c_str(), argv, envp);
  reportAndExit(report);
}

}  // namespace

Result<pid_t> LaunchChild(const ChildLaunch& launch) {
  const std::string name = launch.argv.empty() ? launch.path : launch.argv[0];
  auto failure = [&](int err) { return Errorf("fork/exec {}: {}", name, std::strerror(err)); };
  // Everything the child touches is prepared here, before the fork.
  std::vector<char*> argv = SpawnArgv(launch.argv);
  std::vector<char*> envp;
  if (launch.env) envp = SpawnArgv(*launch.env);
  char* const* env = launch.env ? envp.data() : environ;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int fork_err = 0;
  Spawner::Get().Run([&] {
    // The child borrows our memory until it execs (no page tables copied,
    // however large we are) and makes only system calls meanwhile, on its
    // own stack frame, with every signal at its default before any is
    // unblocked. This thread waits for that exec; the others run on.
    std::lock_guard owned_lock(ownedMu());
    pid = ::vfork();
    if (pid == 0) childMain(launch, argv.data(), env, parent, report[1]);
    if (pid < 0) fork_err = errno;
    if (pid > 0) listOwnedLocked(pid);
  });
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(failure(fork_err));
  }
  // End of file once the child exec'd (close-on-exec) or exited.
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(failure(exec_err));
  }
  if (launch.group != ChildLaunch::Group::kShare) {
    std::shared_lock l(observer_mu);
    if (observer != nullptr) observer->GroupStarted(pid);
  }
  return pid;
}

void SetChildGroupObserver(ChildGroupObserver* o) {
  std::unique_lock l(observer_mu);
  observer = o;
}

void NoteChildLeaderReaped(pid_t pgid) {
  std::shared_lock l(observer_mu);
  if (observer != nullptr) observer->LeaderReaped(pgid);
}

int EndObservedGroupsOfMarks(const std::function<bool(std::string_view mark)>& matches) {
  std::shared_lock l(observer_mu);
  return observer != nullptr ? observer->EndGroupsOfMarks(matches) : 0;
}

pid_t ForkOwned() {
  std::mutex& mu = ownedMu();
  mu.lock();
  const pid_t pid = ::fork();
  // The child's lock was made afresh at the fork: nothing to release.
  if (pid == 0) return 0;
  if (pid > 0) listOwnedLocked(pid);
  mu.unlock();
  return pid;
}

int ReapAdoptedChildren() {
  const pid_t self = ::getpid();
  int reaped = 0;
  std::lock_guard l(ownedMu());
  forgetReapedLocked();
  for (pid_t child : ChildrenOf(self)) {
    auto st = ReadProcStat(child);
    if (!st || st->ppid != self || st->Live()) continue;
    if (auto it = owned().find(child); it != owned().end() && it->second == st->start) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == child) {
      ++reaped;
    }
  }
  return reaped;
}

}  // namespace velmora::base
