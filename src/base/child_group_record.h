// A record on disk of the process groups a program leads, so that the next
// instance of it can end whatever a killed one left running.
//
// The children themselves die with us (child_launch.h), but not the other
// members of their groups: a shell's background job, an agent's helper that
// outlives its standard input. Those are reparented to init and would run on
// for ever. While a ChildGroupRecord is installed, every group a child of
// ours leads is listed in our own file in a directory (one file per running
// instance, rewritten on every change), and taken off once its leader is
// reaped. At start, the next instance sweeps the
// directory: each file whose writer has ended has its groups killed, then is
// removed.
//
// The directories of every instance sit side by side under one root, and
// the next instance sweeps them all (SweepChildGroupRecordFolders): what it
// finds of a writer that has ended is ended whatever directory that writer
// kept its file in, while a writer still running (the same process, by its
// pid and start time, not a zombie) keeps its file and its groups. A home
// may be shared by containers or hosts, whose processes our /proc does not
// show: in another instance's directory, a file written under another boot
// or in another pid namespace (or where either is unknown) is kept.
//
// What our children's own descendants start in sessions of their own (an
// agent's shell command under setsid, a dev server) is no member of any
// group we record at its start. A DescendantWatch makes us the subreaper of
// all our descendants, so they stay below us, and lists the sessions and
// groups among them whose leader carries our mark (agent_mark.h) as it finds
// them (RecordDescendants): a fallback for a marked leader that later clears
// its environment. A user's job in a terminal carries no mark and is never
// listed.
//
// A job may also clear its environment (env -i) and so lose the mark. So
// each look also lists the members of every such session or group, and of
// a group a child of ours leads, where one of them carries an agent's mark
// of ours (not the runner's own, which a child shows between its fork and
// its exec): a group or session number is not reused while one member
// lives, so a member seen there beside a marked one stays proof that the
// group is ours while it is still in it (the same process: its pid and
// start time), even once the marked ones have left or ended. A group with
// such a member outlives its leader's reap on the list; EndGroupsOfMark
// ends, at an agent's stop, the ones where that agent's mark was seen.
//
// A group is only killed when it is still the one recorded, by the sweep and
// by an orderly end alike: its leader, or one of its listed members, is
// there with the recorded start time and still in it. One whose recorded
// processes are all gone is never judged by its number (any later process
// of the user's may hold it). Of a session, the group its leader leads and
// those its listed members are in are killed. A job that cleared its
// environment in a group or session of its own before a look saw it beside
// a marked process is missed. The sweep also
// ends every process carrying a mark of an ended writer (its pid and start
// time), so what it started and never recorded ends too. In the sweeper's
// own directory, records from before a reboot are dropped unread. Files are
// ours alone (mode 0600 in a 0700 directory) and are read only when they are
// regular files of ours.
//
//   auto swept = SweepChildGroupRecordFolders(root, dir);  // before any child starts
//   VM_ASSIGN_OR_RETURN(auto record, ChildGroupRecord::Open(dir));
//   SetChildGroupObserver(record.get());
//   ... run; children start and end ...
//   DescendantWatch watch(record.get(), std::chrono::milliseconds(250));
//   ... run; children start and end ...
//   SetChildGroupObserver(nullptr);
//   record->KillAll();                                // an orderly end
//   EndMarkedInstance(MarkInstance());
//
// Thread-safety: all members are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_launch.h"
#include "base/error.h"

namespace velmora::base {

struct ChildGroupSweep {
  int records = 0;           // files of ended writers that were taken in
  int groups_killed = 0;     // groups still alive and ours, now sent SIGKILL
  int processes_killed = 0;  // processes carrying an ended writer's mark
};

// Kills the groups recorded in `dir` by writers that have ended and the
// processes carrying their marks, and removes their files, then `dir` when
// it ends empty. Files of writers still running
// are left alone. A missing directory is an empty one.
ChildGroupSweep SweepChildGroupRecords(const std::string& dir);

// SweepChildGroupRecords on every directory of ours directly under `root`
// (links and what is not a directory are passed over), totalled; in each
// but `own` (named as root + "/" + its name), a file whose owner cannot be
// judged here is kept. A missing root is an empty one.
ChildGroupSweep SweepChildGroupRecordFolders(const std::string& root, const std::string& own);

class ChildGroupRecord final : public ChildGroupObserver {
 public:
  // Creates `dir` (0700, with its parents) and our file in it, empty.
  static Result<std::unique_ptr<ChildGroupRecord>> Open(const std::string& dir);
  // Removes our file, and `dir` when nothing else is left in it.
  ~ChildGroupRecord() override;

  void GroupStarted(pid_t pgid) override;
  void LeaderReaped(pid_t pgid) override;
  // Looks again (RecordDescendants), then kills every listed group or
  // session where a process carrying a mark `matches` takes (exactly `mark`)
  // was seen and that is still the one recorded; how many it signalled.
  int EndGroupsOfMarks(const std::function<bool(std::string_view mark)>& matches) override;
  int EndGroupsOfMark(std::string_view mark);

  // Kills every group still listed that is still the one recorded (the
  // members that outlived their leaders, the leaders still running) and
  // empties the list.
  void KillAll();

  // Lists the sessions and groups that processes below us started on their
  // own, when a member alive below us carries a mark of ours or a member
  // listed before is still there, with their members below us (also in a
  // group a child of ours leads), and takes off those found this way that
  // no longer are.
  void RecordDescendants();

  const std::string& path() const { return path_; }
  // The groups listed now (for tests).
  size_t Size() const;

 private:
  struct Member {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool operator==(const Member&) const = default;
  };
  struct Group {
    unsigned long long start = 0;  // the leader's start time, in clock ticks since boot (0: unseen)
    long session = 0;
    bool found = false;  // by RecordDescendants, not started by a child of ours
    // Seen in it while it was known ours (at most kMaxMembers).
    std::vector<Member> members;
    std::set<std::string> marks;  // of ours, seen in it; not written
  };
  ChildGroupRecord() = default;
  void writeLocked();

  std::string dir_;
  std::string path_;
  int fd_ = -1;  // our file, written in place
  std::string header_;
  mutable std::mutex mu_;
  std::map<pid_t, Group> groups_;
};

// While it lives, we are the child subreaper of our descendants (an orphan
// below us is adopted by us rather than by init), and every `every` the
// adopted ones that ended are reaped (ReapAdoptedChildren) and `record`, when
// given, lists the marked sessions and groups among them (RecordDescendants).
class DescendantWatch {
 public:
  DescendantWatch(ChildGroupRecord* record, std::chrono::milliseconds every);
  ~DescendantWatch();
  DescendantWatch(const DescendantWatch&) = delete;
  DescendantWatch& operator=(const DescendantWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::base
