// Manager: the runner's owner of agent processes, one live process per chat.
//
// The runner builds one (NewManager) and keeps it for its life: per chat it
// starts an agent process on demand, reuses it across turns while the chat
// asks for the same agent in the same role (provider, session kind, agent
// name, workflow instance and workflow id), and stops and replaces it when
// not. The server never builds one: it holds a Catalog and the permission
// pipeline of its own.
//
//   auto m = acp::NewManager({.logger = logger});
//   auto sent = m->SendMessage(turn_ctx, {.chat_id = "c1", .provider_name = "codex-acp",
//                                          .work_dir = "/w", .content = "hi",
//                                          .turn_binding = binding});
//   while (auto ev = sent->process->Events().Queue().Receive(turn_ctx)) ...;  // until "complete"
//   m->Shutdown();
//
// A failed start that would fail the same way again (the agent's refusal,
// a program that cannot be launched) is kept for the chat: later messages
// for the same agent fail at once with the same ClassifiedError until
// StartProcess retries or the chat's process is stopped. A start that ran
// out of its window, and an agent that ended on its own while idle, are
// not kept: the next message starts the agent again. Nothing retries by
// itself.
//
// A stop reaches a process still starting or settling its loaded session,
// or waiting for an earlier launch's stop to end, as well as a ready one:
// the message waiting for it ends cancelled.
//
// Thread-safety: thread-safe. The chat mutex is the outermost lock and only
// StartProcess and SendMessage take it (a start their caller stopped
// waiting for keeps it on its own task until it ends); under it the registry lock, the
// runtime record lock, the retained-debug lock and the remembered-config
// lock are taken briefly and never two at once; a Process's own locks come
// last. No Manager lock is held across a call into an agent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "config/system_config.h"
#include "providers/acp/catalog/binary_installer.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/catalog/launch.h"
#include "providers/acp/catalog/registry_refresh.h"
#include "providers/acp/manager/bootstrap.h"
#include "providers/acp/manager/chat_runtime.h"
#include "providers/acp/manager/decorators.h"
#include "providers/acp/manager/mcp_mounts.h"
#include "providers/acp/permissions/pending_permissions.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/process/capability_handler.h"
#include "providers/acp/process/capability_router.h"
#include "providers/acp/process/process.h"
#include "providers/acp/process/prompt_envelope.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

inline constexpr std::string_view kSessionKindRegularChat = "regular_chat";
inline constexpr std::string_view kSessionKindWorkflowAgent = "workflow_agent";

inline constexpr std::string_view kStrategyLoadSession = "load_session";
inline constexpr std::string_view kStrategyNewSessionWithHandover = "new_session_with_handover";

// The workflow strategies, the decoration result and the config defaults
// are those of decorators.h and bootstrap.h.

// ---- Requests --------------------------------------------------------------------

// The server's resume hint for a chat's next process.
struct ResumeDecisionContext {
  std::string requested_provider_type;
  std::string requested_provider_name;
  std::string last_visible_message_id;
  std::string last_visible_message_role;
  std::string last_visible_message_content;
  std::string last_completed_message_id;
  std::string last_completed_provider_type;
  std::string last_completed_provider_name;
  std::string last_completed_provider_model;
  std::string last_completed_acp_session_id;
  std::string initial_strategy;  // kStrategyLoadSession or kStrategyNewSessionWithHandover
  std::string initial_reason;
  bool load_attempted = false;
  std::string load_failure_reason;

  // The agent session to load: the last completed ACP session id, trimmed.
  std::string TargetSessionID() const;
};

// The capability handler a request brings, with the ports of it the manager
// uses. Whoever builds the handler names them here, rather than the manager
// finding them by a cast, so a wrapper around a handler cannot lose one
// unseen.
struct TurnHandler {
  CapabilityHandlerPtr handler;  // null: the manager builds a default one
  // Where the manager installs the agent's permission callback, and reads
  // the handler's own back when it prefers that one: the port of the
  // handler the turn runs with (the binding's, which is `handler` unless the
  // binding names another). Null: that handler takes no callback.
  std::shared_ptr<PermissionCallbackHolder> permission_callback;

  // A default handler serves as both.
  static TurnHandler Of(std::shared_ptr<DefaultCapabilityHandler> h) { return {h, h}; }
};

