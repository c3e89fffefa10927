/*
 * Reads and writes workspaces and their memberships, and hands unowned workspaces over to an
 * account. Plain reads use rdb_; everything that writes uses db_, including the sequence
 * reservation, which is a query that also updates. Updates and deletes of one workspace share
 * requireOneRow to turn zero affected rows into ErrNotFound. The claim runs as two transactions
 * linked by a checkpoint: the first checks account membership and commits the state "claiming",
 * the second moves the workspaces and marks the checkpoint claimed. If the second fails, the
 * checkpoint is marked separately after the rollback.
 */
#include "storage/workspace_repository.h"

#include <optional>

#include "base/strings.h"
#include "storage/errors.h"
#include "storage/local_claim_checkpoints.h"

namespace velmora::storage {
namespace {

// COALESCE turns a NULL account into "", the value that means unowned in a Workspace record.
constexpr std::string_view kSelectWorkspace =
    "SELECT id, COALESCE(account_id, ''), name, worktree_policy_override, "
    "last_worktree_sequence, created_at, last_accessed_at FROM workspaces";

// Columns map to fields purely by position, so the SELECT list and the field order of Workspace
// have to change together. Most fields are strings, so two swapped ones would still compile.
Workspace scanWorkspace(const Statement& st) {
  return Workspace{st.Text(0),  st.Text(1), st.Text(2), st.Text(3),
                   st.Int64(4), st.Text(5), st.Text(6)};
}

// Zero rows of a single-row write mean the row is missing.
base::Status requireOneRow(const base::Result<ExecResult>& r, std::string_view op,
                           std::string_view id) {
  // The error check comes first because `r` holds no row count when the statement failed. `op`
  // serves only the message, as in "workspace.Delete(ws_1)".
  if (!r) return base::Fail(base::Wrap(r.error(), "workspace.{}({})", op, id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace

// For example, " enabled " gives "enabled", while "Enabled" and "" both give "inherit". The result
// is a new string, since `p` is only a view into the caller's text.
std::string NormalizeWorktreePolicyOverride(std::string_view policy) {
  std::string_view p = base::TrimSpace(policy);
  if (p == "enabled" || p == "disabled") return std::string(p);
  return "inherit";
}

WorkspaceRepository::WorkspaceRepository(std::shared_ptr<ConnectionPool> db,
                                         std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Passes the members, as the parameters were emptied by the moves above.
  requirePools(db_, rdb_, "NewWorkspaceRepository");
}

std::unique_ptr<WorkspaceRepository> NewWorkspaceRepository(std::shared_ptr<ConnectionPool> db,
                                                            std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<WorkspaceRepository>(std::move(db), std::move(rdb));
}

base::Status WorkspaceRepository::Create(const base::Context& ctx, const Workspace& ws) {
  // An empty account id is how the claim recognises an unowned workspace, so a new workspace must
  // not start with one. Trimming serves the test only: the id is stored as given.
  if (base::TrimSpace(ws.account_id).empty()) {
    return base::Fail(base::Wrap(ErrMissingAccountID, "workspace.Create({})", ws.id));
  }
  auto r = db_->Exec(
      ctx,
      "INSERT INTO workspaces (id, account_id, name, worktree_policy_override, "
      "last_worktree_sequence, created_at, last_accessed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {ws.id, ws.account_id, ws.name, NormalizeWorktreePolicyOverride(ws.worktree_policy_override),
       ws.last_worktree_sequence, ws.created_at, ws.last_accessed_at});
  // A taken id is not singled out here; it comes back wrapped like other insert failures.
  if (!r) return base::Fail(base::Wrap(r.error(), "workspace.Create({})", ws.id));
  return base::Ok();
}

base::Result<Workspace> WorkspaceRepository::GetByID(const base::Context& ctx,
                                                     std::string_view id) {
  // Keeps three outcomes apart: a database error, an empty optional for no row, and a workspace.
  // Errors from the query and from the step leave through the macros and are wrapped once below.
  auto run = [&]() -> base::Result<std::optional<Workspace>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx, std::string(kSelectWorkspace) + " WHERE id = ?", {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanWorkspace(st);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "workspace.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<Workspace>> WorkspaceRepository::List(const base::Context& ctx) {
  // Timestamps are compared as text, so "most recent first" relies on all writers using one
  // sortable format. Rows with equal times have no defined order between them.
  auto st = rdb_->Query(ctx, std::string(kSelectWorkspace) + " ORDER BY last_accessed_at DESC");
  if (!st) return base::Fail(base::Wrap(st.error(), "workspace.List"));
  std::vector<Workspace> out;
  for (base::Status row : Rows(*st)) {
    // An error midway drops the rows already read, so a caller gets the whole list or an error.
    if (!row) return base::Fail(base::Wrap(row.error(), "workspace.List rows"));
    out.push_back(scanWorkspace(*st));
  }
  return out;
}

base::Status WorkspaceRepository::UpdateWorktreePolicyOverride(const base::Context& ctx,
                                                               std::string_view id,
                                                               std::string_view policy) {
  // Normalised here as in Create, so both writers store one of the same three words. Unknown input
  // therefore resets the policy to "inherit" instead of being refused.
  auto r = db_->Exec(ctx, "UPDATE workspaces SET worktree_policy_override = ? WHERE id = ?",
                     {NormalizeWorktreePolicyOverride(policy), id});
  return requireOneRow(r, "UpdateWorktreePolicyOverride", id);
}

base::Status WorkspaceRepository::Delete(const base::Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM workspaces WHERE id = ?", {id});
  return requireOneRow(r, "Delete", id);
}

base::Status WorkspaceRepository::TouchLastAccessed(const base::Context& ctx, std::string_view id,
                                                    std::string_view at) {
  // Stores `at` as given, without comparing it to the old value, so an earlier time moves the
  // workspace back in List.
  auto r = db_->Exec(ctx, "UPDATE workspaces SET last_accessed_at = ? WHERE id = ?", {at, id});
  return requireOneRow(r, "TouchLastAccessed", id);
}

base::Result<int64_t> WorkspaceRepository::ReserveNextWorktreeSequence(const base::Context& ctx,
                                                                       std::string_view id,
                                                                       int64_t floor) {
  // One statement on the single write connection: read, bump and store happen
  // together, so concurrent callers always get distinct, increasing numbers.
  auto run = [&]() -> base::Result<std::optional<int64_t>> {
    // With a stored counter of 4 and a floor of 7 the result is 8; with 9 and 7 it is 10; a NULL
    // counter and floor 0 give 1. The floor thus lets a caller skip numbers already in use without
    // lowering the counter. It goes through db_ because the statement writes, although it returns
    // a row.
    VM_ASSIGN_OR_RETURN(Statement st, db_->Query(ctx,
                                                 "UPDATE workspaces SET last_worktree_sequence = "
                                                 "max(COALESCE(last_worktree_sequence, 0), ?) + 1 "
                                                 "WHERE id = ? RETURNING last_worktree_sequence",
                                                 {floor, id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    // Read before the next step, which moves the statement off this row.
    int64_t next = st.Int64(0);
    // Step to the end so the statement's own commit is checked.
    VM_ASSIGN_OR_RETURN(bool more, st.Step());
    (void)more;
    // Reached only if the second step succeeded, so a number whose commit failed is not handed
    // out.
    return next;
  };
  auto got = run();
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "workspace.ReserveNextWorktreeSequence({})", id));
  }
  // No returned row means that the WHERE matched nothing, so no counter was changed either.
  if (!*got) return base::Fail(ErrNotFound);
  return **got;
}

base::Result<WorkspaceMembership> WorkspaceRepository::GetMembership(const base::Context& ctx,
                                                                     std::string_view workspace_id,
                                                                     std::string_view user_id) {
  auto run = [&]() -> base::Result<std::optional<WorkspaceMembership>> {
    // The columns are selected in the field order of WorkspaceMembership, which is filled by
    // position below.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx,
                    "SELECT workspace_id, account_id, user_id, role, created_at, updated_at "
                    "FROM workspace_memberships WHERE workspace_id = ? AND user_id = ?",
                    {workspace_id, user_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return WorkspaceMembership{st.Text(0), st.Text(1), st.Text(2),
                               st.Text(3), st.Text(4), st.Text(5)};
  };
  auto got = run();
  if (!got) {
    return base::Fail(
        base::Wrap(got.error(), "workspace.GetMembership({}, {})", workspace_id, user_id));
  }
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

namespace {

constexpr std::string_view kClaimOp = "workspace.ClaimUnownedWorkspacesForAccount";

// The step words tell the failure points of the claim apart, as in
// "workspace.ClaimUnownedWorkspacesForAccount select".
base::Error claimError(const base::Error& cause, std::string_view step) {
  return base::Wrap(cause, "{} {}", kClaimOp, step);
}

// The second transaction of the claim: move every unowned workspace to the
// account and give the user a membership in each. The transaction is rolled
// back by its destructor on every failure path before this returns.
base::Result<int64_t> claimUnownedTx(const base::Context& ctx, ConnectionPool& db,
                                     std::string_view checkpoint_id, std::string_view account_id,
                                     std::string_view user_id, std::string_view role,
                                     std::string_view now) {
  auto tx = db.Begin(ctx);
  if (!tx) return base::Fail(claimError(tx.error(), "claim begin"));

  // The ids are gathered before the update, because afterwards nothing in the rows tells the newly
  // claimed workspaces from those the account already had.
  std::vector<std::string> ids;
  {
    // NULL and "" both count as unowned. The update below repeats this condition inside the same
    // transaction, so it covers the same rows. The enclosing block ends the SELECT before the
    // transaction goes on to write and commit.
    auto st = tx->Query(
        "SELECT id FROM workspaces WHERE COALESCE(account_id, '') = '' "
        "ORDER BY created_at ASC, id ASC");
    if (!st) return base::Fail(claimError(st.error(), "select"));
    for (base::Status row : Rows(*st)) {
      if (!row) return base::Fail(claimError(row.error(), "rows"));
      ids.push_back(st->Text(0));
    }
  }

  // Having nothing to claim is a success: the checkpoint must still move on from "claiming", and 0
  // is returned only once that is committed.
  if (ids.empty()) {
    if (auto s =
            updateLocalClaimCheckpointState(*tx, checkpoint_id, kLocalClaimStateClaimed, "", now);
        !s) {
      return base::Fail(claimError(s.error(), "checkpoint claimed empty"));
    }
    if (auto c = tx->Commit(); !c) return base::Fail(claimError(c.error(), "commit empty"));
    return 0;
  }

  auto upd = tx->Exec("UPDATE workspaces SET account_id = ? WHERE COALESCE(account_id, '') = ''",
                      {account_id});
  if (!upd) return base::Fail(claimError(upd.error(), "update workspaces"));

  for (const std::string& id : ids) {
    // Only an existing membership (the primary key) is skipped; any other
    // broken constraint, such as a role outside the allowed set, fails the
    // claim instead of leaving a claimed workspace without its member.
    auto m = tx->Exec(
        "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (workspace_id, user_id) DO NOTHING",
        {id, account_id, user_id, role, now, now});
    if (!m) return base::Fail(base::Wrap(m.error(), "{} membership({})", kClaimOp, id));
  }

  // Written in the same transaction as the moves, so the checkpoint cannot say claimed while the
  // workspaces stay unowned, or the other way round.
  if (auto s =
          updateLocalClaimCheckpointState(*tx, checkpoint_id, kLocalClaimStateClaimed, "", now);
      !s) {
    return base::Fail(claimError(s.error(), "checkpoint claimed"));
  }
  if (auto c = tx->Commit(); !c) return base::Fail(claimError(c.error(), "commit"));
  // Counts workspaces, not memberships: with three unowned workspaces, one of which already has
  // this user as a member, two memberships are inserted and 3 is returned.
  return upd->rows_affected;
}

}  // namespace

base::Result<int64_t> WorkspaceRepository::ClaimUnownedWorkspacesForAccount(
    const base::Context& ctx, std::string_view account_id, std::string_view user_id,
    std::string_view role, std::string_view now) {
  // First transaction: record the claim as started. A failure here writes
  // nothing; the transaction rolls back when it goes out of scope.
  std::string checkpoint_id;
  {
    // The enclosing block matters: this transaction has to be gone before claimUnownedTx begins
    // its own on the same single write connection.
    auto tx = db_->Begin(ctx);
    if (!tx) return base::Fail(claimError(tx.error(), "begin"));
    // Called on the spot, so its statement is destroyed before the checkpoint is written. Reading
    // through the transaction keeps the membership check and the checkpoint together.
    auto member = [&]() -> base::Result<bool> {
      VM_ASSIGN_OR_RETURN(
          Statement st,
          tx->Query("SELECT 1 FROM account_memberships WHERE account_id = ? AND user_id = ? "
                    "LIMIT 1",
                    {account_id, user_id}));
      return st.Step();
    }();
    if (!member) return base::Fail(claimError(member.error(), "account membership"));
    // A missing membership is a false result and not a database error, hence the second check.
    // Leaving here rolls back before any checkpoint exists.
    if (!*member) return base::Fail(claimError(ErrAccountMembershipRequired, "account membership"));

    auto id =
        ensureLocalClaimCheckpoint(*tx, account_id, user_id, kLocalClaimStateClaiming, "", now);
    if (!id) return base::Fail(claimError(id.error(), "checkpoint"));
    // Moved to the outer string because the second transaction and the failure mark need the id
    // after this block ends.
    checkpoint_id = std::move(*id);
    // Committed on its own so that the record of the attempt outlives a rollback of the second
    // transaction.
    if (auto c = tx->Commit(); !c) return base::Fail(claimError(c.error(), "checkpoint commit"));
  }

  // Second transaction: the workspaces move all together or not at all.
  auto claimed = claimUnownedTx(ctx, *db_, checkpoint_id, account_id, user_id, role, now);
  if (!claimed) {
    // The failed transaction is already rolled back (the single write
    // connection is free again). The mark must land even when the caller's
    // context is what ended the claim, or the checkpoint would stay "claiming".
    markLocalClaimCheckpointFailedRecoverable(ctx.WithoutCancel(), *db_, checkpoint_id, now);
    // Returns the failure of the claim itself. claimUnownedTx has already added the operation
    // name, so it is not wrapped again.
    return base::Fail(claimed.error());
  }
  return *claimed;
}

}  // namespace velmora::storage
