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
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/agent_mark.h"
#include "base/proc_tree.h"
#include "base/strings.h"

namespace velmora::base {

namespace {

constexpr std::string_view kMagic = "velmora-child-groups 1";
constexpr std::string_view kSuffix = ".groups";
constexpr size_t kMaxRecordBytes = 1 << 20;
// Members listed of one group or session: any one still there proves it
// ours, so a few suffice, and the record stays small.
constexpr size_t kMaxMembers = 16;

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
  std::vector<std::pair<pid_t, unsigned long long>> members;  // pid, start
};

// Whether process `pid`, started at `start`, is still there (a zombie not
// reaped yet holds its numbers too) in group or session `id`.
bool stillIn(pid_t pid, unsigned long long start, long id, bool whole_session) {
  if (pid <= 1 || start == 0) return false;
  auto st = ReadProcStat(pid);
  return st && st->start == start && (whole_session ? st->session : st->pgrp) == id;
}

// Whether group `g` is still the one recorded (see the header): its leader,
// or one of its listed members, there with the recorded start time and
// still in it. A group whose recorded processes are all gone is not
// judged: any later process of the user's may hold its number.
bool stillOurs(const Recorded& g) {
  const bool whole_session = g.session == g.pgid;
  if (stillIn(g.pgid, g.start, g.pgid, whole_session)) return true;
  return std::any_of(g.members.begin(), g.members.end(), [&](const auto& m) {
    return stillIn(m.first, m.second, g.pgid, whole_session);
  });
}

// What the checks above take of a listed group.
template <class Group>
Recorded recorded(pid_t pgid, const Group& g) {
  Recorded r{.pgid = pgid, .start = g.start, .session = g.session};
  for (const auto& m : g.members) r.members.emplace_back(m.pid, m.start);
  return r;
}

// Ends group `g` when it is still the one recorded; true when it was alive
// and ours. Of a session, the group its leader leads and those its listed
// members are in now (members are listed only where an agent's mark was
// seen): what else runs there is a user's job of a terminal, or carries a
// mark and ends by it.
bool endIfOurs(const Recorded& g) {
  if (!stillOurs(g)) return false;
  std::set<pid_t> groups = {g.pgid};
  if (g.session == g.pgid) {
    for (const auto& [pid, start] : g.members) {
      auto st = ReadProcStat(pid);
      if (st && st->start == start && st->session == g.pgid && st->pgrp > 1 &&
          st->pgrp != ::getpgrp()) {
        groups.insert(static_cast<pid_t>(st->pgrp));
      }
    }
  }
  bool sent = false;
  for (const pid_t pgrp : groups) sent = ::kill(-pgrp, SIGKILL) == 0 || sent;
  return sent;
}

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
    } else if (kind == "member") {
      long pgid = 0;
      long pid = 0;
      unsigned long long start = 0;
      f >> pgid >> pid >> start;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Recorded& g) { return g.pgid == pgid; });
      if (f && it != groups.end() && pid > 1 && pid <= std::numeric_limits<pid_t>::max() &&
          it->members.size() < kMaxMembers) {
        it->members.emplace_back(static_cast<pid_t>(pid), start);
      }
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
  const bool this_boot = valid && !boot.empty() && got_boot == boot;
  if (this_boot && ended) {
    for (const Recorded& g : groups) {
      if (endIfOurs(g)) ++out.groups_killed;
    }
  }
  // What the writer marked, wherever it went, also what it never recorded;
  // its pid names the writer only in the namespace it was read in.
  if (this_boot && owner > 0 && !here.pid_namespace.empty() &&
      got_pid_namespace == here.pid_namespace) {
    out.processes_killed += EndMarkedInstance(MarkInstanceOf(owner, owner_start));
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
    out.processes_killed += one.processes_killed;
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
  // What outlives its leader is still known ours while a member seen there
  // beside a marked process is; the looks keep it from now on. Without one
  // it is no longer known as ours by its number.
  std::erase_if(it->second.members, [&](const Member& m) { return m.pid == pgid; });
  if (it->second.members.empty()) {
    groups_.erase(it);
  } else {
    it->second.found = true;
  }
  writeLocked();
}

void ChildGroupRecord::KillAll() {
  std::lock_guard l(mu_);
  // A listed number may have been taken by another group since (a leader
  // not reaped through us, a member gone): the same check as the sweep's.
  for (const auto& [pgid, g] : groups_) (void)endIfOurs(recorded(pgid, g));
  groups_.clear();
  writeLocked();
}

