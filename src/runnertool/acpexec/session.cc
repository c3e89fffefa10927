// Session connect, session-state snapshots and their numbering, the per-chat
// event subscription, the three setters and the stop of a chat's process.
#include "runnertool/acpexec/session.h"

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "runnertool/acpexec/debug_relay.h"
#include "runnertool/acpexec/runner.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {

// The agent events that change what a snapshot shows.
bool changesSessionState(std::string_view type) {
  // Event types left out here, such as kEventComplete, produce no snapshot at all. If a new event
  // type alters something a snapshot carries, it has to be added to this list, or the change
  // reaches the server only with a later snapshot.
  return type == acp::kEventError || type == acp::kEventModeChange ||
         type == acp::kEventModelChange || type == acp::kEventSessionInfo ||
         type == acp::kEventProcessState || type == acp::kEventCommandsUpdate ||
         type == acp::kEventConfigOptionUpdate;
}

}  // namespace

// ---- request conversions ------------------------------------------------------

acp::Provider ProviderFromSpec(const rp::ACPProviderSpec& spec) {
  acp::Provider p;
  p.name = spec.name;
  p.display_name = spec.display_name;
  p.command = spec.command;
  p.args = spec.args;
  p.env_vars = spec.env_vars;
  p.channel = spec.channel;
  p.source = spec.source;
  // Set for every provider built from a spec, whatever spec.source says.
  p.is_custom = true;
  return p;
}

// The modes are copied as they arrive, with no check of their values here. The caller converts
// only when the request has a policy, so a start request without one keeps its own default.
agentpolicy::ACPPolicy ACPPolicyFromWire(const rp::ACPPolicyWire& wire) {
  agentpolicy::ACPPolicy p;
  p.system_prompt.mode = wire.system_prompt_mode;
  p.builtin_tools.mode = wire.builtin_tools_mode;
  p.builtin_tools.allow = wire.builtin_tools_allow;
  p.custom_tools.workflow = wire.custom_tools_workflow;
  return p;
}

// Maps any kind but the workflow agent's to a regular chat, so an empty or unknown kind from the
// wire never travels further. For example, "" gives kSessionKindRegularChat.
std::string SessionKindFor(std::string_view kind) {
  return std::string(kind == acp::kSessionKindWorkflowAgent ? acp::kSessionKindWorkflowAgent
                                                            : acp::kSessionKindRegularChat);
}

// Turns the session id of a request into a decision to load that session. A blank id means there
// is nothing to resume and gives nullopt: "  " yields no decision, while " s1 " yields one for
// "s1".
std::optional<acp::ResumeDecisionContext> ResumeDecisionFor(std::string_view provider,
                                                            std::string_view resume_session_id) {
  std::string id = base::Trimmed(resume_session_id);
  if (id.empty()) return std::nullopt;
  acp::ResumeDecisionContext d;
  d.requested_provider_type = "acp";
  d.requested_provider_name = std::string(provider);
  d.last_completed_acp_session_id = std::move(id);
  d.initial_strategy = std::string(acp::kStrategyLoadSession);
  d.initial_reason = "engine_resume_checkpoint";
  return d;
}

// Absent picks stay absent rather than becoming an empty record, so the manager can tell a request
// without picks from one whose picks are blank. The provider name is trimmed like the one in the
// start request, which keeps the two comparable.
std::optional<acp::RememberedChatConfig> ChatPicksFromWire(
    const std::optional<rp::ACPChatPicks>& wire) {
  if (!wire) return std::nullopt;
  return acp::RememberedChatConfig{.provider = base::Trimmed(wire->provider),
                                   .mode_id = wire->mode_id,
                                   .model_id = wire->model_id,
                                   .config_options = wire->config_options};
}

// The way back to the wire, used for snapshots. Nothing is trimmed or filled in, and a chat
// without picks leaves the field unset.
std::optional<rp::ACPChatPicks> ChatPicksToWire(
    const std::optional<acp::RememberedChatConfig>& picks) {
  if (!picks) return std::nullopt;
  return rp::ACPChatPicks{.provider = picks->provider,
                          .mode_id = picks->mode_id,
                          .model_id = picks->model_id,
                          .config_options = picks->config_options};
}

