// ExecutionScope: which turn of which agent process a permission request or
// an agent binding belongs to.
//
// The permission gate resolves a pending request only for a scope that
// `Matches` the one it was opened with; the agent manager refuses to bind a
// turn whose scope does not `Validate`. The agent session id is carried but
// never compared, so a scope still matches after the agent switched sessions
// within the same turn.
//
//   ExecutionScope s{.account_id = "acc", .workspace_id = "ws", .root_chat_id = "c",
//                    .chat_id = "c", .turn_id = "turn_1", .provider_type = "acp",
//                    .provider_name = "claude-acp"};
//   VM_RETURN_IF_ERROR(s.Validate());
//   if (!s.Matches(other)) return Fail(ErrScopeMismatch);
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::runtimescope {

inline const base::Error ErrIncompleteExecutionScope =
    base::Error::New("runtime scope: incomplete execution scope");

// The agent process a scope belongs to: the scope without turn and session,
// every field trimmed.
struct ProcessKey {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string provider_type;
  std::string provider_name;

  bool operator==(const ProcessKey&) const = default;
};

struct ExecutionScope {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string provider_type;
  std::string provider_name;
  std::string acp_session_id;  // may be empty

  // ErrIncompleteExecutionScope unless every field but the agent session id
  // is non-blank.
  base::Status Validate() const;
  ProcessKey GetProcessKey() const;
  // Same process key and the same trimmed turn id.
  bool Matches(const ExecutionScope& other) const;
};

}  // namespace velmora::runtimescope
