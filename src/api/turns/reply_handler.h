// ReplyHandler: the turn pipeline's one service object. It owns the
// in-memory turn registry, holds what a turn needs (store, event hub, the
// execution provider that reaches runners, usage accounting, the system
// prompt and debug log of direct-model turns) and runs each turn's task.
//
//   auto h = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
//       .store = store, .authorizer = authz, .exec_provider = ports.provider,
//       .turn_delivery = ports.delivery, ...});
//   // on the turn's own task:
//   h->handleLLMReply({.turn = turn, .chat = chat, .model = "gpt-4o", ...});
//
// Every dependency comes at construction. The authorizer is required:
// without one every check of authorizeChat fails closed.
//
// A turn's task (handleLLMReply, dispatchTurnViaRunner) runs on one thread;
// its processor, accumulator and saves are touched only there. Durable
// writes are synchronous on that task, so a slow store slows only its own
// turn.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/acp_session_plan_ports.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/assistant_persistence_latency.h"
#include "api/store/attachment_records.h"
#include "api/store/store.h"
#include "api/turns/chat_turn_runtime_registry.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/durable_tool_results.h"
#include "api/turns/events/stream_processor.h"
#include "api/turns/events/turn_event_writer.h"
#include "api/turns/llm/direct_llm_debug_log.h"
#include "api/turns/llm/direct_llm_system_prompt.h"
#include "api/turns/llm/provider_stream_latency.h"
#include "api/turns/steering_owner_port.h"
#include "api/turns/turn_dispatch_target.h"
#include "api/turns/turn_steering.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "execprovider/interfaces.h"
#include "mcp/registry.h"
#include "observability/agent_run_usage.h"
#include "observability/usage_accumulator.h"
#include "observability/usage_tracker.h"
#include "persistence/agent_run_repository.h"
#include "persistence/turn_event_store.h"
#include "providers/llm/adapter_registry.h"
#include "runnerproto/turn.h"
#include "runtime/contextplanner/system_prompt.h"
#include "runtime/turnruntime/service.h"