// Builds the manager's start request from the wire form. Chat id and provider are trimmed here
// just as ConnectSession trims the chat id, so the process is filed under the same key that the
// scope memory, the subscription and the snapshots use.
acp::StartProcessRequest acpStartRequestFromConnect(const rp::ConnectACPSessionRequest& req) {
  acp::StartProcessRequest s;
  s.chat_id = base::Trimmed(req.chat_id);
  s.workspace_id = req.workspace_id;
  s.workflow_instance_id = req.workflow_instance_id;
  s.workflow_id = req.workflow_id;
  s.provider_name = base::Trimmed(req.provider);
  if (req.acp_provider) s.provider_override = ProviderFromSpec(*req.acp_provider);
  s.session_kind = SessionKindFor(req.session_kind);
  s.agent_name = req.agent_name;
  s.system_prompt = req.system_prompt;
  s.tool_names = req.tool_names;
  if (req.acp_policy) s.acp_policy = ACPPolicyFromWire(*req.acp_policy);
  s.work_dir = req.working_dir;
  // Uses the trimmed s.provider_name, so this must stay below the line that sets it.
  s.resume_decision = ResumeDecisionFor(s.provider_name, req.resume_acp_session_id);
  s.mcp_token = req.mcp_token;
  s.chat_picks = ChatPicksFromWire(req.chat_picks);
  return s;
}

// Keeps "no options known" (nullopt) apart from "the agent has none" (an empty list).
std::optional<std::vector<rp::ACPConfigOption>> convertConfigOptions(
    const std::optional<std::vector<acp::ConfigOption>>& options) {
  if (!options) return std::nullopt;
  std::vector<rp::ACPConfigOption> out;
  out.reserve(options->size());
  for (const auto& o : *options) {
    rp::ACPConfigOption w{.id = o.id,
                          .name = o.name,
                          .description = o.description,
                          .category = o.category,
                          .type = o.type,
                          .current_value = o.current_value};
    for (const auto& v : o.options) {
      w.options.push_back({.value = v.value, .name = v.name, .description = v.description});
    }
    out.push_back(std::move(w));
  }
  return out;
}

// ---- snapshots ------------------------------------------------------------------

rp::ACPSessionStateSnapshot Runner::sessionStateSnapshot(
    const std::string& chat_id, const std::string& workspace_id, int64_t seq,
    const std::shared_ptr<acp::Process>& process) const {
  // Reads the chat's state from the manager piece by piece; a piece the manager has nothing for
  // stays unset in the result. The number is only copied in: numberedSessionStateSnapshot chooses
  // it and holds the lock that keeps numbers and contents in step.
  rp::ACPSessionStateSnapshot s;
  s.chat_id = chat_id;
  s.workspace_id = workspace_id;
  s.seq = seq;
  // Without a manager the snapshot carries just the two ids and the number.
  if (!manager_) return s;
  const acp::ChatRuntimeStatus runtime = manager_->GetChatRuntimeStatus(chat_id);
  // Only the ready phase counts as active; a process in any other phase leaves this false.
  s.active = runtime.phase == acp::kPhaseReady;
  // A failure the chat keeps, or the last turn's error of an idle chat.
  if (runtime.phase == acp::kPhaseFailed || !runtime.error.empty()) {
    // Filled for a failed phase even when the error text is empty, and for any other phase once
    // there is an error text. The phase goes along, so a receiver can tell a chat that failed from
    // one that merely keeps an error.
    s.runtime = rp::ACPSessionRuntimeFailure{
        .phase = runtime.phase, .provider_name = runtime.provider_name, .error = runtime.error};
    if (runtime.recovery) {
      s.runtime->recovery = rp::WireRecovery{.kind = runtime.recovery->kind,
                                             .user_actionable = runtime.recovery->user_actionable};
    }
  }
  if (auto ps = manager_->GetSessionProcessStatus(chat_id)) {
    s.process = rp::ACPSessionProcessStatus{.process_id = ps->process_id,
                                            .session_id = ps->session_id,
                                            .provider_name = ps->provider_name,
                                            .state = ps->state};
  }
  // Works on the process handed in by the caller instead of fetching it here, because the snapshot
  // lock is held and a reference taken here could be the last one when it is dropped. A null
  // process simply leaves agent_info unset.
  if (auto info = process ? process->Lifecycle().GetAgentInfo() : std::nullopt) {
    s.agent_info = rp::ACPAgentInfo{.name = info->name, .version = info->version};
  }
  if (auto m = manager_->GetSessionModes(chat_id)) {
    rp::ACPSessionModes modes{.current_mode_id = m->current_mode_id};
    // Creates the list before filling it, so an agent that reports modes but lists none sends an
    // empty list and not a missing one. Models and commands below are treated the same way.
    modes.available_modes.emplace();
    for (const auto& mode : m->available_modes) {
      modes.available_modes->push_back(
          {.id = mode.id, .name = mode.name, .description = mode.description});
    }
    s.modes = std::move(modes);
  }
  if (auto m = manager_->GetSessionModels(chat_id)) {
    rp::ACPSessionModels models{.current_model_id = m->current_model_id};
    models.available_models.emplace();
    for (const auto& model : m->available_models) {
      models.available_models->push_back(
          {.model_id = model.model_id, .name = model.name, .description = model.description});
    }
    s.models = std::move(models);
  }
  if (auto cmds = manager_->GetSessionCommands(chat_id)) {
    s.commands.emplace();
    for (const auto& c : *cmds) {
      rp::ACPAvailableCommand w{.name = c.name, .description = c.description};
      // The input stays unset for a command that has none, which differs from an input with an
      // empty hint.
      if (c.input) w.input = rp::ACPAvailableCommandInput{.hint = c.input->hint};
      s.commands->push_back(std::move(w));
    }
  }
  s.config_options = convertConfigOptions(manager_->GetSessionConfigOptions(chat_id));
  s.steering = steeringCapability(chat_id, process);
  return s;
}

