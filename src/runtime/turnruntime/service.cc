/*
 * Guards the turn registry: each operation checks its arguments and that a registry is present,
 * then makes a single call on it and returns the answer as it came. A start has its own checks,
 * while the operations on an existing turn share ready(). Whether a turn exists or may still
 * change is left to the registry.
 */
#include "runtime/turnruntime/service.h"

#include "base/strings.h"

namespace velmora::turnruntime {

// The id is tested before the registry, so a blank id gives ErrMissingTurnID even when registry_
// is null.
base::Status Service::ready(const std::string& turn_id) const {
  if (base::TrimSpace(turn_id).empty()) return base::Fail(ErrMissingTurnID);
  if (registry_ == nullptr) return base::Fail(ErrTurnsPortUnavailable);
  return base::Ok();
}

base::Result<TurnRef> Service::StartTurn(const base::Context& ctx,
                                         const turnruntime::StartTurn& request) const {
  // The first failing check decides the error: a request with account " " and an empty workspace
  // reports only the account.
  if (base::TrimSpace(request.account_id).empty()) return base::Fail(ErrMissingAccountID);
  if (base::TrimSpace(request.workspace_id).empty()) return base::Fail(ErrMissingWorkspaceID);
  if (base::TrimSpace(request.chat_id).empty()) return base::Fail(ErrMissingChatID);
  VM_RETURN_IF_ERROR(request.route.Validate());
  if (registry_ == nullptr) return base::Fail(ErrTurnsPortUnavailable);
  return registry_->StartTurn(ctx, request);
}

base::Result<TurnSnapshot> Service::LookupTurn(const base::Context& ctx,
                                               const std::string& turn_id) const {
  VM_RETURN_IF_ERROR(ready(turn_id));
  return registry_->LookupTurn(ctx, turn_id);
}

base::Status Service::CancelTurn(const base::Context& ctx, const std::string& turn_id,
                                 const std::string& reason) const {
  VM_RETURN_IF_ERROR(ready(turn_id));
  std::string r = base::Trimmed(reason);
  // A reason of "  " becomes "user_requested" and " timeout " becomes "timeout", so the registry
  // gets no blank reason.
  if (r.empty()) r = kDefaultCancelReason;
  return registry_->CancelTurn(ctx, turn_id, r);
}

base::Result<TurnSnapshot> Service::CompleteTurn(const base::Context& ctx,
                                                 const std::string& turn_id) const {
  VM_RETURN_IF_ERROR(ready(turn_id));
  return registry_->CompleteTurn(ctx, turn_id);
}

base::Status Service::FailTurn(const base::Context& ctx, const std::string& turn_id,
                               const std::string& message) const {
  VM_RETURN_IF_ERROR(ready(turn_id));
  return registry_->FailTurn(ctx, turn_id, message);
}

base::Status Service::AcknowledgePersistence(const base::Context& ctx,
                                             const std::string& turn_id) const {
  VM_RETURN_IF_ERROR(ready(turn_id));
  return registry_->AcknowledgePersistence(ctx, turn_id);
}

}  // namespace velmora::turnruntime
