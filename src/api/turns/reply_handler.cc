/*
 * Runs a chat turn on an execution runner and carries its end into the event stream, the stored
 * messages and the turn runtime. dispatchTurnViaRunner finds a target, leases it, sends the turn
 * and passes the returned queue to pumpRunnerMessages, which gives messages one by one to
 * handleRunnerMessage until one ends the turn or the queue closes. Only a "complete" message sets
 * a result; failures and cancellations are dealt with on the way. Work that ends a turn uses a
 * background context, because the turn's own context may already be cancelled.
 */
#include "api/turns/reply_handler.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/serving/request_identity.h"
#include "api/turns/events/turn_completion.h"
#include "base/env.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "observability/context_metrics.h"
#include "runtime/llmrunner/debug_request.h"

namespace velmora::api {

namespace rp = runnerproto;
namespace ep = execprovider;
using Json = nlohmann::ordered_json;

std::string cancelDrainExpiredText(std::chrono::nanoseconds grace) {
  return "execution runner did not stop the turn within " + base::FormatDuration(grace) +
         " of its cancellation";
}

// Starts from the background context so that a request's end or deadline does not stop a turn that
// outlives it. Only the identity is carried over, which the dispatch later reads for the account
// id; any other value of the request context is left behind.
base::Context turnContextFromRequest(const base::Context& request_ctx) {
  base::Context out = base::Context::Background();
  if (RequestIdentityPtr identity = RequestIdentityFromContext(request_ctx)) {
    out = WithRequestIdentity(out, std::move(identity));
  }
  return out;
}

std::vector<rp::LLMMessage> runnerMessagesFromLLM(const std::vector<rp::LLMMessage>& messages) {
  std::vector<rp::LLMMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    rp::LLMMessage c = m;
    c.name.clear();  // the server never names a message
    out.push_back(std::move(c));
  }
  return out;
}

// Only the MIME type and the data count; the first argument is ignored. " Image/PNG " with data is
// an image, because the type is trimmed and lowercased first, while "image/png" with empty data is
// not.
bool llmAttachmentIsImage(const std::string&, const std::string& mime_type,
                          const std::string& data) {
  return base::ToLowerASCII(base::Trimmed(mime_type)).starts_with("image/") && !data.empty();
}

// Returns the flag and whether it is known, so {false, false} means "no answer" and {false, true}
// means "known not to support images". Entries without a flag are passed over: asked for "m1" with
// {"M1", unset} followed by {"m1", true}, it gives {true, true}. The first matching entry that has
// a flag wins.
std::pair<bool, bool> modelSupportsImageInput(const std::vector<ImageInputFlag>& models,
                                              const std::string& model) {
  std::string want = base::ToLowerASCII(base::Trimmed(model));
  if (want.empty()) return {false, false};
  for (const auto& m : models) {
    if (base::ToLowerASCII(base::Trimmed(m.id)) != want || !m.supports_image_input) continue;
    return {*m.supports_image_input, true};
  }
  return {false, false};
}

// Each collaborator comes from the options or is built here as a default. The order matters: the
// turn manager's observer needs the workspace hub, and the runtime registry is built from both the
// manager and the hub.
ReplyHandler::ReplyHandler(ReplyHandlerOptions options)
    : o_(std::move(options)),
      logger_(o_.logger ? *o_.logger : log::Default()),
      messages_(o_.messages != nullptr ? o_.messages : o_.store.get()),
      workspace_events_(o_.workspace_events ? o_.workspace_events : NewWorkspaceEventHub()) {
  // A manager passed in is used as it is: the event bridge below is installed only on a manager
  // created here.
  if (o_.turns) {
    turns_ = o_.turns;
  } else {
    ChatTurnManagerOptions tm = o_.turn_manager;
    auto given = tm.on_event;
    // Held weakly so that the manager's callback does not keep the hub alive. Once the hub is
    // gone, publishing is skipped while the bridge is still called.
    std::weak_ptr<WorkspaceEventHub> hub = workspace_events_;
    TurnEventObserver bridge = o_.mcp_tool_results;
    tm.on_event = [given, hub, bridge](const std::shared_ptr<ChatTurn>& turn,
                                       const ChatTurnEventPtr& ev) {
      // The caller's own observer comes first and sees every event, even for a turn without a
      // workspace; the hub and the bridge get only events of turns that have one.
      if (given) given(turn, ev);
      if (!turn || turn->workspace_id.empty()) return;
      if (auto h = hub.lock()) {
        (void)h->PublishTurnEvent(turn->workspace_id, turn->chat_id, ev->turn_id, ev->seq, ev->type,
                                  ev->data);
      }
      if (bridge) bridge(ev->turn_id, ev->seq, ev->type, ev->data);
    };
    turns_ = std::make_shared<ChatTurnManager>(std::move(tm));
  }
  runtime_registry_ = o_.runtime_registry;
  if (!runtime_registry_) {
    runtime_registry_ = std::make_shared<ChatTurnRuntimeRegistry>(ChatTurnRuntimeRegistryOptions{
        .turns = turns_,
        .state = runtimeTurnState(),
        .events = o_.turn_events,
        .hub = workspace_events_,
        .logger = logger_,
    });
  }
  prompt_loader_ =
      o_.prompt_loader ? o_.prompt_loader : std::make_shared<DirectLLMSystemPromptTemplateLoader>();
  llm_debug_logger_ = o_.llm_debug_logger ? o_.llm_debug_logger : newDefaultDirectLLMDebugLogger();
  targets_ = std::make_unique<TurnDispatchTargets>(TurnDispatchTargets::Options{
      .target_resolver = o_.target_resolver,
      .target_lookups = o_.target_lookups,
      .environment_resumer = o_.environment_resumer,
      .operation_leases = o_.operation_leases,
      .operation_lease_refresh_every = o_.operation_lease_refresh_every,
      .mcp_token_secret = o_.mcp_token_secret,
      .logger = logger_,
  });
  // Without a ledger the aggregator stays null, and newTurnEventWriter then attaches no usage
  // hook.
  if (auto ledger = apiAgentRunUsageSummaryPort(o_.store, o_.agent_runs)) {
    agent_run_usage_ = std::make_shared<observability::Aggregator>(
        observability::Ports{.usage_summaries = std::move(ledger)});
  }
}

