// Process: one running agent child and the single ACP session it holds for
// one chat.
//
// Start launches the agent in a process group of its own with three pipes
// and opens the JSON-RPC client over its standard streams; Initialize and
// Sessions().NewSessionWithParams do the handshake; SendPrompt runs a turn;
// Stop ends the child and everything it started (SIGTERM to the group first,
// so the agent can save its session, SIGKILL after two seconds; an agent not
// past initialize is left to finish its setup first, see
// ProcessConfig::linger, and an initialize it dies in fails saying how it
// ended); StopAgent ends the
// agent's own group only. Every session
// update becomes an ACPEvent on a bounded queue (and for subscribers) before
// the turn's closing events; a crash of the agent gives exactly one
// classified "process_io" error, with the tail of its standard error.
//
//   auto p = std::make_shared<Process>(ProcessConfig{.id = "acp_1", .provider_name = "x",
//                                                    .command = "agent", .logger = logger});
//   VM_RETURN_IF_ERROR(p->Start());
//   VM_RETURN_IF_ERROR(p->Initialize(ctx, ClientInfo{"velmora", "", "1"}));
//   VM_RETURN_IF_ERROR(p->Sessions().NewSessionWithParams(ctx, dir, {}, std::nullopt));
//   auto st = p->SendPrompt(ctx, {R"({"type":"text","text":"hi"})"});
//   while (auto ev = p->Events().Queue().Receive(ctx)) ...;  // updates, then turn_usage, complete
//   p->Stop();
//
// Tasks per process: the client's read loop, the request loop, the error
// watcher, the exit watcher (the only one that reaps the child) and the
// standard error reader, plus one per terminal wait request.
//
// A Process is composed of parts, each with its own lock and contract:
// ProcessLifecycle (state, error, readiness, what the agent advertised),
// EventStream (the event queue and its subscribers), AgentChild (the child,
// its exit and its standard-error tail), PromptSlot (the turn in progress),
// CancelNotice (a cancelled prompt's "cancelled" permission answers held
// until its session/cancel went out), PermissionWaits (the permission
// request the agent may give up while it waits),
// SubagentRouter (native sub-agents and tool origins), DebugCapture (the
// debug panel's lines), SessionOps (the session's id, its creation, load and
// setters), SessionState (modes, models, commands, options) and ProcessMarks
// (what the manager notes between turns). RequestLoop, made by Start, reads
// and answers what the agent sends on its own initiative through these
// parts; ProcessWatch, made beside it, turns an end of output or an exit
// nobody asked for into one failure. The parts never call one another, the
// process or a callback while holding their lock.
//
// Thread-safety: thread-safe. The process's own locks (handler, environment,
// tasks) are leaves as well: held only while their own fields are read or
// written. Exactly two locks are held around a call out, each for an order
// that must hold: the prompt dispatch lock, from the change to "prompting"
// through the prompt's send (and by a steering message from its check of the
// state through its send), so a steering message never goes out before the
// prompt it steers; and SessionState's event-order lock, from a change of
// mode, model or options to the emission of its event (by SessionOps's
// setters and the request loop), so the events go out in the order the
// state changed. Neither is taken under any other lock, nor one under the
// other. Stop calls run one at a time under a lock only Stop takes, first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc/methods.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "base/task.h"
#include "config/system_config.h"
#include "providers/acp/client.h"
#include "providers/acp/errors.h"
#include "providers/acp/events.h"
#include "providers/acp/process/agent_child.h"
#include "providers/acp/process/cancel_notice.h"
#include "providers/acp/process/capability_router.h"
#include "providers/acp/process/debug_buffer.h"
#include "providers/acp/process/debug_capture.h"
#include "providers/acp/process/event_stream.h"
#include "providers/acp/process/native_subagents.h"
#include "providers/acp/process/permission_waits.h"
#include "providers/acp/process/process_identity.h"
#include "providers/acp/process/process_lifecycle.h"
#include "providers/acp/process/process_marks.h"
#include "providers/acp/process/process_watch.h"
#include "providers/acp/process/prompt_slot.h"
#include "providers/acp/process/request_loop.h"
#include "providers/acp/process/session_load.h"
#include "providers/acp/process/session_ops.h"
#include "providers/acp/process/session_state.h"
#include "providers/acp/process/tool_origins.h"
#include "providers/acp/session_update.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

inline const base::Error ErrNoSession = base::Error::New("no session created");
inline const base::Error ErrSteeringUnavailable =
    base::Error::New("ACP steering requires an advertised extension and active session");

