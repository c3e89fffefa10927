// The durable copy of tool permission requests a turn waits on: one
// `runtime_pending_permissions` row per request, tied to its runtime turn.
// The in-memory registry holds the live request; this row survives a restart,
// lets any client list what a workspace waits on, and tells the server when a
// turn may go back from waiting to running (no pending row of it left).
//
//   auto perms = NewRuntimePendingPermissionRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(RuntimePendingPermission p, perms->UpsertPending(ctx, request));
//   auto r = perms->Resolve(ctx, {p.id, ..., .status = "resolved", ...});
//   if (!r && base::Is(r.error(), ErrRuntimePendingPermissionInvalidTransition)) { /* settled */ }
//
// Thread-safety: thread-safe; writes are immediate transactions on the single
// write connection, so two answers to one request are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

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

class RuntimePendingPermissionRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  RuntimePendingPermissionRepository(std::shared_ptr<ConnectionPool> db,
                                     std::shared_ptr<ConnectionPool> rdb);

  // Records a request as "pending" (whatever `p.status` holds among the four),
  // blank tool input as "{}" and blank options as "[]"; refreshing a pending
  // request of the same scope, turn and protocol session replaces its tool,
  // expiry and settlement fields and keeps its created_at.
  // ErrRuntimePendingPermissionOwnershipMismatch when chat, account or turn do
  // not match; ...InvalidTransition when the stored row is settled.
  base::Result<RuntimePendingPermission> UpsertPending(const base::Context& ctx,
                                                       const RuntimePendingPermission& p);
  // The row of the trimmed id; ErrNotFound when there is none.
  base::Result<RuntimePendingPermission> GetByID(const base::Context& ctx, std::string_view id);
  // Every pending row of the workspace, oldest first, expired ones included.
  base::Result<std::vector<RuntimePendingPermission>> ListPendingByWorkspace(
      const base::Context& ctx, const RuntimePendingPermissionWorkspaceQuery& query);
  // Settles a pending request as resolved, cancelled or expired.
  // ErrNotFound for an unknown id, ...InvalidTransition when already settled.
  base::Result<RuntimePendingPermission> Resolve(const base::Context& ctx,
                                                 const RuntimePendingPermissionResolution& r);
  // Cancels every pending request of the chat (all its turns); returns how many.
  base::Result<int64_t> CancelByChat(const base::Context& ctx,
                                     const RuntimePendingPermissionChatResolution& r);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<RuntimePendingPermissionRepository> NewRuntimePendingPermissionRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

// The body of UpsertPending inside the caller's open transaction, so the row
// can commit together with the turn's move and the request's event. The
// caller commits; any error means it must roll back.
base::Result<RuntimePendingPermission> upsertPendingPermissionInTx(
    Executor& tx, const RuntimePendingPermission& p);

}  // namespace velmora::storage
