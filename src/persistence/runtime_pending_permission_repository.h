// The durable copy of the tool permission requests a turn waits on, as the
// code above the database sees it: the request record, its settlements and
// the repository port over the `runtime_pending_permissions` rows. The
// in-memory registry holds the live request; this row survives a restart,
// lets any client list what a workspace waits on, and tells the server when
// a turn may go back from waiting to running (no pending row of it left).
//
//   auto r = perms->Resolve(ctx, {p.id, ..., .status = "resolved", ...});
//   if (!r && base::Is(r.error(), persistence::ErrRuntimePendingPermissionInvalidTransition)) {
//     /* settled meanwhile */
//   }
//
// Thread-safety: the records are plain values; implementations of the
// port are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrRuntimePendingPermissionInvalid =
    base::Error::New("runtime pending permission invalid");
inline const base::Error ErrRuntimePendingPermissionRootChatMismatch =
    base::Error::New("runtime pending permission root_chat_id must equal chat_id before topology");
inline const base::Error ErrRuntimePendingPermissionOwnershipMismatch =
    base::Error::New("runtime pending permission ownership mismatch");
// The request is no longer pending: it was settled meanwhile.
inline const base::Error ErrRuntimePendingPermissionInvalidTransition =
    base::Error::New("runtime pending permission invalid transition");

// "pending" (open), "resolved", "cancelled" or "expired" (final).
using RuntimePendingPermissionStatus = std::string;

// One runtime_pending_permissions row; `provider_session_id` is the agent's
// own protocol session id (column `session_id`).
struct RuntimePendingPermission {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string provider_session_id;
  RuntimePendingPermissionStatus status;
  std::optional<std::string> tool_call_id;
  std::string tool_title;
  std::string tool_kind;
  std::string tool_input;  // JSON text
  std::string options;     // JSON array text
  std::optional<std::string> selected_option_id;
  std::optional<std::string> resolution_reason;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> resolved_at;
  std::string updated_at;
};

// The settlement of one request, with the scope the caller believes it has.
struct RuntimePendingPermissionResolution {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string selected_option_id;  // may be blank
  RuntimePendingPermissionStatus status;
  std::string resolved_at;
  std::string reason;  // may be blank
};

// Cancellation of every pending request of one chat.
struct RuntimePendingPermissionChatResolution {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string resolved_at;
  std::string reason;
};

struct RuntimePendingPermissionWorkspaceQuery {
  std::string account_id;
  std::string workspace_id;
};

// The durable pending permission requests. The SQLite implementation is
// storage::RuntimePendingPermissionRepository.
class RuntimePendingPermissionRepository {
 public:
  virtual ~RuntimePendingPermissionRepository() = default;

  // Records a request as "pending" (whatever `p.status` holds among the four),
  // blank tool input as "{}" and blank options as "[]"; refreshing a pending
  // request of the same scope, turn and protocol session replaces its tool,
  // expiry and settlement fields and keeps its created_at.
  // ErrRuntimePendingPermissionOwnershipMismatch when chat, account or turn do
  // not match; ...InvalidTransition when the stored row is settled.
  virtual base::Result<RuntimePendingPermission> UpsertPending(
      const base::Context& ctx, const RuntimePendingPermission& p) = 0;
  // The row of the trimmed id; ErrNotFound when there is none.
  virtual base::Result<RuntimePendingPermission> GetByID(const base::Context& ctx,
                                                         std::string_view id) = 0;
  // Every pending row of the workspace, oldest first, expired ones included.
  virtual base::Result<std::vector<RuntimePendingPermission>> ListPendingByWorkspace(
      const base::Context& ctx, const RuntimePendingPermissionWorkspaceQuery& query) = 0;
  // Settles a pending request as resolved, cancelled or expired.
  // ErrNotFound for an unknown id, ...InvalidTransition when already settled.
  virtual base::Result<RuntimePendingPermission> Resolve(
      const base::Context& ctx, const RuntimePendingPermissionResolution& r) = 0;
  // Cancels every pending request of the chat (all its turns); returns how many.
  virtual base::Result<int64_t> CancelByChat(const base::Context& ctx,
                                             const RuntimePendingPermissionChatResolution& r) = 0;
};

}  // namespace velmora::persistence
