// Source connections and their sealed credentials in SQLite: both rows of a
// new connection in one immediate transaction on the write connection.
#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/json.h"
#include "base/strings.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/source_credential_repository.h"

namespace velmora::api {
namespace {

// Blank text, malformed JSON and JSON that is not an array all give an empty list. The problem is
// not reported, so a row whose scopes cannot be read still converts into a connection, just one
// without scopes.
std::vector<std::string> scopesFromJSON(const std::string& text) {
  std::vector<std::string> out;
  if (base::Trimmed(text).empty()) return out;
  auto v = base::ParseJSON(text);
  if (!v || !v->is_array()) return out;
  for (const auto& s : *v) {
    // One element that is not a string discards the whole list, including scopes already
    // collected: ["read", 5] gives an empty result, not ["read"].
    if (!s.is_string()) return {};
    out.push_back(s.get<std::string>());
  }
  return out;
}

SourceConnection storageSourceConnectionToAPI(const storage::SourceConnection& row) {
  return SourceConnection{.id = row.id,
                          .account_id = row.account_id,
                          .user_id = row.user_id,
                          .provider = row.provider,
                          .provider_user_id = row.provider_user_id,
                          .provider_login = row.provider_login,
                          .scopes = scopesFromJSON(row.scopes_json),
                          .status = row.status,
                          .created_at = ParseStoredTime(row.created_at),
                          .updated_at = ParseStoredTime(row.updated_at)};
}

// A unique-index failure is the shared constraint violation (in practice
// the same user connecting the same provider account twice).
base::Error insertError(const base::Error& err, const std::string& id, const char* step) {
  // Tested before any wrapping, so callers get the shared value itself to compare with. Other
  // failures keep their cause and gain the connection id and the step that failed.
  if (storage::isUniqueConstraintError(err)) return ErrConstraintViolation;
  return base::Wrap(err, "sourceConnection.CreateWithCredential({}): {}", id, step);
}

}  // namespace

// Normalising, id creation and sealing all happen before Begin, so a refused request or a failed
// encryption never opens a transaction, and the write connection is not held during the
// encryption. Once the transaction is open, each early return skips Commit.
base::Result<SourceConnection> SQLiteStore::CreateSourceConnectionWithCredential(
    const base::Context& ctx, const CreateSourceConnectionRequest& connection,
    const StoreSourceCredentialRequest& credential) {
  VM_ASSIGN_OR_RETURN(SourceConnection conn, normalizeSourceConnectionRequest(connection));
  // The id has to exist before sealing, because encryptSourceCredential takes account id,
  // connection id and kind along with the secret. GetSourceCredentialSecret hands the same three
  // to decryptSourceCredential, so a change on one side needs the same change on the other.
  conn.id = "sconn_" + NewID();
  // Taken once, so created_at and updated_at hold identical text in both rows.
  const std::string now = NowUTCString();
  conn.created_at = conn.updated_at = ParseStoredTime(now);
  conn.status = "ready";
  VM_ASSIGN_OR_RETURN(SealedSourceCredential sealed,
                      encryptSourceCredential(conn.account_id, conn.id, credential.kind,
                                              credential.secret, credential.expires_at));
  const std::string credential_id = "scred_" + NewID();
  // Starting from an explicit array makes a connection without scopes dump as [] rather than null.
  nlohmann::json scopes = nlohmann::json::array();
  for (const auto& s : conn.scopes) scopes.push_back(s);
  const std::string expires =
      sealed.credential.expires_at ? FormatTimeSeconds(*sealed.credential.expires_at) : "";

  auto tx = Database().db()->Begin(ctx);
  if (!tx) {
    return base::Fail(
        base::Wrap(tx.error(), "sourceConnection.CreateWithCredential({}): begin tx", conn.id));
  }
  // The connection row goes in first because the credential row below names its id. The status is
  // fixed to 'ready', the one value GetSourceCredentialSecret accepts.
  auto inserted = tx->Exec(
      "INSERT INTO source_connections (id, account_id, user_id, provider, provider_user_id, "
      "provider_login, scopes_json, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'ready', ?, ?)",
      {conn.id, conn.account_id, conn.user_id, conn.provider, conn.provider_user_id,
       conn.provider_login, scopes.dump(), now, now});
  if (!inserted) return base::Fail(insertError(inserted.error(), conn.id, "insert connection"));
  // Kind and expiry come from the sealed result, not from the request. Nonce and ciphertext are
  // raw bytes and are therefore bound as blobs, not as text.
  inserted = tx->Exec(
      "INSERT INTO source_credentials (id, account_id, source_connection_id, credential_kind, "
      "algorithm, key_id, nonce, ciphertext, expires_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {credential_id, conn.account_id, conn.id, sealed.credential.kind, sealed.payload.algorithm,
       sealed.payload.key_id, storage::Blob{sealed.payload.nonce},
       storage::Blob{sealed.payload.ciphertext}, expires, now, now});
  if (!inserted) return base::Fail(insertError(inserted.error(), conn.id, "insert credential"));
  // Both inserts can succeed and the commit still fail, so nothing counts as stored before this
  // returns.
  if (auto committed = tx->Commit(); !committed) {
    return base::Fail(insertError(committed.error(), conn.id, "commit"));
  }
  // Reads the row back after the commit, so the caller gets what a later lookup would return. An
  // error from this read does not undo the commit: both rows are already stored.
  return GetSourceConnection(ctx, conn.account_id, conn.id);
}