ReplyHandler::~ReplyHandler() = default;

// Null when either argument is missing. `runs` must belong to `store`: the pointer handed on
// counts references on the store and never deletes `runs` itself.
std::shared_ptr<observability::UsageSummaryPort> apiAgentRunUsageSummaryPort(
    const std::shared_ptr<Store>& store, persistence::AgentRunRepository* runs) {
  if (!store || runs == nullptr) return nullptr;
  // The repository lives inside the store; the port shares the store's life.
  return observability::NewRepositoryUsageSummaryPort(
      std::shared_ptr<persistence::AgentRunRepository>(store, runs));
}

// The wall clock, or the caller's replacement for it, used for stored and sent timestamps. Turn
// durations and event latency are measured on the steady clock instead, which does not jump.
base::TimePoint ReplyHandler::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

base::Status ReplyHandler::authorizeChat(const base::Context& ctx,
                                         const std::string& chat_id) const {
  // Fail closed: a handler built without an authorizer serves nobody.
  if (!o_.authorizer) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  return o_.authorizer->AuthorizeChat(ctx, chat_id);
}

// This accessor and the two after it give out a repository only while the store is set, even if
// the options hold the pointer. Callers must take null as "no stored state" and carry on without
// it.
persistence::RuntimeTurnRepository* ReplyHandler::runtimeTurnState() const {
  return o_.store ? o_.runtime_turns : nullptr;
}
persistence::RuntimePendingPermissionRepository* ReplyHandler::runtimePendingPermissionState()
    const {
  return o_.store ? o_.runtime_pending_permissions : nullptr;
}
persistence::RuntimeEventRepository* ReplyHandler::runtimeEventState() const {
  return o_.store ? o_.runtime_events : nullptr;
}

base::Status ReplyHandler::cancelRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                                             const std::string& reason) const {
  return turnRuntime().CancelTurn(ctx, turn_id, reason);
}
base::Status ReplyHandler::failRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                                           const std::string& message) const {
  return turnRuntime().FailTurn(ctx, turn_id, message);
}
// Saves the answer's duration, lets the caller write the completion, then completes the stored
// turn. A failed duration save does not stop the later steps, so the turn still ends; its error is
// returned afterwards and hides one from CompleteTurn if both fail.
base::Status ReplyHandler::completeRuntimeTurnForMessage(
    const base::Context& ctx, const std::string& turn_id, const std::string& chat_id,
    const std::string& message_id, const std::function<void()>& write_completion,
    bool duration_saved) const {
  std::shared_ptr<ChatTurn> turn = turns_ ? turns_->GetTurn(turn_id) : nullptr;
  // The turn this server ran is timed on the monotonic clock, and stored
  // before its end goes out, so a client that reads the chat on that end
  // finds it; the stored times are the fallback for a turn it no longer
  // holds, known only once it has completed.
  base::Status timed = base::Ok();
  if (turn && !message_id.empty() && !duration_saved) {
    // Whole milliseconds since the turn began: a turn started 2.5 s ago is stored as 2500.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - turn->started_steady)
                           .count();
    timed = messages_->SetMessageTurnDuration(ctx, chat_id, message_id, ms);
  }
  if (write_completion) write_completion();
  base::Result<turnruntime::TurnSnapshot> snap = turnRuntime().CompleteTurn(ctx, turn_id);
  if (!timed) return timed;
  if (!snap) return base::Fail(snap.error());
  // Nothing is left to time when the turn was still held in memory, or when there is no message to
  // put a duration on. Otherwise the duration comes from the completed snapshot, which may have
  // none.
  if (turn || message_id.empty()) return base::Ok();
  if (std::optional<int64_t> ms = completedTurnDurationMs(*snap)) {
    return messages_->SetMessageTurnDuration(ctx, chat_id, message_id, *ms);
  }
  return base::Ok();
}

