// One prompt turn on an agent process, its time-outs, and steering.
//
// The turn's closing events (usage, completion, an error from the reply)
// are emitted only after the incoming barrier, so on the event queue they
// follow every session update the agent sent before its reply. A turn that
// times out tells the agent to stop, marks the process "timed_out" and
// emits one classified error, so a reader waiting for "complete" or
// "error" learns that the turn is over; a turn the caller cancels ends
// silently and leaves the process ready for the next prompt.
#include "base/json.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

constexpr std::string_view kModelUnavailableKnown =
    "The selected model is not available for your account. Choose another model in the provider "
    "selector and try again.";
constexpr std::string_view kModelUnavailableUnknown =
    "The selected model is not available right now. Reconnect the provider, then choose a "
    "supported model and try again.";

// How long a cancelled prompt's answer is waited for before the next turn
// may start.
constexpr auto kCancelledReplyGrace = std::chrono::seconds(5);

// What a turn that lost an over-long agent message tells the user.
constexpr std::string_view kAgentMessageDroppedText =
    "The agent's message was too large to read and is missing from its answer";

}  // namespace

base::Status Process::SendPrompt(const base::Context& ctx, const std::vector<std::string>& blocks) {
  const std::string session_id = sessions_.SessionID();
  if (session_id.empty()) return base::Fail(ErrNoSession);
  if (!client_) return base::Fail(base::Error::New("session/prompt send: process not started"));
  // A turn cancelled before its prompt went out sends none: the agent never
  // starts work on a message the user stopped.
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  const auto start = std::chrono::steady_clock::now();
  // Opened before the prompt is written: a line the agent began before it
  // read the prompt (the end of a cancelled turn's answer) is not this turn's.
  const uint64_t drop_count = client_->OpenDropCount();

  const auto& c = config_.system_config;
  const auto idle = configSeconds(c ? c->acp.prompt_idle_timeout : 0, 0);
  const auto absolute = configSeconds(c ? c->acp.prompt_absolute_timeout : 0, 0);
  auto progress = std::make_shared<base::Channel<bool>>(1);
  prompt_.SetProgress(progress);
  base::Context base_ctx = ctx;
  base::Context::CancelFunc cancel_absolute = [] {};
  if (absolute > std::chrono::seconds(0)) {
    std::tie(base_ctx, cancel_absolute) = base::Context::WithTimeout(ctx, absolute);
  }
  auto [pctx, pcancel] = base::Context::WithCancel(base_ctx);
  auto idle_expired = std::make_shared<std::atomic<bool>>(false);
  if (idle > std::chrono::seconds(0)) {
    // Every agent request or notification resets the timer; our own
    // replies and time spent in a handler do not.
    go("acp-prompt-idle", [progress, idle, idle_expired, pctx = pctx, pcancel = pcancel] {
      while (true) {
        auto r = progress->Receive(pctx, idle);
        if (r) continue;
        if (base::Is(r.error(), base::ErrTimeout)) {
          idle_expired->store(true);
          pcancel();
        }
        return;
      }
    });
  }
  base::ScopeExit cleanup([&] {
    progress->Close();
    pcancel();
    cancel_absolute();
    prompt_.ClearProgress(progress);
  });

  marks_.UpdateActivity();
  prompt_.SetLastCancelled(false);
  child_->NewStderrLogWindow();

  // Armed before the prompt goes out, so each permission request of it finds
  // it; released once session/cancel is written or however the prompt ends.
  const CancelNotice::Token notice = cancel_notice_.Arm(pctx);
  base::ScopeExit release_notice([&] { cancel_notice_.Release(notice); });

  std::optional<Client::Pending> pending;
  base::Error send_error = base::Error::New("");
  {
    std::lock_guard dispatch(prompt_dispatch_mu_);
    setState(kStatePrompting);
    auto params = EncodeSessionPromptParams({.session_id = session_id, .prompt = blocks});
    if (!params) {
      send_error = params.error();
    } else if (auto p = client_->Send("session/prompt", &*params)) {
      pending = std::move(*p);
    } else {
      send_error = p.error();
    }
  }
  if (!pending) {
    ClassifiedError ce =
        ClassifyError(send_error, kStageSessionPrompt, lifecycle_.AuthMethods(), "");
    setError(ce);
    emitClassifiedError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "session/prompt send"));
  }
  // A late reply is then dropped.
  base::ScopeExit forget([client = client_.get(), id = pending->id] { client->RemovePending(id); });
  // Sub-agents do not outlive the prompt, however it ends; the reply path
  // has closed them with their events already.
  base::ScopeExit close_subagents([this] { finishNativeSubagents(false); });

  // The first of: the reply, the end of the prompt, the end of the process.
  auto [wctx, wcancel] = base::Context::WithCancel(pctx);
  base::ContextCallback on_stop = ctx_.OnDone(wcancel);
  auto reply = client_->WaitForResponse(wctx, *pending);
  on_stop.Release();
  wcancel();

  if (reply) {
    // A permission request the agent asked before it answered is one it no
    // longer waits for, and the barrier waits for its answer.
    permission_waits_->GiveUpThrough(Client::BarrierOf(*reply, pending->send_seq));
    auto barrier =
        client_->WaitUntilIncomingHandled(pctx, Client::BarrierOf(*reply, pending->send_seq));
    if (!barrier) {
      logger_.Warn("prompt completion raced pending notifications", {log::Err(barrier.error())});
    }
    return handlePromptReply(*reply, start, drop_count);
  }

  auto sendCancel = [&](std::string_view failure_message) {
    if (before_session_cancel_) before_session_cancel_();
    WireJson p = EncodeSessionCancelParams(session_id);
    if (auto st = client_->Notify("session/cancel", &p); !st) {
      logger_.Warn(failure_message,
                   {log::String("chat_id", config_.chat_id), log::Err(st.error())});
    }
    // The permission requests it leaves pending may be answered "cancelled" now.
    cancel_notice_.Release(notice);
  };

  if (!ctx_.Done() && pctx.Done()) {
    const bool timed_out =
        idle_expired->load() || base::Is(pctx.Err().error(), base::ErrDeadlineExceeded);
    if (timed_out) {
      sendCancel("failed to send session/cancel to agent on prompt timeout");
      setState(kStateTimedOut);
      const std::string cause = idle_expired->load() ? "idle" : "absolute";
      logger_.Warn(
          "prompt timed out (no progress / absolute cap), agent told to stop; process marked "
          "non-reusable, next turn spawns fresh and resumes via session/load",
          {log::String("chat_id", config_.chat_id), log::String("cause", cause)});
      ClassifiedError ce = ClassifyError(base::Wrap(base::ErrDeadlineExceeded, "prompt timed out"),
                                         kStageSessionPrompt, lifecycle_.AuthMethods(), "");
      emitClassifiedError(ce);
      return base::Fail(base::ErrDeadlineExceeded);
    }
    sendCancel("failed to send session/cancel to agent on prompt cancel");
    // The agent still answers the cancelled prompt, and what it sends before
    // that answer is that prompt's: wait for it (bounded), so the next turn
    // starts after it and leaves it out of its own answer.
    {
      auto [gctx, gcancel] = base::Context::WithTimeout(ctx_, kCancelledReplyGrace);
      if (auto late = client_->WaitForResponse(gctx, *pending)) {
        permission_waits_->GiveUpThrough(Client::BarrierOf(*late, pending->send_seq));
        (void)client_->WaitUntilIncomingHandled(gctx, Client::BarrierOf(*late, pending->send_seq));
      } else if (!ctx_.Done()) {
        logger_.Warn("agent did not answer its cancelled prompt in time",
                     {log::String("chat_id", config_.chat_id), log::Err(late.error())});
      }
      gcancel();
    }
    prompt_.SetLastCancelled(true);
    if (settleReady()) {
      logger_.Info("prompt cancelled, sent session/cancel, process ready for next prompt");
    } else {
      logger_.Info("prompt cancelled; the process failed meanwhile and keeps its failure");
    }
    return base::Fail(base::ErrCanceled);
  }

  // The process is being stopped, or a watcher found it gone.
  if (auto held = lifecycle_.currentClassifiedError()) {
    return base::Fail(base::Wrap(ClassifiedErrorToError(*held), "process stopped during prompt"));
  }
  ClassifiedError ce = ClassifyError(base::Error::New("process stopped"), kStageSessionPrompt,
                                     lifecycle_.AuthMethods(), "process stopped");
  setError(ce);
  emitClassifiedError(ce);
  return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "process stopped during prompt"));
}

