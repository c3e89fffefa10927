// The agent debug relay, process states and authentication discovery of the
// agent turn executor: the records behind Runner::SetDebugEnabled,
// SetRuntimeConfig, ActiveProcessStates and DiscoverAuthMethods, and the
// builders of the "session/debug/event" and "session/process/state" records.
//
//   (void)runner->SetDebugEnabled(ctx, true, emit);  // runner-wide: every chat's agent
//   // each agent process's state goes out; connects and turns then follow
//   // the chat's debug lines as "session/debug/event".
//
// The debug switch is the Manager's single flag: the last call wins for every
// chat. A chat has at most one debug subscription, on its current process.
//
// Thread-safety: the subscription records are guarded by the Runner's debug
// lock; the builders are pure functions of the process's readings.
#pragma once

#include <functional>
#include <string>

#include "providers/acp/events.h"
#include "providers/acp/process/process.h"
#include "runnerproto/acp_debug.h"

namespace velmora::acpexec {

// The chat's one subscription to its agent process's debug lines.
struct DebugSubscription {
  std::string process_id;
  std::function<void()> unsubscribe;
};

// The process's state as the server's debug relay keeps it; "active" false
// once the state is "stopped", "error" or "timed_out".
runnerproto::ACPProcessState ProcessStateFromACP(const std::string& workspace_id,
                                                 const std::string& account_id,
                                                 const acp::Process& process);

// One recorded line of `process` as a debug event of `workspace_id`; the
// message's process id, else the process's.
runnerproto::ACPDebugEvent DebugEventFromACP(const std::string& workspace_id,
                                             const acp::DebugMessage& message,
                                             const acp::Process& process);

}  // namespace velmora::acpexec