// Drops the permission requests a finished turn left open, first in memory and then in the store.
// A turn that is still running, or has no chat id, is left alone.
void ReplyHandler::cleanupPendingACPPermissions(const std::string& chat_id,
                                                const ChatTurn* turn) const {
  if (!o_.pending_permissions || turn == nullptr || chat_id.empty()) return;
  std::string status = turn->Status();
  if (status != kChatTurnError && status != kChatTurnCancelled && status != kChatTurnCompleted) {
    return;
  }
  base::Context bg = base::Context::Background();
  // Stays empty when the row is missing or cannot be read. The requests in memory are still
  // cleared then, but the stored ones are not, because their cancellation takes its ids from this
  // row.
  std::optional<persistence::RuntimeTurn> stored;
  if (auto* repo = runtimeTurnState()) {
    auto got = repo->GetByID(bg, turn->id);
    if (got) {
      // The stored row overrules the ended turn in memory: while it waits for a permission, the
      // open requests are still needed, so neither copy is touched.
      if (got->status == "waiting_for_permission") {
        logger_.Info("kept pending ACP permissions because runtime turn is waiting for permission",
                     {log::String("chat_id", chat_id), log::String("turn_id", turn->id),
                      log::String("status", got->status)});
        return;
      }
      stored = *got;
    } else if (!base::Is(got.error(), persistence::ErrNotFound)) {
      logger_.Warn("failed to load runtime turn for pending permission cleanup",
                   {log::String("chat_id", chat_id), log::String("turn_id", turn->id),
                    log::Err(got.error())});
    }
  }
  if (int64_t n = o_.pending_permissions(chat_id); n > 0) {
    logger_.Info("cleared pending ACP permissions after terminal turn",
                 {log::String("chat_id", chat_id), log::String("turn_id", turn->id),
                  log::String("status", status), log::Int("count", n)});
  }
  auto* pending = runtimePendingPermissionState();
  if (pending == nullptr || !stored) return;
  auto n = pending->CancelByChat(bg, {.account_id = stored->account_id,
                                      .workspace_id = stored->workspace_id,
                                      .root_chat_id = stored->root_chat_id,
                                      .chat_id = stored->chat_id,
                                      .resolved_at = base::FormatTimeText(now()),
                                      .reason = "turn_terminal_" + status});
  if (!n) {
    logger_.Warn(
        "failed to cancel runtime pending permissions after terminal turn",
        {log::String("chat_id", chat_id), log::String("turn_id", turn->id), log::Err(n.error())});
  } else if (*n > 0) {
    logger_.Info(
        "cancelled runtime pending permissions after terminal turn",
        {log::String("chat_id", chat_id), log::String("turn_id", turn->id), log::Int("count", *n)});
  }
}

// Ties a writer to one turn: events go to the store in the options, and the projector is given the
// turn manager and the workspace hub. The same latency correlation id goes to writer and
// projector.
TurnEventWriter ReplyHandler::newTurnEventWriter(const ChatTurn& turn,
                                                 const std::string& agent_run_id,
                                                 const std::string& latency_correlation_id) const {
  auto projector = std::make_shared<RuntimeEventProjector>(RuntimeEventProjector{
      .turns = turns_,
      .workspaces = workspace_events_,
      .latency_correlation_id = latency_correlation_id,
  });
  // Only a turn run for an agent run has usage to add to one.
  if (agent_run_usage_ && !base::Trimmed(agent_run_id).empty()) {
    // Captures the shared aggregator by value rather than `this`, so the hook does not depend on
    // the handler staying alive.
    projector->usage = [aggregator = agent_run_usage_](const base::Context& ctx,
                                                       const runtimeevents::DurableEvent& event) {
      return aggregator->ApplyEvent(ctx, event);
    };
  }
  return TurnEventWriter({.turns = turns_,
                          .turn_id = turn.id,
                          .run_id = agent_run_id,
                          .store = o_.turn_events,
                          .projector = std::move(projector),
                          .now = o_.now,
                          .latency_correlation_id = latency_correlation_id});
}

// Sends the error through the processor first, then fails the turn in the runtime. Both results
// are ignored on purpose of order: the second step runs even when the event could not be written,
// so the turn does not stay open.
void ReplyHandler::failTurnWithText(StreamProcessor& processor, const std::string& turn_id,
                                    const std::string& message) const {
  StreamEvent ev;
  ev.type = "error";
  ev.timestamp = now();
  ev.error = message;
  (void)processor.ProcessFailure(ev, message);
  (void)failRuntimeTurn(base::Context::Background(), turn_id, message);
}

// For an answer that could not be saved: a fixed text and code go straight to the writer, without
// a StreamProcessor. The runtime failure follows whether or not that write worked.
void ReplyHandler::failUnsavedAnswer(TurnEventWriter& writer, const std::string& turn_id) const {
  (void)writer.WriteFailure({.message = kAnswerNotSavedText, .code = "TURN_ERROR"});
  (void)failRuntimeTurn(base::Context::Background(), turn_id, "");
}

