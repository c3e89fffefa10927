// Construction, shutdown and the agent turn of the runner's executor.
#include "runnertool/acpexec/runner.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "base/memory_release.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "providers/acp/errors.h"
#include "providers/acp/events.h"
#include "providers/acp/process/terminals.h"
#include "runnertool/acpexec/permission.h"
#include "runnertool/acpexec/session.h"
#include "runnertool/acpexec/translate.h"
#include "runnertool/acpexec/turn_gate.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

std::shared_ptr<Runner> Runner::New(RunnerOptions options) {
  return std::shared_ptr<Runner>(new Runner(options));
}

Runner::Runner(RunnerOptions& options) {
  logger_ = options.logger ? *options.logger : log::Default();
  acp::ManagerOptions mopts = std::move(options.manager);
  mopts.logger = logger_;
  if (options.system_config) mopts.system_config = std::move(options.system_config);
  trust_all_paths_ = options.trust_all_paths;
  mopts.trust_all_paths = trust_all_paths_;
  // A turn's handler carries the callback that asks the server; the
  // Manager's own pipeline has nobody to answer it on a runner.
  mopts.prefer_handler_permission_callback = true;
  mopts.on_process_stop = [this](const std::shared_ptr<acp::Process>& p) {
    handleProcessStopped(p);
  };
  manager_ = acp::NewManager(std::move(mopts));
  if (trust_all_paths_) logger_.Info("ACP trust-all-paths enabled - agents can access any file");
  std::string mcp = base::Trimmed(options.mcp_base_url);
  if (!mcp.empty()) {
    if (auto st = manager_->ConfigureVelmoraMCPMounts(mcp); !st) {
      logger_.Error("configure ACP MCP mounts", {log::String("error", st.error().message())});
    }
  }
  acp::Manager* m = manager_.get();
  handles_ = [m](std::string_view name) {
    auto reg = m->GetCatalog().Registry();
    return reg && reg->providers.contains(std::string(name));
  };
}

Runner::~Runner() { Shutdown(); }

bool Runner::HandlesProvider(std::string_view provider) const {
  if (!handles_) return false;
  return handles_(provider);
}

void Runner::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    clearSessionStateSubscriptions();
    clearDebugSubscriptions();
    manager_->Shutdown();
    tasks_.Join();
  });
}

base::Status Runner::RunTurn(const base::Context& ctx, const rp::DispatchTurn& turn,
                             std::shared_ptr<runner::CallbackPort> port,
                             runner::MessageEmitter emit) {
  return RunTurnWithPort(ctx, turn, std::move(port), std::move(emit));
}

namespace {

constexpr std::chrono::seconds kReportWindow{10};

const base::Error ErrNoUserMessage =
    base::Error::New("acpexec: dispatch has no user message to prompt");

constexpr std::string_view kSteeringUncertainText =
    "The agent could not confirm steering delivery. This turn was stopped to prevent duplicate "
    "work. Check the thread before sending the message again.";

}  // namespace

std::string PromptContent(const rp::DispatchTurn& turn) {
  if (!turn.messages) return "";
  for (auto it = turn.messages->rbegin(); it != turn.messages->rend(); ++it) {
    if (base::EqualFoldASCII(it->role, "user")) return it->content;
  }
  return "";
}

namespace {

void sendFailed(const runner::MessageEmitter& emit, const std::string& turn_id,
                const std::string& text) {
  if (!emit) return;
  emit(rp::TurnLifecycle{
      .turn_id = turn_id, .status = std::string(rp::kTurnStatusFailed), .error = text});
}

void rewriteFencedLifecycle(rp::TurnLifecycle& lc) {
  std::string text(kSteeringUncertainText);
  lc.status = std::string(rp::kTurnStatusFailed);
  lc.error = text;
  lc.wire_error = rp::WireError{
      .message = text,
      .normalized = rp::WireNormalizedError{.name = "acp_steering_delivery_uncertain",
                                            .message = text,
                                            .stage = "steering",
                                            .issue_kind = "acp_steering_delivery_uncertain"},
      .recovery = rp::WireRecovery{.kind = "none", .user_actionable = true}};
}

}  // namespace

std::optional<acp::ResumeDecisionContext> ResumeDecisionFromDispatch(const rp::DispatchTurn& turn) {
  return ResumeDecisionFor(turn.provider, turn.resume_acp_session_id);
}

