/*
 * Keeps two maps keyed by chat id, one of runtime records and one of debug traces, each under its
 * own shared mutex. A start enters through SetStarting and ends as ready through PromoteStartup,
 * as a failure through SetFailure or SetPassingFailure, or loses its process to TakeStartup. The
 * setters replace a chat's whole record, so no field of the earlier state survives.
 * ClearIfStartupMatches, ClearReadyOf and PromoteStartup first compare the record with the
 * caller's process, so a late caller can't undo a newer start.
 */
#include "providers/acp/manager/chat_runtime.h"

#include <mutex>

namespace velmora::acp {

void ChatRuntimeRecords::SetIdle(const std::string& chat_id) {
  if (chat_id.empty()) return;
  std::unique_lock l(records_mu_);
  records_.erase(chat_id);
}

void ChatRuntimeRecords::SetStarting(const std::string& chat_id, const std::string& provider,
                                     std::shared_ptr<Process> p) {
  if (chat_id.empty()) return;
  // Read before the lock is taken and before `p` is moved into the record; without a process the
  // start time is the clock's epoch.
  const auto started = p ? p->StartedAt() : std::chrono::system_clock::time_point{};
  std::unique_lock l(records_mu_);
  records_[chat_id] = {provider, std::string(kPhaseStarting), started, std::nullopt, std::move(p)};
}

void ChatRuntimeRecords::SetReady(const std::string& chat_id, const std::shared_ptr<Process>& p) {
  if (chat_id.empty() || !p) return;
  std::unique_lock l(records_mu_);
  // The process pointer stays null in a ready record, so the record neither keeps the process
  // alive nor shows up in ChatsStarting.
  records_[chat_id] = {p->Identity().provider_name, std::string(kPhaseReady), p->StartedAt(),
                       std::nullopt, nullptr};
}

void ChatRuntimeRecords::SetFailure(const std::string& chat_id, const std::string& provider,
                                    ClassifiedError ce,
                                    std::chrono::system_clock::time_point started_at,
                                    std::string launch) {
  if (chat_id.empty()) return;
  std::unique_lock l(records_mu_);
  records_[chat_id] = {provider,   std::string(kPhaseFailed),
                       started_at, acp::KeptFailure(std::move(ce)),
                       nullptr,    std::move(launch)};
}

void ChatRuntimeRecords::SetPassingFailure(const std::string& chat_id, const std::string& provider,
                                           ClassifiedError ce) {
  if (chat_id.empty()) return;
  std::unique_lock l(records_mu_);
  // The phase is idle although an error is set, so KeptFailureFor, which asks for the failed
  // phase, doesn't return it and ClearFailure leaves it in place.
  records_[chat_id] = {provider, std::string(kPhaseIdle), {}, std::move(ce), nullptr, ""};
}

void ChatRuntimeRecords::ClearIfStartupMatches(const std::string& chat_id, const Process* p) {
  if (chat_id.empty() || !p) return;
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  // Once TakeStartup has emptied the pointer, no non-null `p` matches and the record stays.
  if (it != records_.end() && it->second.startup.get() == p) records_.erase(it);
}

void ChatRuntimeRecords::ClearReadyOf(const std::string& chat_id, const Process& p) {
  if (chat_id.empty()) return;
  const auto started = p.StartedAt();
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  // A ready record holds no process pointer, so start time and provider name together stand for
  // the process's identity.
  if (it != records_.end() && it->second.phase == kPhaseReady && it->second.started_at == started &&
      it->second.provider_name == p.Identity().provider_name) {
    records_.erase(it);
  }
}

void ChatRuntimeRecords::ClearFailure(const std::string& chat_id) {
  if (chat_id.empty()) return;
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  if (it != records_.end() && it->second.phase == kPhaseFailed) records_.erase(it);
}

void ChatRuntimeRecords::ClearAfterStop(const std::string& chat_id) {
  if (chat_id.empty()) return;
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  if (it == records_.end()) return;
  // TakeStartup leaves a "starting" record with a null process, and that one is erased below; a
  // non-null process here belongs to a newer start.
  if (it->second.phase == kPhaseStarting && it->second.startup) return;
  records_.erase(it);
}

bool ChatRuntimeRecords::PromoteStartup(const std::string& chat_id,
                                        const std::shared_ptr<Process>& p) {
  if (chat_id.empty() || !p) return false;
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  // Check and write share one exclusive lock, so TakeStartup can't slip in between. If it came
  // first, `startup` is null, differs from `p`, and the caller gets false.
  if (it == records_.end() || it->second.phase != kPhaseStarting || it->second.startup != p) {
    return false;
  }
  it->second = {p->Identity().provider_name, std::string(kPhaseReady), p->StartedAt(), std::nullopt,
                nullptr};
  return true;
}

bool ChatRuntimeRecords::HoldsStartup(const std::string& chat_id, const Process* p) const {
  if (chat_id.empty() || !p) return false;
  std::shared_lock l(records_mu_);
  auto it = records_.find(chat_id);
  return it != records_.end() && it->second.phase == kPhaseStarting &&
         it->second.startup.get() == p;
}

std::optional<ChatRuntimeRecords::Record> ChatRuntimeRecords::Get(
    const std::string& chat_id) const {
  std::shared_lock l(records_mu_);
  auto it = records_.find(chat_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<ClassifiedError> ChatRuntimeRecords::KeptFailureFor(const std::string& chat_id,
                                                                  const std::string& provider,
                                                                  const std::string& launch) const {
  auto rec = Get(chat_id);
  if (!rec || rec->provider_name != provider || rec->phase != kPhaseFailed) return std::nullopt;
  // A failure kept for launch "a" is not returned when asked for launch "b", so the changed launch
  // gets its own attempt.
  if (rec->launch != launch) return std::nullopt;
  return rec->classified;
}

std::shared_ptr<Process> ChatRuntimeRecords::TakeStartup(const std::string& chat_id) {
  std::unique_lock l(records_mu_);
  auto it = records_.find(chat_id);
  if (it == records_.end() || it->second.phase != kPhaseStarting) return nullptr;
  // Moving empties the stored pointer, so a second call returns null and one caller alone gets the
  // process; this write is why the lock is exclusive.
  return std::move(it->second.startup);
}

std::vector<std::string> ChatRuntimeRecords::ChatsStarting() const {
  std::shared_lock l(records_mu_);
  std::vector<std::string> out;
  for (const auto& [chat_id, rec] : records_) {
    // Tests the pointer, not the phase: a chat whose process was already taken is left out though
    // it still says "starting".
    if (rec.startup) out.push_back(chat_id);
  }
  return out;
}

void ChatRuntimeRecords::RetainFailedStartTrace(const Process& p, const std::string& workspace_id,
                                                const std::string& chat_id,
                                                const std::string& provider_name) {
  if (!p.Debug().Enabled()) return;
  std::vector<DebugMessage> messages = p.Debug().Messages();
  // Returning early leaves an older trace of the chat as it was.
  if (messages.empty()) return;
  RetainedDebugTrace t{.workspace_id = workspace_id,
                       .chat_id = chat_id,
                       .provider_name = provider_name,
                       .process_id = p.Identity().id,
                       .started_at = p.StartedAt(),
                       .last_activity_at = p.Marks().LastActivityAt(),
                       .debug_enabled = true,
                       .messages = std::move(messages)};
  // The messages were copied before this point, so the lock covers just the map write, which
  // replaces the chat's earlier trace.
  std::unique_lock l(traces_mu_);
  traces_[chat_id] = std::move(t);
}

void ChatRuntimeRecords::ClearTrace(const std::string& chat_id) {
  std::unique_lock l(traces_mu_);
  traces_.erase(chat_id);
}

std::optional<RetainedDebugTrace> ChatRuntimeRecords::TraceFor(const std::string& chat_id) const {
  std::shared_lock l(traces_mu_);
  auto it = traces_.find(chat_id);
  if (it == traces_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::acp