namespace velmora::api {

// The failure texts of a dispatch, as clients see them.
inline constexpr const char* kRunnerConnectionLostText =
    "execution runner connection lost before the turn completed (runner crashed or "
    "disconnected mid-turn)";
inline constexpr const char* kNoRunnerConfiguredText =
    "execution runner unavailable: no runner is configured for this server";
inline constexpr const char* kRunnerUnavailablePrefix = "execution runner unavailable: ";
inline constexpr const char* kEmptyLLMResponseText =
    "LLM provider completed without visible response";
// The end of a turn whose answer streamed but could not be stored.
inline constexpr const char* kAnswerNotSavedText =
    "the answer could not be saved; it is not in the chat's history";
inline constexpr const char* kUndeliveredNotificationText =
    "Your message couldn't be delivered to the agent and was not sent. Please try again.";

// How long a cancelled turn waits for its runner to close the delivery.
inline constexpr std::chrono::seconds kDefaultCancelDrainGrace{30};
// The least time between two progressive saves of a turn.
inline constexpr std::chrono::seconds kProgressiveSaveInterval{2};
// A progressive save also waits at least this many times as long as the
// last one took. Each save encodes and writes the whole answer so far, so
// at a fixed interval a long turn's saves would cost with the square of its
// length; this way they take at most a fifth of the turn, however long.
inline constexpr int kProgressiveSaveCostFactor = 4;

// "execution runner did not stop the turn within <grace> of its cancellation"
std::string cancelDrainExpiredText(std::chrono::nanoseconds grace);

// Where a chat's session works, as the turn needs it. The composition root
// answers it from the workspaces' session path resolver.
struct ChatSessionPath {
  std::string workspace_id;
  std::string session_id;
  std::string workspace_project_id;
  std::string worktree_path;
  std::string project_path;
  std::string workspace_name;
  std::string workspace_project_name;
};
using ChatSessionPathResolver = std::function<base::Result<ChatSessionPath>(
    const base::Context& ctx, const std::string& chat_id)>;

// The worktree watch interest of running turns (the session watch service).
class RuntimeWatchInterest {
 public:
  virtual ~RuntimeWatchInterest() = default;
  virtual base::Status HoldRuntime(const base::Context& ctx, const std::string& workspace_id,
                                   const std::string& holder, const std::string& session_id) = 0;
  virtual base::Status ReleaseRuntime(const base::Context& ctx, const std::string& holder) = 0;
};

// What a direct-model turn offers its model: the tool prompt entries and the
// workspace facts of the system prompt.
struct LLMToolEnvironment {
  std::vector<contextplanner::DirectLLMToolPrompt> tools;
  std::vector<std::string> tool_names;  // offered tools, first-seen order
  std::string workspace_name;
  std::string workspace_project_name;
  std::string workspace_path;
};
using LLMToolEnvironmentBuilder = std::function<base::Result<LLMToolEnvironment>(
    const base::Context& ctx, const ChatTurn& turn, const Chat& chat)>;

// The skill a "$name" prompt asks for.
struct ResolvedSkill {
  std::string name;
  std::string path;
  std::string content;
};
using SkillResolver = std::function<base::Result<ResolvedSkill>(
    const base::Context& ctx, const std::string& chat_id, const std::string& skill_name)>;

// Removes the in-memory pending permission requests of a chat; returns how
// many (the agent manager's registry).
using PendingPermissionDropper = std::function<int64_t(const std::string& chat_id)>;

// Observes each live turn event for the MCP tool-result bridge.
using TurnEventObserver = std::function<void(const std::string& turn_id, int64_t seq,
                                             const std::string& type, const std::string& data)>;

inline constexpr const char* kSessionPlanFailedPrefix =
    "workflow agent session plan resolution failed: ";

struct ReplyHandlerOptions {
  std::shared_ptr<Store> store;                                // required
  MessageStore* messages = nullptr;                            // the store when null
  std::shared_ptr<WorkspaceEventHub> workspace_events;         // a default hub when null
  std::shared_ptr<llm::AdapterRegistry> adapter_registry;      // may be null
  std::shared_ptr<observability::UsageTracker> usage_tracker;  // may be null
  persistence::TurnEventStore* turn_events =
      nullptr;  // the durable event side; none with the memory store
  runtimeevents::DurableEventPort* durable_events = nullptr;  // replay; none with the memory store
  // The store's durable runtime state (StorePorts); none with the memory store.
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;
  persistence::RuntimePendingPermissionRepository* runtime_pending_permissions = nullptr;
  persistence::RuntimeEventRepository* runtime_events = nullptr;
  // Where a finished turn leaves its chat's resume checkpoint and its
  // "turn_completed" provider event (StorePorts, both drivers); a null
  // writer skips its record.
  RunnerCallbackResumeCheckpointWriter* runner_checkpoints = nullptr;
  RunnerCallbackProviderEventWriter* runner_provider_events = nullptr;
  // The agent picks each chat keeps, handed to the runner with each agent
  // turn (StorePorts, SQLite only); null hands none.
  ChatACPPicksStore* chat_acp_picks = nullptr;
  std::string work_dir;
  ChatTurnManagerOptions turn_manager;  // the hook given here runs first
  // A turn manager shared with the other turn routes, whose own hook already
  // feeds the workspace hub; `turn_manager` is then unused.
  std::shared_ptr<ChatTurnManager> turns;
  // The turn runtime registry over `turns`, shared the same way; one over
  // the handler's turn manager and durable turn when null.
  std::shared_ptr<ChatTurnRuntimeRegistry> runtime_registry;
  TurnEventObserver mcp_tool_results;                                  // may be empty
  std::shared_ptr<DirectLLMSystemPromptTemplateLoader> prompt_loader;  // default files when null
  std::shared_ptr<DirectLLMDebugLogger> llm_debug_logger;              // the default log when null
  contextplanner::PromptLinks prompt_links;
  std::function<base::TimePoint()> now;  // the system clock when empty
  std::optional<log::Logger> logger;