struct ProcessConfig {
  std::string id;
  std::string provider_name;
  std::string chat_id;
  std::string session_kind;  // empty: "regular_chat"
  std::string agent_name;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string launch_fingerprint;  // see ProcessIdentity
  // What the marks of this launch and of every other launch with the same
  // family begin with ("<family>.<launch number>"); empty: the process's id.
  // A chat's launches share ChatMarkFamily, so that what any of them left
  // is found by the chat's own stop (base::EndMarkedFamily).
  std::string mark_family;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
  std::string work_dir;
  std::optional<log::Logger> logger;
  CapabilityHandlerPtr handler;
  bool env_complete = false;  // `env` is the child's whole environment
  bool debug_enabled = false;
  std::optional<config::SystemConfig> system_config;
  // The longest line read from the agent.
  size_t max_line_bytes = size_t{64} << 20;
  // How long a loaded session may go on replaying its history after the
  // agent's answer to session/load, all of it still history; long enough
  // for a long chat.
  std::chrono::milliseconds load_replay_limit{30000};
  // An agent stopped before it answered initialize may be in the middle of
  // its own setup (npx unpacking the agent into its cache), which any
  // signal may cut half written: it is sent none until it answers
  // initialize, ends, or has had this long, and is then stopped as a ready
  // agent is. The wait runs on a task `linger` starts (its owner's, joined
  // at its shutdown), given a context that cuts it short when it ends; the
  // stop itself returns at once. Without `linger` such a stop is the
  // ordinary one. `linger` is given the launch's mark too: its processes
  // are the setup being finished, ended by the task, not before it.
  std::chrono::milliseconds starting_stop_grace{30000};
  std::function<void(const std::string& mark, std::function<void(const base::Context& hurry)>)>
      linger;
};

// A snapshot for the turn executor and the server.
struct ProcessStatus {
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  std::chrono::system_clock::time_point started_at;
  std::string agent_name;
  std::string agent_version;
  std::string error;
  int64_t pid = 0;
  std::map<std::string, std::string> env;  // secret-looking values redacted
};
nlohmann::ordered_json ProcessStatusToJSON(const ProcessStatus& s);

// The status form of an environment map: secret values (base::isSecretEnvValue)
// become "[REDACTED]".
std::map<std::string, std::string> RedactedEnvMap(const std::map<std::string, std::string>& env);

// The mark family every launch of the chat's agent carries.
std::string ChatMarkFamily(std::string_view chat_id);
// The number the latest launch of this program took; a launch begun after
// this is read takes a higher one.
uint64_t LastLaunchNumber();

class Process {
 public:
  explicit Process(ProcessConfig config);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // ---- life cycle
  base::Status Start();
  base::Status Initialize(const base::Context& ctx, const std::optional<ClientInfo>& info);
  // Always succeeds; safe to call more than once. Ends the agent, its
  // group, its terminals and every process carrying this launch's mark.
  base::Status Stop();
  // The same but for the marked processes: the jobs the agent started for
  // the user (a dev server, a watcher) run on. For Velmora's own stops (an
  // idle agent, a restart), where the user ended nothing.
  base::Status StopAgent();

  // ---- state: where the process is in its life, its error, its
  // readiness and what the agent advertised in its initialize reply
  const ProcessLifecycle& Lifecycle() const { return lifecycle_; }
  ProcessLifecycle& Lifecycle() { return lifecycle_; }
  ProcessStatus GetStatus() const;
  // Who the process was started for (fixed at construction).
  const ProcessIdentity& Identity() const { return identity_; }
  pid_t Pid() const;

  // ---- events: subscribed to, read, drained; the manager also emits an
  // event from outside the session (a pending permission request of the
  // chat) into it, as the process's own events go.
  EventStream& Events() { return events_; }
  // Events().DrainBetweenTurns for whether the last prompt was cancelled.
  std::vector<ACPEventPtr> DrainBetweenTurnEvents();

  // ---- turns
  // Validates the scope, makes sure the handler slot holds a router and
  // binds the turn.
  base::Result<BindingToken> BindTurnBinding(TurnBinding binding);
  CapabilityHandlerPtr capabilityHandler() const;

  // Runs one prompt turn (see prompt.cc); with `ctx` already done it sends
  // nothing and returns its error.
  base::Status SendPrompt(const base::Context& ctx, const std::vector<std::string>& blocks);
  // The turn in progress as its caller sees it (opened, closed, waited
  // for, cancelled).
  PromptSlot& Prompt() { return prompt_; }
  const PromptSlot& Prompt() const { return prompt_; }
  struct SteeringOutcome {
    std::string outcome;
    std::string reason;
  };
  base::Result<SteeringOutcome> SendSteering(const base::Context& ctx,
                                             const std::vector<std::string>& blocks);

  // Native sub-agent sessions were offered and accepted (codex-acp only).
  bool NativeSubagentsEnabled() const { return subagents_.Enabled(); }

  // ---- the session: made, loaded and set through Sessions() (its id too);
  // the values the agent keeps for it read through Session()
  SessionOps& Sessions() { return sessions_; }
  const SessionOps& Sessions() const { return sessions_; }
  const SessionState& Session() const { return session_state_; }