// What a chat needs for a process.
struct StartProcessRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string database_path;
  std::string provider_name;
  std::optional<Provider> provider_override;
  std::string session_kind;  // empty: "regular_chat"
  std::string agent_name;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<agentpolicy::ACPPolicy> acp_policy;
  std::string work_dir;
  std::optional<SessionNewParams> session_params;
  std::optional<ResumeDecisionContext> resume_decision;
  std::vector<DebugMessage> startup_debug_carryover;
  std::vector<Message> history;
  TurnHandler handler;
  TurnBinding turn_binding;
  std::string mcp_token;
  // The chat's picks as the server keeps them; taken only when the manager
  // holds none for the chat (see RememberedChatConfigStore::Seed).
  std::optional<RememberedChatConfig> chat_picks;
};

// One turn for an agent.
struct SendMessageRequest {
  std::string chat_id;
  std::string workspace_id;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string database_path;
  std::string provider_name;
  std::optional<Provider> provider_override;
  std::string session_kind;
  std::string agent_name;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<agentpolicy::ACPPolicy> acp_policy;
  std::string work_dir;
  std::optional<ResumeDecisionContext> resume_decision;
  std::string content;
  std::vector<Message> history;
  HistoryProvider history_provider;
  std::vector<ACPAttachment> attachments;
  std::string model;  // not read on the start and prompt path
  TurnHandler handler;
  TurnBinding turn_binding;
  std::string mcp_token;
  std::optional<RememberedChatConfig> chat_picks;  // as StartProcessRequest's
};

struct SendMessageResult {
  std::shared_ptr<Process> process;
  // True when the chat had no process that passed the reuse test when the
  // call began.
  bool started_process = false;
  // Events left in a reused process's queue since its previous prompt.
  std::vector<ACPEventPtr> between_turn_events;
};

// ---- Status ----------------------------------------------------------------------

// A chat's visible runtime state (JSON: phase, provider_name, started_at,
// error, acp_error, recovery, auth_methods; all but phase left out when empty).
struct ChatRuntimeStatus {
  ChatRuntimePhase phase{kPhaseIdle};
  std::string provider_name;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::string error;
  std::optional<NormalizedError> acp_error;
  std::optional<RecoveryHint> recovery;
  std::vector<AuthMethod> auth_methods;
};
nlohmann::ordered_json ChatRuntimeStatusToJSON(const ChatRuntimeStatus& s);

struct AuthDiscoveryResult {
  std::vector<AuthMethod> methods;
  std::vector<DebugMessage> debug_messages;
};

// ---- Registry --------------------------------------------------------------------

// No prompt in flight and no activity since `cutoff`: the idle reaper's test.
bool IdleSince(const Process& p, std::chrono::system_clock::time_point cutoff);

// Live processes by chat id, at most one per chat. A process is never stopped
// while the lock is held.
class Registry {
 public:
  explicit Registry(log::Logger logger) : logger_(std::move(logger)) {}
  std::shared_ptr<Process> Get(const std::string& chat_id) const;
  // Get for a message about to use the process: its activity is marked
  // under the lock, so the idle reaper (TakeIdle) either took it before or
  // sees it busy.
  std::shared_ptr<Process> GetForUse(const std::string& chat_id) const;
  // "process already exists for chat %s (process_id: %s)" when taken.
  base::Status Register(std::shared_ptr<Process> process);
  // With `only`, nothing unless that is the chat's process.
  std::shared_ptr<Process> Unregister(const std::string& chat_id, const Process* only = nullptr);
  // Unregister of `only` while it is still idle since before `cutoff` (no
  // prompt in flight, no activity since), judged under the lock.
  std::shared_ptr<Process> TakeIdle(const std::string& chat_id, const Process& only,
                                    std::chrono::system_clock::time_point cutoff);
  // Unregister, then stop outside the lock; the stop error is logged and returned.
  base::Status StopAndUnregister(const std::string& chat_id);
  std::vector<std::shared_ptr<Process>> List() const;

 private:
  log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Process>> processes_;
};

// ---- Manager ---------------------------------------------------------------------

