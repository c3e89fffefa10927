// The runner's agent (ACP) turn executor: one record that carries every
// agent operation of the runner. It drives the chats' agent child processes
// through an execution-on ACP Manager, relays a turn's permission requests,
// audit records, start-up story and session checkpoint to the server, turns
// the agent's events into "turn/update" notifications and ends every turn
// with exactly one "turn/lifecycle".
//
//   auto runner = acpexec::Runner::New({.mcp_base_url = mcp, .trust_all_paths = true});
//   options.push_back(runner::WithACPTurnRunner(runner));
//   ... the control client calls RunTurn on a task per agent turn ...
//   client->Close();
//   runner->Shutdown();  // every agent process ends with the runner
//
// The same record serves steering, session connect, state and process
// control, debug relays, process states and authentication discovery; those
// methods live in their own files beside this one.
//
// Thread-safety: thread-safe. Each concern has its own lock (session state,
// debug subscriptions, scope memory, remembered sender, steering) and no
// operation holds two of them at once; a lock of an agent process is only
// ever taken inside one of these, never the other way round.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "config/system_config.h"
#include "providers/acp/manager/manager.h"
#include "providers/acp/process/process.h"
#include "runner/services/services.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/message.h"
#include "runnerproto/steering.h"
#include "runnerproto/turn.h"
#include "runnertool/acpexec/spool.h"

namespace velmora::acpexec {

// Records of the steering, session-state and debug relay files.
struct SteeringExecution;
struct SessionStateSubscription;
struct DebugSubscription;
class GatedPort;

struct RunnerOptions {
  // Absent: the process's default logger.
  std::optional<log::Logger> logger;
  // Absent: the Manager loads the system configuration.
  std::optional<config::SystemConfig> system_config;
  // Base URL of the product's MCP tool servers; blank mounts none.
  std::string mcp_base_url;
  // Agents may touch files outside the turn's working directory.
  bool trust_all_paths = false;
  // The rest of the Manager's options (catalog sources, start-up window,
  // background checks); its logger and system configuration are the two
  // above.
  acp::ManagerOptions manager;
};

class Runner final : public runner::ACPTurnRunner, public runner::ACPSteeringRunner {
 public:
  // Builds the record over a new execution-on Manager. A failure to mount the
  // MCP tool servers is logged and the runner goes on without them.
  static std::shared_ptr<Runner> New(RunnerOptions options);

  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // True exactly when `provider` names an agent of the Manager's current
  // catalog; the name is compared as given (no trimming, no case folding).
  bool HandlesProvider(std::string_view provider) const override;

  // Runs one agent turn to its end; see runner.cc for the order of steps.
  // Sends exactly one TurnLifecycle through `emit`; the returned error is
  // for the caller's log only. `ctx` ends when the turn is cancelled.
  // It returns once the turn has ended, without waiting for the session
  // checkpoint report, which keeps `port` until it is done (Shutdown waits).
  base::Status RunTurn(const base::Context& ctx, const runnerproto::DispatchTurn& turn,
                       std::shared_ptr<runner::CallbackPort> port,
                       runner::MessageEmitter emit) override;
  // The same with the port optional: without one, permission requests are
  // denied and no history, checkpoint or provider event is exchanged.
  base::Status RunTurnWithPort(const base::Context& ctx, const runnerproto::DispatchTurn& turn,
                               std::shared_ptr<runner::CallbackPort> port,
                               runner::MessageEmitter emit);

  // Ends every subscription, then every agent process. Runs once; later
  // calls do nothing.
  void Shutdown();

