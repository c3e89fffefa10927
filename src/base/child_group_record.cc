#include "base/child_group_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/proc_tree.h"
#include "base/strings.h"

namespace velmora::base {

namespace {

constexpr std::string_view kMagic = "velmora-child-groups 1";
constexpr std::string_view kSuffix = ".groups";
constexpr size_t kMaxRecordBytes = 1 << 20;

std::string bootID() {
  std::string id;
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) id = Trimmed(std::string_view(buf, static_cast<size_t>(n)));
  return id;
}

// Which pid namespace we are in ("pid:[inode]"), or "" when unknown: a pid
// names a process of this namespace only.
std::string pidNamespace() {
  char buf[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The whole file when it is a regular file of ours and not too large.
std::optional<std::string> readRecord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<size_t>(st.st_size) <= kMaxRecordBytes) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    out = std::move(data);
  }
  ::close(fd);
  return out;
}

struct Recorded {
  pid_t pgid = 0;
  unsigned long long start = 0;
  long session = 0;
};

// The live processes of group `pgid`, or of session `pgid` when
// `whole_session`: a shell on a terminal puts each job in a group of its
// own, in its session.
std::vector<std::pair<pid_t, ProcStat>> members(pid_t pgid, bool whole_session) {
  std::vector<std::pair<pid_t, ProcStat>> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    auto st = ReadProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    if ((whole_session ? st->session : st->pgrp) == pgid) out.emplace_back(pid, *st);
  }
  ::closedir(dir);
  return out;
}

// Sends SIGKILL to what is left of group (or session) `pgid`; true when
// anything was.
bool killAll(pid_t pgid, bool whole_session) {
  if (!whole_session) return ::kill(-pgid, SIGKILL) == 0;
  bool any = false;
  // Twice, for a fork that raced the first look.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [pid, st] : members(pgid, true)) any = ::kill(pid, SIGKILL) == 0 || any;
  }
  return any;
}

// Whether no process is left in group `pgid` (one kill(2), where a look at
// its members reads all of /proc).
bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Whether group `g` is still the one recorded (see the header) and has a
// live process: a number that names another group now, or nothing, is not.
bool stillOurs(const Recorded& g) {
  const bool whole_session = g.session == g.pgid;
  if (auto leader = ReadProcStat(g.pgid)) {
    // The number is in use: by our leader, or by someone else's process.
    const long id = whole_session ? leader->session : leader->pgrp;
    return leader->start == g.start && id == g.pgid;
  }
  auto left = members(g.pgid, whole_session);
  if (left.empty()) return false;
  for (const auto& [pid, st] : left) {
    if (st.start < g.start || st.session != g.session) return false;
  }
  return true;
}

// Ends group `g` when it is still the one recorded; true when it was alive
// and ours.
bool endIfOurs(const Recorded& g) { return stillOurs(g) && killAll(g.pgid, g.session == g.pgid); }

// Where we are: what a record's owner line can be judged against.
struct Here {
  std::string boot;
  std::string pid_namespace;
};

// `foreign` when the folder is another instance's: its writer may run in
// another container or on another host sharing the folder, so a record
// whose owner /proc here cannot name (another boot or pid namespace, or
// either unknown) is kept.
void sweepOne(const std::string& path, const Here& here, bool foreign, ChildGroupSweep& out) {
  auto data = readRecord(path);
  if (!data) return;
  std::istringstream in(*data);
  std::string line;
  bool valid = static_cast<bool>(std::getline(in, line)) && line == kMagic;
  std::string got_boot;
  std::string got_pid_namespace;
  long owner = 0;
  unsigned long long owner_start = 0;
  std::vector<Recorded> groups;
  bool ended = false;
  while (valid && !ended && std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "end") {
      ended = true;
    } else if (kind == "boot") {
      f >> got_boot;
    } else if (kind == "pidns") {
      f >> got_pid_namespace;
    } else if (kind == "owner") {
      f >> owner >> owner_start;
    } else if (kind == "group") {
      Recorded g;
      long pgid = 0;
      f >> pgid >> g.start >> g.session;
      // Never our own group, nor one a pid cannot name.
      if (!f || pgid <= 1 || pgid > std::numeric_limits<pid_t>::max() || pgid == ::getpgrp() ||
          pgid == ::getpid()) {
        continue;
      }
      g.pgid = static_cast<pid_t>(pgid);
      groups.push_back(g);
    }
  }
  const std::string& boot = here.boot;
  if (foreign && (!valid || boot.empty() || got_boot != boot || here.pid_namespace.empty() ||
                  got_pid_namespace != here.pid_namespace)) {
    return;
  }
  if (valid && owner > 0) {
    // A writer still running keeps its file and its groups. A killed one
    // may linger as a zombie (whose parent died too, under an init that
    // reaps nothing): that one has ended.
    if (auto st = ReadProcStat(static_cast<pid_t>(owner));
        st && st->start == owner_start && st->state != 'Z' && st->state != 'X') {
      return;
    }
  }
  ++out.records;
  // Pids and start times from before a reboot mean nothing now.
  if (valid && ended && !boot.empty() && got_boot == boot) {
    for (const Recorded& g : groups) {
      if (endIfOurs(g)) ++out.groups_killed;
    }
  }
  ::unlink(path.c_str());
  ::unlink((path + ".tmp").c_str());
}

