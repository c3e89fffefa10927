/*
 * Checks a turn request field by field and returns at the first problem, so a caller learns of one
 * fault at a time.
 */
#include "control/turncontract/start_turn.h"

#include "base/strings.h"

namespace velmora::turncontract {

base::Status StartTurn::Validate() const {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (base::TrimSpace(workspace_id).empty()) return base::Fail(ErrMissingWorkspaceID);
  if (base::TrimSpace(chat_id).empty()) return base::Fail(ErrMissingChatID);
  if (base::TrimSpace(user_message).empty()) return base::Fail(ErrMissingUserMessage);
  return route.Validate();
}

}  // namespace velmora::turncontract
