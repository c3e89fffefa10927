/*
 * Hands turn starts and cancellations to the turns port once the request has been checked.
 * Starting delegates at once; cancelling first looks the turn up, confirms its workspace and chat,
 * and reports a turn that is no longer active as a normal result and not as an error.
 */
#include "control/turncommands/service.h"

#include "base/strings.h"

namespace velmora::turncommands {

base::Result<TurnRef> Service::StartTurn(const base::Context& ctx,
                                         const turncontract::StartTurn& request) const {
  VM_RETURN_IF_ERROR(request.Validate());
  if (turns_ == nullptr) return base::Fail(ErrTurnsPortUnavailable);
  return turns_->StartTurn(ctx, request);
}

base::Result<CancelTurnResult> Service::CancelTurn(const base::Context& ctx,
                                                   const turncommands::CancelTurn& request) const {
  VM_RETURN_IF_ERROR(request.actor.Validate());
  if (base::TrimSpace(request.workspace_id).empty()) {
    return base::Fail(turncontract::ErrMissingWorkspaceID);
  }
  if (base::TrimSpace(request.chat_id).empty()) return base::Fail(turncontract::ErrMissingChatID);
  if (base::TrimSpace(request.turn_id).empty()) return base::Fail(ErrMissingTurnID);
  // Comes after the field checks, so a malformed request gets its own error even when no port is
  // set.
  if (turns_ == nullptr) return base::Fail(ErrTurnsPortUnavailable);

  VM_ASSIGN_OR_RETURN(TurnSnapshot turn, turns_->LookupTurn(ctx, request.turn_id));
  // Exact comparisons: an id that differs only by spaces names another scope.
  if (turn.workspace_id != request.workspace_id) return base::Fail(ErrTurnWorkspaceMismatch);
  if (turn.chat_id != request.chat_id) return base::Fail(ErrTurnChatMismatch);
  if (turn.status != "running" && turn.status != "waiting_for_permission") {
    return CancelTurnResult{.cancelled = false};
  }
  std::string reason = base::Trimmed(request.reason);
  // A reason of only spaces counts as none.
  if (reason.empty()) reason = kDefaultCancelReason;
  if (auto st = turns_->CancelTurn(ctx, request.turn_id, reason); !st) {
    // The turn can end between the lookup and this call; the answer is then the same as for one
    // found inactive above.
    if (base::Is(st.error(), ErrTurnNotRunning)) return CancelTurnResult{.cancelled = false};
    return base::Fail(st.error());
  }
  return CancelTurnResult{.cancelled = true};
}

}  // namespace velmora::turncommands
