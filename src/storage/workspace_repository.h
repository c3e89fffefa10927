// Workspaces and workspace memberships: the unit a user opens, its owning
// account, its worktree policy and the counter session worktrees are numbered
// from; and which users of the account may use it.
//
//   auto workspaces = NewWorkspaceRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(workspaces->Create(ctx, Workspace{.id = "ws_" + base::NewULID(), ...}));
//   VM_ASSIGN_OR_RETURN(int64_t n, workspaces->ReserveNextWorktreeSequence(ctx, id, in_use));
//   VM_ASSIGN_OR_RETURN(int64_t claimed, workspaces->ClaimUnownedWorkspacesForAccount(
//                                            ctx, account_id, user_id, "owner", now));
//
// Thread-safety: thread-safe. Every write passes through the single write
// connection, which is what makes the worktree numbers race-free.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

// Create was given a blank account id.
inline const base::Error ErrMissingAccountID = base::Error::New("missing account id");
// The claiming user is not a member of the account.
inline const base::Error ErrAccountMembershipRequired =
    base::Error::New("account membership required");

struct Workspace {
  std::string id;
  std::string account_id;  // "" for a workspace not yet claimed
  std::string name;
  std::string worktree_policy_override;  // "inherit", "enabled" or "disabled"
  int64_t last_worktree_sequence = 0;
  std::string created_at;
  std::string last_accessed_at;
};

struct WorkspaceMembership {
  std::string workspace_id;
  std::string account_id;
  std::string user_id;
  std::string role;
  std::string created_at;
  std::string updated_at;
};

// The policy as stored: trimmed "enabled" or "disabled" (case counts) stay,
// anything else becomes "inherit".
std::string NormalizeWorktreePolicyOverride(std::string_view policy);

class WorkspaceRepository {
 public:
  // Both pools are required.
  WorkspaceRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts the workspace with its policy normalised. A blank account id is
  // refused with ErrMissingAccountID (nothing written).
  base::Status Create(const base::Context& ctx, const Workspace& ws);
  // ErrNotFound when there is no such workspace.
  base::Result<Workspace> GetByID(const base::Context& ctx, std::string_view id);
  // Every workspace of every account, most recently accessed first.
  base::Result<std::vector<Workspace>> List(const base::Context& ctx);
  // Stores the normalised policy; ErrNotFound for an unknown id.
  base::Status UpdateWorktreePolicyOverride(const base::Context& ctx, std::string_view id,
                                            std::string_view policy);
  // Deletes the workspace and, by cascade, everything under it; ErrNotFound
  // for an unknown id.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // ErrNotFound for an unknown id.
  base::Status TouchLastAccessed(const base::Context& ctx, std::string_view id,
                                 std::string_view at);
  // Hands out one more than the larger of the stored counter and `floor`, and
  // stores it as the counter, in one statement. ErrNotFound for an unknown id.
  base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context& ctx, std::string_view id,
                                                    int64_t floor);
  // ErrNotFound when the user is no member of the workspace.
  base::Result<WorkspaceMembership> GetMembership(const base::Context& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view user_id);

  // Gives every workspace without an account to `account_id`, with a
  // membership of `user_id` in role `role` in each (existing memberships stay
  // as they are), and returns how many were claimed. The checkpoint is
  // committed as "claiming" first; the workspaces then move all together or
  // not at all, and a failure there leaves the checkpoint "failed_recoverable".
  // A user who is not a member of the account gets ErrAccountMembershipRequired
  // and nothing is written.
  base::Result<int64_t> ClaimUnownedWorkspacesForAccount(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view user_id,
                                                         std::string_view role,
                                                         std::string_view now);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<WorkspaceRepository> NewWorkspaceRepository(std::shared_ptr<ConnectionPool> db,
                                                            std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