base::Result<SourceConnection> SQLiteStore::GetSourceConnection(const base::Context& ctx,
                                                                const std::string& account_id,
                                                                const std::string& connection_id) {
  const std::string account = base::Trimmed(account_id), id = base::Trimmed(connection_id);
  // Ids that are blank after trimming are refused without a query, with the same error as an
  // unknown connection.
  if (account.empty() || id.empty()) return base::Fail(ErrSourceAuthenticationRequired);
  auto row = source_credentials_->GetConnection(ctx, account, id);
  if (!row) {
    // Only a missing row turns into a demand to authenticate. Other storage errors pass through
    // unchanged, so a database failure is not mistaken for a missing connection.
    if (base::Is(row.error(), storage::ErrNotFound)) {
      return base::Fail(ErrSourceAuthenticationRequired);
    }
    return base::Fail(row.error());
  }
  return storageSourceConnectionToAPI(*row);
}

base::Result<std::vector<SourceConnection>> SQLiteStore::ListSourceConnections(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id) {
  VM_ASSIGN_OR_RETURN(auto rows, source_credentials_->ListConnections(
                                     ctx, base::Trimmed(account_id), base::Trimmed(user_id)));
  std::vector<SourceConnection> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(storageSourceConnectionToAPI(r));
  return out;
}

// The checks run in a fixed order: connection row, its status, credential row, expiry, then
// decryption. A missing row, a wrong status and an expired credential all give
// ErrSourceAuthenticationRequired, while a decryption failure returns its own error. The trimmed
// ids and kind serve lookup, decryption and result alike.
base::Result<SourceCredentialSecret> SQLiteStore::GetSourceCredentialSecret(
    const base::Context& ctx, const std::string& account_id,
    const std::string& source_connection_id, const std::string& kind) {
  const std::string account = base::Trimmed(account_id);
  const std::string connection_id = base::Trimmed(source_connection_id);
  const std::string credential_kind = base::Trimmed(kind);

  auto conn = source_credentials_->GetConnection(ctx, account, connection_id);
  if (!conn) {
    if (base::Is(conn.error(), storage::ErrNotFound)) {
      return base::Fail(ErrSourceAuthenticationRequired);
    }
    return base::Fail(conn.error());
  }
  if (conn->status != "ready") return base::Fail(ErrSourceAuthenticationRequired);

  auto cred = source_credentials_->GetCredential(ctx, account, connection_id, credential_kind);
  if (!cred) {
    if (base::Is(cred.error(), storage::ErrNotFound)) {
      return base::Fail(ErrSourceAuthenticationRequired);
    }
    return base::Fail(cred.error());
  }
  const std::optional<Time> expires_at = parseOptionalTime(cred->expires_at);
  // Expiry is judged at the moment of the call and before decryption, so an expired secret is
  // never turned into plain text.
  if (sourceCredentialExpired(expires_at, std::chrono::system_clock::now())) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  // Algorithm and key id come from the stored row, so each credential is opened with the
  // parameters recorded when it was sealed.
  VM_ASSIGN_OR_RETURN(
      std::string secret,
      decryptSourceCredential(account, connection_id, credential_kind,
                              {.algorithm = cred->algorithm,
                               .key_id = cred->key_id,
                               .nonce = cred->nonce,
                               .ciphertext = cred->ciphertext}));
  return SourceCredentialSecret{.account_id = account,
                                .source_connection_id = connection_id,
                                .kind = credential_kind,
                                .secret = std::move(secret),
                                .expires_at = expires_at};
}

}  // namespace velmora::api