  // ---- flags and timestamps the manager and the prompt envelope keep here
  ProcessMarks& Marks() { return marks_; }
  const ProcessMarks& Marks() const { return marks_; }
  std::chrono::system_clock::time_point StartedAt() const { return started_at_; }

  // ---- debug capture: the panel's copy of the lines exchanged with the agent
  DebugCapture& Debug() { return debug_; }
  const DebugCapture& Debug() const { return debug_; }

  void SetCustomEnv(std::map<std::string, std::string> env);
  ToolCallTracker& Tracker() { return tracker_; }
  Client* GetClient() { return client_.get(); }

 private:
  friend class ProcessTestPeer;

  // state
  void setState(std::string_view state);
  void setError(const ClassifiedError& ce);
  // Ready after a session opened or a prompt ended, unless a failure was
  // recorded meanwhile or a stop began (an agent that died as it answered
  // must not be handed the next prompt, and its failure, with the tail of
  // its standard error, is what the next turn reports); false then.
  bool settleReady();
  void notifyState(std::string_view state);

  // events
  void emitClassifiedError(const ClassifiedError& ce);

  // native sub-agent sessions, through subagents_
  // Ends the bound turn's running sub-agents ("disconnected"); with `emit`
  // their closing launch events are emitted.
  void finishNativeSubagents(bool emit);
  void go(std::string name, std::function<void()> fn);

  // prompt (prompt.cc)
  // `drop_count`: the client's count of dropped notifications the prompt
  // opened (Client::OpenDropCount).
  base::Status handlePromptReply(const Response& reply, std::chrono::steady_clock::time_point start,
                                 uint64_t drop_count);

  std::chrono::seconds configSeconds(int64_t value, int64_t fallback) const;
  base::Status stop(bool marked_too);

  // ---- fields
  const ProcessConfig config_;
  const ProcessIdentity identity_;
  // What the agent and every process it or its terminals start carry, and
  // are ended by at the stop (base/agent_mark.h).
  const std::string mark_;
  log::Logger logger_;

  // the process's own stop token, not derived from any caller (cancel_
  // first: the constructor fills it while making ctx_)
  base::Context::CancelFunc cancel_;
  base::Context ctx_;

  SubagentRouter subagents_;  // its own lock

  SessionState session_state_;  // its own locks, and the order of its events

  // Its own lock. Shared with a stop that lets a starting agent end in
  // its own time after the process let go of it.
  std::shared_ptr<AgentChild> child_;
  // Initialize and a stop agree under this lock on whether the agent
  // answered before the stop began; when not, the stop waits for the
  // reply in `setup_pending_` and Initialize leaves it there.
  std::mutex setup_mu_;
  bool stop_began_ = false;
  // Initialize was answered: the agent is past its own setup.
  bool handshaken_ = false;
  std::shared_ptr<base::Channel<Response>> setup_pending_;
  // Its own lock; shared with the client, whose reader ends its waits and
  // may outlive the process (see `client_`).
  std::shared_ptr<PermissionWaits> permission_waits_ = std::make_shared<PermissionWaits>();
  // Shared with a stop that lets a starting agent finish its setup, which
  // reads the agent's answer after the process let go of it.
  std::shared_ptr<Client> client_;
  // Made by Start over the client; runs on its own task, joined before
  // the parts it uses go.
  std::unique_ptr<RequestLoop> requests_;
  // Made by Start beside the request loop; its two watchers run on tasks of
  // their own, joined likewise.
  std::unique_ptr<ProcessWatch> watch_;

  mutable std::shared_mutex handler_mu_;
  CapabilityHandlerPtr handler_;

  ProcessLifecycle lifecycle_;  // its own locks; declared before events_, which reads its gate

  std::chrono::system_clock::time_point started_at_;
  ProcessMarks marks_;  // its own lock

  mutable std::shared_mutex env_mu_;
  std::map<std::string, std::string> custom_env_;

  ToolCallTracker tracker_;

  DebugCapture debug_;  // its own lock

  EventStream events_;  // its own lock; open while the state is not stopping or stopped

  // Its own lock; over the parts above, its client attached by Start.
  SessionOps sessions_;

  // prompt lifecycle
  PromptSlot prompt_;           // its own lock
  CancelNotice cancel_notice_;  // its own lock
  // Held from the change to "prompting" through the prompt's send, and by a
  // steering message from its check of the state through its send, so a
  // steering message never goes out before the prompt it steers.
  std::mutex prompt_dispatch_mu_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int running_tasks_ = 0;
  base::TaskGroup tasks_;

  std::mutex stop_mu_;  // one Stop at a time

  // Runs right before every settle to "ready", on the settling caller's
  // thread; set by tests only (before that call), to order a watcher's
  // failure before the settle.
  std::function<void()> before_settle_ready_;
  // Runs right before a prompt's session/cancel is sent, on the prompt's
  // thread; set by tests only (before the prompt), to hold the notice back.
  std::function<void()> before_session_cancel_;
};

}  // namespace velmora::acp
