// The sign-in bootstrap capabilities of the SQLite store, over the auth,
// workspace, local-claim checkpoint and local-inventory repositories.
#include <algorithm>

#include "api/store/sqlite/sqlite_store.h"
#include "storage/auth_repository.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/local_claim_checkpoints.h"
#include "storage/local_data_inventory.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

// Four counts in one statement, so the derived values agree with each other.
// A workspace of no account has a NULL or empty account id.
constexpr std::string_view kWorkspaceAccessSQL = R"sql(
SELECT
  (SELECT COUNT(*) FROM workspaces) AS total_count,
  (SELECT COUNT(*) FROM workspaces WHERE account_id = ?1) AS owned_count,
  (SELECT COUNT(*) FROM workspaces WHERE account_id IS NULL OR account_id = '') AS unowned_count,
  (SELECT COUNT(*) FROM workspaces w
     JOIN workspace_memberships m ON m.workspace_id = w.id AND m.account_id = w.account_id
    WHERE w.account_id = ?1 AND m.user_id = ?2) AS accessible_count
)sql";

// What a sign-in page load reads of one identity is kept per identity, so
// the key names all of it.
std::string identityKey(std::string_view what, const api::RequestIdentity& identity) {
  // The leading name keeps different kinds of answer apart for the same identity, so each caller
  // must pass its own.
  std::string key(what);
  for (const std::string* part :
       {&identity.account_id, &identity.user_id, &identity.server_installation_id}) {
    // The separator goes before each part so that neighbouring ids cannot run together: "ab" with
    // "c" and "a" with "bc" give different keys.
    key.append("\x1f").append(*part);
  }
  return key;
}

