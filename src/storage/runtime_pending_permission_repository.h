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
#include "persistence/runtime_pending_permission_repository.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The records and sentinels are persistence's (the same objects).
using persistence::ErrRuntimePendingPermissionInvalid;
using persistence::ErrRuntimePendingPermissionInvalidTransition;
using persistence::ErrRuntimePendingPermissionOwnershipMismatch;
using persistence::ErrRuntimePendingPermissionRootChatMismatch;
using persistence::RuntimePendingPermission;
using persistence::RuntimePendingPermissionChatResolution;
using persistence::RuntimePendingPermissionResolution;
using persistence::RuntimePendingPermissionStatus;
using persistence::RuntimePendingPermissionWorkspaceQuery;

class RuntimePendingPermissionRepository final
    : public persistence::RuntimePendingPermissionRepository {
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
                                                       const RuntimePendingPermission& p) override;
  // The row of the trimmed id; ErrNotFound when there is none.
  base::Result<RuntimePendingPermission> GetByID(const base::Context& ctx,
                                                 std::string_view id) override;
  // Every pending row of the workspace, oldest first, expired ones included.
  base::Result<std::vector<RuntimePendingPermission>> ListPendingByWorkspace(
      const base::Context& ctx, const RuntimePendingPermissionWorkspaceQuery& query) override;
  // Settles a pending request as resolved, cancelled or expired.
  // ErrNotFound for an unknown id, ...InvalidTransition when already settled.
  base::Result<RuntimePendingPermission> Resolve(
      const base::Context& ctx, const RuntimePendingPermissionResolution& r) override;
  // Cancels every pending request of the chat (all its turns); returns how many.
  base::Result<int64_t> CancelByChat(const base::Context& ctx,
                                     const RuntimePendingPermissionChatResolution& r) override;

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