struct ManagerOptions {
  log::Logger logger;
  // Null: the system configuration is loaded (its defaults when that fails).
  std::optional<config::SystemConfig> system_config;
  // The catalog's sources; the defaults read the user cache and the snapshot.
  CatalogOptions catalog;
  // The permission pipeline of the creator. Null: the Manager builds both,
  // and its pipeline refuses at once what nobody could answer.
  std::shared_ptr<PendingPermissionRegistry> pending_permissions;
  std::shared_ptr<PermissionRequestHandler> permission_handler;
  // One start attempt's window for initialize and session setup.
  std::chrono::nanoseconds startup_window = std::chrono::seconds(60);
  // An agent stopped before it answered initialize (by a stop, the window's
  // end or the shutdown) may be writing its own setup, as npx unpacking
  // into its cache, which a signal may cut half written: it is left, on a
  // task of the manager, until it answers initialize or has had this long,
  // and then stopped as a ready agent is. Every later start of the same
  // launch, in any chat, waits for it, so two launches never write that
  // setup at once.
  std::chrono::milliseconds starting_stop_grace = std::chrono::seconds(30);
  // What the shutdown leaves such agents of that grace: the runner's end
  // must come within what the server gives it, so they are SIGKILLed after
  // this (the same grace a ready agent gets after SIGTERM).
  std::chrono::milliseconds starting_stop_grace_at_shutdown = std::chrono::seconds(2);
  // Runs the start-up registry check on a background task.
  bool startup_registry_check = true;
  // Starts the idle reaper's own ticker; off, ReapIdleProcesses drives it.
  bool reaper_ticker = true;
  // Tests: runs when the reaper has picked a chat's process as idle, before
  // it takes it (a message may come just then).
  std::function<void(const std::string& chat_id)> on_idle_pick;
  // The default handlers reach any path, not only the work directory.
  bool trust_all_paths = false;
  // The permission callback a turn's handler already carries wins over the
  // Manager's pipeline (the runner's handlers ask the server).
  bool prefer_handler_permission_callback = false;
  // Told of every process the Manager stops, and of every chat whose idle
  // process the reaper stopped (null: nobody).
  std::function<void(const std::shared_ptr<Process>&)> on_process_stop;
  std::function<void(const std::string&)> on_idle_stop;
  // Hears a permission request of a chat without a process (null: logged).
  std::function<void(const std::string&, const ACPEvent&)> no_process_permission_emitter;
  // The audit sink of a default handler, by workspace and chat (null: none).
  std::function<std::shared_ptr<AuditSink>(const std::string&, const std::string&)>
      audit_sink_factory;
  // Extra environment per agent name, read at every start (null: none).
  std::function<std::map<std::string, std::map<std::string, std::string>>()> env_overrides;
  // The MCP servers every session mounts, before ConfigureVelmoraMCPMounts.
  std::vector<MCPMountProviderPtr> mcp_mount_providers;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- configuration set right after construction
  // Appends the product's two tool-server mounts for `base_url`.
  base::Status ConfigureVelmoraMCPMounts(std::string_view base_url);

  // ---- the catalog and the permission pipeline
  Catalog& GetCatalog() { return *catalog_; }
  const std::shared_ptr<PendingPermissionRegistry>& PendingPermissions() const {
    return pending_permissions_;
  }
  const std::shared_ptr<PermissionRequestHandler>& PermissionHandler() const {
    return permission_handler_;
  }

