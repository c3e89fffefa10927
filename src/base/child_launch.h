// Starting a child process that ends with us, however we end.
//
// Subprocess and Pty start their children here. Each child gets
// PR_SET_PDEATHSIG (SIGKILL unless the launch names another signal) between
// fork and exec, so a process that is killed (kill -9, a crash) takes its
// children along instead of leaving them to init. A child with descendants
// of its own to end (the runner and its agents) asks for a signal it
// handles instead. The kernel sends that signal when the *thread* that
// forked the child ends, so every fork happens on one thread that lives as
// long as the process; callers hand their start over to it and wait.
//
// A process that adopts its orphaned descendants (a child subreaper, see
// DescendantWatch in child_group_record.h) must reap them, and only them:
// ReapAdoptedChildren tells the children started here (and by ForkOwned)
// from the ones it adopted.
//
// A child that leads a group of its own is also announced to the child
// group observer (SetChildGroupObserver), which the runner uses to keep a
// record of its groups: their other members (a shell's background job, an
// agent's helper) have no death signal and must be found afterwards.
//
//   ChildLaunch l{.path = *LookPath("git"), .argv = {"git", "status"},
//                 .group = ChildLaunch::Group::kNewGroup};
//   l.streams[1] = {.dup_from = out_pipe_write_end};
//   VM_ASSIGN_OR_RETURN(pid_t pid, LaunchChild(l));
//
// Thread-safety: every function is thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::base {

struct ChildLaunch {
  // Where the child's standard stream i comes from.
  struct Stream {
    int dup_from = -1;        // a descriptor of ours, when >= 0
    std::string open_path{};  // else a file opened in the child, when not empty
    int open_flags = 0;
    // Else, when true, the child keeps ours; when false it gets /dev/null.
    bool inherit = false;
  };
  enum class Group {
    kShare,       // stays in our process group
    kNewGroup,    // leads a new process group (pgid = pid)
    kNewSession,  // leads a new session and group; a terminal opened by
                  // `streams` becomes its controlling terminal
  };

  // The program to execute, already looked up (holds a slash).
  std::string path{};
  std::vector<std::string> argv{};
  // The whole environment as "K=V"; nullopt inherits ours.
  std::optional<std::vector<std::string>> env{};
  std::string cwd{};
  Group group = Group::kNewGroup;
  Stream streams[3]{};
  // What the child gets when we end: SIGKILL, or a signal it handles to end
  // its own descendants first.
  int death_signal = SIGKILL;
};

// Starts the child and returns its pid. The child starts with no blocked
// signals and default dispositions, whatever we set for ourselves. Fails
// with the errno of the step that failed in the child (exec, chdir, an
// open), as "fork/exec <argv[0]>: <reason>".
Result<pid_t> LaunchChild(const ChildLaunch& launch);

// Told about every child that leads a process group of its own: when it
// started, and when its leader has been reaped (the group may live on).
class ChildGroupObserver {
 public:
  virtual ~ChildGroupObserver() = default;
  virtual void GroupStarted(pid_t pgid) = 0;
  virtual void LeaderReaped(pid_t pgid) = 0;
  // Ends the groups and sessions it knows to hold a process that carried a
  // mark (agent_mark.h) `matches` takes, as far as they are still ours; how
  // many it signalled. One that keeps no such knowledge ends nothing.
  virtual int EndGroupsOfMarks(const std::function<bool(std::string_view mark)>& /*matches*/) {
    return 0;
  }
};

// Installs the process-wide observer (nullptr removes it). The observer must
// outlive every call it may receive: install it once, before children start.
void SetChildGroupObserver(ChildGroupObserver* observer);

// For Subprocess and Pty: the leader of group `pgid` has been reaped.
void NoteChildLeaderReaped(pid_t pgid);

// EndGroupsOfMarks of the installed observer, for what `matches` takes; 0
// when there is none.
int EndObservedGroupsOfMarks(const std::function<bool(std::string_view mark)>& matches);

// fork(2) for a caller that reaps its child itself (a double fork), kept
// from ReapAdoptedChildren. In the child only async-signal-safe calls.
pid_t ForkOwned();

// Reaps every child of ours that has ended and that neither LaunchChild nor
// ForkOwned started: the orphans a child subreaper adopts. Their owners
// reap the others. Returns how many it reaped.
int ReapAdoptedChildren();

}  // namespace velmora::base