  // Access checks, the runners and the workspace a turn works in.
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // required: checks fail closed without
  std::shared_ptr<execprovider::ExecutionProvider> exec_provider;
  // The release port of the same provider (its ExecutionProviderPorts): a
  // delivery whose runner ignored the cancel is given up through it; none:
  // the queue is only closed here.
  std::shared_ptr<execprovider::TurnDeliveryReleaser> turn_delivery;
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  std::shared_ptr<ExecutionTargetResolver> target_resolver;
  ExecutionTargetLookups target_lookups;  // the intents and bindings behind it
  std::shared_ptr<EnvironmentResumer> environment_resumer;
  std::shared_ptr<EnvironmentOperationLeaseStore> operation_leases;
  std::chrono::nanoseconds operation_lease_refresh_every{0};
  std::string mcp_token_secret;
  std::shared_ptr<RuntimeWatchInterest> session_watch;
  ChatSessionPathResolver session_paths;
  // Replaces the environment below when set (tests).
  LLMToolEnvironmentBuilder tool_environment;
  // The product's own tools of a direct-model turn's registry; none when
  // empty.
  std::function<base::Status(mcp::ToolRegistry& registry)> velmora_tools;
  // Where uploaded attachments are found: an earlier message's images go to
  // the model again and read_attachment reads through it. Without one,
  // stored attachments reach the model as their footer lines only and there
  // is no read_attachment.
  std::shared_ptr<AttachmentArtifactResolver> attachments;
  bool allow_host_path_attachments = false;  // as for the turn start
  SkillResolver skills;
  PendingPermissionDropper pending_permissions;
  std::function<void(const ToolActivity&, const ChatTurn&, const Chat&)> activity;
  std::chrono::nanoseconds cancel_drain_grace{0};  // 0 or less: 30 s
  // Creates an agent turn's steering owner; agent turns run unsteered when
  // empty or when it answers null.
  SteeringOwnerFactory steering_owners;
  // The agent catalogue (the server's ACP manager) and the session plan of
  // agent turns; an agent turn goes without launch spec, resume session or
  // plan when empty.
  ACPProviderSpecResolver acp_providers;
  ACPSessionPlanResolver acp_session_plan;
  // Drops an ended agent turn's state in the MCP tool result bridge.
  std::function<void(const std::string& turn_id)> forget_mcp_turn;
  // The store's agent runs (StorePorts), whose usage ledger a turn of a run
  // adds to; none: no ledger (the memory store keeps no agent runs).
  persistence::AgentRunRepository* agent_runs = nullptr;
};

// One dispatch of a turn to its runner. The caller keeps every pointer alive
// for the call.
struct DispatchTurnRequest {
  std::shared_ptr<ChatTurn> turn;
  const Chat* chat = nullptr;
  std::string provider_family;  // "acp"; anything else is "llm"
  std::string provider_name;
  std::string model;
  const Message* user_message = nullptr;
  std::vector<runnerproto::LLMMessage> history;
  std::vector<runnerproto::AttachmentPayload> runner_attachments;
  StreamProcessor* processor = nullptr;
  observability::UsageAccumulator* usage = nullptr;
  ProviderStreamLatencyTracker* latency = nullptr;
  base::TimePoint* last_save = nullptr;
  std::chrono::nanoseconds save_interval = kProgressiveSaveInterval;
  std::function<void(const std::string& kind, bool interrupted)> save;
  // Read once after each processed event and once after each save for the
  // save cadence (and then also the measure of what a save costs); the
  // handler's clock when empty.
  std::function<base::TimePoint()> save_clock;
  // Steering requests of an agent turn, run on this task between runner
  // messages; none for a direct-model turn.
  std::shared_ptr<TurnSteering> steering;
};

// The inputs of one direct-model turn.
struct LLMReplyRequest {
  std::shared_ptr<ChatTurn> turn;
  Chat chat;  // as loaded at turn start, without this turn's user message
  std::string model;
  std::string provider_name;
  std::string prompt;  // the prompt prepared for the model
  Message user_message;
  std::vector<runnerproto::LLMAttachment> model_attachments;
  std::vector<runnerproto::AttachmentPayload> runner_attachments;
  std::string agent_run_id;
  std::string latency_correlation_id;
};

// The inputs of one agent turn.
struct ACPReplyRequest {
  std::shared_ptr<ChatTurn> turn;
  Chat chat;  // as loaded at turn start
  std::string provider_name;
  std::string model;
  std::string workspace_id;
  Message user_message;
  std::vector<runnerproto::AttachmentPayload> runner_attachments;
  std::string agent_run_id;
  std::string latency_correlation_id;
};

class ReplyHandler {
 public:
  explicit ReplyHandler(ReplyHandlerOptions options);
  ~ReplyHandler();
  ReplyHandler(const ReplyHandler&) = delete;
  ReplyHandler& operator=(const ReplyHandler&) = delete;