rp::ACPSessionStateSnapshot Runner::numberedSessionStateSnapshot(const std::string& chat_id,
                                                                 const std::string& workspace_id,
                                                                 bool next) {
  // Taken before the locks and released after them: a process's last
  // reference dropped under a lock would stop it there, and a stop reports
  // its state through these same snapshots.
  std::shared_ptr<acp::Process> process = manager_ ? manager_->GetProcess(chat_id) : nullptr;
  // Held from choosing the number until the state has been read, so a snapshot with a higher
  // number never shows older state than one with a lower number. Lock order is
  // session_snapshot_mu_ first, then session_state_mu_.
  std::lock_guard snapshot(session_snapshot_mu_);
  int64_t seq = 0;
  {
    // Covers the counter alone and is released before the manager is asked for state.
    std::lock_guard l(session_state_mu_);
    if (next) {
      // A chat not seen before starts at zero in the map, so its first numbered snapshot gets 1.
      seq = ++session_state_seq_[chat_id];
    } else if (auto it = session_state_seq_.find(chat_id); it != session_state_seq_.end()) {
      seq = it->second;
    }
  }
  rp::ACPSessionStateSnapshot snap = sessionStateSnapshot(chat_id, workspace_id, seq, process);
  // The server keeps the chat's picks from these snapshots.
  if (manager_) snap.chat_picks = ChatPicksToWire(manager_->ChatPicks(chat_id));
  return snap;
}

// For snapshots that follow a change: each call uses up a number, whether or not the result is
// sent.
rp::ACPSessionStateSnapshot Runner::nextSessionStateSnapshot(const std::string& chat_id,
                                                             const std::string& workspace_id) {
  return numberedSessionStateSnapshot(chat_id, workspace_id, true);
}

// For plain reads: repeats the last number and leaves the counter alone. After three calls of
// nextSessionStateSnapshot this returns 3, and the following next call returns 4; a chat that was
// never numbered gets 0.
rp::ACPSessionStateSnapshot Runner::currentSessionStateSnapshot(const std::string& chat_id,
                                                                const std::string& workspace_id) {
  return numberedSessionStateSnapshot(chat_id, workspace_id, false);
}

// ---- the per-chat subscription ------------------------------------------------------