void Process::finishNativeSubagents(bool emit) {
  auto [turn, bound] = BoundTurnOf(capabilityHandler());
  if (!bound) return;
  for (auto& ev : subagents_.Finish(turn, emit)) {
    TrackToolCallIfNeeded(tracker_, logger_, ev);
    events_.Emit(std::move(ev));
  }
}

base::Status Process::handlePromptReply(const Response& reply,
                                        std::chrono::steady_clock::time_point start,
                                        uint64_t drop_count) {
  const auto duration = std::chrono::steady_clock::now() - start;
  marks_.UpdateActivity();
  finishNativeSubagents(/*emit=*/true);
  if (reply.error) {
    base::Error err = AgentRPCError(*reply.error);
    if (IsUnsupportedModelText(err.message())) {
      const bool known = !session_state_.availableModelIDs().empty();
      ClassifiedError ce = ClassifyError(err, kStageSessionPrompt, lifecycle_.AuthMethods(),
                                         known ? kModelUnavailableKnown : kModelUnavailableUnknown);
      emitClassifiedError(ce);
      // Reusable, unless the agent went away meanwhile.
      (void)settleReady();
      logger_.Warn("ACP prompt failed: unsupported model",
                   {log::String("chat_id", config_.chat_id), log::Err(err)});
      return base::Fail(base::Error::New("session/prompt call: unsupported model"));
    }
    ClassifiedError ce = ClassifyError(err, kStageSessionPrompt, lifecycle_.AuthMethods(), "");
    setError(ce);
    emitClassifiedError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "session/prompt call"));
  }
  // A null result (the client keeps none) decodes as an empty one: the
  // turn completed, with no stop reason and no usage.
  base::Result<SessionPromptResult> result =
      reply.result ? DecodeSessionPromptResult(*reply.result) : SessionPromptResult{};
  if (!result) {
    ClassifiedError ce =
        ClassifyError(result.error(), kStageSessionPrompt, lifecycle_.AuthMethods(), "");
    setError(ce);
    emitClassifiedError(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "parse session/prompt result"));
  }
  if (result->usage) events_.Emit(NewTurnUsageEvent(*result->usage));
  if (const uint64_t dropped = client_->DroppedNotifications(drop_count); dropped > 0) {
    // Part of the answer was too large to read: the turn says so rather
    // than complete as if it were whole; what was read stays its answer and
    // the agent is ready for the next message.
    ClassifiedError ce = ClassifyError(
        base::Error::New(fmt::format("{} agent message(s) over the line limit of {} bytes dropped",
                                     dropped, config_.max_line_bytes)),
        kStageSessionPrompt, lifecycle_.AuthMethods(), kAgentMessageDroppedText);
    ce.recovery = RecoveryHint{.kind = std::string(kRecoveryNone), .user_actionable = true};
    emitClassifiedError(ce);
    (void)settleReady();
    logger_.Warn("prompt completed without an agent message too large to read",
                 {log::String("chat_id", config_.chat_id), log::Uint("dropped", dropped)});
    return base::Fail(base::Error::New("session/prompt: an agent message was too large to read"));
  }
  events_.Emit(NewCompleteEvent(result->stop_reason));
  // The turn completed either way; an agent that went away as it answered
  // keeps its failure, so the next turn starts a fresh process.
  const bool settled = settleReady();
  logger_.Info(settled ? "prompt completed"
                       : "prompt completed; the process failed meanwhile and keeps its failure",
               {log::String("stop_reason", result->stop_reason),
                log::String("duration",
                            base::FormatDuration(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(duration)))});
  return base::Ok();
}

