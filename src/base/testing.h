// Test support shared by every package's tests.
//
//   base::testing::ScopedEnv env("VELMORA_ENV", "test");   // restored at scope end
//   base::testing::ScopedEnv unset("VELMORA_DB_PATH", nullptr);
//   base::testing::ScopedEnvVars many({{"VELMORA_ENV", "test"}, {"HOME", std::nullopt}});
//   opts.env = base::testing::WithSanitizerOptions({"HOME=" + home});  // a child's own env
//   base::testing::TempDir dir;                               // removed with all it holds
//   std::string db = dir.File("velmora.db");
//   int fd = base::testing::DialTCP(port);                   // -1: no connection
//   int stalled = base::testing::DialStalledReader(port, request);  // never read
//   std::string rest = base::testing::ReadToTheEnd(stalled);  // "...<open>": not closed
//   std::string all = base::testing::ReadUntil(fd);          // to the peer's close
//   int refused = base::testing::ClosedLoopbackPort();        // nothing listens there
//   std::string reply = base::testing::Exchange(port, "GET / HTTP/1.1\r\n\r\n");
//   std::string cfg = dir.Write("conf/a.yaml", "x: 1\n");   // parents created
//   EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }));
//   size_t threads = base::testing::ThreadNames().size();
//   base::testing::MakeFifo(dir.File("pipe"));              // a named pipe nobody writes
//   base::testing::MakeSocketFile(dir.File("sock"));        // a bound socket file
//   EXPECT_TRUE(base::testing::FinishesWithin(1s, [&] { Read(); }, [&] { UnblockFifo(p); }));
//   EXPECT_LT(seconds, base::testing::Scaled(1.0));          // longer in sanitizer builds
//   if (base::testing::kFiguresHold) EXPECT_LT(growth, 3 * size);
//   pid_t stranger = base::testing::ForkGroupLeaderAs(dead_pid);  // -1: still held
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::base::testing {

// Sanitizer builds check every memory access: a thread sanitizer build runs
// about 5 to 15 times slower and keeps shadow memory and threads of its own,
// an address sanitizer build about twice as slow with redzones around every
// allocation and freed memory held back from reuse (a buffer that grows by
// doubling keeps every size it passed through resident). A generous time
// bound ("answers within a second") is given through Scaled, so it holds
// there too and stays as strict elsewhere; figures the sanitizers inflate
// (resident memory per request, thread counts) are only checked where
// kFiguresHold, the build without a sanitizer.
#if defined(__SANITIZE_THREAD__)
#define VELMORA_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TESTING_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_TESTING_ASAN 1
#endif
#endif
#if defined(VELMORA_TESTING_TSAN)
inline constexpr int kSanitizerSlowdown = 10;
inline constexpr bool kFiguresHold = false;
#elif defined(VELMORA_TESTING_ASAN)
inline constexpr int kSanitizerSlowdown = 3;
inline constexpr bool kFiguresHold = false;
#else
inline constexpr int kSanitizerSlowdown = 1;
inline constexpr bool kFiguresHold = true;
#endif

inline constexpr double Scaled(double seconds) { return seconds * kSanitizerSlowdown; }
template <class Rep, class Period>
constexpr auto Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kSanitizerSlowdown;
}

// Sets (or, with nullptr, unsets) an environment variable for one scope and
// restores the previous state afterwards. Not thread-safe: the environment is
// process-wide, so tests using it must not run threads that read it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several ScopedEnv at once (nullopt unsets); restored in reverse order.
class ScopedEnvVars {
 public:
  explicit ScopedEnvVars(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      scopes_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
  }
  ~ScopedEnvVars() {
    while (!scopes_.empty()) scopes_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// `env` ("K=V" entries, the whole environment of a child this test starts)
// with this process's sanitizer options added ("TSAN_OPTIONS", "ASAN_OPTIONS",
// "UBSAN_OPTIONS"; an entry `env` already has for one wins). Every child
// started with an environment of its own gets it, so in a sanitizer build
// the child's reports are judged as the test run's are (its suppressions,
// its exit code); elsewhere the options are unset and nothing is added.
inline std::vector<std::string> WithSanitizerOptions(std::vector<std::string> env) {
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string key = std::string(name) + "=";
    bool named = false;
    for (const std::string& e : env) named = named || e.starts_with(key);
    if (!named) env.push_back(key + value);
  }
  return env;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at scope end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `body` to `rel` inside the directory (creating parents) and gives
  // its full path.
  std::string Write(const std::string& rel, std::string_view body) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }

 private:
  std::string path_;
};

// A named pipe at `path`; true on success. Nothing ever writes to it, so a
// blocking open of it waits for ever: tests use it to prove nothing does.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Lets a reader stuck in a blocking open of the pipe at `path` go on (it
// then reads end of file): the write end is opened and closed again.
inline void UnblockFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Runs `fn` on a thread of its own and gives true when it ends within
// `limit`. Otherwise `unblock` runs (say, UnblockFifo of each planted pipe)
// before the thread is joined, so a regression fails the test instead of
// hanging the suite.
inline bool FinishesWithin(std::chrono::milliseconds limit, const std::function<void()>& fn,
                           const std::function<void()>& unblock) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    done->store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool in_time = done->load();
  while (!done->load()) {
    unblock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  return in_time;
}

