// The runner's process diagnostics service ("diagnostics/processes"): the
// runner's own process tree and one tree per live agent process, with the
// chat, provider, session and state the agent belongs to, and the memory
// each holds (every process counted once).
//
//   diagnosticops::Service svc = diagnosticops::New(
//       {.process_states = [&] { return executor.ActiveProcessStates(); }});
//   rp::DiagnosticsProcessesResponse r = svc.Processes(ctx, {}).value();
//
// The reply is always ok: a snapshot that fails is reported in
// `collection_error` with `available` false. No lease is needed: the
// report changes nothing, and the runner connection is the trust boundary.
//
// Thread-safety: no state between calls besides the wired callbacks, which
// must be safe to call from any thread.
#pragma once

#include <unistd.h>

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "processdiag/processdiag.h"
#include "runner/services/services.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/operations.h"

namespace velmora::diagnosticops {

namespace rp = runnerproto;

using ProcessStatesFunc = std::function<std::vector<rp::ACPProcessState>()>;
using CollectFunc = std::function<base::Result<processdiag::Snapshot>(const base::Context&)>;

struct Options {
  // The agent executor's live processes; unset without agent execution.
  ProcessStatesFunc process_states{};
  // The process table; unset means the machine's own.
  CollectFunc collect{};
  // Unset (0) means this process.
  int runner_pid = 0;
};

class Service : public runner::DiagnosticsService {
 public:
  explicit Service(Options options);

  // Never fails.
  base::Result<rp::DiagnosticsProcessesResponse> Processes(
      const base::Context& ctx, const rp::DiagnosticsProcessesRequest& req) override;

 private:
  Options options_;
};

Service New(Options options = {});

// The agent states that stand for a live process (active, with a pid, a chat
// and a process id), as the grouping takes them; an empty state is "ready".
std::vector<processdiag::ProcessStatus> LiveProcessStatuses(
    const std::vector<rp::ACPProcessState>& states);

}  // namespace velmora::diagnosticops
