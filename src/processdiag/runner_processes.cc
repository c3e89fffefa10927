/*
 * Cuts one process snapshot into a tree for the runner and one for each agent process found in it,
 * all taken from a single child index, and hands them to finish to be ordered and totalled.
 */
#include <algorithm>
#include <string>

#include "processdiag/processdiag.h"

namespace velmora::processdiag {

Report BuildRunnerProcesses(int runner_pid, const Snapshot& snapshot,
                            const std::vector<ProcessStatus>& statuses) {
  if (snapshot.empty()) return Report{.collection_error = "process snapshot was empty"};
  const ChildIndex children = indexChildProcesses(snapshot);

  // Agent processes get trees of their own, so they and everything below
  // them stay out of the runner's.
  std::set<int> agents;
  for (const ProcessStatus& s : statuses) {
    // A pid of 0 or below stands for no process, here and in the loop below.
    if (s.pid > 0) agents.insert(s.pid);
  }
  std::vector<Group> groups;
  GroupDescription runner{.group_id = "runner:" + std::to_string(runner_pid),
                          .label = "velmora-runner",
                          .category = "runner",
                          .root_pid = runner_pid,
                          .excluded = agents};
  // A runner missing from the snapshot adds no group, but the agents are still reported.
  if (auto g = buildGroup(runner, snapshot, children)) groups.push_back(std::move(*g));

  std::vector<ProcessStatus> ordered = statuses;
  // Start time, then process_id, gives finish the groups in the same order however the caller
  // listed the statuses.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const ProcessStatus& a, const ProcessStatus& b) {
                     if (a.started_at != b.started_at) return a.started_at < b.started_at;
                     return a.process_id < b.process_id;
                   });
  for (const ProcessStatus& s : ordered) {
    if (s.pid <= 0) continue;
    // No excluded set here: an agent running below another agent shows up in both trees, and
    // finish counts its pid once.
    GroupDescription d{.group_id = "acp:" + s.process_id,
                       .label = s.provider_name,
                       .category = "acp",
                       .root_pid = s.pid,
                       .process_id = s.process_id,
                       .provider_name = s.provider_name,
                       .chat_id = s.chat_id,
                       .session_id = s.session_id,
                       .state = s.state};
    // An agent that has already exited is not in the snapshot: left out.
    if (auto g = buildGroup(d, snapshot, children)) groups.push_back(std::move(*g));
  }
  return finish(std::move(groups));
}

}  // namespace velmora::processdiag
