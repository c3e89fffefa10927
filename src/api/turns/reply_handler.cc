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

bool llmAttachmentIsImage(const std::string&, const std::string& mime_type,
                          const std::string& data) {
  return base::ToLowerASCII(base::Trimmed(mime_type)).starts_with("image/") && !data.empty();
}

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

ReplyHandler::ReplyHandler(ReplyHandlerOptions options)
    : o_(std::move(options)),
      logger_(o_.logger ? *o_.logger : log::Default()),
      messages_(o_.messages != nullptr ? o_.messages : o_.store.get()),
      workspace_events_(o_.workspace_events ? o_.workspace_events : NewWorkspaceEventHub()) {
  if (o_.turns) {
    turns_ = o_.turns;
  } else {
    ChatTurnManagerOptions tm = o_.turn_manager;
    auto given = tm.on_event;
    std::weak_ptr<WorkspaceEventHub> hub = workspace_events_;
    TurnEventObserver bridge = o_.mcp_tool_results;
    tm.on_event = [given, hub, bridge](const std::shared_ptr<ChatTurn>& turn,
                                       const ChatTurnEventPtr& ev) {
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
  targets_ = std::make_unique<TurnDispatchTargets>(TurnDispatchTargets::Options{.logger = logger_});
  if (auto ledger = apiAgentRunUsageSummaryPort(o_.store)) {
    agent_run_usage_ = std::make_shared<observability::Aggregator>(
        observability::Ports{.usage_summaries = std::move(ledger)});
  }
}

ReplyHandler::~ReplyHandler() = default;

std::shared_ptr<observability::UsageSummaryPort> apiAgentRunUsageSummaryPort(
    const std::shared_ptr<Store>& store) {
  AgentRunRepositoryProvider* runs = store ? store->AsAgentRunRepositoryProvider() : nullptr;
  if (runs == nullptr) return nullptr;
  // The repository lives inside the store; the port shares the store's life.
  return observability::NewRepositoryUsageSummaryPort(
      std::shared_ptr<storage::AgentRunRepository>(store, &runs->AgentRunRepository()));
}

void ReplyHandler::Compose(ReplyHandlerComposition composition) {
  c_ = std::move(composition);
  targets_ = std::make_unique<TurnDispatchTargets>(TurnDispatchTargets::Options{
      .target_resolver = c_.target_resolver,
      .environment_resumer = c_.environment_resumer,
      .operation_leases = c_.operation_leases,
      .operation_lease_refresh_every = c_.operation_lease_refresh_every,
      .mcp_token_secret = c_.mcp_token_secret,
      .logger = logger_,
  });
}

base::TimePoint ReplyHandler::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

base::Status ReplyHandler::authorizeChat(const base::Context& ctx,
                                         const std::string& chat_id) const {
  // Fail closed: a handler composed without an authorizer serves nobody.
  if (!c_.authorizer) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  return c_.authorizer->AuthorizeChat(ctx, chat_id);
}

storage::RuntimeTurnRepository* ReplyHandler::runtimeTurnState() const {
  if (!o_.store) return nullptr;
  auto* s = o_.store->AsRuntimeTurnStateStore();
  return s ? &s->RuntimeTurnState() : nullptr;
}
storage::RuntimePendingPermissionRepository* ReplyHandler::runtimePendingPermissionState() const {
  if (!o_.store) return nullptr;
  auto* s = o_.store->AsRuntimePendingPermissionStateStore();
  return s ? &s->RuntimePendingPermissionState() : nullptr;
}
storage::RuntimeEventRepository* ReplyHandler::runtimeEventState() const {
  if (!o_.store) return nullptr;
  auto* s = o_.store->AsRuntimeEventStateStore();
  return s ? &s->RuntimeEventState() : nullptr;
}

base::Status ReplyHandler::cancelRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                                             const std::string& reason) const {
  return turnRuntime().CancelTurn(ctx, turn_id, reason);
}
base::Status ReplyHandler::failRuntimeTurn(const base::Context& ctx, const std::string& turn_id,
                                           const std::string& message) const {
  return turnRuntime().FailTurn(ctx, turn_id, message);
}
base::Status ReplyHandler::completeRuntimeTurnForMessage(const base::Context& ctx,
                                                         const std::string& turn_id,
                                                         const std::string& chat_id,
                                                         const std::string& message_id) const {
  std::shared_ptr<ChatTurn> turn = turns_ ? turns_->GetTurn(turn_id) : nullptr;
  VM_ASSIGN_OR_RETURN(turnruntime::TurnSnapshot snap, turnRuntime().CompleteTurn(ctx, turn_id));
  if (message_id.empty()) return base::Ok();
  // The turn this server ran is timed on the monotonic clock; the stored
  // times are the fallback for a turn it no longer holds.
  std::optional<int64_t> ms;
  if (turn) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               turn->started_steady)
             .count();
  } else {
    ms = completedTurnDurationMs(snap);
  }
  if (ms) return messages_->SetMessageTurnDuration(ctx, chat_id, message_id, *ms);
  return base::Ok();
}