acp::SendMessageRequest ACPSendRequestFromDispatch(const std::string& prompt,
                                                   acp::TurnHandler handler,
                                                   const rp::DispatchTurn& turn) {
  acp::SendMessageRequest req;
  req.chat_id = turn.chat_id;
  req.workspace_id = turn.workspace_id;
  req.workflow_instance_id = turn.workflow_instance_id;
  req.workflow_id = turn.workflow_id;
  req.provider_name = turn.provider;
  if (turn.acp_provider) req.provider_override = ProviderFromSpec(*turn.acp_provider);
  req.session_kind = SessionKindFor(turn.session_kind);
  req.agent_name = turn.agent_name;
  req.system_prompt = turn.system_prompt;
  req.tool_names = turn.tool_names;
  if (turn.acp_policy) req.acp_policy = ACPPolicyFromWire(*turn.acp_policy);
  req.work_dir = turn.working_dir;
  req.resume_decision = ResumeDecisionFromDispatch(turn);
  req.content = prompt;
  req.turn_binding.handler = handler.handler;
  req.handler = std::move(handler);
  req.turn_binding.scope = {.account_id = turn.account_id,
                            .workspace_id = turn.workspace_id,
                            .root_chat_id = turn.root_chat_id,
                            .chat_id = turn.chat_id,
                            .turn_id = turn.turn_id,
                            .provider_type = "acp",
                            .provider_name = turn.provider,
                            .acp_session_id = ""};
  req.mcp_token = turn.mcp_token;
  req.chat_picks = ChatPicksFromWire(turn.chat_picks);
  return req;
}

rp::TurnLifecycle FailedLifecycleFromSendError(const std::string& turn_id,
                                               const std::string& provider_name,
                                               const base::Error& err) {
  std::string fallback = base::Trimmed(err.message());
  if (fallback.empty()) fallback = "ACP send message failed";
  auto classified = acp::AsClassifiedError(err);
  if (!classified) classified = acp::ClassifyError(err, acp::kStageSessionPrompt, {}, "");
  rp::TurnLifecycle lc{.turn_id = turn_id, .status = std::string(rp::kTurnStatusFailed)};
  std::string message = acp::MessageForUser(&*classified);
  // A classification without any text must not leave the user with none.
  if (base::TrimSpace(message).empty()) message = fallback;
  acp::ACPEvent ev = acp::NewStructuredErrorEvent(provider_name, message, classified);
  lc.error = message;
  lc.wire_error = WireErrorFromACP(ev, message);
  return lc;
}

acp::HistoryProvider CallbackHistoryProvider(std::shared_ptr<runner::CallbackPort> port,
                                             std::string chat_id, std::string turn_id) {
  return [port = std::move(port), chat_id = std::move(chat_id), turn_id = std::move(turn_id)](
             const base::Context& ctx) -> base::Result<std::vector<acp::Message>> {
    std::vector<acp::Message> out;
    if (!port) return out;
    auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, kReportWindow);
    rp::SessionHistoryRequestPayload req{.scope = {.chat_id = chat_id, .turn_id = turn_id},
                                         .chat_id = chat_id};
    auto reply = port->Call(call_ctx, "session/history/get", rp::ToJSON(req));
    cancel();
    // Without the history the prompt still goes out: the agent answers the
    // message alone rather than not at all.
    if (!reply) return out;
    auto parsed = rp::FromJSON<rp::SessionHistoryResponsePayload>(*reply);
    if (!parsed) return out;
    for (auto& m : parsed->history) {
      out.push_back(acp::Message{.role = std::move(m.role), .content = std::move(m.content)});
    }
    return out;
  };
}

void Runner::reportCheckpoint(const base::Context& ctx, std::shared_ptr<runner::CallbackPort> port,
                              const std::string& session_id, const rp::DispatchTurn& dispatch) {
  std::string id = base::Trimmed(session_id);
  if (id.empty()) return;
  // The server already holds the session it asked to resume.
  if (base::Trimmed(dispatch.resume_acp_session_id) == id) return;
  if (!port) return;
  rp::SessionCheckpointPayload payload{
      .scope = {.chat_id = dispatch.chat_id, .turn_id = dispatch.turn_id},
      .chat_id = dispatch.chat_id,
      .acp_session_id = id};
  base::Context detached = ctx.WithoutCancel();
  // The report keeps the port, not the turn's gate: the turn ends without
  // waiting for it, and Shutdown joins it.
  tasks_.Go("acp-checkpoint", [this, port = std::move(port), detached, payload,
                               turn_id = dispatch.turn_id](std::stop_token) {
    auto [call_ctx, cancel] = base::Context::WithTimeout(detached, kReportWindow);
    auto reply = port->Call(call_ctx, "session/checkpoint", rp::ToJSON(payload));
    cancel();
    if (!reply) {
      logger_.Debug("acpexec: session checkpoint report failed",
                    {log::String("turn_id", turn_id), log::String("chat_id", payload.chat_id),
                     log::Err(reply.error())});
    }
  });
}