// A failed lookup looks the same as having no session and leaves no log line; dispatchSession does
// a similar lookup on the turn's context but logs the failure.
std::optional<ChatSessionPath> ReplyHandler::resolveSession(const base::Context& ctx,
                                                            const std::string& chat_id) const {
  if (!o_.session_paths) return std::nullopt;
  auto got = o_.session_paths(ctx, chat_id);
  if (!got) return std::nullopt;
  return *got;
}

std::optional<rp::LLMAdapterSpec> ReplyHandler::llmAdapterSpecForDispatch(
    const std::string& provider_name) const {
  if (!o_.adapter_registry) return std::nullopt;
  auto cfg = o_.adapter_registry->AdapterConfigForProvider(provider_name);
  // The name must match exactly. If the registry answers with another provider's config, no
  // adapter spec is sent rather than one for the wrong provider.
  if (!cfg || cfg->provider != provider_name) return std::nullopt;
  return rp::LLMAdapterSpec{.provider = cfg->provider,
                            .protocol = cfg->protocol,
                            .base_url = cfg->base_url,
                            .allow_missing_api_key = cfg->allow_missing_api_key};
}

// Flags the stored user message as interrupted and tells the workspace about it. The two steps are
// independent: a failed update is logged and the notification still goes out. The message is
// changed in a copy, so the caller's object keeps its old flag.
void ReplyHandler::markUserMessageUndelivered(const std::string& workspace_id, const Chat* chat,
                                              const std::string& reason,
                                              const Message& user_message) const {
  if (chat == nullptr) return;
  Message m = user_message;
  m.interrupted = true;
  std::vector<log::Attr> attrs = {log::String("chat_id", chat->id),
                                  log::String("turn_id", user_message.turn_id),
                                  log::String("message_id", user_message.id)};
  if (auto st = messages_->UpdateMessage(base::Context::Background(), chat->id, m); !st) {
    // Copied because the logger takes the attributes by move, and the publish step below may still
    // need them.
    auto a = attrs;
    a.push_back(log::Err(st.error()));
    logger_.Error("markUserMessageUndelivered: failed to mark user message undelivered",
                  std::move(a));
  }
  if (!workspace_events_) return;
  Json data = {
      {"message", kUndeliveredNotificationText},
      {"tone", "error"},
      {"kind", "user_message_undelivered"},
      {"detail",
       {{"message_id", user_message.id}, {"turn_id", user_message.turn_id}, {"reason", reason}}}};
  auto pub =
      workspace_events_->PublishChatEvent(workspace_id, chat->id, "workspace_notification", data);
  if (!pub) {
    attrs.push_back(log::Err(pub.error()));
    logger_.Warn("markUserMessageUndelivered: failed to publish undelivered notification",
                 std::move(attrs));
  }
}

// Asks the runner to stop, then empties its queue until the runner closes it or the grace runs
// out. A failed cancel call is only logged, since the runner may still close the queue by itself.
// A close within the grace returns without failing the turn here; running out of time does fail
// it.
void ReplyHandler::cancelAndDrain(const DispatchTurnRequest& r, const ep::ExecutionTarget& target,
                                  const std::shared_ptr<ep::TurnMessageQueue>& queue) {
  if (auto st = o_.exec_provider->Cancel(base::Context::Background(), target, r.turn->id); !st) {
    logger_.Warn("dispatchTurnViaRunner: cancel failed",
                 {log::String("turn_id", r.turn->id),
                  log::String("workspace_id", r.turn->workspace_id), log::Err(st.error())});
  }
  // Zero or a negative grace means the default, so the drain gets a real time limit either way.
  std::chrono::nanoseconds grace = o_.cancel_drain_grace > std::chrono::nanoseconds::zero()
                                       ? o_.cancel_drain_grace
                                       : kDefaultCancelDrainGrace;
  auto [dctx, release] = base::Context::WithTimeout(base::Context::Background(), grace);
  while (true) {
    auto m = queue->Receive(dctx);
    if (m) continue;  // drained messages are neither processed nor saved
    // A closed queue is the expected end. Any other receive error, the timeout included, leaves
    // the loop for the failure below.
    if (base::Is(m.error(), base::ErrChannelClosed)) {
      release();
      return;
    }
    break;  // the grace ran out
  }
  release();
  // A runner that ignores the cancel must not hold this task (and a remote
  // lease) for ever: the turn fails and its delivery is given up.
  std::string text = cancelDrainExpiredText(grace);
  logger_.Warn("dispatchTurnViaRunner: runner ignored the cancel",
               {log::String("turn_id", r.turn->id),
                log::String("workspace_id", r.turn->workspace_id), log::Duration("grace", grace)});
  failTurnWithText(*r.processor, r.turn->id, text);
  if (o_.turn_delivery) o_.turn_delivery->ReleaseTurnDelivery(target, r.turn->id);
  queue->Close();
}