base::Result<Process::SteeringOutcome> Process::SendSteering(
    const base::Context& ctx, const std::vector<std::string>& blocks) {
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  const std::string session_id = sessions_.SessionID();
  if (!client_ || session_id.empty() || !lifecycle_.SteeringAdvertised()) {
    return base::Fail(ErrSteeringUnavailable);
  }
  if (blocks.empty()) return base::Fail(base::Error::New("ACP steering requires content"));
  WireJson prompt = WireJson::array();
  for (const auto& raw : blocks) {
    auto b = base::ParseOrderedJSON(raw);
    bool valid = b && b->is_object();
    if (valid) {
      auto t = b->find("type");
      valid = t != b->end() && t->is_string() && !t->get_ref<const std::string&>().empty();
    }
    if (!valid) return base::Fail(base::Error::New("ACP steering requires valid content blocks"));
    prompt.push_back(std::move(*b));
  }
  WireJson params{{"sessionId", session_id},
                  {"prompt", std::move(prompt)},
                  {"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}}};
  std::optional<Client::Pending> pending;
  {
    std::lock_guard dispatch(prompt_dispatch_mu_);
    if (lifecycle_.State() != kStatePrompting)
      return SteeringOutcome{"promptRequired", "noRunningTurn"};
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    VM_ASSIGN_OR_RETURN(pending, client_->Send("_session/steering", &params));
  }
  base::ScopeExit forget([client = client_.get(), id = pending->id] { client->RemovePending(id); });
  VM_ASSIGN_OR_RETURN(Response reply, client_->WaitForResponse(ctx, *pending));
  if (reply.error) return base::Fail(AgentRPCError(*reply.error));
  auto result = reply.result ? DecodeSteeringResult(*reply.result)
                             : base::Result<SteeringResult>(base::Fail(base::Error::New("")));
  if (!result) {
    return base::Fail(base::Error::New("malformed ACP steering response; consumption uncertain"));
  }
  const std::string& o = result->outcome;
  if (o == "injected" || o == "startedNewTurn" || o == "failed" ||
      (o == "promptRequired" && result->reason == "noRunningTurn")) {
    return SteeringOutcome{o, result->reason};
  }
  return base::Fail(base::Error::New("unknown ACP steering response; consumption uncertain"));
}

}  // namespace velmora::acp