// A socket file bound at `path` (kept until the process ends, like a
// program's leftover socket); true on success.
inline bool MakeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs `body` in a forked child as the unprivileged user "nobody" and gives
// what it returned; nullopt when this process is not root and so cannot
// change user. Lets a test that runs as root see what permission checks do.
inline std::optional<std::string> RunAsNobody(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "setuid failed";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A loopback connection to `port` with a receive buffer of a few KiB that
// sends `request`: a reader that stops reading (a sleeping laptop, a stuck
// proxy) soon blocks the server's writes, as long as the caller does not
// read. -1 when the connect or the send fails.
inline int DialStalledReader(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;  // before the connect, so the window starts small
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What `fd` still gives until its peer closes it, with "<open>" after it
// when the connection is still open after `patience` without a byte.
inline std::string ReadToTheEnd(int fd, std::chrono::seconds patience = std::chrono::seconds(20)) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count() * 1000)) <= 0) return got + "<open>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A TCP connection to `ip`:`port` (IPv4 or IPv6 text) whose reads give up
// after `read_timeout`, so a broken server fails a test instead of hanging
// it; -1 when the connect fails.
inline int DialTCP(int port, const char* ip = "127.0.0.1",
                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) {
  const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback TCP port that was free a moment ago and where nothing listens
// now, for tests of refused connections; 0 when none could be had.
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// Everything read from `fd` until `until` appears (or the peer closes, or a
// read times out); with `until` empty, until the peer closes.
// One line from `fd` without its newline, read a byte at a time so nothing
// after it is taken from the pipe; "" when none came within `timeout` or the
// pipe closed first (a child's announcement of its port, for one).
inline std::string ReadLine(int fd, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    got.push_back(c);
  }
  got.pop_back();
  return got;
}

inline std::string ReadUntil(int fd, std::string_view until = "") {
  std::string got;
  char buf[4096];
  while (until.empty() || got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A read with a time-out is not restarted after a signal, even one
    // without a handler (a stop and continue): read on.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `request` on a fresh connection and gives everything read until
// `until` appears (or the peer closes, or a read times out);
// "<connect failed>" when there is no connection. With `keep_fd` the socket
// stays open and is handed over instead of being closed.
inline std::string Exchange(int port, std::string_view request, std::string_view until = "",
                            const char* ip = "127.0.0.1", int* keep_fd = nullptr) {
  int fd = DialTCP(port, ip);
  if (fd < 0) return "<connect failed>";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadUntil(fd, until);
  if (keep_fd) {
    *keep_fd = fd;
  } else {
    ::close(fd);
  }
  return got;
}

// The whole of a /proc file, or what was read of it before the process
// went away ("" when it was gone already). Never throws: reading through
// istreambuf_iterator throws when the process exits mid-read.
inline std::string ReadProcFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

// True once `pid` is gone or a zombie (its parent may not have reaped it
// yet). Looks once; wrap it in Eventually to wait.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// True while `pid` is a child of ours that has exited and is not reaped
// yet: until it is, its number, and the group it led, can't be anyone
// else's. Looks without reaping.
inline bool ExitedUnreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A stranger's process on the number `pid`: a child of ours given exactly
// that pid (clone3 with set_tid), leading a process group of its own and
// running `sleep` until it is ended. -1 when the number is not free (a
// process, a zombie or a group still holds it); -2 when a pid can't be
// chosen here (no CAP_SYS_ADMIN, an older kernel). EndStranger ends it.
inline pid_t ForkGroupLeaderAs(pid_t pid) {
  // struct clone_args as the kernel has it since set_tid came (5.5).
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
  } args{};
  pid_t want = pid;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&want);
  args.set_tid_size = 1;
  const char* sleep = ::access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep";
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
  char* const envp[] = {nullptr};
  // Closed by the exec: nothing read means the stranger leads its group.
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) return -2;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    // Only async-signal-safe calls in the copy of a threaded process.
    if (::setpgid(0, 0) == 0) {
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execve(sleep, argv, envp);
    }
    const char c = 1;
    (void)!::write(failed[1], &c, 1);
    ::_exit(127);
  }
  const int err = errno;
  ::close(failed[1]);
  char c = 0;
  const bool up = got > 0 && ::read(failed[0], &c, 1) == 0;
  ::close(failed[0]);
  if (got < 0) return err == EEXIST ? -1 : -2;
  if (!up) {
    ::waitpid(static_cast<pid_t>(got), nullptr, 0);
    return -2;
  }
  return static_cast<pid_t>(got);
}

// Ends a process ForkGroupLeaderAs made with SIGTERM and reaps it: the
// signal that ended it, SIGKILL when something else killed it first.
inline int EndStranger(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The names of this process's threads, as the kernel lists them. A joined
// thread may linger in the list for a moment after its join returns, so a
// test that expects one gone waits with Eventually.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(std::move(name));
  }
  return names;
}

// How often the first thread of this process named `name` gave up its CPU
// of its own accord (each sleep, each timed wait); -1 when there is none.
// A count that stays put shows the thread asleep.
inline long VoluntarySwitches(std::string_view name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        return std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return -1;
}

// Asks `cond` every 5 ms until it holds or `patience` has passed, and gives
// its last answer. The patience guards against a hang; it is no speed check.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace velmora::base::testing