  // ---- processes
  // Makes sure the chat has a ready process, ignoring a kept failure.
  base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx,
                                                      StartProcessRequest req);

  // Starts one turn and returns once its prompt runs on a task of its own;
  // the turn's output arrives through the returned process's events.
  //
  // `ctx` must stay alive (not cancelled, not past its deadline) for the
  // whole turn, not just this call: when it ends, the running prompt is
  // cancelled. The runner's turn executor passes its turn context.
  base::Result<SendMessageResult> SendMessage(const base::Context& ctx, SendMessageRequest req);

  // ---- controls
  void SetEnableDebug(bool on);
  void SetIdleTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds IdleTimeout() const;
  // The user's stop: the chat's agent, and every job any launch of it
  // started until now.
  base::Status StopProcess(const std::string& chat_id);
  // Every job any launch of the chat's agent started until now, for a chat
  // whose agent is gone already (an idle stop let them run on).
  void EndChatJobs(const std::string& chat_id);
  // One of our own stops, for a chat that moves to another agent or a
  // model: the chat's agent and its group only; the jobs it started for the
  // user run on until the chat's end or the user's stop.
  base::Status StopAgent(const std::string& chat_id);
  // Forgets a chat's kept start failure (it has no process to stop), so its
  // next message tries the agent again: the user may have mended it outside.
  void ForgetFailedStart(const std::string& chat_id);
  base::Result<AuthDiscoveryResult> GetAuthMethodsWithProvider(
      const base::Context& ctx, const std::string& provider_name,
      const std::optional<Provider>& override_provider);
  std::optional<SessionModes> GetSessionModes(const std::string& chat_id) const;
  base::Status SetSessionMode(const base::Context& ctx, const std::string& chat_id,
                              const std::string& mode_id);
  std::optional<SessionModels> GetSessionModels(const std::string& chat_id) const;
  base::Status SetSessionModel(const base::Context& ctx, const std::string& chat_id,
                               const std::string& model_id);
  std::optional<std::vector<AvailableCommand>> GetSessionCommands(const std::string& chat_id) const;
  std::optional<std::vector<ConfigOption>> GetSessionConfigOptions(
      const std::string& chat_id) const;
  base::Status SetSessionConfigOption(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& config_id, const std::string& value);
  // What the chat picked (each successful setter, each mode change its agent
  // reported during a turn), with the provider it was picked for; absent
  // when it picked nothing the manager knows of.
  std::optional<RememberedChatConfig> ChatPicks(const std::string& chat_id) const;
  std::optional<ProcessStatus> GetProcessStatus(const std::string& chat_id) const;
  std::optional<ProcessStatus> GetSessionProcessStatus(const std::string& chat_id) const;
  ChatRuntimeStatus GetChatRuntimeStatus(const std::string& chat_id) const;
  // One reaping pass (the reaper's tick); `now` is the clock's reading.
  void ReapIdleProcesses(std::chrono::system_clock::time_point now);
  // Stops every process, the starting ones too; runs once.
  void Shutdown();

  // The registered process of a chat (tests and the turn executor).
  std::shared_ptr<Process> GetProcess(const std::string& chat_id) const {
    return registry_.Get(chat_id);
  }
  // Every registered process, in no particular order (the turn executor's
  // debug switch and process states).
  std::vector<std::shared_ptr<Process>> RegisteredProcesses() const { return registry_.List(); }
  std::optional<RetainedDebugTrace> RetainedDebugTraceFor(const std::string& chat_id) const {
    return runtime_.TraceFor(chat_id);
  }

 private:
  struct SessionSetup {
    StartupDecision decision;
    bool restart = false;
    std::optional<base::Error> err;
    std::vector<MCPServerConfig> mcp_servers;  // the session's list, mounts included
  };

  // A chat's lock. Unlike a mutex it may be given back on another thread
  // than the one that took it: a start its caller stopped waiting for (a
  // loaded session still settling) keeps the chat until it ends. A caller
  // waiting for it stops waiting when its context ends.
  class ChatGate {
   public:
    // False, without the gate, once `ctx` ended first.
    bool Take(const base::Context& ctx);
    void Give();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_ = false;
  };
  // The chat's lock as one caller holds it; it gives the lock back at its
  // end unless a start took it over.
  struct ChatHold {
    explicit ChatHold(std::shared_ptr<ChatGate> g) : gate(std::move(g)) {}
    ~ChatHold() {
      if (held) gate->Give();
    }
    ChatHold(const ChatHold&) = delete;
    ChatHold& operator=(const ChatHold&) = delete;
    bool Take(const base::Context& ctx) { return held = gate->Take(ctx); }
    std::shared_ptr<ChatGate> gate;
    bool held = false;
  };

  // readiness (manager.cc)
  std::shared_ptr<ChatGate> getChatMutex(const std::string& chat_id);
  base::Result<std::shared_ptr<Process>> ensureReadyLocked(const base::Context& ctx, bool retry,
                                                           StartProcessRequest req, ChatHold& hold);
  // Starts a new process on a task of its own. The caller waits for it,
  // and stops waiting when its context ends once the start no longer
  // heeds that end (a loaded session settling, the restore of the chat's
  // picks): the task then keeps the chat's lock until it is done.
  base::Result<std::shared_ptr<Process>> startAwayFromCaller(const base::Context& ctx, bool retry,
                                                             StartProcessRequest req,
                                                             ChatHold& hold);
  // `settling` is told when the start goes on past its caller's end.
  base::Result<std::shared_ptr<Process>> startNewProcessLocked(
      const base::Context& ctx, bool retry, StartProcessRequest req,
      const std::function<void()>& settling);
  base::Result<Provider> resolveProviderForStart(const StartProcessRequest& req) const;
  // A digest of what starting `req` would launch: the agent's definition
  // and the environment the settings add for it; "" when it resolves to no
  // agent.
  std::string launchFingerprint(const StartProcessRequest& req) const;
  PermissionCallback basePermissionCallback(const std::shared_ptr<PermissionCallbackHolder>& port,
                                            const std::string& chat_id);
  void configurePermissionCallback(const std::shared_ptr<PermissionCallbackHolder>& port,
                                   const std::string& chat_id,
                                   const PermissionCallbackDecorator& decorator);
  void emitPermissionEvent(const std::string& chat_id, const PendingPermissionRequest& req);
  std::vector<log::Attr> resumeLogArgs(const Process* p, const StartProcessRequest& req) const;
  std::string nextProcessID(std::string_view prefix);

  // sending and session setup (manager_send.cc)
  SessionSetup initializeProcessSession(const base::Context& ctx, Process& p,
                                        SessionNewParams params,
                                        const std::string& transport_preference,
                                        const StartProcessRequest& req,
                                        const std::function<void()>& settling);
  base::Status bindTurnCapabilityContext(Process* p, const StartProcessRequest& req);
  void runPromptTask(std::shared_ptr<Process> p, base::Context detached, base::Context caller,
                     std::vector<std::string> blocks, std::string chat_id);

  // the generic workflow bootstrap (manager_shaping.cc)
  // Records each mode or model change the agent of `p` reports while a
  // prompt of the chat is in flight as the chat's pick (the user approving
  // the end of a plan, say); changes it reports at other times are its own.
  void watchAgentSwitches(const std::shared_ptr<Process>& p, const std::string& chat_id,
                          const std::string& provider_name);
  base::Status runGenericWorkflowBootstrap(const base::Context& ctx,
                                           const std::shared_ptr<Process>& p,
                                           const StartProcessRequest& req);

  // controls (manager_controls.cc)
  std::shared_ptr<Process> currentSessionProcess(const std::string& chat_id) const;
  // kAgent: the agent process only (Process::StopAgent), for our own stops.
  enum class StopReach { kAgent, kLaunch };
  base::Status stopCurrentSessionProcess(const std::string& chat_id,
                                         StopReach reach = StopReach::kLaunch);
  void endChatJobsThrough(const std::string& chat_id, uint64_t launch);
  // The reaper's stop of `p`, an idle agent, and only of it.
  void stopIdle(const std::shared_ptr<Process>& p, std::chrono::system_clock::time_point now,
                std::chrono::system_clock::time_point cutoff);
  void startIdleReaper();
  // Runs the rest of a starting agent's stop on a task of ours, counted for
  // its chat and its launch (the digest of what it runs) until it ends.
  // `mark` is the stopped launch's: the chat's own stop spares its
  // processes until the task ends them.
  void linger(const std::string& chat_id, const std::string& launch, const std::string& mark,
              std::function<void(const base::Context&)> finish);
  // Until no stop of an earlier launch of `launch`, in any chat, is still
  // running; or until `ctx` ends or `waiting` is stopped (an error then).
  base::Status awaitLingering(const base::Context& ctx, const std::string& launch,
                              const Process& waiting);
  void wakeIdleReaper();
  // False once the manager ends; true after a tick or a wake.
  bool awaitReaperTick();

  log::Logger logger_;
  config::SystemConfig sys_config_;
  const std::chrono::nanoseconds startup_window_;
  const std::chrono::milliseconds starting_stop_grace_;
  const std::chrono::milliseconds starting_stop_grace_at_shutdown_;
  // Stops of starting agents still running, by a number of their own; the
  // hurry ends what is left of their grace at the shutdown.
  struct LingeringStop {
    std::string chat_id;
    std::string launch;
    std::string mark;
  };
  std::mutex lingering_mu_;
  std::condition_variable lingering_cv_;
  std::map<uint64_t, LingeringStop> lingering_;
  uint64_t lingering_next_ = 0;
  base::Context hurry_ctx_;
  base::Context::CancelFunc hurry_;
  const bool reaper_ticker_;
  const std::function<void(const std::string& chat_id)> on_idle_pick_;
  std::unique_ptr<Catalog> catalog_;
  Registry registry_;
  HistoryFormatter history_formatter_;
  ClientInfo client_info_{"velmora", "velmora", "dev"};
  std::atomic<int64_t> next_process_id_{0};
  std::atomic<bool> enable_debug_{false};
  const bool trust_all_paths_;
  std::shared_ptr<PendingPermissionRegistry> pending_permissions_;
  std::shared_ptr<PermissionRequestHandler> permission_handler_;
  const bool prefer_handler_permission_callback_;
  std::function<void(const std::string&, const ACPEvent&)> no_process_permission_emitter_;
  std::function<std::shared_ptr<AuditSink>(const std::string&, const std::string&)>
      audit_sink_factory_;
  OverridePolicyChain default_overrides_;
  std::vector<MCPMountProviderPtr> mcp_mount_providers_;
  std::function<std::map<std::string, std::map<std::string, std::string>>()> env_overrides_;

  mutable std::shared_mutex idle_timeout_mu_;
  std::chrono::nanoseconds idle_timeout_{0};
  std::function<void(const std::string&)> on_idle_stop_;
  std::function<void(const std::shared_ptr<Process>&)> on_process_stop_;

  // The agent's permission decorator per chat, for the turns a reused
  // process serves; set when the chat's process is registered.
  std::mutex permission_decorators_mu_;
  std::map<std::string, PermissionCallbackDecorator> permission_decorators_;

  std::mutex chat_mu_lock_;
  std::map<std::string, std::shared_ptr<ChatGate>> chat_mu_;
  ChatRuntimeRecords runtime_;

  // The session decorators by provider and kind (filled at construction),
  // and the mode, model and options each chat picked, across its processes;
  // the server keeps the same picks and seeds a manager started after them.
  StartProcessDecoratorRegistry start_process_decorators_;
  // Shared with the agent-mode watch of each registered process, which may
  // outlive a call into the manager.
  std::shared_ptr<RememberedChatConfigStore> remembered_config_ =
      std::make_shared<RememberedChatConfigStore>();

  std::once_flag reaper_once_;
  std::atomic<bool> reaper_started_{false};
  // Wakes the reaper's wait, so that a shorter time-out is heeded at once.
  std::mutex reaper_mu_;
  std::condition_variable reaper_cv_;
  bool reaper_woken_ = false;
  std::once_flag shutdown_once_;
  base::Context bg_ctx_;
  base::Context::CancelFunc bg_cancel_;
  base::TaskGroup tasks_;  // the registry check, the reaper and every prompt task
};

std::unique_ptr<Manager> NewManager(ManagerOptions options);

// A single text content block, {"type":"text","text":...}.
base::Result<std::vector<std::string>> CreateTextPrompt(std::string_view text);

// `ctx` made cancellable, with a deadline only for a positive time-out.
std::pair<base::Context, base::Context::CancelFunc> newPromptContext(
    const base::Context& ctx, std::chrono::nanoseconds timeout);

// The recovery hint after a failed session load: a new session with
// hand-over, load attempted, the reason (blank: "load_session_failed").
std::optional<ResumeDecisionContext> fallbackResumeDecision(
    const std::optional<ResumeDecisionContext>& d, std::string_view reason);

// The directory as an absolute, cleaned path that exists.
base::Result<std::string> resolveWorkDir(std::string_view path);

// The request's turn binding: none for an empty scope without a handler; a
// scope without a handler takes the request's handler; "acp manager: turn
// binding handler is required", "acp manager: invalid turn binding scope: ...".
base::Result<std::optional<TurnBinding>> turnBindingFromStartRequest(
    const StartProcessRequest& req);

bool canReuseProcessForRequest(const Process* p, const StartProcessRequest& req);

}  // namespace velmora::acp