  const std::shared_ptr<ChatTurnManager>& turns() const { return turns_; }
  const std::shared_ptr<WorkspaceEventHub>& workspaceEvents() const { return workspace_events_; }
  Store& store() const { return *o_.store; }

  // The caller may use the chat; ErrWorkspaceAuthorizationUnavailable when
  // the handler was built without an authorizer.
  base::Status authorizeChat(const base::Context& ctx, const std::string& chat_id) const;

  // The durable runtime ports; null with the in-memory store.
  persistence::RuntimeTurnRepository* runtimeTurnState() const;
  persistence::RuntimePendingPermissionRepository* runtimePendingPermissionState() const;
  persistence::RuntimeEventRepository* runtimeEventState() const;

  // The turn runtime service over the turn registry and the durable turn.
  turnruntime::Service turnRuntime() const { return turnruntime::Service(runtime_registry_.get()); }

  base::Status cancelRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                                 const std::string& reason) const;
  base::Status failRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                               const std::string& message) const;
  // Completes the turn that answered with `message_id`. Everything stored
  // comes first: the turn's duration on the message, then
  // `write_completion`, which writes the answer's "message_complete"
  // (TurnEventWriter::WriteMessageComplete: the stored turn moves with it
  // and the chat is free before any reader sees it). The turn runtime's
  // completion then makes sure the turn has ended (the whole move when the
  // event could not be written). The first error of the duration and the
  // completion is returned. `duration_saved`: the message's last save
  // stored the turn's duration already, so it is not written again (which
  // would rewrite the whole row of a long answer once more).
  base::Status completeRuntimeTurnForMessage(const base::Context& ctx, const std::string& turn_id,
                                             const std::string& chat_id,
                                             const std::string& message_id,
                                             const std::function<void()>& write_completion,
                                             bool duration_saved = false) const;

  // The chat's runner target, without resuming an environment (a cloud
  // environment must already be ready).
  base::Result<execprovider::ExecutionTarget> resolveRunnerTarget(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& chat_id, const TurnSessionScope* session) const;
  // The same for a chat by id: the context's account and the chat's
  // session, as a dispatch of its next turn would find them.
  base::Result<execprovider::ExecutionTarget> chatRunnerTarget(const base::Context& ctx,
                                                               const std::string& workspace_id,
                                                               const std::string& chat_id) const;

  // Drops the permission requests an agent turn left open once it ended.
  void cleanupPendingACPPermissions(const std::string& chat_id, const ChatTurn* turn) const;

  // The turn's event writer and stream processor options, as both turn
  // tasks build them.
  TurnEventWriter newTurnEventWriter(const ChatTurn& turn, const std::string& agent_run_id,
                                     const std::string& latency_correlation_id) const;

  // Sends the turn to its runner and pumps the runner's messages into the
  // processor. The completion record when the runner completed the turn;
  // none otherwise, with the failure already reported.
  std::optional<StreamComplete> dispatchTurnViaRunner(DispatchTurnRequest request);

  // The whole direct-model turn, on the turn's task.
  void handleLLMReply(LLMReplyRequest request);

  // The whole agent turn, on the turn's task.
  void handleACPReplyViaRunner(ACPReplyRequest request);

  // The agent session id the chat last completed with, trimmed; empty when
  // unknown.
  std::string acpRunnerSessionIDForCheckpoint(const std::string& chat_id) const;
  // The agent session a new turn of `provider_name` resumes; empty unless
  // the agent is known and the chat last completed on it.
  std::string resumeACPSessionIDForProvider(const base::Context& ctx,
                                            const std::string& provider_name,
                                            const std::string& chat_id) const;

  // Merges the tool results the turn has only in its durable log into the
  // processor's message (before an agent turn's final save).
  void reconcileACPRunnerTranscriptFromDurableEvents(const ChatTurn* turn,
                                                     StreamProcessor* processor) const;

  // Worktree watch interest while a turn runs.
  void holdRuntimeTurnInterest(const base::Context& ctx, const ChatTurn& turn,
                               const Chat& chat) const;
  void markTurnPersistenceComplete(const std::string& turn_id) const;

  // An info message of the chat; none (no error) for blank text.
  base::Result<std::optional<Message>> persistInfoMessage(const base::Context& ctx,
                                                          const std::string& chat_id,
                                                          const std::string& text,
                                                          base::TimePoint created_at = {}) const;

  // Records a finished turn's usage, retrying once without the message id.
  void recordTurnUsage(const base::Context& ctx, observability::TurnEntry entry) const;
  observability::TurnEntry enrichTurnUsageEntry(const base::Context& ctx,
                                                observability::TurnEntry entry) const;

  // The latest context figures of each chat's agent (bounded).
  observability::AcpUsageAccumulator& acpUsage() { return acp_usage_; }

  // Folds the usage of turns run for an agent run into that run's totals,
  // over the store's agent run repository; null when the store keeps no
  // agent runs. The turn tasks' event writers feed it through their
  // projector.
  std::shared_ptr<observability::Aggregator> agentRunUsageAggregator() const {
    return agent_run_usage_;
  }

  // Marks the stored user message interrupted and tells the workspace.
  void markUserMessageUndelivered(const std::string& workspace_id, const Chat* chat,
                                  const std::string& reason, const Message& user_message) const;

  // Whether a model takes images: (supports, known).
  std::pair<bool, bool> llmModelSupportsImageInput(const std::string& provider_name,
                                                   const std::string& model) const;
  base::Status validateLLMImageInputSupport(
      const std::string& provider_name, const std::string& model,
      const std::vector<runnerproto::LLMMessage>& messages) const;

 private:
  base::TimePoint now() const;
  // Fails the turn with `message`: its "error" and then the turn's own
  // TURN_ERROR with the same text, both out only once the chat is free
  // (StreamEventWriter::WriteFailure); the turn runtime's failure then makes
  // sure the turn has ended.
  void failTurnWithText(StreamProcessor& processor, const std::string& turn_id,
                        const std::string& message) const;
  // Fails a turn whose answer could not be stored: no clean end, so its
  // "error" says the answer is not in the history, and the clean-up tries
  // the save once more as an interrupted answer.
  void failUnsavedAnswer(TurnEventWriter& writer, const std::string& turn_id) const;
  // Cancel-and-drain, bounded by the grace.
  void cancelAndDrain(const DispatchTurnRequest& r, const execprovider::ExecutionTarget& target,
                      const std::shared_ptr<execprovider::TurnMessageQueue>& queue);
  // The steps of handleLLMReply: a turn that fails before its model is
  // called, the history and system prompt the model gets, the processor and
  // save context, the debug record of the request, one save of the
  // assistant message, the records and events of a completed turn, and the
  // closing step every turn ends with.
  struct LLMTurnRun;
  struct LLMTurnFailure {
    std::string message;
    std::string code;
  };
  struct LLMPrompt {
    std::vector<runnerproto::LLMMessage> history;  // the system prompt first, when there is one
    std::optional<contextplanner::DirectLLMSkillPrompt> skill;
  };
  void failLLMTurn(LLMTurnRun& run, const LLMTurnFailure& failure);
  std::expected<LLMPrompt, LLMTurnFailure> prepareLLMPrompt(LLMTurnRun& run,
                                                            const LLMToolEnvironment& env) const;
  void startLLMTurnProcessing(LLMTurnRun& run) const;
  void writeLLMDebugRequest(const LLMTurnRun& run, const LLMToolEnvironment& env,
                            const LLMPrompt& prompt) const;
  bool saveAssistantMessage(LLMTurnRun& run, const std::string& kind, bool interrupted) const;
  // One save of a turn's assistant message `m`, built from `acc`, shared by
  // both kinds of turn: an insert until one is stored, then updates; timed
  // and logged. Its content is `acc`'s, taken here (MessageAccumulator::
  // LendContent). Parts the store refuses are stored with the tool calls it
  // cannot take reduced (MarshalStorableMessageParts), so the answer is
  // kept. True when the message was stored.
  bool persistAssistantMessage(const std::string& chat_id, const std::string& turn_id, Message m,
                               MessageAccumulator& acc, const std::string& kind,
                               const MessagePersistenceLatencyContext& latency_ctx,
                               bool& created) const;
  void completeLLMTurn(LLMTurnRun& run, const StreamComplete& done);
  void writeLLMUsageEvents(LLMTurnRun& run, const observability::FinalUsage& usage) const;
  void finaliseLLMTurn(LLMTurnRun& run);

  // The steps of handleACPReplyViaRunner: one save of the assistant
  // message, a usage update of the agent, the records of a completed turn,
  // and the clean-up every way out runs.
  struct ACPTurnRun;
  bool saveACPAssistantMessage(ACPTurnRun& run, const std::string& kind, bool interrupted) const;
  void acpRunnerUsageUpdateHandler(ACPTurnRun& run, const StreamUsageUpdate& update);
  void finalizeACPRunnerTurn(ACPTurnRun& run, const StreamComplete& done);
  void cleanupACPRunnerTurn(ACPTurnRun& run);

  // One dispatch in flight, as its steps share it.
  struct RunnerDispatch {
    DispatchTurnRequest& r;
    const execprovider::ExecutionTarget& target;
    std::shared_ptr<execprovider::TurnMessageQueue> queue;
    std::optional<StreamComplete> result;  // set when the runner completed the turn
    uint64_t saved_revision = 0;  // the accumulator's revision the last progressive save took
    std::chrono::nanoseconds save_cost{0};  // how long the last progressive save took
  };
  // The steps of dispatchTurnViaRunner: where the chat's session works (none
  // when it cannot be resolved), the failure of a turn that never reached a
  // runner, the runner's request, the message loop, one message (true when
  // the loop ends), the progressive save, and a runner that went away.
  std::optional<ChatSessionPath> dispatchSession(const DispatchTurnRequest& r) const;
  std::optional<StreamComplete> failUndispatched(const DispatchTurnRequest& r,
                                                 const std::string& text) const;
  runnerproto::DispatchTurn buildDispatchTurn(const DispatchTurnRequest& r,
                                              const std::string& account_id,
                                              const std::optional<ChatSessionPath>& session,
                                              const execprovider::ExecutionTarget& target) const;
  // The launch spec, resume session and session plan of an agent turn.
  void addAgentDispatchFields(const DispatchTurnRequest& r, const ACPSessionPlanFields& plan,
                              runnerproto::DispatchTurn& d) const;
  std::optional<StreamComplete> pumpRunnerMessages(RunnerDispatch& run);
  // Takes what it keeps of `msg` by moving it out.
  bool handleRunnerMessage(RunnerDispatch& run, runnerproto::Message& msg);
  void saveProgressIfDue(RunnerDispatch& run) const;
  std::optional<StreamComplete> runnerConnectionLost(const RunnerDispatch& run) const;
  // The interrupted save of what a turn that fails has streamed, before its
  // failure is written.
  void saveBeforeFailure(const DispatchTurnRequest& r) const;
  std::optional<runnerproto::LLMAdapterSpec> llmAdapterSpecForDispatch(
      const std::string& provider_name) const;
  base::Result<LLMToolEnvironment> buildLLMToolEnvironment(const base::Context& ctx,
                                                           const ChatTurn& turn,
                                                           const Chat& chat) const;
  std::optional<ChatSessionPath> resolveSession(const base::Context& ctx,
                                                const std::string& chat_id) const;

  ReplyHandlerOptions o_;
  log::Logger logger_;
  MessageStore* messages_;
  std::shared_ptr<WorkspaceEventHub> workspace_events_;
  std::shared_ptr<ChatTurnManager> turns_;
  std::shared_ptr<ChatTurnRuntimeRegistry> runtime_registry_;
  std::shared_ptr<DirectLLMSystemPromptTemplateLoader> prompt_loader_;
  std::shared_ptr<DirectLLMDebugLogger> llm_debug_logger_;
  observability::AcpUsageAccumulator acp_usage_;
  std::shared_ptr<observability::Aggregator> agent_run_usage_;
  std::unique_ptr<TurnDispatchTargets> targets_;
};