// Runs the counting statement and derives the remaining figures from its four columns, which are
// read by position and must stay in the order of the SELECT list.
base::Result<AuthBootstrapWorkspaceAccessSummary> readWorkspaceAccess(const base::Context& ctx,
                                                                      storage::ConnectionPool& rdb,
                                                                      const std::string& account_id,
                                                                      const std::string& user_id) {
  VM_ASSIGN_OR_RETURN(storage::Statement st,
                      rdb.Query(ctx, kWorkspaceAccessSQL, {account_id, user_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  AuthBootstrapWorkspaceAccessSummary out;
  if (!row) return out;
  out.total_workspace_count = st.Int64(0);
  out.owned_workspace_count = st.Int64(1);
  out.unowned_workspace_count = st.Int64(2);
  out.accessible_workspace_count = st.Int64(3);
  // What is neither unowned nor accessible is forbidden: 10 in total, 3 unowned and 4 accessible
  // leave 3. That includes workspaces of the caller's own account in which the user has no
  // membership. The floor of zero keeps the result from going negative should the two subtracted
  // groups overlap.
  out.forbidden_workspace_count = std::max<int64_t>(
      0, out.total_workspace_count - out.unowned_workspace_count - out.accessible_workspace_count);
  // The next three fields repeat figures from above under other names. Already owned follows the
  // accessible count, not the owned one, so it depends on the user's membership as well as the
  // account.
  out.claimable_workspace_count = out.unowned_workspace_count;
  out.already_owned_workspace_count = out.accessible_workspace_count;
  out.foreign_owned_workspace_count = out.forbidden_workspace_count;
  return out;
}

}  // namespace

base::Result<storage::LocalDatabaseInventorySummary> SQLiteStore::LocalDatabaseInventorySummary(
    const base::Context& ctx) {
  return local_inventory_->Summary(ctx);
}

// Absence travels through the remembered read as an empty optional and becomes ErrNotFound again
// at the end, so callers see an ordinary not-found error.
base::Result<storage::LocalClaimCheckpoint> SQLiteStore::LatestLocalClaimCheckpointForIdentity(
    const base::Context& ctx, const api::RequestIdentity* identity) {
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  // Most identities have none: that answer is kept as well.
  VM_ASSIGN_OR_RETURN(std::optional<storage::LocalClaimCheckpoint> latest,
                      db_service_->rdb()->Remembered<std::optional<storage::LocalClaimCheckpoint>>(
                          ctx, identityKey("auth_bootstrap.checkpoint", *identity),
                          [&](const base::Context& c)
                              -> base::Result<std::optional<storage::LocalClaimCheckpoint>> {
                            // The lookup uses the account and user only, although the key also
                            // names the server installation.
                            auto got = local_claim_->LatestForIdentity(c, identity->account_id,
                                                                       identity->user_id);
                            if (got) return std::move(*got);
                            // Only not-found becomes a value. Other errors stay errors, so a
                            // failed read is not mistaken for an identity without a checkpoint.
                            if (base::Is(got.error(), storage::ErrNotFound)) return std::nullopt;
                            return base::Fail(got.error());
                          }));
  if (!latest) return base::Fail(storage::ErrNotFound);
  return std::move(*latest);
}

// Takes bare ids instead of a request identity, so it builds its own key from the account and the
// user, the two values the statement binds. A further input to the query would have to join the
// key too.
base::Result<AuthBootstrapWorkspaceAccessSummary> SQLiteStore::AuthBootstrapWorkspaceAccess(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id) {
  std::string key = "auth_bootstrap.access\x1f";
  key.append(account_id).append("\x1f").append(user_id);
  const std::shared_ptr<storage::ConnectionPool>& rdb = db_service_->rdb();
  // The loader captures the pool, the ids and the key's source values by reference, so it has to
  // run before this method returns.
  return rdb->Remembered<AuthBootstrapWorkspaceAccessSummary>(
      ctx, key,
      [&](const base::Context& c) { return readWorkspaceAccess(c, *rdb, account_id, user_id); });
}

// Validation comes first because both the key and the loader dereference the identity pointer.
base::Result<AuthBootstrapPrincipalInfo> SQLiteStore::AuthBootstrapPrincipal(
    const base::Context& ctx, const api::RequestIdentity* identity) {
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  return db_service_->rdb()->Remembered<AuthBootstrapPrincipalInfo>(
      ctx, identityKey("auth_bootstrap.principal", *identity),
      [&](const base::Context& c) { return readPrincipal(c, *identity); });
}

// Loads four records in turn and stops at the first error, so the caller gets a complete principal
// or none. A missing account membership fails the call even when the user and the account both
// exist.
base::Result<AuthBootstrapPrincipalInfo> SQLiteStore::readPrincipal(
    const base::Context& ctx, const api::RequestIdentity& identity) {
  VM_ASSIGN_OR_RETURN(storage::User user, auth_->GetUser(ctx, identity.user_id));
  VM_ASSIGN_OR_RETURN(storage::Account account, auth_->GetAccount(ctx, identity.account_id));
  VM_ASSIGN_OR_RETURN(storage::AccountMembership membership,
                      auth_->GetAccountMembership(ctx, identity.account_id, identity.user_id));
  VM_ASSIGN_OR_RETURN(storage::ServerInstallation installation,
                      auth_->GetServerInstallation(ctx, identity.server_installation_id));
  // The role comes from the membership, not from the account: the same user can hold different
  // roles in different accounts.
  return AuthBootstrapPrincipalInfo{
      .user = {.id = user.id,
               .email = user.email,
               .display_name = user.display_name,
               .avatar_url = user.avatar_url},
      .account = {.id = account.id,
                  .name = account.name,
                  .kind = account.kind,
                  .role = membership.role},
      .server_installation = {.id = installation.id,
                              .server_kind = installation.server_kind,
                              .display_name = installation.display_name},
  };
}

// The lease is taken on the same pool that serves the remembered reads above, and asks for one
// snapshot across the step. It is returned to the caller, so the step is not confined to this
// call.
persistence::ReadStepLease SQLiteStore::AuthBootstrapReadStep(const base::Context& ctx) {
  return storage::HoldReadStep(
      storage::StepLease(ctx, db_service_->rdb(), storage::StepReads::kOneSnapshot));
}

// The one method here that asks for a change to stored data, so it goes straight to the repository
// and not through a remembered read.
base::Result<int64_t> SQLiteStore::ClaimLocalDataForIdentity(const base::Context& ctx,
                                                             const api::RequestIdentity* identity,
                                                             const std::string& now) {
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  // The role is fixed to owner here, so callers cannot choose another. The time is the caller's
  // text, passed on as given, and the repository's result is returned unchanged.
  return workspaces_->ClaimUnownedWorkspacesForAccount(ctx, identity->account_id, identity->user_id,
                                                       "owner", now);
}

}  // namespace velmora::api
