#include "base/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

namespace velmora::base {

namespace {

// A whole small /proc file, or "" when it cannot be read.
std::string readSmall(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<pid_t> numbersIn(const std::string& text) {
  std::vector<pid_t> out;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    p = end;
  }
  return out;
}

std::vector<pid_t> numberedEntries(const char* dir_path) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(dir_path);
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
  }
  ::closedir(dir);
  return out;
}

bool kernelListsChildren() {
  static const bool lists = [] {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children",
                  static_cast<long>(::syscall(SYS_gettid)));
    return ::access(path, R_OK) == 0;
  }();
  return lists;
}

}  // namespace

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": comm may hold spaces and parens.
  const char* paren = std::strrchr(buf, ')');
  if (paren == nullptr) return std::nullopt;
  ProcStat st;
  if (std::sscanf(
          paren + 1,
          " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &st.state, &st.ppid, &st.pgrp, &st.session, &st.start) != 5) {
    return std::nullopt;
  }
  return st;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  if (!kernelListsChildren()) {
    for (pid_t p : numberedEntries("/proc")) {
      if (auto st = ReadProcStat(p); st && st->ppid == pid) out.push_back(p);
    }
    return out;
  }
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  // An orphan is adopted by one of the threads; each lists its own.
  for (pid_t tid : numberedEntries(path)) {
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                  static_cast<int>(tid));
    for (pid_t child : numbersIn(readSmall(path))) out.push_back(child);
  }
  return out;
}

std::vector<std::pair<pid_t, ProcStat>> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, ProcStat>> out;
  std::unordered_set<pid_t> seen{pid};
  std::vector<pid_t> next{pid};
  for (size_t at = 0; at < next.size(); ++at) {
    for (pid_t child : ChildrenOf(next[at])) {
      // A pid read twice (reparented between two reads) counts once.
      if (!seen.insert(child).second) continue;
      auto st = ReadProcStat(child);
      if (!st) continue;
      out.emplace_back(child, *st);
      next.push_back(child);
    }
  }
  return out;
}

bool SignalIfSame(pid_t pid, unsigned long long start, int sig) {
  // Through a pidfd when the kernel has them: once opened it names that
  // process only, so the check below cannot be overtaken by a reuse.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto st = ReadProcStat(pid);
  bool sent = false;
  if (st && st->start == start) {
    sent = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0
                   : ::kill(pid, sig) == 0;
  }
  if (fd >= 0) ::close(fd);
  return sent;
}

}  // namespace velmora::base