ChildGroupSweep sweepFolder(const std::string& dir, const Here& here, bool foreign) {
  ChildGroupSweep out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with('.') || !name.ends_with(kSuffix)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) sweepOne(dir + "/" + name, here, foreign, out);
  // Left only when something is still in it.
  (void)::rmdir(dir.c_str());
  return out;
}

}  // namespace

ChildGroupSweep SweepChildGroupRecords(const std::string& dir) {
  return sweepFolder(dir, {.boot = bootID(), .pid_namespace = pidNamespace()}, false);
}

ChildGroupSweep SweepChildGroupRecordFolders(const std::string& root, const std::string& own) {
  ChildGroupSweep out;
  const Here here{.boot = bootID(), .pid_namespace = pidNamespace()};
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with('.')) continue;
    const std::string path = root + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    dirs.push_back(path);
  }
  ::closedir(d);
  for (const std::string& dir : dirs) {
    const ChildGroupSweep one = sweepFolder(dir, here, dir != own);
    out.records += one.records;
    out.groups_killed += one.groups_killed;
  }
  return out;
}

Result<std::unique_ptr<ChildGroupRecord>> ChildGroupRecord::Open(const std::string& dir) {
  auto self = ReadProcStat(::getpid());
  if (!self) return Fail(Errorf("read /proc/{}/stat", ::getpid()));
  std::unique_ptr<ChildGroupRecord> r(new ChildGroupRecord());
  r->dir_ = dir;
  r->path_ = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(self->start) +
             std::string(kSuffix);
  r->header_ = std::string(kMagic) + "\nboot " + bootID() + "\npidns " + pidNamespace() +
               "\nowner " + std::to_string(::getpid()) + " " + std::to_string(self->start) + "\n";
  // Again when another instance's sweep removed the directory, found empty,
  // between its making and our file's (each instance sweeps every
  // directory, so a few may).
  constexpr int kAttempts = 5;
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Errorf("create {}: {}", dir, ec.message()));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return Fail(Errorf("{}: not a directory of ours", dir));
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
      return Fail(Errorf("chmod {}: {}", dir, std::strerror(errno)));
    }
    std::lock_guard l(r->mu_);
    r->writeLocked();
    if (::access(r->path_.c_str(), F_OK) == 0) return r;
    if (attempt + 1 >= kAttempts || errno != ENOENT) {
      return Fail(Errorf("write {}: {}", r->path_, std::strerror(errno)));
    }
  }
}

ChildGroupRecord::~ChildGroupRecord() {
  ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  // Left only when another instance's file is in it.
  (void)::rmdir(dir_.c_str());
}

void ChildGroupRecord::GroupStarted(pid_t pgid) {
  // The leader is not reaped yet, so its stat is there (a zombie's too).
  auto st = ReadProcStat(pgid);
  if (!st) return;
  std::lock_guard l(mu_);
  groups_[pgid] = Group{.start = st->start, .session = st->session};
  writeLocked();
}

