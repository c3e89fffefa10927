// The runtime turn's state table.
#include "persistence/runtime_turn_repository.h"

namespace velmora::persistence {

// The union of the two groups below; a new status must join one of them to be accepted.
bool isRuntimeTurnStatus(std::string_view s) {
  return isRuntimeTurnActiveStatus(s) || isRuntimeTurnTerminalStatus(s);
}

bool isRuntimeTurnActiveStatus(std::string_view s) {
  return s == kRuntimeTurnRunning || s == kRuntimeTurnWaitingForPermission;
}

bool isRuntimeTurnTerminalStatus(std::string_view s) {
  return s == kRuntimeTurnCompleted || s == kRuntimeTurnCancelled || s == kRuntimeTurnFailed;
}

bool runtimeTurnTransitionAllowed(std::string_view from, std::string_view to) {
  // Terminal states have no way out: "running" to "completed" passes, "completed" to "running"
  // fails, and so does "running" to "running".
  if (!isRuntimeTurnActiveStatus(from) || !isRuntimeTurnStatus(to) || from == to) return false;
  return true;
}

}  // namespace velmora::persistence