// An unknown session does not stop the turn: it is sent with an empty working directory and
// without session ids of the chat's own.
std::optional<ChatSessionPath> ReplyHandler::dispatchSession(const DispatchTurnRequest& r) const {
  if (!o_.session_paths) return std::nullopt;
  auto got = o_.session_paths(r.turn->RunContext(), r.chat->id);
  if (got) return *got;
  logger_.Warn(
      "dispatchTurnViaRunner: working dir resolution failed; dispatching without a sandbox root",
      {log::String("turn_id", r.turn->id), log::String("chat_id", r.chat->id),
       log::String("provider_family", r.provider_family), log::Err(got.error())});
  return std::nullopt;
}

// For failures before a runner has accepted the turn. It returns the empty result so that callers
// can end with a single return, and it marks the user message only when the request carries one.
std::optional<StreamComplete> ReplyHandler::failUndispatched(const DispatchTurnRequest& r,
                                                             const std::string& text) const {
  failTurnWithText(*r.processor, r.turn->id, text);
  if (r.user_message != nullptr) {
    markUserMessageUndelivered(r.turn->workspace_id, r.chat, text, *r.user_message);
  }
  return std::nullopt;
}

// Fills the record in layers: ids from the turn and chat, then session ids, then the target's
// scope, then the content and credentials. Fields that only agent turns need are added afterwards
// by addAgentDispatchFields.
rp::DispatchTurn ReplyHandler::buildDispatchTurn(const DispatchTurnRequest& r,
                                                 const std::string& account_id,
                                                 const std::optional<ChatSessionPath>& session,
                                                 const ep::ExecutionTarget& target) const {
  const ChatTurn& turn = *r.turn;
  const Chat& chat = *r.chat;
  const base::Context& run_ctx = turn.RunContext();
  const bool agent_turn = r.provider_family == "acp";
  // Any family other than "acp" is sent as "llm".
  const std::string family = agent_turn ? "acp" : "llm";

  rp::DispatchTurn d;
  d.turn_id = turn.id;
  d.chat_id = chat.id;
  d.root_chat_id = chat.id;
  d.workspace_id = turn.workspace_id;
  d.account_id = account_id;
  d.scope.account_id = account_id;
  d.scope.workspace_id = turn.workspace_id;
  d.scope.root_chat_id = chat.id;
  d.scope.chat_id = chat.id;
  d.scope.turn_id = turn.id;
  d.scope.provider_type = family;
  d.scope.provider_name = r.provider_name;
  if (session) {
    d.scope.session_id = session->session_id;
    d.scope.workspace_project_id = session->workspace_project_id;
  }
  // What the target knows of its own scope wins over what the chat says.
  auto over = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  // An empty target field changes nothing. With a turn in workspace "w1", a target workspace of ""
  // keeps scope.workspace_id at "w1" and a target of "w2" makes it "w2". Only the scope is
  // changed: d.workspace_id stays "w1" in both cases.
  over(d.scope.runner_id, target.runner_id);
  over(d.scope.account_id, target.account_id);
  over(d.scope.workspace_id, target.workspace_id);
  over(d.scope.workspace_project_id, target.workspace_project_id);
  over(d.scope.environment_id, target.environment_id);
  over(d.scope.session_id, target.session_id);
  over(d.scope.chat_id, target.chat_id);
  d.provider = r.provider_name;
  d.model = r.model;
  d.messages = runnerMessagesFromLLM(r.history);
  d.attachments = r.runner_attachments;
  d.mcp_token =
      targets_->mintMCPTokenForTurn(run_ctx, account_id, turn.workspace_id, chat.id, agent_turn);
  d.working_dir = session ? session->worktree_path : "";
  d.enable_acp_debug = o_.store ? o_.store->GetAppConfig(run_ctx).enable_acp_debug : false;
  d.provider_family = family;
  // The provider key goes only with a direct-model turn: an agent whose name
  // happens to equal a provider id must never receive that provider's key.
  if (o_.adapter_registry && !agent_turn) {
    d.byok_key = o_.adapter_registry->ProviderAPIKey(r.provider_name);
    d.llm_adapter = llmAdapterSpecForDispatch(r.provider_name);
  }
  return d;
}

// Passes null where dispatchTurnViaRunner passes its environment resumer, so a lookup made this
// way brings no resumer with it.
base::Result<execprovider::ExecutionTarget> ReplyHandler::resolveRunnerTarget(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& chat_id, const TurnSessionScope* session) const {
  return targets_->resolveRunnerTarget(ctx, account_id, workspace_id, chat_id, session, nullptr);
}

base::Result<execprovider::ExecutionTarget> ReplyHandler::chatRunnerTarget(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id) const {
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  const std::string account_id = identity ? identity->account_id : "";
  const std::optional<ChatSessionPath> session = resolveSession(ctx, chat_id);
  TurnSessionScope scope;
  if (session) {
    scope = {.workspace_project_id = session->workspace_project_id,
             .session_id = session->session_id};
  }
  // A null scope says that no session was found, which differs from a session whose ids are empty.
  // The scope is a local object, so its pointer is good only during this call.
  return resolveRunnerTarget(ctx, account_id, workspace_id, chat_id, session ? &scope : nullptr);
}