void ChildGroupRecord::LeaderReaped(pid_t pgid) {
  std::lock_guard l(mu_);
  auto it = groups_.find(pgid);
  if (it == groups_.end()) return;
  it->second.leader_reaped = true;
  // Members may outlive their leader; a group is listed until none is left.
  // Its number is free again once none is, and may name someone else's
  // group by now: only what is still ours keeps an entry.
  std::erase_if(groups_, [](const auto& g) {
    const auto& [id, group] = g;
    return group.leader_reaped &&
           ((group.session != id && groupGone(id)) ||
            !stillOurs({.pgid = id, .start = group.start, .session = group.session}));
  });
  writeLocked();
}

void ChildGroupRecord::KillAll() {
  std::lock_guard l(mu_);
  // A listed number may have been taken by another group since (a leader
  // not reaped through us, a member gone): the same check as the sweep's.
  for (const auto& [pgid, g] : groups_) {
    (void)endIfOurs({.pgid = pgid, .start = g.start, .session = g.session});
  }
  groups_.clear();
  writeLocked();
}

void ChildGroupRecord::RecordDescendants() {
  const pid_t self = ::getpid();
  const auto me = ReadProcStat(self);
  if (!me) return;
  std::unordered_map<pid_t, ProcStat> below;
  for (const auto& [pid, st] : Descendants(self)) {
    if (st.Live()) below.emplace(pid, st);
  }
  std::map<pid_t, Group> seen;
  for (const auto& [pid, st] : below) {
    long key = 0;
    if (st.session != me->session) {
      key = st.session;
    } else if (st.pgrp != me->pgrp && below.contains(static_cast<pid_t>(st.pgrp))) {
      key = st.pgrp;
    }
    if (key <= 1 || key > std::numeric_limits<pid_t>::max()) continue;
    // The leader's start while it lives, else the earliest member's: each
    // member started after its leader, which is what the check of a group
    // whose leader is gone asks.
    auto [it, fresh] = seen.try_emplace(
        static_cast<pid_t>(key), Group{.start = st.start, .session = st.session, .found = true});
    if (!fresh) it->second.start = std::min(it->second.start, st.start);
  }
  for (auto& [key, g] : seen) {
    if (auto leader = below.find(key); leader != below.end()) g.start = leader->second.start;
  }
  std::lock_guard l(mu_);
  bool changed = false;
  for (const auto& [key, g] : seen) changed = groups_.try_emplace(key, g).second || changed;
  // No process below us is in it: with every orphan adopted by us, no one is.
  changed =
      std::erase_if(groups_,
                    [&](const auto& e) { return e.second.found && !seen.contains(e.first); }) > 0 ||
      changed;
  if (changed) writeLocked();
}

size_t ChildGroupRecord::Size() const {
  std::lock_guard l(mu_);
  return groups_.size();
}

void ChildGroupRecord::writeLocked() {
  std::string text = header_;
  for (const auto& [pgid, g] : groups_) {
    text += "group " + std::to_string(pgid) + " " + std::to_string(g.start) + " " +
            std::to_string(g.session) + "\n";
  }
  text += "end\n";
  // Not flushed to disk: the groups end with the machine anyway. A record
  // that fits in a page is written in place, in one write, which a kill
  // cannot cut short; what a shorter one leaves after its "end" is not
  // read. A larger one replaces the file whole.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (fd_ >= 0 && text.size() <= page) {
    ssize_t n;
    while ((n = ::pwrite(fd_, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(text.size())) {
      (void)!::ftruncate(fd_, static_cast<off_t>(text.size()));
      return;
    }
  }
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int EndDescendants() {
  int sent = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    int now = 0;
    for (const auto& [pid, st] : Descendants(::getpid())) {
      if (st.Live() && SignalIfSame(pid, st.start, SIGKILL)) ++now;
    }
    sent += now;
    if (now == 0) break;
  }
  return sent;
}

DescendantWatch::DescendantWatch(ChildGroupRecord* record, std::chrono::milliseconds every) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  thread_ = std::thread([this, record, every] {
    pthread_setname_np(pthread_self(), "descendants");
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, every, [this] { return stop_; })) {
      l.unlock();
      (void)ReapAdoptedChildren();
      if (record != nullptr) record->RecordDescendants();
      l.lock();
    }
  });
}

DescendantWatch::~DescendantWatch() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Orphans from now on go to init again; those we hold are reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  (void)ReapAdoptedChildren();
}

}  // namespace velmora::base
