// Marks on the processes a program starts, so that it (or whoever outlives
// it) can end them later, however they left its tree.
//
// A process number is reused and a process may leave every group and
// session it was started in, but its environment goes with it into every
// fork and new session. A program puts VELMORA_AGENT_MARK=<instance>:<agent>
// into what it starts: <instance> names the program's own process by pid and
// start time ("<pid>.<start>", unique on one boot), <agent> the agent process
// (or "runner" for the runner's own children). Ending by a mark scans /proc
// for processes of our uid, in our pid namespace, whose environment carries
// it; each is checked again right before the signal, through a pidfd held
// since before the check, so a number that names another process by then is
// never signalled. A process that clears its environment (env -i) loses its
// mark: what carries none is never ended here.
//
//   env.push_back(AgentMarkEntry(AgentMark(process_id)));  // at the launch
//   EndMarkedProcesses(AgentMark(process_id));             // at the stop
//   EndMarkedInstance(MarkInstanceOf(pid, start));         // a runner gone
//
// Thread-safety: every function is thread-safe (MarkInstance is computed
// once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora::base {

inline constexpr std::string_view kAgentMarkVariable = "VELMORA_AGENT_MARK";
// The <agent> part of what the runner starts for itself (not for an agent).
inline constexpr std::string_view kRunnerMarkAgent = "runner";

// "<pid>.<start>" of process `pid` started at `start` (clock ticks since boot).
std::string MarkInstanceOf(long pid, unsigned long long start);
// MarkInstanceOf this process.
const std::string& MarkInstance();
// "<MarkInstance()>:<agent>".
std::string AgentMark(std::string_view agent);
// "VELMORA_AGENT_MARK=<mark>", an environment entry.
std::string AgentMarkEntry(std::string_view mark);

// The mark process `pid` carries, when it is a live process of our uid in
// our pid namespace whose environment can be read; nullopt otherwise.
std::optional<std::string> ReadAgentMark(pid_t pid);

// Sends SIGKILL to every process but us and our ancestors that carries
// exactly `mark`, again for what a fork that raced a round left; how many
// processes were signalled.
int EndMarkedProcesses(std::string_view mark);
// The same for every mark of `instance`, whatever its agent.
int EndMarkedInstance(std::string_view instance);
// The same for every mark AgentMark("<family>.<n>") whose launch number n
// is at most `through`: the launches of one family up to a point, sparing
// those begun after it, and every process whose whole mark is in `spared`.
int EndMarkedFamily(std::string_view family, uint64_t through,
                    const std::set<std::string>& spared = {});
// Whether a mark is one of those EndMarkedFamily ends.
std::function<bool(std::string_view mark)> FamilyMarks(std::string_view family, uint64_t through,
                                                       std::set<std::string> spared = {});

// What EndMarkedWithTheirGroups signalled.
struct MarkedEnd {
  int groups = 0;     // groups and sessions a marked process was seen in
  int processes = 0;  // processes carrying a mark
};
// An agent's end: the groups and sessions the installed child observer saw
// holding a process whose mark `matches` takes (where a job that cleared
// its environment still is; child_launch.h), then every process carrying
// such a mark, as EndMarkedProcesses.
MarkedEnd EndMarkedWithTheirGroups(const std::function<bool(std::string_view mark)>& matches);

}  // namespace velmora::base