void Runner::ensureSessionStateSubscription(const std::string& chat_id,
                                            const std::string& workspace_id,
                                            const std::shared_ptr<acp::Process>& process,
                                            const runner::MessageEmitter& emit) {
  // Held for the whole method, so two connects for one chat cannot both find no subscription and
  // both add one.
  std::lock_guard l(session_state_mu_);
  auto it = session_state_subscriptions_.find(chat_id);
  // A null process means the chat has none now, so the old subscription is dropped and nothing
  // replaces it.
  if (!process) {
    if (it != session_state_subscriptions_.end()) {
      if (it->second->unsubscribe) it->second->unsubscribe();
      session_state_subscriptions_.erase(it);
    }
    return;
  }
  if (it != session_state_subscriptions_.end()) {
    // Same process: the existing subscription stays, along with the workspace and sender it was
    // made with. A new process has another id and falls through to be subscribed afresh.
    if (it->second->process_id == process->Identity().id) return;
    if (it->second->unsubscribe) it->second->unsubscribe();
    session_state_subscriptions_.erase(it);
  }
  // A weak hold: the process keeps its subscribers, which must not keep it.
  std::weak_ptr<acp::Process> weak = process;
  auto sub = std::make_shared<SessionStateSubscription>();
  sub->process_id = process->Identity().id;
  // The workspace and the sender are fixed at this moment, but the account is looked up when an
  // event comes, so an account named by a later request is picked up. The callback also uses the
  // Runner itself and must be unsubscribed before the Runner goes away.
  sub->unsubscribe = process->Events().Subscribe([this, chat_id, workspace_id, emit,
                                                  weak](const acp::ACPEvent& ev) {
    // A process-state event leads to two messages: the process state here and, since the type is
    // also in changesSessionState, a snapshot below.
    if (ev.type == acp::kEventProcessState && emit) {
      if (auto p = weak.lock())
        emit(ProcessStateFromACP(workspace_id, accountIDForChat(chat_id), *p));
    }
    if (!changesSessionState(ev.type)) return;
    // Numbered here and not in the task, so numbers follow the order of events even if the tasks
    // run in another order. This also happens when there is no sender, so the count still
    // advances.
    rp::ACPSessionStateSnapshot snap = nextSessionStateSnapshot(chat_id, workspace_id);
    if (!emit) return;
    // Its own task: the agent's reader never waits on the server connection.
    tasks_.Go("acp-session-state", [emit, snap = std::move(snap)](std::stop_token) { emit(snap); });
  });
  session_state_subscriptions_[chat_id] = std::move(sub);
}

// Drops the counters together with the subscriptions, so a chat used afterwards starts again at 1.
void Runner::clearSessionStateSubscriptions() {
  std::lock_guard l(session_state_mu_);
  for (auto& [chat, sub] : session_state_subscriptions_) {
    if (sub->unsubscribe) sub->unsubscribe();
  }
  session_state_subscriptions_.clear();
  session_state_seq_.clear();
}

// ---- the requests -------------------------------------------------------------------

base::Result<rp::ACPSessionStateSnapshot> Runner::ConnectSession(
    const base::Context& ctx, const rp::ConnectACPSessionRequest& req,
    runner::MessageEmitter emit) {
  // Checks come before any change, so a request refused for a missing chat, provider or manager
  // leaves no trace in the remembered scope or sender.
  const std::string chat_id = base::Trimmed(req.chat_id);
  if (chat_id.empty()) return base::Fail(ErrChatIDRequired);
  if (base::TrimSpace(req.provider).empty()) return base::Fail(ErrProviderRequired);
  if (!manager_) return base::Fail(ErrManagerNotConfigured);
  // Must come before the process starts: the event callback takes the account from this memory,
  // and events may arrive as soon as there is a process.
  rememberScope(chat_id, req.workspace_id, req.account_id);
  rememberDebugEmitter(emit);
  // A failure here ends the request before a process is started, though scope and sender are
  // already remembered.
  VM_RETURN_IF_ERROR(SetDebugEnabled(ctx, req.enable_acp_debug, emit));
  VM_ASSIGN_OR_RETURN(std::shared_ptr<acp::Process> process,
                      manager_->StartProcess(ctx, acpStartRequestFromConnect(req)));
  // Called even for a null process, which clears the subscription left from an earlier one.
  ensureSessionStateSubscription(chat_id, req.workspace_id, process, emit);
  if (process) {
    if (ensureDebugSubscription(req.workspace_id, chat_id, process, emit)) {
      emitBufferedDebug(req.workspace_id, process, emit);
    }
    // Sent on every connect, because the subscription reports only events still to come and a
    // reconnect to the same process adds no new one.
    emitACPProcessState(req.workspace_id, req.account_id, process, emit);
  }
  // Taken last, so it shows the state after the start. The notification and the answer are the
  // same snapshot with the same number.
  rp::ACPSessionStateSnapshot snap = nextSessionStateSnapshot(chat_id, req.workspace_id);
  if (emit) emit(snap);
  return snap;
}

// A read that changes nothing. A missing manager is not an error here, unlike in the setters: the
// answer then has only the chat id and the last number. The workspace is left empty, since the
// request names none.
base::Result<rp::ACPSessionStateSnapshot> Runner::GetSessionState(const base::Context&,
                                                                  std::string_view chat_id) {
  const std::string chat = base::Trimmed(chat_id);
  if (chat.empty()) return base::Fail(ErrChatIDRequired);
  return currentSessionStateSnapshot(chat, "");
}

