// The generic workflow bootstrap: how a workflow agent without a dedicated
// integration learns its workflow-agent definition and the `spec-tools`
// MCP tools before its first user prompt, and the removal of stale workflow
// tool shims from a work directory.
//
// On a process whose strategy is "generic_mcp_bootstrap", the first message
// of the chat first sends one host control prompt that carries the
// definition and the approved tools and demands the exact answer
// "Velmora workflow bootstrap acknowledged." with stop reason "end_turn".
// Anything else (another text, a tool call, a permission request, an error,
// the time-out) rejects the process: its failure is kept for the chat and
// the process is stopped and unregistered, so the next start bootstraps a
// new one.
//
//   VM_RETURN_IF_ERROR(cleanupStaleWorkflowShims(work_dir));  // before the provider
//   ...
//   WorkflowBootstrapEnv env{.system_config = cfg, .logger = logger, .host = manager};
//   if (auto st = ensureGenericWorkflowBootstrap(ctx, proc, request, env); !st)
//     return base::Fail(base::Wrap(st.error(), "generic workflow bootstrap"));
//
// The bootstrap runs on the caller's thread with two tasks of its own: an
// event collector (always finished before it returns, so it never competes
// with the user's turn for the event queue) and the prompt task, which may
// outlive it by the time the cancelled prompt takes to end. It owns the
// process's prompt slot while it runs, so no user prompt overlaps it.
//
// Thread-safety: the functions are safe to call from any thread; one
// bootstrap per process at a time (the manager's chat lock).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "config/system_config.h"
#include "providers/acp/errors.h"
#include "providers/acp/events.h"

namespace velmora::acp {

class Process;

// A process's workflow runtime strategy.
inline constexpr std::string_view kWorkflowStrategyStrictProvider = "strict_provider";
inline constexpr std::string_view kWorkflowStrategyGenericMCPBootstrap = "generic_mcp_bootstrap";
inline constexpr std::string_view kWorkflowStrategyUnsupported = "unsupported";

inline constexpr std::string_view kWorkflowBootstrapAcknowledgement =
    "Velmora workflow bootstrap acknowledged.";

// The start request's fields the bootstrap reads.
struct WorkflowBootstrapRequest {
  std::string chat_id;
  std::string provider_name;
  std::string session_kind;
  std::string agent_name;
  std::string workflow_id;
  std::string workflow_instance_id;
  std::string system_prompt;
  std::vector<std::string> tool_names;
};

// What the bootstrap needs of the manager when it rejects a process.
class WorkflowBootstrapHost {
 public:
  virtual ~WorkflowBootstrapHost() = default;
  // Keeps `failure` as the chat's runtime failure, started at `started_at`
  // (the process's start), so later messages of the chat for the same
  // provider fail at once with it until the chat's process is started again.
  virtual void RecordChatRuntimeFailure(std::string_view chat_id, std::string_view provider_name,
                                        const ClassifiedError& failure,
                                        std::chrono::system_clock::time_point started_at) = 0;
  // Stops the chat's process and removes it from the process registry.
  virtual base::Status StopAndUnregister(std::string_view chat_id,
                                         const std::shared_ptr<Process>& process) = 0;
};

struct WorkflowBootstrapEnv {
  const config::SystemConfig* system_config = nullptr;  // null: built-in time-out
  log::Logger logger;
  WorkflowBootstrapHost* host = nullptr;  // null: a rejection stops the process itself
  // Where the prompt task runs (the manager's group, so it is joined at
  // shutdown); null: a group of the call's own, joined before it returns.
  base::TaskGroup* tasks = nullptr;
};

// Sends the bootstrap when the process needs it and validates the answer;
// success at once for another strategy or an acknowledged process. A
// cancelled caller gets its cancellation and the process stays (the next
// message bootstraps again); every other failure is rejected first.
base::Status ensureGenericWorkflowBootstrap(const base::Context& ctx,
                                            const std::shared_ptr<Process>& process,
                                            const WorkflowBootstrapRequest& request,
                                            const WorkflowBootstrapEnv& env);

// The host control prompt: "generic workflow bootstrap requires workflow
// agent session kind", "generic workflow bootstrap requires a non-empty
// workflow agent system prompt".
base::Result<std::string> buildGenericWorkflowBootstrapPrompt(
    const WorkflowBootstrapRequest& request);

// The bootstrap turn as the collector saw it.
struct GenericWorkflowBootstrapResult {
  // The answer is kept up to this many bytes: an agent that floods the host
  // control prompt must not grow the failure text it is rejected with.
  static constexpr size_t kMaxAcknowledgementBytes = 4096;

  std::string acknowledgement;
  bool acknowledgement_cut = false;  // text beyond the limit was dropped
  StopReason stop_reason;
  std::optional<base::Error> err;  // the first failure seen
  bool completed = false;          // a closing event was seen
  bool event_error = false;        // `err` came from an error event

  // Takes one event; true when collection is done.
  bool recordEvent(const ACPEvent& ev);
  base::Status validate() const;
};

// "bootstrap timed out after <T>: <cause>" (T > 0) or "bootstrap timed out:
// <cause>"; the cause defaults to the deadline error.
base::Error genericWorkflowBootstrapTimeoutError(std::chrono::nanoseconds timeout,
                                                 const std::optional<base::Error>& cause);
// A failure that stands for the prompt's own deadline becomes the time-out
// error; everything else stays. `prompt_err` is the prompt context's error
// (none while it is live).
std::optional<base::Error> normalizeGenericWorkflowBootstrapValidationError(
    const std::optional<base::Error>& err, bool event_error, std::chrono::nanoseconds timeout,
    const std::optional<base::Error>& prompt_err);
// prompt_timeout, else capability_request_timeout, else 30 seconds.
std::chrono::nanoseconds genericWorkflowBootstrapTimeout(const config::SystemConfig* config);

// Logs, keeps the failure for the chat, stops and unregisters the process;
// gives `err` back unchanged.
base::Error rejectGenericWorkflowBootstrap(const std::shared_ptr<Process>& process,
                                           const base::Error& err,
                                           const WorkflowBootstrapRequest& request,
                                           const WorkflowBootstrapEnv& env);

// Removes <work_dir>/.velmora/bin/velmora-specs and then velmora-specs.cmd;
// a missing file is fine, any other failure is returned at once (the
// manager ends the start with "cleanup stale workflow shim: %w").
// Directories are left in place. An empty work dir does nothing.
base::Status cleanupStaleWorkflowShims(std::string_view work_dir);

}  // namespace velmora::acp
