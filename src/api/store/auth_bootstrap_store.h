// Store ports of the sign-in bootstrap: the reads and the one write that
// tell a client where its user stands, each a one-operation interface a
// driver may serve, and a read step that serves the reads of one answer from
// one connection. Only the SQLite driver serves them; the in-memory one
// serves none (all null), and the bootstrap then answers with zeros.
//
//   const AuthBootstrapStorePorts& p = ports.auth_bootstrap;
//   if (p.inventory != nullptr) {
//     VM_ASSIGN_OR_RETURN(persistence::LocalDatabaseInventorySummary s,
//                         p.inventory->LocalDatabaseInventorySummary(ctx));
//   }
//   if (p.claim != nullptr) p.claim->ClaimLocalDataForIdentity(ctx, id, now);
//
// Thread-safety: implementations are thread-safe (they are store operations).
#pragma once

#include <cstdint>
#include <string>

#include "api/store/request_identity.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/auth_repository.h"
#include "persistence/local_claim_checkpoints.h"
#include "persistence/local_data_inventory.h"

namespace velmora::api {

// Workspace counts as one caller sees them (see AuthBootstrapWorkspaceAccess).
struct AuthBootstrapWorkspaceAccessSummary {
  int64_t total_workspace_count = 0;
  int64_t owned_workspace_count = 0;
  int64_t unowned_workspace_count = 0;
  int64_t accessible_workspace_count = 0;
  int64_t forbidden_workspace_count = 0;
  int64_t claimable_workspace_count = 0;
  int64_t already_owned_workspace_count = 0;
  int64_t foreign_owned_workspace_count = 0;
};

struct AuthBootstrapUser {
  std::string id;
  std::string email;
  std::string display_name;
  std::string avatar_url;
};

struct AuthBootstrapAccount {
  std::string id;
  std::string name;
  std::string kind;
  std::string role;  // the user's role in the account
};

struct AuthBootstrapServerInstallation {
  std::string id;
  std::string server_kind;
  std::string display_name;
};

// Who a signed-in caller is.
struct AuthBootstrapPrincipalInfo {
  AuthBootstrapUser user;
  AuthBootstrapAccount account;
  AuthBootstrapServerInstallation server_installation;
};

class LocalDatabaseInventorySummaryStore {
 public:
  virtual ~LocalDatabaseInventorySummaryStore() = default;
  // The counts of what the local database holds.
  virtual base::Result<persistence::LocalDatabaseInventorySummary> LocalDatabaseInventorySummary(
      const base::Context& ctx) = 0;
};

class LatestLocalClaimCheckpointStore {
 public:
  virtual ~LatestLocalClaimCheckpointStore() = default;
  // The identity's newest checkpoint. An invalid identity fails with the
  // validation error; no checkpoint is the store's not-found error.
  virtual base::Result<persistence::LocalClaimCheckpoint> LatestLocalClaimCheckpointForIdentity(
      const base::Context& ctx, const api::RequestIdentity* identity) = 0;
};

class AuthBootstrapWorkspaceAccessStore {
 public:
  virtual ~AuthBootstrapWorkspaceAccessStore() = default;
  // The access counts of (account, user): all workspaces, the account's, those
  // of no account, the account's in which the user is a member under the
  // account, and the values derived from them. One consistent read.
  virtual base::Result<AuthBootstrapWorkspaceAccessSummary> AuthBootstrapWorkspaceAccess(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) = 0;
};

class AuthBootstrapPrincipalStore {
 public:
  virtual ~AuthBootstrapPrincipalStore() = default;
  // User, account (with the user's role) and server installation of a valid
  // identity; any failed read is returned.
  virtual base::Result<AuthBootstrapPrincipalInfo> AuthBootstrapPrincipal(
      const base::Context& ctx, const api::RequestIdentity* identity) = 0;
};

class AuthBootstrapReadStepStore {
 public:
  virtual ~AuthBootstrapReadStepStore() = default;
  // A step whose context makes the bootstrap reads above share one read
  // connection and one read snapshot until it ends.
  virtual persistence::ReadStepLease AuthBootstrapReadStep(const base::Context& ctx) = 0;
};

class ClaimLocalDataStore {
 public:
  virtual ~ClaimLocalDataStore() = default;
  // Gives every workspace of no account to the identity's account, with an
  // "owner" workspace membership for its user, and records the claim's
  // checkpoint. Returns how many workspaces were claimed. `now` is RFC 3339.
  virtual base::Result<int64_t> ClaimLocalDataForIdentity(const base::Context& ctx,
                                                          const api::RequestIdentity* identity,
                                                          const std::string& now) = 0;
};

// The six ports together, as the bootstrap handler takes them; a null one
// is a read the driver does not serve (its part of the answer stays zero)
// or, for `claim`, a claim it cannot make.
struct AuthBootstrapStorePorts {
  LocalDatabaseInventorySummaryStore* inventory = nullptr;
  LatestLocalClaimCheckpointStore* latest_claim_checkpoint = nullptr;
  AuthBootstrapWorkspaceAccessStore* workspace_access = nullptr;
  AuthBootstrapPrincipalStore* principal = nullptr;
  AuthBootstrapReadStepStore* read_step = nullptr;
  ClaimLocalDataStore* claim = nullptr;
};

}  // namespace velmora::api
