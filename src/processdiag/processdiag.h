// Which operating-system processes belong to the running system, and how
// much memory they hold: one snapshot of the machine's process table, then
// groups (the desktop application that started the server, the server's own
// tree) listing their processes depth-first, with totals that count each
// process once.
//
//   auto snap = processdiag::CollectOSProcessSnapshot(ctx);
//   Report r = snap ? BuildEngineProcesses(::getpid(), *snap)
//                   : Report{.collection_error = snap.error().message()};
//
// On Linux the snapshot reads /proc directly (no child process); the text
// parsers of the macOS `top` and `ps` outputs are kept as pure functions.
// Thread-safety: no state between calls; calls may run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"

namespace velmora::processdiag {

struct OSProcess {
  int pid = 0;
  int parent_pid = 0;
  std::string name;
  std::string command;  // the full command line when known
  uint64_t memory_bytes = 0;
};

using Snapshot = std::map<int, OSProcess>;

struct Entry {
  int pid = 0;
  int parent_pid = 0;
  std::string name;
  std::string command;
  int depth = 0;  // 0 for the group's root
  uint64_t memory_bytes = 0;
};

struct Group {
  std::string group_id;
  std::string label;
  std::string category;  // "application", "server", "runner", "acp"
  int root_pid = 0;
  std::string root_name;
  std::string root_command;
  int process_count = 0;
  uint64_t total_memory_bytes = 0;
  // The agent process a runner-side group stands for; empty otherwise.
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  std::vector<Entry> processes;  // depth-first, pre-order
};

struct GroupDescription {
  std::string group_id;
  std::string label;
  std::string category;
  int root_pid = 0;
  std::set<int> excluded;  // skipped below the root, with their subtrees
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
};

struct Report {
  bool available = false;
  int unique_process_count = 0;
  uint64_t unique_memory_bytes = 0;
  std::string collection_error;
  std::vector<Group> groups;
};

inline constexpr std::chrono::seconds kSnapshotTimeLimit{5};

// Every process readable under /proc, bounded by kSnapshotTimeLimit on top
// of `ctx`. Processes that end while being read are skipped. Fails when
// /proc cannot be listed, when the limit passes or `ctx` ends, or when no
// process could be read.
base::Result<Snapshot> CollectOSProcessSnapshot(const base::Context& ctx);

// The snapshot read from a /proc-like tree at `proc_root`, for tests.
base::Result<Snapshot> CollectProcSnapshot(const base::Context& ctx, const std::string& proc_root);

// The server's report: the desktop group (when a desktop root is found) and
// the server group without the runners below it.
Report BuildEngineProcesses(int server_pid, const Snapshot& snapshot);

// One live agent process of the runner, as its report groups it.
struct ProcessStatus {
  std::string process_id;  // the agent process's id among the runner's agents
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  base::TimePoint started_at{};
  int pid = 0;  // the operating-system process; 0 when unknown
};

// The runner's report: the runner's tree without its agent processes, then
// one "acp:" tree per agent process still in the snapshot (earliest started
// first before the final ordering), each process counted once.
Report BuildRunnerProcesses(int runner_pid, const Snapshot& snapshot,
                            const std::vector<ProcessStatus>& statuses);

// The macOS `top -l 1 -stats pid,ppid,command,mem` output as a snapshot.
base::Result<Snapshot> ParseDarwinTopProcessSnapshot(std::string_view text);
// One memory value of `top` ("45M", "1.5G+", "512K", "0").
base::Result<uint64_t> ParseTopMemoryBytes(std::string_view value);
// The `ps -axww -o pid= -o command=` output as pid to command line.
std::map<int, std::string> ParsePIDCommandLines(std::string_view text);
// A display name for a command line.
std::string GuessProcessName(std::string_view command);

// Shared with the runner's report.
using ChildIndex = std::map<int, std::vector<int>>;
ChildIndex indexChildProcesses(const Snapshot& snapshot);
std::optional<Group> buildGroup(const GroupDescription& d, const Snapshot& snapshot,
                                const ChildIndex& children);
Report finish(std::vector<Group> groups);

// The server's own discovery rules.
std::vector<int> findVelmoraRunnerRootPIDs(int server_pid, const Snapshot& snapshot,
                                           const ChildIndex& children);
std::optional<int> findVelmoraDesktopRootPID(int server_pid, const Snapshot& snapshot);
bool baseNameMatchesBinary(std::string_view base_name, std::string_view binary);
bool processBaseNameEquals(std::string_view name, std::string_view binary);
bool processCommandBaseNameEquals(std::string_view command, std::string_view binary);

}  // namespace velmora::processdiag