base::Status Runner::RunTurnWithPort(const base::Context& ctx, const rp::DispatchTurn& turn,
                                     std::shared_ptr<runner::CallbackPort> port,
                                     runner::MessageEmitter emit) {
  // Once the turn and all it held are gone (this runs last): what malloc
  // kept of a large answer goes back to the system.
  base::ScopeExit release_memory([] { base::ReleaseFreedMemory(); });
  // The prompt.
  std::string prompt = PromptContent(turn);
  if (prompt.empty()) {
    sendFailed(emit, turn.turn_id, ErrNoUserMessage.message());
    return base::Fail(ErrNoUserMessage);
  }

  // The turn's port and sender reach the client only while the turn runs.
  auto gate = std::make_shared<TurnGate>();
  base::ScopeExit gate_closer([gate] { gate->Close(); });
  runner::MessageEmitter out = GatedEmitter(gate, emit);
  std::shared_ptr<GatedPort> gated_port = port ? std::make_shared<GatedPort>(gate, port) : nullptr;

  // The audit sink and the capability handler, confined to the
  // working directory unless the runner trusts all paths.
  auto audit = std::make_shared<CallbackAuditSink>(out, turn.turn_id, turn.chat_id);
  auto handler = acp::NewDefaultCapabilityHandlerWithOptions(
      turn.working_dir, trust_all_paths_, logger_, acp::kDefaultTerminalOutputMaxBytes, audit);
  handler->SetPermissionCallback(
      MakePermissionCallback(gated_port, turn.chat_id, turn.turn_id, ctx));

  // Scope memory, debug sender and the runner-wide debug switch.
  rememberScope(turn.chat_id, turn.workspace_id, turn.account_id);
  rememberDebugEmitter(emit);
  (void)SetDebugEnabled(ctx, turn.enable_acp_debug, emit);  // never fails

  // A live process of the chat gets its debug relay and state now.
  if (auto existing = manager_->GetProcess(turn.chat_id)) {
    (void)ensureDebugSubscription(turn.workspace_id, turn.chat_id, existing, emit);
    emitACPProcessState(turn.workspace_id, turn.account_id, existing, emit);
  }

  // Attachments.
  std::unique_ptr<AttachmentTurn> batch;
  std::vector<acp::ACPAttachment> files;
  auto prepared = attachments_.Prepare(ctx, turn);
  if (!prepared) {
    if (!turn.attachments.empty()) {
      base::Error err = base::Wrap(prepared.error(), "acpexec: materialize attachments");
      sendFailed(out, turn.turn_id, err.message());
      return base::Fail(err);
    }
    logger_.Warn("ACP attachment lifetime unavailable; preserving existing batches",
                 {log::String("chat_id", turn.chat_id), log::String("turn_id", turn.turn_id),
                  log::Err(prepared.error())});
  } else {
    files = std::move(prepared->files);
    batch = std::move(prepared->turn);
  }

  // The batch is settled last, however the turn ends.
  bool completed_at_end = false;
  base::ScopeExit settler([this, &ctx, &turn, &batch, &completed_at_end] {
    if (!batch) return;
    // A cancelled turn's batch goes as a completed one's does; a failed one
    // stays until the chat's next completed turn.
    const AttachmentTurnEnd end = ctx.Done()         ? AttachmentTurnEnd::kCancelled
                                  : completed_at_end ? AttachmentTurnEnd::kCompleted
                                                     : AttachmentTurnEnd::kFailed;
    if (auto st = attachments_.Finish(batch.get(), end); !st) {
      logger_.Warn("settle ACP attachment lifetime",
                   {log::String("chat_id", turn.chat_id), log::String("turn_id", turn.turn_id),
                    log::Err(st.error())});
    }
  });

  // The send request.
  acp::SendMessageRequest req =
      ACPSendRequestFromDispatch(prompt, acp::TurnHandler::Of(handler), turn);
  if (gated_port) {
    req.history_provider = CallbackHistoryProvider(gated_port, turn.chat_id, turn.turn_id);
  }
  req.attachments = std::move(files);

  // Send.
  auto sent = manager_->SendMessage(ctx, std::move(req));
  if (!sent) {
    // A turn cancelled, or whose starting agent was stopped, before its
    // prompt went out ends as a cancel does.
    if (base::Is(sent.error(), base::ErrCanceled)) {
      if (out) {
        out(rp::TurnLifecycle{.turn_id = turn.turn_id,
                              .status = std::string(rp::kTurnStatusCancelled)});
      }
    } else if (out) {
      out(FailedLifecycleFromSendError(turn.turn_id, turn.provider, sent.error()));
    }
    return base::Fail(base::Wrap(sent.error(), "acpexec: send message"));
  }
  std::shared_ptr<acp::Process> process = sent->process;

  // The start-up story reaches the server before the first update.
  if (sent->started_process) reportProviderEvents(ctx, gated_port.get(), process, turn);

  // Steering; closed again and the end snapshot sent, however the turn
  // ends, before the batch is settled.
  std::shared_ptr<SteeringExecution> steering = captureSteeringExecution(ctx, process, turn);
  base::ScopeExit turn_end([this, &turn, &steering, &out] {
    finishSteeringExecution(steering);
    auto snap = nextSessionStateSnapshot(turn.chat_id, turn.workspace_id);
    if (out) out(std::move(snap));
  });

  // Session state.
  ensureSessionStateSubscription(turn.chat_id, turn.workspace_id, process, emit);
  if (out) out(nextSessionStateSnapshot(turn.chat_id, turn.workspace_id));

  // Debug relay and process state.
  if (process) {
    if (ensureDebugSubscription(turn.workspace_id, turn.chat_id, process, emit)) {
      emitBufferedDebug(turn.workspace_id, process, emit);
    }
    emitACPProcessState(turn.workspace_id, turn.account_id, process, emit);
  }

  // The checkpoint, on its own task.
  if (process) reportCheckpoint(ctx, port, process->Sessions().SessionID(), turn);

  // Translation output: the process id stamp, then the lifecycle check.
  TranslateState state;
  std::string process_id = process ? process->Identity().id : "";
  bool lifecycle_sent = false;
  EmitFunc turn_emit = [&](rp::Message m) {
    auto* lc = std::get_if<rp::TurnLifecycle>(&m);
    if (lc == nullptr) {
      if (out) out(std::move(m));
      return;
    }
    // Exactly one lifecycle leaves a turn.
    if (lifecycle_sent) return;
    lifecycle_sent = true;
    lc->process_id = process_id;
    // A process stopped mid-turn (acp/stop, a replacement, shutdown) cut
    // the answer off: the turn ends as a cancel does, not completed.
    if (state.stream_closed && lc->status == rp::kTurnStatusCompleted) {
      *lc = rp::TurnLifecycle{.turn_id = lc->turn_id,
                              .status = std::string(rp::kTurnStatusCancelled),
                              .process_id = process_id};
    }
    // The server names the session in the turn's completion at once; the
    // checkpoint report, on its own task, may land after it.
    if (lc->status == rp::kTurnStatusCompleted && process) {
      lc->acp_session_id = base::Trimmed(process->Sessions().SessionID());
    }
    finishSteeringExecution(steering);
    if (steeringExecutionFenced(steering)) rewriteFencedLifecycle(*lc);
    completed_at_end = lc->status == rp::kTurnStatusCompleted && state.stop_reason == "end_turn";
    if (out) out(std::move(m));
  };

  if (!process) {
    // Nothing to stream from: the Manager gave no process without an error.
    turn_emit(rp::TurnLifecycle{.turn_id = turn.turn_id,
                                .status = std::string(rp::kTurnStatusFailed),
                                .error = "ACP send message failed"});
    return base::Fail(base::Error::New("acpexec: send message: no agent process"));
  }

  // Events of the earlier prompt, then the live stream.
  if (auto st = TranslateBetweenTurnEvents(ctx, turn.turn_id, sent->between_turn_events, &state,
                                           turn_emit);
      !st) {
    return st;
  }
  if (lifecycle_sent) return base::Ok();
  return TranslateTurnWithState(ctx, turn.turn_id, process->Events().Queue(), &state, turn_emit);
}

}  // namespace velmora::acpexec
