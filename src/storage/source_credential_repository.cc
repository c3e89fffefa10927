/*
 * Reads source connections and their sealed credentials from the read pool, turning rows into
 * plain structs. Each query takes its columns from a shared list, and the scan function paired
 * with that list reads them back by position. The two single-row lookups tell a failed query,
 * which is wrapped with the method's name and ids, from an absent row, which is ErrNotFound.
 * Listing has no such case: no rows give an empty vector.
 */
#include "storage/source_credential_repository.h"

#include <cstdio>
#include <cstdlib>

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The order is a contract with scanSourceConnection, which reads by index: a column added or moved
// here must be added or moved there and in the struct too.
constexpr std::string_view kConnectionColumns =
    "id, account_id, user_id, provider, provider_user_id, provider_login, scopes_json, status, "
    "created_at, updated_at";

constexpr std::string_view kCredentialColumns =
    "id, account_id, source_connection_id, credential_kind, algorithm, key_id, nonce, ciphertext, "
    "expires_at, created_at, updated_at";

// Fills the struct by position. All ten fields are strings, so two swapped indexes would still
// compile and quietly mix up the values.
SourceConnection scanSourceConnection(const Statement& st) {
  return SourceConnection{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4),
                          st.Text(5), st.Text(6), st.Text(7), st.Text(8), st.Text(9)};
}

// Columns 6 and 7, nonce and ciphertext, are read as blobs with their byte length, so zero bytes
// inside them survive. A NULL expires_at comes out of Text as "", which the struct defines as no
// expiry.
SourceCredential scanSourceCredential(const Statement& st) {
  return SourceCredential{st.Text(0), st.Text(1), st.Text(2),      st.Text(3),
                          st.Text(4), st.Text(5), st.BlobBytes(6), st.BlobBytes(7),
                          st.Text(8), st.Text(9), st.Text(10)};
}
}  // namespace

SourceCredentialRepository::SourceCredentialRepository(std::shared_ptr<ConnectionPool> db,
                                                       std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, since the parameters have already been moved from. db_ is required here
  // although the queries below use only rdb_.
  requirePools(db_, rdb_, "NewSourceCredentialRepository");
}

std::unique_ptr<SourceCredentialRepository> NewSourceCredentialRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<SourceCredentialRepository>(std::move(db), std::move(rdb));
}

base::Result<SourceConnection> SourceCredentialRepository::GetConnection(
    const base::Context& ctx, std::string_view account_id, std::string_view connection_id) {
  // The macros return from this lambda, not from the method, so a failure in either the query or
  // the step is wrapped once below. The statement also ends with the lambda; the scanned struct
  // owns copies of its texts.
  auto run = [&]() -> base::Result<std::optional<SourceConnection>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT " + std::string(kConnectionColumns) +
                                        " FROM source_connections WHERE account_id = ? AND id = ?",
                                    {account_id, connection_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanSourceConnection(st);
  };
  auto got = run();
  if (!got)
    return base::Fail(base::Wrap(got.error(), "sourceCredential.GetConnection({}, {})", account_id,
                                 connection_id));
  // Returned without wrapping, and tested only after the error case, because *got needs a
  // successful result.
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<SourceConnection>> SourceCredentialRepository::ListConnections(
    const base::Context& ctx, std::string_view account_id, std::string_view user_id) {
  auto st = rdb_->Query(ctx,
                        "SELECT " + std::string(kConnectionColumns) +
                            " FROM source_connections WHERE account_id = ? AND user_id = ? "
                            "ORDER BY created_at ASC, id ASC",
                        {account_id, user_id});
  if (!st)
    return base::Fail(
        base::Wrap(st.error(), "sourceCredential.ListConnections({}, {})", account_id, user_id));
  std::vector<SourceConnection> out;
  // Rows steps the same statement that the scan reads, so each row must be copied out before the
  // loop moves on.
  for (base::Status row : Rows(*st)) {
    // A step that fails midway arrives as a failed status. The rows gathered so far are dropped,
    // so a caller never takes a partial list for a whole one.
    if (!row)
      return base::Fail(base::Wrap(row.error(), "sourceCredential.ListConnections({}, {}) rows",
                                   account_id, user_id));
    out.push_back(scanSourceConnection(*st));
  }
  return out;
}

base::Result<SourceCredential> SourceCredentialRepository::GetCredential(
    const base::Context& ctx, std::string_view account_id, std::string_view connection_id,
    std::string_view kind) {
  // Same three outcomes as in GetConnection: error, no row, or a credential. Only the first row is
  // read.
  auto run = [&]() -> base::Result<std::optional<SourceCredential>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT " + std::string(kCredentialColumns) +
                                        " FROM source_credentials WHERE account_id = ? AND "
                                        "source_connection_id = ? AND credential_kind = ?",
                                    {account_id, connection_id, kind}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanSourceCredential(st);
  };
  auto got = run();
  // The texts carry ids and the kind only, never nonce or ciphertext.
  if (!got)
    return base::Fail(base::Wrap(got.error(), "sourceCredential.GetCredential({}, {}, {})",
                                 account_id, connection_id, kind));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

}  // namespace velmora::storage
