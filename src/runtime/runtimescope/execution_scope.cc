/*
 * Checks that a scope is complete and compares scopes with surrounding blanks ignored. Matches
 * builds on GetProcessKey and adds the turn id, so two turns can share a process key without
 * matching.
 */
#include "runtime/runtimescope/execution_scope.h"

#include "base/strings.h"

namespace velmora::runtimescope {

// acp_session_id is not in the list, so a scope lacking it still passes.
base::Status ExecutionScope::Validate() const {
  for (const std::string* f : {&account_id, &workspace_id, &root_chat_id, &chat_id, &turn_id,
                               &provider_type, &provider_name}) {
    if (base::TrimSpace(*f).empty()) return base::Fail(ErrIncompleteExecutionScope);
  }
  return base::Ok();
}

ProcessKey ExecutionScope::GetProcessKey() const {
  return ProcessKey{base::Trimmed(account_id),    base::Trimmed(workspace_id),
                    base::Trimmed(root_chat_id),  base::Trimmed(chat_id),
                    base::Trimmed(provider_type), base::Trimmed(provider_name)};
}

bool ExecutionScope::Matches(const ExecutionScope& other) const {
  return GetProcessKey() == other.GetProcessKey() &&
         base::TrimSpace(turn_id) == base::TrimSpace(other.turn_id);
}

}  // namespace velmora::runtimescope
