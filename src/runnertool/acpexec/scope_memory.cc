// The Runner's memory of each chat's workspace and account, and the sender
// the debug relays use: both outlive the turns and connects that fill them,
// since relays and process-stop reports arrive when no request is running.
#include <mutex>
#include <shared_mutex>

#include "runnertool/acpexec/runner.h"

namespace velmora::acpexec {

void Runner::rememberScope(const std::string& chat_id, const std::string& workspace_id,
                           const std::string& account_id) {
  if (chat_id.empty() || workspace_id.empty()) return;
  std::unique_lock l(workspace_mu_);
  workspaces_[chat_id] = workspace_id;
  // A request without an account must not erase the one an earlier turn named.
  if (!account_id.empty()) accounts_[chat_id] = account_id;
}

std::string Runner::workspaceIDForChat(const std::string& chat_id) const {
  if (chat_id.empty()) return "";
  std::shared_lock l(workspace_mu_);
  auto it = workspaces_.find(chat_id);
  return it == workspaces_.end() ? "" : it->second;
}

std::string Runner::accountIDForChat(const std::string& chat_id) const {
  if (chat_id.empty()) return "";
  std::shared_lock l(workspace_mu_);
  auto it = accounts_.find(chat_id);
  return it == accounts_.end() ? "" : it->second;
}

void Runner::rememberDebugEmitter(const runner::MessageEmitter& emit) {
  if (!emit) return;
  std::unique_lock l(debug_emit_mu_);
  debug_emit_ = emit;
}

void Runner::emitDebugMessage(runnerproto::Message record) const {
  runner::MessageEmitter emit;
  {
    std::shared_lock l(debug_emit_mu_);
    emit = debug_emit_;
  }
  // Called outside the lock: the sender may block on the connection.
  if (emit) emit(std::move(record));
}

}  // namespace velmora::acpexec
