// Sending one turn's message: readiness, preparing a reused process for the
// new turn, the prompt on a task of its own; and the session setup with the
// resume decision that a new process goes through.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "providers/acp/errors.h"
#include "providers/acp/manager/manager.h"

namespace velmora::acp {

namespace {

// One filled field is enough to make the scope count as given, and turnBindingFromStartRequest
// then validates it instead of skipping the binding.
bool emptyScope(const runtimescope::ExecutionScope& s) {
  return s.account_id.empty() && s.workspace_id.empty() && s.root_chat_id.empty() &&
         s.chat_id.empty() && s.turn_id.empty() && s.provider_type.empty() &&
         s.provider_name.empty() && s.acp_session_id.empty();
}

// Carries over what starting or rebinding a process needs. The content, attachments and
// history_provider are left out, as SendMessage puts them into the prompt envelope itself. A
// launch field added to both requests must be copied here too, or the start sees only its default.
StartProcessRequest startRequestFrom(const SendMessageRequest& q) {
  StartProcessRequest r;
  r.chat_id = q.chat_id;
  r.workspace_id = q.workspace_id;
  r.workflow_instance_id = q.workflow_instance_id;
  r.workflow_id = q.workflow_id;
  r.database_path = q.database_path;
  r.provider_name = q.provider_name;
  r.provider_override = q.provider_override;
  r.session_kind = q.session_kind;
  r.agent_name = q.agent_name;
  r.system_prompt = q.system_prompt;
  r.tool_names = q.tool_names;
  r.acp_policy = q.acp_policy;
  r.work_dir = q.work_dir;
  r.resume_decision = q.resume_decision;
  r.history = q.history;
  r.handler = q.handler;
  r.turn_binding = q.turn_binding;
  r.mcp_token = q.mcp_token;
  r.chat_picks = q.chat_picks;
  return r;
}

}  // namespace

// Gives nothing, an error or a complete binding. A request with neither a handler nor a scope in
// its binding has none, which is no error. With a scope but no handler, the launch's handler
// stands in; if that is null as well, the call fails.
base::Result<std::optional<TurnBinding>> turnBindingFromStartRequest(
    const StartProcessRequest& req) {
  TurnBinding b = req.turn_binding;
  // Tested before the launch's handler is filled in below; after that, a request without any
  // binding would look like one with an empty scope.
  if (!b.handler && emptyScope(b.scope)) return std::optional<TurnBinding>();
  if (!b.handler) b.handler = req.handler.handler;
  if (!b.handler) {
    return base::Fail(base::Error::New("acp manager: turn binding handler is required"));
  }
  if (auto st = b.scope.Validate(); !st) {
    return base::Fail(base::Wrap(st.error(), "acp manager: invalid turn binding scope"));
  }
  return std::optional<TurnBinding>(std::move(b));
}

// Moves a process on to a new turn's handler and scope. A null process or a request without a
// binding is Ok and leaves the process's present binding as it is.
base::Status Manager::bindTurnCapabilityContext(Process* p, const StartProcessRequest& req) {
  if (!p) return base::Ok();
  VM_ASSIGN_OR_RETURN(std::optional<TurnBinding> binding, turnBindingFromStartRequest(req));
  if (!binding) return base::Ok();
  PermissionCallbackDecorator decorator;
  {
    // The lock covers only the copy of the decorator, so the callback is configured and the turn
    // bound without holding it. A chat with no entry passes an empty decorator.
    std::lock_guard l(permission_decorators_mu_);
    if (auto it = permission_decorators_.find(req.chat_id); it != permission_decorators_.end()) {
      decorator = it->second;
    }
  }
  configurePermissionCallback(req.handler.permission_callback, req.chat_id, decorator);
  VM_ASSIGN_OR_RETURN(BindingToken token, p->BindTurnBinding(std::move(*binding)));
  (void)token;  // the binding stays until the next turn replaces it
  return base::Ok();
}

// Returns once the prompt task is launched, not when the agent has answered. Failures up to that
// point reach the caller as errors; a failure of the prompt itself is only logged by
// runPromptTask. Messages to one chat take its mutex in turn, while other chats go on.
base::Result<SendMessageResult> Manager::SendMessage(const base::Context& ctx,
                                                     SendMessageRequest q) {
  ChatHold hold(getChatMutex(q.chat_id));
  // A message cancelled while another one's start still settles ends now.
  if (!hold.Take(ctx)) return base::Fail(base::Wrap(ctx.Err().error(), "wait for the chat"));

  // Held to the end of the call, so the old process cannot be freed and its address given to a new
  // one, which would spoil the pointer comparison below.
  std::shared_ptr<Process> p0 = registry_.Get(q.chat_id);
  StartProcessRequest r = startRequestFrom(q);
  // A turn still running on the chat's process ends there; this message is
  // judged (a changed launch among the rest) once it has.
  if (canReuseProcessForRequest(p0.get(), r)) {
    if (auto st = p0->Prompt().WaitDone(ctx); !st) {
      return base::Fail(base::Wrap(st.error(), "wait for prompt"));
    }
  }

  auto ready = ensureReadyLocked(ctx, false, r, hold);
  if (!ready) return base::Fail(base::Wrap(ready.error(), "ensure ready"));
  std::shared_ptr<Process> p = std::move(*ready);
  const bool reused = p == p0;

  SendMessageResult result{.process = p, .started_process = !reused};
  // A process started just now was created with this turn's binding.
  if (reused) {
    if (auto st = p->Lifecycle().WaitReady(ctx); !st) {
      return base::Fail(base::Wrap(st.error(), "process not ready"));
    }
    // This wait depends on the process being the same one, not on the reuse test above, so the
    // events and the binding below are touched only once the earlier prompt is over.
    if (auto st = p->Prompt().WaitDone(ctx); !st) {
      return base::Fail(base::Wrap(st.error(), "wait for prompt"));
    }
    // Drained before this turn's prompt goes out, so what the agent sent between turns is returned
    // apart from what it sends for this message.
    result.between_turn_events = p->DrainBetweenTurnEvents();
    if (!result.between_turn_events.empty()) {
      logger_.Info("collected between-turn events from previous prompt",
                   {log::String("chat_id", q.chat_id),
                    log::Int("count", result.between_turn_events.size())});
    }
    // Only now, with the previous turn finished, may its binding be replaced; sooner, that turn's
    // late requests would reach this turn's handler.
    if (auto st = bindTurnCapabilityContext(p.get(), r); !st) {
      return base::Fail(base::Wrap(st.error(), "bind turn capability context"));
    }
  }

  if (auto st = runGenericWorkflowBootstrap(ctx, p, r); !st) {
    return base::Fail(base::Wrap(st.error(), "generic workflow bootstrap"));
  }

  PromptEnvelopeRequest env{.chat_id = q.chat_id,
                            .provider_name = q.provider_name,
                            .content = q.content,
                            .attachments = q.attachments,
                            .history = q.history,
                            .history_provider = q.history_provider};
  // Only the two identifiers go into the envelope; the strategy and the reasons are used by
  // initializeProcessSession.
  if (q.resume_decision) {
    env.resume_decision = ResumeDecision{q.resume_decision->last_completed_message_id,
                                         q.resume_decision->last_completed_acp_session_id};
  }
  PromptEnvelopeBuilder builder(logger_, p.get(), std::move(env));
  VM_ASSIGN_OR_RETURN(std::vector<std::string> blocks, builder.build(ctx));

  // Marked as running before the task is launched, so the next message's WaitDone waits even if
  // the task has not begun. It comes after the last step that can fail: an early return past this
  // point would leave no one to call SignalDone, and later messages would wait until cancelled.
  p->Prompt().ResetDone();
  // The prompt outlives this call: it keeps the caller's values but not its
  // cancellation; the caller's end reaches it through the watcher.
  base::Context detached = ctx.WithoutCancel();
  // The task owns a reference to the process, so a stop that takes it out of the registry does not
  // free it under the running prompt.
  tasks_.Go("acp-prompt", [this, p, detached, ctx, blocks = std::move(blocks),
                           chat_id = q.chat_id](std::stop_token) mutable {
    runPromptTask(std::move(p), std::move(detached), ctx, std::move(blocks), std::move(chat_id));
  });
  return result;
}

void Manager::runPromptTask(std::shared_ptr<Process> p, base::Context detached,
                            base::Context caller, std::vector<std::string> blocks,
                            std::string chat_id) {
  auto [prompt_ctx, cancel] = newPromptContext(detached, std::chrono::nanoseconds::zero());
  // Set before the watcher is registered, so a caller that ends at once already finds this turn's
  // cancel function.
  p->Prompt().SetCancel(cancel);
  {
    // The watcher: the caller's end cancels the prompt (the agent is then
    // told with session/cancel); it is released when the prompt ends.
    base::ContextCallback watcher = caller.OnDone([p = p.get()] { p->Prompt().Cancel(); });
    auto st = p->SendPrompt(prompt_ctx, blocks);
    // Cancellation is an ordinary end of a turn. Other errors can only be logged, as SendMessage
    // has already returned.
    if (!st && !base::Is(st.error(), base::ErrCanceled)) {
      logger_.Error("send prompt error", {log::String("chat_id", chat_id), log::Err(st.error())});
    }
  }
  cancel();
  // Comes last, because it lets the next message proceed and set its own cancel function. The
  // watcher was released with the block above, so this caller's end can no longer cancel that
  // later turn.
  p->Prompt().SignalDone();
}

// ---- session setup ---------------------------------------------------------------

Manager::SessionSetup Manager::initializeProcessSession(const base::Context& ctx, Process& p,
                                                        SessionNewParams params,
                                                        const std::string& transport_preference,
                                                        const StartProcessRequest& req,
                                                        const std::function<void()>& settling) {
  // The result has three forms: err set, when setup failed; restart set with err empty, when a
  // load failed in a way a fresh start can recover from; or neither, when the session is open. A
  // caller must look at both before using the process.
  SessionSetup out;
  MCPMountRequest mreq{.chat_id = req.chat_id,
                       .provider_name = req.provider_name,
                       .session_kind = req.session_kind,
                       .tool_names = req.tool_names,
                       .mcp_token = req.mcp_token};
  // Mounts come first because loading a session and opening a new one both send the server list
  // that this call fills in.
  if (auto st = ApplyMCPMounts(ctx, mcp_mount_providers_, &p, &params.mcp_servers,
                               transport_preference, std::move(mreq), logger_);
      !st) {
    out.err = st.error();
    return out;
  }
  out.mcp_servers = params.mcp_servers;

  const auto& d = req.resume_decision;
  std::string reason = d ? base::Trimmed(d->initial_reason) : "no_resume_context";
  // Tells of a load tried before this call. After fallbackResumeDecision it is true and the
  // failure reason is filled, so a new session still records why the old one was not loaded.
  const bool attempted = d && d->load_attempted;
  std::string failure = d ? base::Trimmed(d->load_failure_reason) : "";
  auto attrs = [&](std::initializer_list<log::Attr> more) {
    std::vector<log::Attr> a = resumeLogArgs(&p, req);
    a.insert(a.end(), more);
    return a;
  };

  if (d && d->initial_strategy == kStrategyLoadSession) {
    logger_.Info("acp_resume_decision_start", attrs({}));
    logger_.Info("acp_resume_decision_check", attrs({log::String("decision", "load_session"),
                                                     log::String("reason", d->initial_reason)}));
    if (p.Lifecycle().SupportsLoadSession()) {
      logger_.Info(
          "acp_resume_load_attempt",
          attrs({log::String("decision", "load_session"), log::String("reason", d->initial_reason),
                 log::String("target_session_id", d->TargetSessionID())}));
      auto loaded = p.Sessions().LoadSessionWithParams(ctx, d->TargetSessionID(), params.cwd,
                                                       params.mcp_servers, settling);
      // Only a recovery error leads to a restart; any other load error is returned as it is. In
      // both cases no new session is opened on this process.
      if (!loaded) {
        out.decision = {std::string(kStrategyNewSessionWithHandover), reason, attempted, failure};
        if (auto rec = AsLoadSessionRecoveryError(loaded.error())) {
          p.Marks().SetStartupDecision(std::string(kStrategyNewSessionWithHandover), reason,
                                       attempted, rec->reason);
          out.decision.load_failure_reason = rec->reason;
          logger_.Warn(
              "acp_resume_load_failed",
              attrs({log::String("decision", "load_session"), log::String("reason", rec->reason),
                     log::String("target_session_id", d->TargetSessionID()),
                     log::String("error", rec->Text())}));
          out.restart = true;
          return out;
        }
        out.err = loaded.error();
        return out;
      }
      // The loaded session already holds the conversation, so it need not be handed over again in
      // the prompt.
      p.Marks().SetHasConversationContext(true);
      out.decision = {std::string(kStrategyLoadSession), "load_session_succeeded", attempted,
                      failure};
      p.Marks().SetStartupDecision(out.decision.strategy, out.decision.reason, attempted, failure);
      const auto& o = *loaded;
      logger_.Info("acp_resume_load_success",
                   attrs({log::String("decision", "load_session"),
                          log::String("reason", out.decision.reason),
                          log::String("loaded_session_id", p.Sessions().SessionID()),
                          log::Int("loaded_visible_messages", o.loaded_visible_messages),
                          log::String("last_visible_role", o.last_visible_role),
                          log::Bool("visible_history_loaded", o.loaded_visible_messages > 0)}));
      logger_.Info("acp_resume_decision_complete",
                   attrs({log::String("final_strategy", "load_session"),
                          log::String("reason", out.decision.reason),
                          log::String("loaded_session_id", p.Sessions().SessionID()),
                          log::Int("loaded_visible_messages", o.loaded_visible_messages),
                          log::String("last_visible_role", o.last_visible_role),
                          log::Bool("visible_history_loaded", o.loaded_visible_messages > 0)}));
      return out;
    }
    // Replaces the request's reason, which argued for loading, then goes on to the new session
    // below on the same process.
    reason = "agent_does_not_support_load_session";
    p.Marks().SetStartupDecision(std::string(kStrategyNewSessionWithHandover), reason, attempted,
                                 failure);
    logger_.Info("acp_resume_new_session",
                 attrs({log::String("decision", "new_session_with_handover"),
                        log::String("reason", reason)}));
  } else if (d) {
    // Without a resume decision neither branch runs, so such a start logs only the completion
    // line, with the reason "no_resume_context".
    logger_.Info("acp_resume_decision_start", attrs({}));
    logger_.Info("acp_resume_decision_check",
                 attrs({log::String("decision", "new_session_with_handover"),
                        log::String("reason", reason)}));
    logger_.Info("acp_resume_new_session",
                 attrs({log::String("decision", "new_session_with_handover"),
                        log::String("reason", reason)}));
  }

  // Filled in before the session is opened, so a failure there still reports the strategy that was
  // chosen.
  out.decision = {std::string(kStrategyNewSessionWithHandover), reason, attempted, failure};
  if (auto st = p.Sessions().NewSessionWithParams(ctx, params.cwd, params.mcp_servers, params.meta);
      !st) {
    out.err = st.error();
    return out;
  }
  // The first prompt hands the prior conversation over.
  p.Marks().SetHasConversationContext(false);
  p.Marks().SetStartupDecision(out.decision.strategy, reason, attempted, failure);
  logger_.Info("acp_resume_decision_complete",
               attrs({log::String("final_strategy", "new_session_with_handover"),
                      log::String("reason", reason),
                      log::String("new_session_id", p.Sessions().SessionID())}));
  return out;
}

// Rewrites a decision after a failed load so that initializeProcessSession takes the new-session
// path instead of loading again. The other fields, such as the last completed message and session,
// are kept. With no decision there is nothing to rewrite.
std::optional<ResumeDecisionContext> fallbackResumeDecision(
    const std::optional<ResumeDecisionContext>& d, std::string_view reason) {
  if (!d) return std::nullopt;
  ResumeDecisionContext out = *d;
  out.initial_strategy = std::string(kStrategyNewSessionWithHandover);
  out.load_attempted = true;
  // Trimming serves only the emptiness test: a reason of two spaces becomes "load_session_failed",
  // while " timeout " is kept with its spaces, which initializeProcessSession trims when it reads
  // it.
  const std::string r =
      base::TrimSpace(reason).empty() ? std::string("load_session_failed") : std::string(reason);
  out.initial_reason = r;
  out.load_failure_reason = r;
  return out;
}

// Zero or a negative time-out means no deadline, not one that has already passed. runPromptTask
// passes zero, so its prompt ends by itself or by cancellation.
std::pair<base::Context, base::Context::CancelFunc> newPromptContext(
    const base::Context& ctx, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return base::Context::WithCancel(ctx);
  return base::Context::WithTimeout(ctx, timeout);
}

// Gives one serialized block even for empty text: hi becomes {"type":"text","text":"hi"}. The
// ordered JSON type keeps the type ahead of the text.
base::Result<std::vector<std::string>> CreateTextPrompt(std::string_view text) {
  nlohmann::ordered_json block{{"type", "text"}, {"text", std::string(text)}};
  return std::vector<std::string>{base::DumpJSON(block)};
}

}  // namespace velmora::acp
