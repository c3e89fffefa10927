#include "base/agent_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/child_launch.h"
#include "base/proc_tree.h"

namespace velmora::base {

namespace {

// An environment larger than this is not read through (the kernel's own
// limit on a new program's arguments and environment is of this order).
constexpr size_t kMaxEnvironBytes = 4 << 20;
constexpr int kRounds = 8;

std::string readLink(const char* path) {
  char buf[128];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

const std::string& ownPidNamespace() {
  static const std::string ns = readLink("/proc/self/ns/pid");
  return ns;
}

// The value of the mark variable in /proc/<pid>/environ, the first one as
// getenv would find it.
std::optional<std::string> markIn(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
    if (env.size() > kMaxEnvironBytes) break;
  }
  ::close(fd);
  const std::string prefix = std::string(kAgentMarkVariable) + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    const std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

bool ownedByUs(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  struct stat st;
  return ::stat(path, &st) == 0 && st.st_uid == ::geteuid();
}

bool inOurPidNamespace(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(pid));
  const std::string& ours = ownPidNamespace();
  return !ours.empty() && readLink(path) == ours;
}

// We and the processes above us, which a mark we inherited may name too.
std::unordered_set<pid_t> selfAndAncestors() {
  std::unordered_set<pid_t> out;
  for (pid_t pid = ::getpid(); pid > 1 && out.insert(pid).second;) {
    auto st = ReadProcStat(pid);
    if (!st) break;
    pid = static_cast<pid_t>(st->ppid);
  }
  return out;
}

// Sends SIGKILL to `pid` when, checked after a pidfd to it is held, it is
// a live process of ours carrying a mark `matches` takes.
bool killIfMarked(pid_t pid, const std::function<bool(std::string_view)>& matches) {
  if (!ownedByUs(pid)) return false;
  // Once open it names this process only: if the number passes to another
  // one while we look, the signal below goes nowhere.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return false;
  bool sent = false;
  const auto before = ReadProcStat(pid);
  if (before && before->Live() && ownedByUs(pid) && inOurPidNamespace(pid)) {
    const auto mark = markIn(pid);
    // Without a pidfd, the start time says it is still the process read.
    const auto after = fd >= 0 ? before : ReadProcStat(pid);
    if (mark && matches(*mark) && after && after->start == before->start) {
      sent = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0
                     : ::kill(pid, SIGKILL) == 0;
    }
  }
  if (fd >= 0) ::close(fd);
  return sent;
}

int endWhere(const std::function<bool(std::string_view)>& matches) {
  const std::unordered_set<pid_t> spared = selfAndAncestors();
  std::unordered_set<pid_t> signalled;
  for (int round = 0; round < kRounds; ++round) {
    int now = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) break;
    std::vector<pid_t> pids;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
        pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
      }
    }
    ::closedir(dir);
    for (const pid_t pid : pids) {
      if (spared.contains(pid) || !killIfMarked(pid, matches)) continue;
      ++now;
      signalled.insert(pid);
    }
    if (now == 0) break;
    // What a fork in the middle of the round made is found by the next one;
    // the killed ones have lost their mark (their memory) by then or soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return static_cast<int>(signalled.size());
}

}  // namespace

std::string MarkInstanceOf(long pid, unsigned long long start) {
  return std::to_string(pid) + "." + std::to_string(start);
}

const std::string& MarkInstance() {
  static const std::string instance = [] {
    auto st = ReadProcStat(::getpid());
    return MarkInstanceOf(::getpid(), st ? st->start : 0);
  }();
  return instance;
}

std::string AgentMark(std::string_view agent) { return MarkInstance() + ":" + std::string(agent); }

std::string AgentMarkEntry(std::string_view mark) {
  return std::string(kAgentMarkVariable) + "=" + std::string(mark);
}

std::optional<std::string> ReadAgentMark(pid_t pid) {
  auto st = ReadProcStat(pid);
  if (!st || !st->Live() || !ownedByUs(pid) || !inOurPidNamespace(pid)) return std::nullopt;
  return markIn(pid);
}

int EndMarkedProcesses(std::string_view mark) {
  if (mark.empty()) return 0;
  return endWhere([&](std::string_view m) { return m == mark; });
}

int EndMarkedInstance(std::string_view instance) {
  if (instance.empty()) return 0;
  return endWhere([&](std::string_view m) {
    return m.size() > instance.size() && m.starts_with(instance) && m[instance.size()] == ':';
  });
}

MarkedEnd EndMarkedWithTheirGroups(const std::function<bool(std::string_view mark)>& matches) {
  MarkedEnd ended;
  ended.groups = EndObservedGroupsOfMarks(matches);
  ended.processes = endWhere(matches);
  return ended;
}

int EndMarkedFamily(std::string_view family, uint64_t through,
                    const std::set<std::string>& spared) {
  if (family.empty()) return 0;
  return endWhere(FamilyMarks(family, through, spared));
}

std::function<bool(std::string_view mark)> FamilyMarks(std::string_view family, uint64_t through,
                                                       std::set<std::string> spared) {
  if (family.empty()) return [](std::string_view) { return false; };
  return
      [prefix = AgentMark(family) + ".", through, spared = std::move(spared)](std::string_view m) {
        if (!m.starts_with(prefix) || spared.contains(std::string(m))) return false;
        const std::string_view digits = m.substr(prefix.size());
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        return ec == std::errc() && end == digits.data() + digits.size() && n <= through;
      };
}

}  // namespace velmora::base
