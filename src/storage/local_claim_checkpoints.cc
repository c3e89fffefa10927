/*
 * Stores and looks up the progress of local claims, one row per checkpoint in SQLite, tied to an
 * account and a user. The lookup for callers goes through the read pool, while the write helpers
 * take an Executor, so they take part in whatever transaction the caller holds. Ensuring a
 * checkpoint first looks for the newest reusable row, then updates it or inserts a new one.
 * Marking a failure stands apart: it opens its own transaction and reports nothing back.
 */
#include "storage/local_claim_checkpoints.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Columns are read by position, so the SELECT list, these indexes and the field order of the
// struct must change together. Index 3 is state and index 6 is updated_at.
LocalClaimCheckpoint scanLocalClaimCheckpoint(const Statement& st) {
  return LocalClaimCheckpoint{st.Text(0), st.Text(1), st.Text(2), st.Text(3),
                              st.Text(4), st.Text(5), st.Text(6)};
}

}  // namespace

LocalClaimCheckpointRepository::LocalClaimCheckpointRepository(std::shared_ptr<ConnectionPool> db,
                                                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Tests the members because the parameters have already been moved from and are empty here. The
  // process stops at once, so a repository never exists with a missing pool.
  if (!db_ || !rdb_) {
    std::fprintf(stderr,
                 "NewLocalClaimCheckpointRepository: both the write pool and the read pool "
                 "are required\n");
    std::abort();
  }
}

std::unique_ptr<LocalClaimCheckpointRepository> NewLocalClaimCheckpointRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<LocalClaimCheckpointRepository>(std::move(db), std::move(rdb));
}

// Returns the newest checkpoint whatever its state. An absent row gives the bare ErrNotFound,
// while database errors are wrapped with the identity.
base::Result<LocalClaimCheckpoint> LocalClaimCheckpointRepository::LatestForIdentity(
    const base::Context& ctx, std::string_view account_id, std::string_view user_id) {
  // The macros return early from the lambda, which brings query and step failures to one place for
  // wrapping. The optional keeps "no row" apart from an error.
  auto run = [&]() -> base::Result<std::optional<LocalClaimCheckpoint>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx,
                    "SELECT id, account_id, user_id, state, conflict_account_id, created_at, "
                    "updated_at FROM local_claim_checkpoints WHERE account_id = ? AND user_id = ? "
                    "ORDER BY updated_at DESC, id DESC LIMIT 1",
                    {account_id, user_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanLocalClaimCheckpoint(st);
  };
  auto got = run();
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "localClaimCheckpoint.LatestForIdentity({},{})",
                                 account_id, user_id));
  }
  if (!*got) return base::Fail(ErrNotFound);
  // One dereference opens the Result, the other the optional; both were checked above.
  return std::move(**got);
}

// Finds the newest row in one of the listed states and returns an empty string when there is none.
// A row in a state outside the list is passed over, so ensureLocalClaimCheckpoint then inserts a
// new one beside it. Equal update times are settled by the higher id.
base::Result<std::string> latestReusableLocalClaimCheckpointID(Executor& tx,
                                                               std::string_view account_id,
                                                               std::string_view user_id) {
  auto run = [&]() -> base::Result<std::string> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        tx.Query("SELECT id FROM local_claim_checkpoints WHERE account_id = ? AND user_id = ? "
                 "AND state IN ('not_started', 'needs_user_confirmation', 'claiming', 'claimed', "
                 "'blocked_conflict', 'failed_recoverable') "
                 "ORDER BY updated_at DESC, id DESC LIMIT 1",
                 {account_id, user_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::string();
    return st.Text(0);
  };
  auto got = run();
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "localClaimCheckpoint.latestReusable({}, {})",
                                 account_id, user_id));
  }
  return std::move(*got);
}

base::Result<std::string> insertLocalClaimCheckpoint(Executor& tx, std::string_view account_id,
                                                     std::string_view user_id,
                                                     std::string_view state,
                                                     std::string_view conflict_account_id,
                                                     std::string_view now) {
  auto run = [&]() -> base::Result<std::string> {
    // SQLite builds the id: 12 random bytes become 24 hex digits, 28 characters with the prefix,
    // and RETURNING hands it back. Both timestamps get the same now.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        tx.Query("INSERT INTO local_claim_checkpoints (id, account_id, user_id, state, "
                 "conflict_account_id, created_at, updated_at) "
                 "VALUES ('lcc_' || lower(hex(randomblob(12))), ?, ?, ?, ?, ?, ?) RETURNING id",
                 {account_id, user_id, state, conflict_account_id, now, now}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::Fail(base::Error::New("insert returned no id"));
    // Copied before the next Step, because SQLite column text does not outlive it.
    std::string id = st.Text(0);
    // Run to completion so a failure of the statement's end is not lost.
    VM_ASSIGN_OR_RETURN(bool more, st.Step());
    (void)more;
    return id;
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "localClaimCheckpoint.insert({})", state));
  return std::move(*got);
}

// Replaces the conflict account along with the state, so passing an empty one clears it. An id
// that matches no row still gives Ok, since the number of changed rows is not looked at.
base::Status updateLocalClaimCheckpointState(Executor& tx, std::string_view id,
                                             std::string_view state,
                                             std::string_view conflict_account_id,
                                             std::string_view now) {
  auto r = tx.Exec(
      "UPDATE local_claim_checkpoints SET state = ?, conflict_account_id = ?, updated_at = ? "
      "WHERE id = ?",
      {state, conflict_account_id, now, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "localClaimCheckpoint.update({})", id));
  return base::Ok();
}

// Reuses the row's id where possible: with a row in 'claiming', a call for 'claimed' updates that
// row and returns the same id. The lookup and the write are separate statements, so the caller
// needs one transaction around both to keep another writer from slipping in between.
base::Result<std::string> ensureLocalClaimCheckpoint(Executor& tx, std::string_view account_id,
                                                     std::string_view user_id,
                                                     std::string_view state,
                                                     std::string_view conflict_account_id,
                                                     std::string_view now) {
  VM_ASSIGN_OR_RETURN(std::string id,
                      latestReusableLocalClaimCheckpointID(tx, account_id, user_id));
  if (id.empty()) {
    return insertLocalClaimCheckpoint(tx, account_id, user_id, state, conflict_account_id, now);
  }
  VM_RETURN_IF_ERROR(updateLocalClaimCheckpointState(tx, id, state, conflict_account_id, now));
  return id;
}

// Best effort: failures to begin, update or commit are dropped, so callers cannot tell whether the
// mark was stored. SQLite admits one writer at a time, so a caller's own write transaction should
// have ended first.
void markLocalClaimCheckpointFailedRecoverable(const base::Context& ctx, ConnectionPool& db,
                                               std::string_view id, std::string_view now) {
  // An empty id means there is no checkpoint to mark, so no transaction is opened.
  if (id.empty()) return;
  auto tx = db.Begin(ctx);
  if (!tx) return;
  if (!updateLocalClaimCheckpointState(*tx, id, kLocalClaimStateFailedRecoverable, "", now)) {
    return;  // rolled back by the transaction's destructor
  }
  (void)tx->Commit();
}

}  // namespace velmora::storage