// Must run on a record that buildDispatchTurn has already filled, since it only adds to it. The
// provider, the session to resume and the kept picks apply to any agent turn; a failed read of the
// picks just leaves them unset.
void ReplyHandler::addAgentDispatchFields(const DispatchTurnRequest& r,
                                          const ACPSessionPlanFields& plan,
                                          runnerproto::DispatchTurn& d) const {
  if (o_.acp_providers) d.acp_provider = o_.acp_providers(r.provider_name);
  if (r.chat != nullptr) {
    d.resume_acp_session_id =
        resumeACPSessionIDForProvider(r.turn->RunContext(), r.provider_name, r.chat->id);
    // A runner that holds no picks for the chat (restarted, or another
    // one) starts from the kept ones.
    if (o_.chat_acp_picks) {
      if (auto kept = o_.chat_acp_picks->GetChatACPPicks(r.turn->RunContext(), r.chat->id)) {
        d.chat_picks = runnerproto::ParseACPChatPicks(*kept);
      }
    }
  }
  // Only a workflow agent's plan shapes the session; a regular chat's
  // leaves every field out.
  if (plan.session_kind != "workflow_agent") return;
  d.session_kind = plan.session_kind;
  d.workflow_instance_id = plan.workflow_instance_id;
  d.workflow_id = plan.workflow_id;
  d.agent_name = plan.agent_name;
  d.system_prompt = plan.system_prompt;
  d.tool_names = plan.tool_names;
  d.acp_policy = plan.acp_policy;
}

// Gives the agent session to continue, or "" when there is none to resume. A session counts only
// if the chat's last completed turn was an "acp" turn of the same provider. With provider "a" and
// id " s1 " stored, asking for "a" gives "s1" and asking for "b" gives "".
std::string ReplyHandler::resumeACPSessionIDForProvider(const base::Context& ctx,
                                                        const std::string& provider_name,
                                                        const std::string& chat_id) const {
  if (!o_.acp_providers || !o_.store || !o_.acp_providers(provider_name)) return "";
  auto meta = o_.store->GetChatMeta(ctx, chat_id);
  if (!meta) return "";
  if (base::Trimmed(meta->last_completed_provider_type) != "acp" ||
      base::Trimmed(meta->last_completed_provider_name) != base::Trimmed(provider_name) ||
      !meta->last_completed_acp_session_id) {
    return "";
  }
  return base::Trimmed(*meta->last_completed_acp_session_id);
}

// Blocks until the turn's message stream is over. The order is plan, provider check, target,
// lease, dispatch, pump; a step that fails before the pump has already failed the turn itself, so
// the caller gets an empty result and need not report the error.
std::optional<StreamComplete> ReplyHandler::dispatchTurnViaRunner(DispatchTurnRequest r) {
  ChatTurn& turn = *r.turn;
  // An agent turn's steering owner feeds the loop and is finished on every
  // way out, after the lease's release (declared first, so destroyed last).
  std::shared_ptr<SteeringTranscriptOwner> owner = turn.transcriptOwner();
  base::ScopeExit finish_on_exit([owner] {
    if (owner) owner->finish();
  });
  if (owner) r.steering = owner->requests();
  const base::Context& run_ctx = turn.RunContext();
  RequestIdentityPtr identity = RequestIdentityFromContext(run_ctx);
  const std::string account_id = identity ? identity->account_id : "";
  const std::optional<ChatSessionPath> session = dispatchSession(r);
  const bool agent_turn = r.provider_family == "acp";
  ACPSessionPlanFields plan;
  // Without a planner the plan keeps its defaults, and the turn is still dispatched.
  if (agent_turn && o_.acp_session_plan && r.chat != nullptr) {
    auto resolved = o_.acp_session_plan(run_ctx, *r.chat);
    if (!resolved) {
      // The message did reach the server's own checks, not a runner: it is
      // not marked undelivered.
      const std::string text = kSessionPlanFailedPrefix + resolved.error().message();
      failTurnWithText(*r.processor, turn.id, text);
      return std::nullopt;
    }
    plan = std::move(*resolved);
  }
  // From here to the pump no runner has taken the turn, so each failure also marks the user's
  // message as undelivered.
  if (!o_.exec_provider) return failUndispatched(r, kNoRunnerConfiguredText);

  TurnSessionScope scope_in;
  if (session) {
    scope_in = {.workspace_project_id = session->workspace_project_id,
                .session_id = session->session_id};
  }
  auto target =
      targets_->resolveRunnerTarget(run_ctx, account_id, turn.workspace_id, r.chat->id,
                                    session ? &scope_in : nullptr, o_.environment_resumer.get());
  if (!target) return failUndispatched(r, kRunnerUnavailablePrefix + target.error().message());
  LeaseTurn lease_turn{.turn_id = turn.id};
  // Taken before the dispatch and held until this function returns, so the lease also covers a
  // cancel and its drain.
  auto release = targets_->startRemoteTurnOperationLease(run_ctx, &lease_turn, *target);
  if (!release) return failUndispatched(r, kRunnerUnavailablePrefix + release.error().message());
  base::ScopeExit release_on_exit([fn = *release] {
    // The lease call can succeed with an empty function when there is nothing to release, hence
    // the check.
    if (fn) fn();
  });

  runnerproto::DispatchTurn record = buildDispatchTurn(r, account_id, session, *target);
  if (agent_turn) addAgentDispatchFields(r, plan, record);
  auto queue = o_.exec_provider->DispatchTurn(run_ctx, *target, std::move(record));
  if (!queue) return failUndispatched(r, kRunnerUnavailablePrefix + queue.error().message());
  RunnerDispatch run{.r = r, .target = *target, .queue = *queue};
  return pumpRunnerMessages(run);
}