inline const base::Error ErrAgentRunIDInvalid = base::Error::New("agent_run_id is invalid");

// The agent run a turn names, checked against the caller's account, the
// workspace and the chat in `runs`: empty for none (a blank id);
// ErrAgentRunIDInvalid for an id with surrounding blanks, a missing scope, no
// agent runs (null `runs`), a run that is unknown, of another scope or
// already finished; other repository errors unchanged.
base::Result<std::string> resolveScopedAgentRunID(
    const base::Context& ctx, persistence::AgentRunRepository* runs, const std::string& account_id,
    const std::string& workspace_id, const std::string& chat_id, const std::string& agent_run_id);

// The agent-run usage ledger over `runs`, the agent runs of `store`, kept
// alive with the store; null without either.
std::shared_ptr<observability::UsageSummaryPort> apiAgentRunUsageSummaryPort(
    const std::shared_ptr<Store>& store, persistence::AgentRunRepository* runs);

// The live "info_message" event of a stored info message.
void writeInfoMessage(TurnEventWriter* writer, const std::string& chat_id, const Message* message);

// The parent context of a turn started by a request: a fresh background
// context that carries the caller's identity and nothing else of the
// request, so a client that goes away does not stop its turn.
base::Context turnContextFromRequest(const base::Context& request_ctx);

// The runner protocol form of the server's model messages (one for one).
std::vector<runnerproto::LLMMessage> runnerMessagesFromLLM(
    const std::vector<runnerproto::LLMMessage>& messages);

// (supports, known) for `model` among `models`: the first entry whose id
// matches ignoring case and states the flag decides.
struct ImageInputFlag {
  std::string id;
  std::optional<bool> supports_image_input;
};
std::pair<bool, bool> modelSupportsImageInput(const std::vector<ImageInputFlag>& models,
                                              const std::string& model);
bool llmAttachmentIsImage(const std::string& name, const std::string& mime_type,
                          const std::string& data);

}  // namespace velmora::api