int ChildGroupRecord::EndGroupsOfMark(std::string_view mark) {
  if (mark.empty()) return 0;
  return EndGroupsOfMarks([mark](std::string_view m) { return m == mark; });
}

int ChildGroupRecord::EndGroupsOfMarks(const std::function<bool(std::string_view mark)>& matches) {
  RecordDescendants();
  std::vector<Recorded> of_mark;
  {
    std::lock_guard l(mu_);
    for (const auto& [pgid, g] : groups_) {
      if (std::any_of(g.marks.begin(), g.marks.end(), matches)) {
        of_mark.push_back(recorded(pgid, g));
      }
    }
  }
  int ended = 0;
  for (const Recorded& r : of_mark) ended += endIfOurs(r) ? 1 : 0;
  return ended;
}

void ChildGroupRecord::RecordDescendants() {
  const pid_t self = ::getpid();
  const auto me = ReadProcStat(self);
  if (!me) return;
  // The live processes below us by the session or group of their own they
  // are in (none for those in ours).
  std::map<pid_t, std::vector<std::pair<pid_t, ProcStat>>> keyed;
  for (const auto& [pid, st] : Descendants(self)) {
    if (!st.Live()) continue;
    const long key = st.session != me->session ? st.session : st.pgrp != me->pgrp ? st.pgrp : 0;
    if (key <= 1 || key > std::numeric_limits<pid_t>::max()) continue;
    keyed[static_cast<pid_t>(key)].emplace_back(pid, st);
  }
  std::map<pid_t, Group> known;
  {
    std::lock_guard l(mu_);
    known = groups_;
  }
  const std::string prefix = MarkInstance() + ":";
  // A child of ours caught between its fork and its exec still shows our own
  // environment, the runner's mark: that mark makes a leader listed, as
  // before, but only an agent's makes the other members ours.
  const std::string runner_mark = AgentMark(kRunnerMarkAgent);
  std::map<pid_t, Group> seen;
  for (const auto& [key, members] : keyed) {
    const auto was = known.find(key);
    Group g = was != known.end() ? was->second : Group{};
    // Ours when a member listed before is still in it, or when one carries
    // an agent's mark of ours: a user's job of a terminal carries none.
    bool ours = !g.marks.empty() && std::any_of(members.begin(), members.end(), [&](const auto& m) {
      return std::find(g.members.begin(), g.members.end(), Member{m.first, m.second.start}) !=
             g.members.end();
    });
    bool marked_leader = false;
    for (size_t i = 0; !ours && i < members.size() && i < kMaxMembers; ++i) {
      const auto mark = ReadAgentMark(members[i].first);
      if (!mark || !mark->starts_with(prefix)) continue;
      if (*mark == runner_mark) {
        marked_leader = marked_leader || members[i].first == key;
        continue;
      }
      g.marks.insert(*mark);
      ours = true;
    }
    if (!ours && !marked_leader) continue;
    if (was == known.end()) {
      const auto leader = std::find_if(members.begin(), members.end(),
                                       [&](const auto& m) { return m.first == key; });
      g.found = true;
      g.start = leader != members.end() ? leader->second.start : 0;
      g.session = members.front().second.session;
    }
    g.members.clear();
    for (size_t i = 0; ours && i < members.size() && i < kMaxMembers; ++i) {
      g.members.push_back({members[i].first, members[i].second.start});
    }
    seen.emplace(key, std::move(g));
  }
  std::lock_guard l(mu_);
  bool changed = false;
  for (auto& [key, g] : seen) {
    auto [it, inserted] = groups_.try_emplace(key, g);
    if (inserted) {
      // Its leader, a child of ours, may have been reaped meanwhile: the
      // looks keep it now.
      it->second.found = true;
      changed = true;
    } else if (it->second.members != g.members || it->second.marks != g.marks) {
      it->second.members = std::move(g.members);
      it->second.marks.insert(g.marks.begin(), g.marks.end());
      changed = true;
    }
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (seen.contains(it->first)) {
      ++it;
    } else if (it->second.found) {
      // Nothing of it below us is known ours any more.
      it = groups_.erase(it);
      changed = true;
    } else {
      // A group a child of ours leads stays until its leader is reaped.
      changed = changed || !it->second.members.empty();
      it->second.members.clear();
      ++it;
    }
  }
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
    for (const Member& m : g.members) {
      text += "member " + std::to_string(pgid) + " " + std::to_string(m.pid) + " " +
              std::to_string(m.start) + "\n";
    }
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