// Skipped when nothing has accumulated, so an error before the first content stores no empty
// answer.
void ReplyHandler::saveBeforeFailure(const DispatchTurnRequest& r) const {
  // Stored while the turn still runs, as a completed or cancelled turn's
  // answer is: a client that reads the chat on the "error" finds it, and a
  // next message, which that end lets in, is stored after it.
  if (r.save && r.processor->Accumulator().HasContent()) r.save("interrupted", true);
}

std::optional<StreamComplete> ReplyHandler::runnerConnectionLost(const RunnerDispatch& run) const {
  saveBeforeFailure(run.r);
  failTurnWithText(*run.r.processor, run.r.turn->id, kRunnerConnectionLostText);
  return std::nullopt;
}

// Returns true when the pump must stop, false when it should go on, which includes messages that
// mean nothing to a turn. A cancellation, an error or a refused event stops the pump without
// setting run.result.
bool ReplyHandler::handleRunnerMessage(RunnerDispatch& run, rp::Message& msg) {
  DispatchTurnRequest& r = run.r;
  const base::Context& run_ctx = r.turn->RunContext();
  const base::Context bg = base::Context::Background();
  RunnerMessage rm;
  if (auto* ev = std::get_if<rp::TurnEvent>(&msg)) {
    rm = std::move(*ev);
  } else if (auto* lc = std::get_if<rp::TurnLifecycle>(&msg)) {
    // The runner stopped the turn on its own while nobody cancelled it:
    // that is a cancelled turn, not a lost runner.
    if (lc->status == "cancelled") {
      // If the run context is already done, the cancellation came from this side, and it is not
      // recorded a second time as the runner's.
      if (!run_ctx.Done()) (void)cancelRuntimeTurn(bg, r.turn->id, "runner_cancelled");
      return true;
    }
    rm = std::move(*lc);
  } else {
    return false;  // not a turn message
  }
  std::optional<StreamEvent> se = FromRunnerEvent(rm, now());
  if (!se) return false;
  // Taken before the event is processed, so the time spent processing is not counted in the
  // arrival gap.
  auto arrival_at = std::chrono::steady_clock::now();
  ProviderStreamLatencyTracker::Arrival arrival;
  if (r.latency) arrival = r.latency->recordEventArrival(run_ctx, se->type, arrival_at);
  auto processed = [&](bool ok) {
    if (r.latency) {
      r.latency->recordProcessing(run_ctx, se->type, std::chrono::steady_clock::now() - arrival_at,
                                  arrival.gap, ok, arrival.events_per_second);
    }
  };
  if (se->type == "error") {
    // The error ends the turn: a client that sends its next message on it
    // finds the chat free. The turn runtime's failure then makes sure the
    // turn has ended (the whole move when the event could not be written).
    saveBeforeFailure(r);
    processed(r.processor->ProcessFailure(*se));
    (void)failRuntimeTurn(bg, r.turn->id, "");
    return true;
  }
  if (se->type == "complete") {
    // A completion may come without its payload: it still ends the turn, with a default result and
    // no usage added. The event is not passed to the processor here; the result goes back to the
    // caller instead.
    if (se->complete && r.usage) {
      r.usage->AddCompletion({.input = se->complete->input_tokens,
                              .output = se->complete->output_tokens,
                              .cache_read = se->complete->cached_tokens,
                              .cache_write = se->complete->cache_write_tokens,
                              .reasoning = se->complete->reasoning_tokens});
    }
    run.result = se->complete ? *se->complete : StreamComplete{};
    return true;
  }
  const bool ok = r.processor->ProcessEvent(*se);
  processed(ok);
  // An event the processor did not accept ends the stream: the runner is cancelled so that it does
  // not keep producing output for a turn that has stopped taking it.
  if (!ok) {
    cancelAndDrain(r, run.target, run.queue);
    return true;
  }
  saveProgressIfDue(run);
  return false;
}

void ReplyHandler::saveProgressIfDue(RunnerDispatch& run) const {
  DispatchTurnRequest& r = run.r;
  if (r.last_save == nullptr || !r.save) return;
  // Both ends of the interval must be read from the same clock, or their difference would mean
  // nothing. A caller's save clock therefore replaces now() for the start, the end and the cost.
  auto clock = [&] { return r.save_clock ? r.save_clock() : now(); };
  const base::TimePoint t = clock();
  // The interval runs from the save's end: one slower than the interval
  // (a long answer, a busy database) must not make every later event
  // save the whole answer again.
  const std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(
      r.save_interval, kProgressiveSaveCostFactor * run.save_cost);
  if (t - *r.last_save < wait) return;
  const MessageAccumulator& acc = r.processor->Accumulator();
  // Nothing came since the last save: it would write the same row again.
  const uint64_t revision = acc.Revision();
  if (revision == run.saved_revision || !acc.HasContent()) return;
  const auto started = std::chrono::steady_clock::now();
  r.save("progress", true);
  *r.last_save = clock();
  run.saved_revision = revision;
  // What the save cost, on the monotonic clock (a step of the wall clock
  // is no cost), or on the caller's own save clock.
  run.save_cost = r.save_clock ? std::max<std::chrono::nanoseconds>(*r.last_save - t, {})
                               : std::chrono::steady_clock::now() - started;
}

