// Local-data claim checkpoints: one row per (account, user) recording how far
// the last claim of unowned local data got, so the sign-in bootstrap can tell
// the client whether a claim is running, done, or failed and may be retried.
//
//   auto checkpoints = NewLocalClaimCheckpointRepository(svc->db(), svc->rdb());
//   auto latest = checkpoints->LatestForIdentity(ctx, account_id, user_id);
//   if (!latest && base::Is(latest.error(), ErrNotFound)) { /* never claimed */ }
//
// The step functions below run inside a transaction the claim holds on the
// write pool (see WorkspaceRepository::ClaimUnownedWorkspacesForAccount); the
// caller commits or rolls back.
//
// Thread-safety: thread-safe; the repository keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/local_claim_checkpoints.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records are the persisted ones (persistence/local_claim_checkpoints.h).
using persistence::kLocalClaimStateClaimed;
using persistence::kLocalClaimStateClaiming;
using persistence::kLocalClaimStateFailedRecoverable;
using persistence::LocalClaimCheckpoint;
using persistence::LocalClaimState;

class LocalClaimCheckpointRepository {
 public:
  // Both pools are required.
  LocalClaimCheckpointRepository(std::shared_ptr<ConnectionPool> db,
                                 std::shared_ptr<ConnectionPool> rdb);

  // The pair's newest checkpoint (greatest updated_at, then greatest id);
  // ErrNotFound when the pair has none.
  base::Result<LocalClaimCheckpoint> LatestForIdentity(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view user_id);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<LocalClaimCheckpointRepository> NewLocalClaimCheckpointRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

// --- Steps of the claim, run on the caller's transaction -------------------

// The id of the pair's newest checkpoint in any state, or "" when it has none.
base::Result<std::string> latestReusableLocalClaimCheckpointID(Executor& tx,
                                                               std::string_view account_id,
                                                               std::string_view user_id);

// Inserts a checkpoint with a fresh "lcc_" id (made by the database) and
// created_at = updated_at = now; returns the id.
base::Result<std::string> insertLocalClaimCheckpoint(Executor& tx, std::string_view account_id,
                                                     std::string_view user_id,
                                                     std::string_view state,
                                                     std::string_view conflict_account_id,
                                                     std::string_view now);

// Sets state, conflict account and updated_at of the row `id`; a missing row
// is not an error.
base::Status updateLocalClaimCheckpointState(Executor& tx, std::string_view id,
                                             std::string_view state,
                                             std::string_view conflict_account_id,
                                             std::string_view now);

// Moves the pair's newest checkpoint to `state`, or inserts one when the pair
// has none, so one row serves every claim of the pair. Returns its id.
base::Result<std::string> ensureLocalClaimCheckpoint(Executor& tx, std::string_view account_id,
                                                     std::string_view user_id,
                                                     std::string_view state,
                                                     std::string_view conflict_account_id,
                                                     std::string_view now);

// In a write transaction of its own, marks the checkpoint "failed_recoverable"
// (empty conflict account, updated_at = now). Does nothing for an empty id and
// reports no failure: the claim's own error is what its caller sees. The
// caller must not hold a transaction on `db` (it has a single connection).
void markLocalClaimCheckpointFailedRecoverable(const base::Context& ctx, ConnectionPool& db,
                                               std::string_view id, std::string_view now);

}  // namespace velmora::storage