// The three setters share one shape: the manager applies the change first, and only its success
// takes a new number. A failed call returns the manager's error and leaves the count as it was.
base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionMode(const base::Context& ctx,
                                                                 std::string_view chat_id,
                                                                 std::string_view mode_id) {
  const std::string chat = base::Trimmed(chat_id);
  if (chat.empty()) return base::Fail(ErrChatIDRequired);
  if (!manager_) return base::Fail(ErrManagerNotConfigured);
  VM_RETURN_IF_ERROR(manager_->SetSessionMode(ctx, chat, std::string(mode_id)));
  return nextSessionStateSnapshot(chat, "");
}

base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionModel(const base::Context& ctx,
                                                                  std::string_view chat_id,
                                                                  std::string_view model_id) {
  const std::string chat = base::Trimmed(chat_id);
  if (chat.empty()) return base::Fail(ErrChatIDRequired);
  if (!manager_) return base::Fail(ErrManagerNotConfigured);
  VM_RETURN_IF_ERROR(manager_->SetSessionModel(ctx, chat, std::string(model_id)));
  return nextSessionStateSnapshot(chat, "");
}

// The manager gets the option id and value as they came; only the chat id is trimmed.
base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionConfigOption(const base::Context& ctx,
                                                                         std::string_view chat_id,
                                                                         std::string_view config_id,
                                                                         std::string_view value) {
  const std::string chat = base::Trimmed(chat_id);
  if (chat.empty()) return base::Fail(ErrChatIDRequired);
  if (!manager_) return base::Fail(ErrManagerNotConfigured);
  VM_RETURN_IF_ERROR(
      manager_->SetSessionConfigOption(ctx, chat, std::string(config_id), std::string(value)));
  return nextSessionStateSnapshot(chat, "");
}

base::Result<rp::StopACPProcessResponse> Runner::StopProcess(const base::Context& ctx,
                                                             const rp::StopACPProcessRequest& req) {
  rp::StopACPProcessResponse out;
  out.chat_id = req.chat_id;
  if (!manager_ || req.chat_id.empty()) {
    // Nothing to stop counts as a successful answer with a reason, not as an error, so callers
    // must look at stopped and skipped_reason.
    out.skipped_reason = std::string(kStopSkippedNoProcess);
    return out;
  }
  // A request already cancelled ends here, before any process, kept failure or job is touched.
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  // A chat that moves to another agent or a model ended nothing of the
  // user's: the jobs its agent started run on, as through our other stops.
  const bool switched = req.reason == rp::kStopReasonProviderSwitch;
  // A process still starting (or settling a loaded session) is the chat's
  // too: the message waiting for it ends cancelled and sends nothing.
  auto status = manager_->GetSessionProcessStatus(req.chat_id);
  if (!status) {
    // A chat whose agent failed to start has nothing to stop, but the stop
    // still ends the failure it keeps: the next message tries again.
    manager_->ForgetFailedStart(req.chat_id);
    // An agent our idle stop or a restart ended left its jobs running:
    // they end with the chat's stop all the same.
    if (!switched) manager_->EndChatJobs(req.chat_id);
    out.skipped_reason = std::string(kStopSkippedNoProcess);
    return out;
  }
  // Filled in before the provider check, so a skipped stop still tells which agent is running. The
  // state is the one read before the stop, not the final one.
  out.provider_name = status->provider_name;
  out.process_id = status->process_id;
  out.acp_session_id = status->session_id;
  out.state = status->state;
  // Guards against stopping an agent the caller did not mean. With "scripted" running, an expected
  // "other" is skipped, " scripted " matches after trimming, and a blank value accepts whichever
  // agent runs.
  const std::string expected = base::Trimmed(req.expected_provider);
  if (!expected.empty() && expected != status->provider_name) {
    out.skipped_reason = std::string(kStopSkippedProviderMismatch);
    return out;
  }
  // The stop callback sends the process's final state.
  VM_RETURN_IF_ERROR(switched ? manager_->StopAgent(req.chat_id)
                              : manager_->StopProcess(req.chat_id));
  // Reached only when the manager's stop returned no error; a failed stop returns that error
  // instead of this response.
  out.stopped = true;
  return out;
}

}  // namespace velmora::acpexec