void ReplyHandler::cleanupPendingACPPermissions(const std::string& chat_id,
                                                const ChatTurn* turn) const {
  if (!c_.pending_permissions || turn == nullptr || chat_id.empty()) return;
  std::string status = turn->Status();
  if (status != kChatTurnError && status != kChatTurnCancelled && status != kChatTurnCompleted) {
    return;
  }
  base::Context bg = base::Context::Background();
  std::optional<storage::RuntimeTurn> stored;
  if (auto* repo = runtimeTurnState()) {
    auto got = repo->GetByID(bg, turn->id);
    if (got) {
      if (got->status == "waiting_for_permission") {
        logger_.Info("kept pending ACP permissions because runtime turn is waiting for permission",
                     {log::String("chat_id", chat_id), log::String("turn_id", turn->id),
                      log::String("status", got->status)});
        return;
      }
      stored = *got;
    } else if (!base::Is(got.error(), storage::ErrNotFound)) {
      logger_.Warn("failed to load runtime turn for pending permission cleanup",
                   {log::String("chat_id", chat_id), log::String("turn_id", turn->id),
                    log::Err(got.error())});
    }
  }
  if (int64_t n = c_.pending_permissions(chat_id); n > 0) {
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

void ReplyHandler::writerWriteError(StreamProcessor& processor, const std::string& message) const {
  StreamEvent ev;
  ev.type = "error";
  ev.timestamp = now();
  ev.error = message;
  (void)processor.ProcessEvent(ev);
}

std::optional<ChatSessionPath> ReplyHandler::resolveSession(const base::Context& ctx,
                                                            const std::string& chat_id) const {
  if (!c_.session_paths) return std::nullopt;
  auto got = c_.session_paths(ctx, chat_id);
  if (!got) return std::nullopt;
  return *got;
}

std::optional<rp::LLMAdapterSpec> ReplyHandler::llmAdapterSpecForDispatch(
    const std::string& provider_name) const {
  if (!o_.adapter_registry) return std::nullopt;
  auto cfg = o_.adapter_registry->AdapterConfigForProvider(provider_name);
  if (!cfg || cfg->provider != provider_name) return std::nullopt;
  return rp::LLMAdapterSpec{.provider = cfg->provider,
                            .protocol = cfg->protocol,
                            .base_url = cfg->base_url,
                            .allow_missing_api_key = cfg->allow_missing_api_key};
}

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

void ReplyHandler::cancelAndDrain(const DispatchTurnRequest& r, const ep::ExecutionTarget& target,
                                  const std::shared_ptr<ep::TurnMessageQueue>& queue) {
  if (auto st = c_.exec_provider->Cancel(base::Context::Background(), target, r.turn->id); !st) {
    logger_.Warn("dispatchTurnViaRunner: cancel failed",
                 {log::String("turn_id", r.turn->id),
                  log::String("workspace_id", r.turn->workspace_id), log::Err(st.error())});
  }
  std::chrono::nanoseconds grace = c_.cancel_drain_grace > std::chrono::nanoseconds::zero()
                                       ? c_.cancel_drain_grace
                                       : kDefaultCancelDrainGrace;
  auto [dctx, release] = base::Context::WithTimeout(base::Context::Background(), grace);
  while (true) {
    auto m = queue->Receive(dctx);
    if (m) continue;  // drained messages are neither processed nor saved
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
  writerWriteError(*r.processor, text);
  (void)failRuntimeTurn(base::Context::Background(), r.turn->id, text);
  if (auto* releaser = dynamic_cast<ep::TurnDeliveryReleaser*>(c_.exec_provider.get())) {
    releaser->ReleaseTurnDelivery(target, r.turn->id);
  }
  queue->Close();
}

std::optional<StreamComplete> ReplyHandler::dispatchTurnViaRunner(DispatchTurnRequest r) {
  ChatTurn& turn = *r.turn;
  const Chat& chat = *r.chat;
  const base::Context& run_ctx = turn.RunContext();
  const base::Context bg = base::Context::Background();

  RequestIdentityPtr identity = RequestIdentityFromContext(run_ctx);
  std::string account_id = identity ? identity->account_id : "";

  std::optional<ChatSessionPath> session;
  std::string working_dir;
  if (c_.session_paths) {
    auto got = c_.session_paths(run_ctx, chat.id);
    if (!got) {
      logger_.Warn(
          "dispatchTurnViaRunner: working dir resolution failed; dispatching without a sandbox "
          "root",
          {log::String("turn_id", turn.id), log::String("chat_id", chat.id),
           log::String("provider_family", r.provider_family), log::Err(got.error())});
    } else {
      session = *got;
      working_dir = session->worktree_path;
    }
  }
  const bool agent_turn = r.provider_family == "acp";
  const std::string family = agent_turn ? "acp" : "llm";
  std::string mcp_token =
      targets_->mintMCPTokenForTurn(run_ctx, account_id, turn.workspace_id, chat.id, agent_turn);

  std::string byok_key;
  std::optional<rp::LLMAdapterSpec> adapter;
  // The provider key goes only with a direct-model turn: an agent whose name
  // happens to equal a provider id must never receive that provider's key.
  if (o_.adapter_registry && !agent_turn) {
    byok_key = o_.adapter_registry->ProviderAPIKey(r.provider_name);
    adapter = llmAdapterSpecForDispatch(r.provider_name);
  }

  auto unavailable = [&](const std::string& text) -> std::optional<StreamComplete> {
    writerWriteError(*r.processor, text);
    (void)failRuntimeTurn(bg, turn.id, text);
    if (r.user_message != nullptr) {
      markUserMessageUndelivered(turn.workspace_id, &chat, text, *r.user_message);
    }
    return std::nullopt;
  };
  if (!c_.exec_provider) return unavailable(kNoRunnerConfiguredText);

  TurnSessionScope scope_in;
  if (session) {
    scope_in = {.workspace_project_id = session->workspace_project_id,
                .session_id = session->session_id};
  }
  auto target =
      targets_->resolveRunnerTarget(run_ctx, account_id, turn.workspace_id, chat.id,
                                    session ? &scope_in : nullptr, c_.environment_resumer.get());
  if (!target) return unavailable(kRunnerUnavailablePrefix + target.error().message());
  LeaseTurn lease_turn{.turn_id = turn.id};
  auto release = targets_->startRemoteTurnOperationLease(run_ctx, &lease_turn, *target);
  if (!release) return unavailable(kRunnerUnavailablePrefix + release.error().message());
  struct ReleaseOnExit {
    TurnDispatchTargets::Release fn;
    ~ReleaseOnExit() {
      if (fn) fn();
    }
  } release_on_exit{*release};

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
  auto over = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  over(d.scope.runner_id, target->runner_id);
  over(d.scope.account_id, target->account_id);
  over(d.scope.workspace_id, target->workspace_id);
  over(d.scope.workspace_project_id, target->workspace_project_id);
  over(d.scope.environment_id, target->environment_id);
  over(d.scope.session_id, target->session_id);
  over(d.scope.chat_id, target->chat_id);
  d.provider = r.provider_name;
  d.model = r.model;
  d.messages = runnerMessagesFromLLM(r.history);
  d.attachments = r.runner_attachments;
  d.byok_key = std::move(byok_key);
  d.mcp_token = std::move(mcp_token);
  d.working_dir = working_dir;
  d.enable_acp_debug = o_.store ? o_.store->GetAppConfig(run_ctx).enable_acp_debug : false;
  d.provider_family = family;
  if (!agent_turn) d.llm_adapter = adapter;

  auto queue = c_.exec_provider->DispatchTurn(run_ctx, *target, d);
  if (!queue) return unavailable(kRunnerUnavailablePrefix + queue.error().message());

  auto lost = [&]() -> std::optional<StreamComplete> {
    writerWriteError(*r.processor, kRunnerConnectionLostText);
    (void)failRuntimeTurn(bg, turn.id, kRunnerConnectionLostText);
    return std::nullopt;
  };

  // Returns true when the loop must end; `out` holds the result then.
  std::optional<StreamComplete> result;
  auto handle = [&](rp::Message msg) -> bool {
    RunnerMessage rm;
    if (auto* ev = std::get_if<rp::TurnEvent>(&msg)) {
      rm = std::move(*ev);
    } else if (auto* lc = std::get_if<rp::TurnLifecycle>(&msg)) {
      // The runner stopped the turn on its own while nobody cancelled it:
      // that is a cancelled turn, not a lost runner.
      if (lc->status == "cancelled") {
        if (!run_ctx.Done()) (void)cancelRuntimeTurn(bg, turn.id, "runner_cancelled");
        return true;
      }
      rm = std::move(*lc);
    } else {
      return false;  // not a turn message
    }
    std::optional<StreamEvent> se = FromRunnerEvent(rm, now());
    if (!se) return false;
    auto arrival_at = std::chrono::steady_clock::now();
    providerStreamLatencyTracker::Arrival arrival;
    if (r.latency) arrival = r.latency->recordEventArrival(run_ctx, se->type, arrival_at);
    if (se->type == "error") {
      bool ok = r.processor->ProcessEvent(*se);
      if (r.latency) {
        r.latency->recordProcessing(run_ctx, se->type,
                                    std::chrono::steady_clock::now() - arrival_at, arrival.gap, ok,
                                    arrival.events_per_second);
      }
      (void)failRuntimeTurn(bg, turn.id, "");
      return true;
    }
    if (se->type == "complete") {
      if (se->complete) {
        if (r.usage) {
          r.usage->AddCompletion({.input = se->complete->input_tokens,
                                  .output = se->complete->output_tokens,
                                  .cache_read = se->complete->cached_tokens,
                                  .cache_write = se->complete->cache_write_tokens,
                                  .reasoning = se->complete->reasoning_tokens});
        }
        result = *se->complete;
      } else {
        result = StreamComplete{};
      }
      return true;
    }
    bool ok = r.processor->ProcessEvent(*se);
    if (r.latency) {
      r.latency->recordProcessing(run_ctx, se->type, std::chrono::steady_clock::now() - arrival_at,
                                  arrival.gap, ok, arrival.events_per_second);
    }
    if (!ok) {
      cancelAndDrain(r, *target, *queue);
      return true;
    }
    if (r.last_save != nullptr && r.save) {
      base::TimePoint t = r.save_clock ? r.save_clock() : now();
      if (t - *r.last_save >= r.save_interval && r.processor->Accumulator().HasContent()) {
        r.save("progress", true);
        *r.last_save = t;
      }
    }
    return false;
  };

  // No source is favoured: when several are ready, the one looked at first
  // rotates from one round to the next.
  uint64_t round = 0;
  while (true) {
    bool acted = false;
    for (int k = 0; k < 3 && !acted; ++k) {
      switch ((round + k) % 3) {
        case 0:
          if (run_ctx.Done()) {
            cancelAndDrain(r, *target, *queue);
            return std::nullopt;
          }
          break;
        case 1:
          if (r.steering) {
            if (auto job = r.steering->TryReceive()) {
              if (*job) (*job)();
              acted = true;
            }
          }
          break;
        case 2:
          if (auto m = (*queue)->TryReceive()) {
            if (handle(std::move(*m))) return result;
            acted = true;
          } else if ((*queue)->Closed()) {
            if (auto again = (*queue)->TryReceive()) {
              if (handle(std::move(*again))) return result;
              acted = true;
            } else {
              return lost();
            }
          }
          break;
      }
    }
    ++round;
    if (acted) continue;
    // Nothing ready: wait for the runner (or the cancellation). Steering has
    // no wake-up of its own, so with a steering source the wait is sliced.
    auto m = r.steering ? (*queue)->Receive(run_ctx, std::chrono::milliseconds(50))
                        : (*queue)->Receive(run_ctx);
    if (m) {
      if (handle(std::move(*m))) return result;
      continue;
    }
    if (base::Is(m.error(), base::ErrChannelClosed)) return lost();
    // A timeout or the cancellation: the next round looks at every source.
  }
}

}  // namespace velmora::api