// Serves three sources from one loop: the turn's cancellation, steering jobs and the runner's
// messages. Each round acts on at most one of them, and the loop sleeps only after a round that
// found none ready.
std::optional<StreamComplete> ReplyHandler::pumpRunnerMessages(RunnerDispatch& run) {
  const base::Context& run_ctx = run.r.turn->RunContext();
  ep::TurnMessageQueue& queue = *run.queue;
  // Tokens and thinking that wait back to back wake the turn's readers once
  // for the run of them (at most kHeldMessages), not once each; anything
  // else, a steering job, the end and every sleep release the wakes first,
  // so no reader waits behind work that may block.
  constexpr int kHeldMessages = 64;
  ChatTurnManager::WakeHold hold(*turns_);
  int held = 0;
  // Messages already waiting are taken a slice at a time, so the consumer
  // meets the gateway on the queue's lock once per slice, not per token.
  // The slice is small against the queue's bound, which therefore still
  // says how far the turn may fall behind.
  constexpr size_t kTakenMessages = 64;
  std::vector<runnerproto::Message> taken;
  taken.reserve(kTakenMessages);
  size_t next = 0;
  // Gives the next message, refilling the slice once it is used up, or null when nothing waits.
  // The pointer is good only until a later call refills `taken`, so a message must be handled
  // before the next take. Messages left in the slice when the turn ends are dropped with it.
  auto take = [&]() -> runnerproto::Message* {
    if (next == taken.size()) {
      taken.clear();
      next = 0;
      if (queue.TryReceiveInto(taken, kTakenMessages) == 0) return nullptr;
    }
    return &taken[next++];
  };
  auto handle = [&](runnerproto::Message& m) {
    const auto* ev = std::get_if<runnerproto::TurnEvent>(&m);
    const bool light = ev != nullptr && (ev->type == runnerproto::kEventTypeToken ||
                                         ev->type == runnerproto::kEventTypeThinking);
    // Counts the light messages handled since the last release. After 64 tokens in a row `held` is
    // 64; the 65th releases the wakes, starts again from 0 and leaves it at 1.
    if (!light || held >= kHeldMessages) {
      hold.Release();
      held = 0;
    }
    const bool done = handleRunnerMessage(run, m);
    if (light) ++held;
    // The message that ends the turn wakes the readers at once, as no later message will.
    if (done) hold.Release();
    return done;
  };
  // No source is favoured: when several are ready, the one looked at first
  // rotates from one round to the next.
  uint64_t round = 0;
  while (true) {
    bool acted = false;
    for (int k = 0; k < 3 && !acted; ++k) {
      // Round 0 looks at cancellation, steering, messages; round 1 at steering, messages,
      // cancellation; round 2 at messages, cancellation, steering. Each source is looked at first
      // once in three rounds, so a steady flow of tokens cannot keep a cancel or a steering job
      // waiting.
      switch ((round + k) % 3) {
        case 0:
          if (run_ctx.Done()) {
            hold.Release();
            cancelAndDrain(run.r, run.target, run.queue);
            return std::nullopt;
          }
          break;
        case 1:
          if (run.r.steering) {
            if (auto job = run.r.steering->TryTake()) {
              hold.Release();
              held = 0;
              // The job runs on this thread, between two messages, so it never overlaps with the
              // handling of one. An empty job is skipped but still counts as progress.
              if (*job) (*job)();
              acted = true;
            }
          }
          break;
        case 2:
          if (runnerproto::Message* m = take()) {
            if (handle(*m)) return run.result;
            acted = true;
          } else if (queue.Closed()) {
            // A message may have landed between the two looks.
            runnerproto::Message* again = take();
            hold.Release();
            // A closed queue with nothing left in it means that no message ended the turn, since
            // such a message would already have returned from this loop. That is treated as a lost
            // runner.
            if (again == nullptr) return runnerConnectionLost(run);
            if (handle(*again)) return run.result;
            acted = true;
          }
          break;
      }
    }
    // Advanced after idle rounds too, so the source looked at first also changes after a sleep.
    ++round;
    if (acted) continue;
    hold.Release();
    held = 0;
    // Nothing ready: sleep until the runner sends or closes, a steering job
    // is posted or the turn is cancelled; the next round looks at them all.
    if (run.r.steering) {
      run.r.steering->WaitWith(run_ctx, queue);
    } else {
      (void)queue.Wait(run_ctx);
    }
  }
}

}  // namespace velmora::api
