/*
 * Turns one snapshot of the process table and the agent executor's state list into the diagnostics
 * reply. A request takes the snapshot first, then the states, has the grouping build a report from
 * both and moves its groups into the wire types. A failed snapshot ends the path early with an ok
 * reply that carries the error text and an empty group list.
 */
#include "runnertool/diagnosticops/service.h"

#include <chrono>

namespace velmora::diagnosticops {

Service::Service(Options options) : options_(std::move(options)) {
  // Both defaults are settled here, so `Processes` can call `collect` and use the pid without
  // checking them again.
  if (options_.runner_pid <= 0) options_.runner_pid = static_cast<int>(::getpid());
  if (!options_.collect) options_.collect = processdiag::CollectOSProcessSnapshot;
}

std::vector<processdiag::ProcessStatus> LiveProcessStatuses(
    const std::vector<rp::ACPProcessState>& states) {
  std::vector<processdiag::ProcessStatus> out;
  for (const rp::ACPProcessState& s : states) {
    // An entry that fails one condition is left out without an error; its process, if there is
    // one, then stays in the runner's own tree.
    if (!s.active || s.pid <= 0 || s.chat_id.empty() || s.process_id.empty()) continue;
    out.push_back({.process_id = s.process_id,
                   .provider_name = s.provider_name,
                   .chat_id = s.chat_id,
                   .session_id = s.session_id,
                   .state = s.state.empty() ? "ready" : s.state,
                   .started_at = s.started_at.time.value_or(base::TimePoint{}),
                   .pid = static_cast<int>(s.pid)});
  }
  return out;
}

base::Result<rp::DiagnosticsProcessesResponse> Service::Processes(
    const base::Context& ctx, const rp::DiagnosticsProcessesRequest&) {
  // The steady clock does not jump when the system time is set, so the duration cannot come out
  // negative.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  };
  rp::DiagnosticsProcessesResponse resp;
  resp.operation_result.ok = true;
  // Engaged but empty, so that a reply without groups encodes as an empty array instead of lacking
  // the field.
  resp.groups.emplace();

  auto snapshot = options_.collect(ctx);
  if (!snapshot) {
    resp.operation_result.duration_ms = elapsed_ms();
    resp.collection_error = snapshot.error().message();
    return resp;
  }
  std::vector<processdiag::ProcessStatus> statuses;
  // The states are read after the snapshot, so an agent started in between can be listed with a
  // pid that the snapshot does not hold.
  if (options_.process_states) statuses = LiveProcessStatuses(options_.process_states());
  processdiag::Report report =
      processdiag::BuildRunnerProcesses(options_.runner_pid, *snapshot, statuses);

  resp.operation_result.duration_ms = elapsed_ms();
  resp.available = report.available;
  resp.unique_process_count = report.unique_process_count;
  resp.unique_memory_bytes = report.unique_memory_bytes;
  resp.collection_error = report.collection_error;
  // The report is a local that is not read again, so its strings are moved out rather than copied.
  for (processdiag::Group& g : report.groups) {
    rp::DiagnosticsProcessGroup out{.group_id = std::move(g.group_id),
                                    .label = std::move(g.label),
                                    .category = std::move(g.category),
                                    .root_pid = g.root_pid,
                                    .root_name = std::move(g.root_name),
                                    .root_command = std::move(g.root_command),
                                    .process_count = g.process_count,
                                    .total_memory_bytes = g.total_memory_bytes,
                                    .process_id = std::move(g.process_id),
                                    .provider_name = std::move(g.provider_name),
                                    .chat_id = std::move(g.chat_id),
                                    .session_id = std::move(g.session_id),
                                    .state = std::move(g.state)};
    out.processes.emplace();
    for (processdiag::Entry& e : g.processes) {
      out.processes->push_back({.pid = e.pid,
                                .parent_pid = e.parent_pid,
                                .name = std::move(e.name),
                                .command = std::move(e.command),
                                .depth = e.depth,
                                .memory_bytes = e.memory_bytes});
    }
    resp.groups->push_back(std::move(out));
  }
  return resp;
}

Service New(Options options) { return Service(std::move(options)); }

}  // namespace velmora::diagnosticops
