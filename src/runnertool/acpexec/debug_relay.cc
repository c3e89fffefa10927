// The runner-wide debug switch and idle time-out, the per-chat debug
// subscriptions with their one-time replay, process states, the final state
// of a stopped process, and authentication discovery.
#include "runnertool/acpexec/debug_relay.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/memory_release.h"
#include "runnertool/acpexec/runner.h"
#include "runnertool/acpexec/session.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {

// Any state other than these three counts as active.
bool inactiveState(const std::string& state) {
  return state == acp::kStateStopped || state == acp::kStateError || state == acp::kStateTimedOut;
}

}  // namespace

// Ids, state and pid come from one copy of the status, so they agree with each other. Times and
// debug counters are read by separate calls afterwards and may be slightly newer when the process
// is running.
rp::ACPProcessState ProcessStateFromACP(const std::string& workspace_id,
                                        const std::string& account_id,
                                        const acp::Process& process) {
  const acp::ProcessStatus st = process.GetStatus();
  rp::ACPProcessState s;
  s.workspace_id = workspace_id;
  s.account_id = account_id;
  s.chat_id = st.chat_id;
  s.process_id = st.process_id;
  s.provider_name = st.provider_name;
  s.session_id = st.session_id;
  s.state = st.state;
  s.started_at = rp::WireTime(process.StartedAt());
  s.last_activity_at = rp::WireTime(process.Marks().LastActivityAt());
  s.debug_enabled = process.Debug().Enabled();
  s.debug_message_count = process.Debug().MessageCount();
  s.debug_buffer_bytes = process.Debug().BufferBytes();
  s.pid = st.pid;
  s.active = !inactiveState(st.state);
  return s;
}

// Provider, chat and session are read from the process when the event is built, not when the line
// was recorded. A replayed "initialize" line therefore carries the session id known by then,
// although no session existed when it was sent.
rp::ACPDebugEvent DebugEventFromACP(const std::string& workspace_id,
                                    const acp::DebugMessage& message, const acp::Process& process) {
  rp::ACPDebugEvent e;
  e.id = message.id;
  e.workspace_id = workspace_id;
  e.chat_id = process.Identity().chat_id;
  e.process_id = message.process_id.empty() ? process.Identity().id : message.process_id;
  e.provider_name = process.Identity().provider_name;
  e.session_id = process.Sessions().SessionID();
  e.timestamp = rp::WireTime(message.timestamp);
  e.direction = message.direction;
  e.data = message.data;
  return e;
}

// ---- the switch and the runtime configuration ----------------------------------------

base::Status Runner::SetDebugEnabled(const base::Context&, bool enabled,
                                     runner::MessageEmitter emit) {
  // Without a manager the call succeeds and does nothing; the emitter is not remembered either.
  if (!manager_) return {};
  rememberDebugEmitter(emit);
  // Runner-wide on purpose: every dispatch carries the same application
  // setting, so the last call speaks for every chat.
  manager_->SetEnableDebug(enabled);
  // Done before the loop, and for the whole map, so a subscription whose process is no longer
  // registered goes as well.
  if (!enabled) clearDebugSubscriptions();
  // Every registered process reports its state on each call, even when the switch already had this
  // value.
  for (const auto& p : manager_->RegisteredProcesses()) {
    const std::string ws = workspaceIDForChat(p->Identity().chat_id);
    const std::string account = accountIDForChat(p->Identity().chat_id);
    if (enabled)
      (void)ensureDebugSubscription(ws, p->Identity().chat_id, p, emit);  // no replay here
    emitACPProcessState(ws, account, p, emit);
  }
  return {};
}

// A member missing from the request leaves its setting as it is. The debug part goes through
// SetDebugEnabled, so it also sends the process states; a new idle time-out sends nothing.
base::Status Runner::SetRuntimeConfig(const base::Context& ctx,
                                      const rp::SetACPRuntimeConfigRequest& req,
                                      runner::MessageEmitter emit) {
  if (!manager_) return {};
  if (req.debug_enabled) (void)SetDebugEnabled(ctx, *req.debug_enabled, emit);  // never fails
  if (req.idle_timeout_seconds) {
    // Negative values become 0: a request of -5 sets a time-out of 0 seconds.
    const int64_t seconds = std::max<int64_t>(0, *req.idle_timeout_seconds);
    manager_->SetIdleTimeout(std::chrono::seconds(seconds));
  }
  return {};
}

// ---- debug subscriptions -------------------------------------------------------------

bool Runner::ensureDebugSubscription(const std::string& workspace_id, const std::string& chat_id,
                                     const std::shared_ptr<acp::Process>& process,
                                     const runner::MessageEmitter& emit) {
  // The result is true only when this call made a new subscription, which tells the caller that
  // the buffered lines have not been replayed for this process. Without an emitter nothing
  // changes, and an existing subscription stays.
  if (!emit) return false;
  // Held from the lookup to the insert, so two calls for the same chat cannot both subscribe. The
  // callback below does not use the map or this lock.
  std::lock_guard l(debug_mu_);
  auto it = debug_subscriptions_.find(chat_id);
  // No process, or capture switched off: a subscription left from earlier is dropped here.
  if (!process || !process->Debug().Enabled()) {
    if (it != debug_subscriptions_.end()) {
      // Calling an empty std::function throws, hence the test before each unsubscribe.
      if (it->second->unsubscribe) it->second->unsubscribe();
      debug_subscriptions_.erase(it);
    }
    return false;
  }
  if (it != debug_subscriptions_.end()) {
    // Same process: the existing subscription is kept with the workspace and emitter it was made
    // with; the ones passed now are not used.
    if (it->second->process_id == process->Identity().id) return false;
    // The chat has moved to another process, so the old subscription ends before the new one
    // begins.
    if (it->second->unsubscribe) it->second->unsubscribe();
    debug_subscriptions_.erase(it);
  }
  // The process's debug log holds the callback. A shared_ptr captured there would make the process
  // keep itself alive.
  std::weak_ptr<acp::Process> weak = process;
  auto sub = std::make_shared<DebugSubscription>();
  sub->process_id = process->Identity().id;
  // Workspace and emitter are captured by value, since the callback outlives this call. They stay
  // fixed for the life of the subscription.
  sub->unsubscribe =
      process->Debug().Subscribe([workspace_id, emit, weak](const acp::DebugMessage& m) {
        // A line that arrives once the process is gone is dropped.
        if (auto p = weak.lock()) emit(DebugEventFromACP(workspace_id, m, *p));
      });
  debug_subscriptions_[chat_id] = std::move(sub);
  return true;
}