  // ---- session connect, state and process control (session.cc)
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectSession(
      const base::Context& ctx, const runnerproto::ConnectACPSessionRequest& req,
      runner::MessageEmitter emit) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> GetSessionState(
      const base::Context& ctx, std::string_view chat_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionMode(
      const base::Context& ctx, std::string_view chat_id, std::string_view mode_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionModel(
      const base::Context& ctx, std::string_view chat_id, std::string_view model_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetSessionConfigOption(
      const base::Context& ctx, std::string_view chat_id, std::string_view config_id,
      std::string_view value) override;
  base::Result<runnerproto::StopACPProcessResponse> StopProcess(
      const base::Context& ctx, const runnerproto::StopACPProcessRequest& req) override;

  // ---- debug relays, process states, auth discovery (debug_relay.cc)
  base::Status SetDebugEnabled(const base::Context& ctx, bool enabled,
                               runner::MessageEmitter emit) override;
  base::Status SetRuntimeConfig(const base::Context& ctx,
                                const runnerproto::SetACPRuntimeConfigRequest& req,
                                runner::MessageEmitter emit) override;
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverAuthMethods(
      const base::Context& ctx, const runnerproto::DiscoverACPAuthMethodsRequest& req) override;
  // One state per registered agent process, scope ids from the scope memory.
  std::vector<runnerproto::ACPProcessState> ActiveProcessStates() const;

  // ---- steering (steering.cc)
  base::Result<runnerproto::TurnSteerReceipt> SteerTurn(
      const base::Context& ctx, const runnerproto::TurnSteerRequest& req) override;

  // The Manager (tests and the composition of the runner program).
  acp::Manager& manager() const { return *manager_; }

 private:
  friend class RunnerTestPeer;  // the package's tests reach the turn-side helpers
  explicit Runner(RunnerOptions& options);

  // ---- the turn (runner.cc)
  // Start-up provider events of a new process, under a 10 s context the
  // turn's cancellation does not end (startup_events.cc).
  void reportProviderEvents(const base::Context& ctx, runner::CallbackPort* port,
                            const std::shared_ptr<acp::Process>& process,
                            const runnerproto::DispatchTurn& dispatch);
  // The session checkpoint, on a task of its own.
  void reportCheckpoint(const base::Context& ctx, std::shared_ptr<runner::CallbackPort> port,
                        const std::string& session_id, const runnerproto::DispatchTurn& dispatch);

  // ---- scope memory and the remembered sender (scope_memory.cc)
  void rememberScope(const std::string& chat_id, const std::string& workspace_id,
                     const std::string& account_id);
  std::string workspaceIDForChat(const std::string& chat_id) const;
  std::string accountIDForChat(const std::string& chat_id) const;
  void rememberDebugEmitter(const runner::MessageEmitter& emit);
  // Sends through the remembered sender; dropped when there is none.
  void emitDebugMessage(runnerproto::Message record) const;

  // ---- steering (steering.cc)
  // Registers the turn as the chat's latest for steering.
  std::shared_ptr<SteeringExecution> captureSteeringExecution(
      const base::Context& ctx, const std::shared_ptr<acp::Process>& process,
      const runnerproto::DispatchTurn& dispatch);
  // Marks the turn over and waits for a delivery still in flight.
  void finishSteeringExecution(const std::shared_ptr<SteeringExecution>& execution);
  // Whether a delivery of the turn ended uncertain (read under the lock).
  bool steeringExecutionFenced(const std::shared_ptr<SteeringExecution>& execution) const;
  // The chat's process as the Manager has it, null when execution is off.
  // Taken before steering_mu_: no process reference may be dropped under it,
  // since a process's destructor stops it and a stop reads steering.
  std::shared_ptr<acp::Process> registeredSteeringProcess(const std::string& chat_id) const;
  // Why the turn cannot be steered now, empty when it can; steering_mu_ held.
  std::string steeringRefusalLocked(const SteeringExecution& execution,
                                    const std::shared_ptr<acp::Process>& registered) const;
  // The chat's steering capability for its session-state snapshots;
  // `registered` is registeredSteeringProcess(chat_id).
  runnerproto::ACPSteeringCapability steeringCapability(
      const std::string& chat_id, const std::shared_ptr<acp::Process>& registered) const;

  // ---- session state (session.cc)
  void ensureSessionStateSubscription(const std::string& chat_id, const std::string& workspace_id,
                                      const std::shared_ptr<acp::Process>& process,
                                      const runner::MessageEmitter& emit);
  // The chat's snapshot under a new sequence number.
  runnerproto::ACPSessionStateSnapshot nextSessionStateSnapshot(const std::string& chat_id,
                                                                const std::string& workspace_id);
  // The chat's snapshot under its current sequence number.
  runnerproto::ACPSessionStateSnapshot currentSessionStateSnapshot(const std::string& chat_id,
                                                                   const std::string& workspace_id);
  void clearSessionStateSubscriptions();
  // Draws the number (next or current) and reads the content under one lock.
  runnerproto::ACPSessionStateSnapshot numberedSessionStateSnapshot(const std::string& chat_id,
                                                                    const std::string& workspace_id,
                                                                    bool next);
  // `process` is the chat's process, taken before the snapshot lock.
  runnerproto::ACPSessionStateSnapshot sessionStateSnapshot(
      const std::string& chat_id, const std::string& workspace_id, int64_t seq,
      const std::shared_ptr<acp::Process>& process) const;

  // ---- debug relays (debug_relay.cc)
  // True when a new subscription was made.
  bool ensureDebugSubscription(const std::string& workspace_id, const std::string& chat_id,
                               const std::shared_ptr<acp::Process>& process,
                               const runner::MessageEmitter& emit);
  void emitBufferedDebug(const std::string& workspace_id,
                         const std::shared_ptr<acp::Process>& process,
                         const runner::MessageEmitter& emit);
  void emitACPProcessState(const std::string& workspace_id, const std::string& account_id,
                           const std::shared_ptr<acp::Process>& process,
                           const runner::MessageEmitter& emit);
  void clearDebugSubscriptions();
  void removeDebugSubscription(const std::string& chat_id);
  // The Manager's process-stop callback.
  void handleProcessStopped(const std::shared_ptr<acp::Process>& process);

  std::unique_ptr<acp::Manager> manager_;
  log::Logger logger_;
  bool trust_all_paths_ = false;
  std::function<bool(std::string_view)> handles_;

  std::mutex session_state_mu_;
  std::map<std::string, std::shared_ptr<SessionStateSubscription>> session_state_subscriptions_;
  std::map<std::string, int64_t> session_state_seq_;
  // Held while a snapshot's number is drawn and its content read, so a
  // higher number never carries older content; taken before any other lock.
  std::mutex session_snapshot_mu_;

  std::mutex debug_mu_;
  std::map<std::string, std::shared_ptr<DebugSubscription>> debug_subscriptions_;

  mutable std::shared_mutex workspace_mu_;
  std::map<std::string, std::string> workspaces_;
  std::map<std::string, std::string> accounts_;

  mutable std::shared_mutex debug_emit_mu_;
  runner::MessageEmitter debug_emit_;

  mutable std::mutex steering_mu_;
  std::map<std::string, std::shared_ptr<SteeringExecution>> steering_executions_;

  AttachmentLifetimes attachments_;

  std::once_flag shutdown_once_;
  // Checkpoint reports and other tasks that outlive one call; declared last
  // so they are joined before anything they use goes away.
  base::TaskGroup tasks_;
};

// ---- parts of the turn, for the tests

// The content of the last message whose role is "user" in any letter case;
// empty when there is none (a blank content is a prompt).
std::string PromptContent(const runnerproto::DispatchTurn& turn);

// The Manager's resume hint: none for a blank "resume_acp_session_id", else a
// load of the trimmed id.
std::optional<acp::ResumeDecisionContext> ResumeDecisionFromDispatch(
    const runnerproto::DispatchTurn& turn);
// The Manager's request for the turn (history provider and attachments are
// the caller's to set).
acp::SendMessageRequest ACPSendRequestFromDispatch(const std::string& prompt,
                                                   acp::TurnHandler handler,
                                                   const runnerproto::DispatchTurn& turn);
// The failed lifecycle of a send that did not start the prompt: the
// classified message for users and its structured error.
runnerproto::TurnLifecycle FailedLifecycleFromSendError(const std::string& turn_id,
                                                        const std::string& provider_name,
                                                        const base::Error& err);
// The chat's earlier conversation from the server, within 10 s; any failure
// gives no messages, so the prompt goes out without history.
acp::HistoryProvider CallbackHistoryProvider(std::shared_ptr<runner::CallbackPort> port,
                                             std::string chat_id, std::string turn_id);
// The start-up provider events of a new process, in the order they are sent.
std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloads(
    const acp::Process* process, const runnerproto::DispatchTurn& turn);
std::vector<runnerproto::ProviderEventPayload> ACPStartupProviderEventPayloadsFromDecision(
    const acp::Process& process, std::string_view strategy, std::string_view reason,
    bool load_attempted, std::string_view load_failure_reason,
    const runnerproto::DispatchTurn& turn);
// One event through the port; nothing without a port, a chat id or a type.
base::Status ReportProviderEvent(const base::Context& ctx, runner::CallbackPort* port,
                                 std::string_view turn_id,
                                 runnerproto::ProviderEventPayload payload);

}  // namespace velmora::acpexec