// Sends the whole buffer on each call and keeps no record of what was sent, so a second call for
// the same process repeats the lines. Call it only after ensureDebugSubscription returned true.
void Runner::emitBufferedDebug(const std::string& workspace_id,
                               const std::shared_ptr<acp::Process>& process,
                               const runner::MessageEmitter& emit) {
  if (!process || !emit || !process->Debug().Enabled()) return;
  for (const auto& m : process->Debug().Messages()) {
    emit(DebugEventFromACP(workspace_id, m, *process));
  }
}

// Reads the state at the moment of the call; a missing process or emitter makes it a no-op.
void Runner::emitACPProcessState(const std::string& workspace_id, const std::string& account_id,
                                 const std::shared_ptr<acp::Process>& process,
                                 const runner::MessageEmitter& emit) {
  if (!process || !emit) return;
  emit(ProcessStateFromACP(workspace_id, account_id, *process));
}

void Runner::clearDebugSubscriptions() {
  std::lock_guard l(debug_mu_);
  for (auto& [chat, sub] : debug_subscriptions_) {
    if (sub->unsubscribe) sub->unsubscribe();
  }
  debug_subscriptions_.clear();
}

// Does nothing for an empty id or a chat without a subscription, so it may be called for a process
// that was never being debugged.
void Runner::removeDebugSubscription(const std::string& chat_id) {
  if (chat_id.empty()) return;
  std::lock_guard l(debug_mu_);
  auto it = debug_subscriptions_.find(chat_id);
  if (it == debug_subscriptions_.end()) return;
  if (it->second->unsubscribe) it->second->unsubscribe();
  debug_subscriptions_.erase(it);
}

// Ends the chat's debug lines first, then sends one last state. No caller passes an emitter here,
// so the state goes out through emitDebugMessage.
void Runner::handleProcessStopped(const std::shared_ptr<acp::Process>& process) {
  if (!process) return;
  removeDebugSubscription(process->Identity().chat_id);
  rp::ACPProcessState s =
      ProcessStateFromACP(workspaceIDForChat(process->Identity().chat_id),
                          accountIDForChat(process->Identity().chat_id), *process);
  // These four are set by hand, so the last state reads as inactive with debug off and empty
  // counters whatever the process still reports. The state text and pid stay as the process gives
  // them.
  s.active = false;
  s.debug_enabled = false;
  s.debug_message_count = 0;
  s.debug_buffer_bytes = 0;
  emitDebugMessage(std::move(s));
  // An agent's session has ended: a good time to give back what its large
  // answers left free.
  base::ReleaseFreedMemory();
}

// Lists every registered process, whatever its state; the "active" member of each entry tells
// whether it has stopped or failed.
std::vector<rp::ACPProcessState> Runner::ActiveProcessStates() const {
  std::vector<rp::ACPProcessState> out;
  if (!manager_) return out;
  for (const auto& p : manager_->RegisteredProcesses()) {
    out.push_back(ProcessStateFromACP(workspaceIDForChat(p->Identity().chat_id),
                                      accountIDForChat(p->Identity().chat_id), *p));
  }
  return out;
}

// ---- authentication discovery ----------------------------------------------------------

base::Result<rp::DiscoverACPAuthMethodsResponse> Runner::DiscoverAuthMethods(
    const base::Context& ctx, const rp::DiscoverACPAuthMethodsRequest& req) {
  rp::DiscoverACPAuthMethodsResponse out;
  // No manager: a successful but empty answer, with even the provider name left blank.
  if (!manager_) return out;
  std::optional<acp::Provider> spec;
  // Stays empty when the request brings no spec; the manager then has only the provider name to go
  // by.
  if (req.acp_provider) spec = ProviderFromSpec(*req.acp_provider);
  // On failure the manager's error is returned as it is, and the partly built answer is discarded.
  VM_ASSIGN_OR_RETURN(acp::AuthDiscoveryResult found,
                      manager_->GetAuthMethodsWithProvider(ctx, req.provider, spec));
  // Echoes the name exactly as the caller sent it, spaces included.
  out.provider = req.provider;
  for (const auto& m : found.methods) {
    out.auth_methods.push_back({.id = m.id,
                                .type = m.type,
                                .args = m.args,
                                .env = m.env,
                                .name = m.name,
                                .url = m.url,
                                .description = m.description});
  }
  // The lines of the discovery itself travel in the answer, not through a subscription, so they
  // are there with the debug switch off too.
  for (const auto& m : found.debug_messages) {
    out.debug_messages.push_back({.id = m.id,
                                  .timestamp = rp::WireTime(m.timestamp),
                                  .direction = m.direction,
                                  .process_id = m.process_id,
                                  .data = m.data});
  }
  return out;
}

}  // namespace velmora::acpexec
