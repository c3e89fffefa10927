// Source connections and sealed credentials over two maps. No uniqueness
// rule: the same user may connect the same provider account twice.
#include <algorithm>

#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "base/strings.h"

namespace velmora::api {

// Stores a provider connection together with its encrypted credential and gives the secret back on
// request. The connection map is keyed by connection id, the credential map by account, connection
// and kind, so writing and reading must compose that key alike. Reads check the account on the
// connection and report a mismatch, a missing record or an expired credential with the same
// authentication error. Listings return connections without touching credentials.
base::Result<SourceConnection> MemoryStore::CreateSourceConnectionWithCredential(
    const base::Context&, const CreateSourceConnectionRequest& connection,
    const StoreSourceCredentialRequest& credential) {
  VM_ASSIGN_OR_RETURN(SourceConnection conn, normalizeSourceConnectionRequest(connection));
  // The id must exist before encryption, which takes the account, connection id and kind along
  // with the secret.
  conn.id = "sconn_" + NewID();
  conn.created_at = conn.updated_at = NowUTC();
  conn.status = "ready";
  // A failure here returns before either map is written, so no connection is left without its
  // credential.
  VM_ASSIGN_OR_RETURN(SealedSourceCredential sealed,
                      encryptSourceCredential(conn.account_id, conn.id, credential.kind,
                                              credential.secret, credential.expires_at));
  sealed.credential.id = "scred_" + NewID();
  sealed.credential.created_at = conn.created_at;
  sealed.credential.updated_at = conn.updated_at;
  // The NUL characters are added as single chars; a string literal "\0" would append nothing and
  // let the parts run together.
  const std::string key = conn.account_id + '\0' + conn.id + '\0' + sealed.credential.kind;
  source_connections_.Store(conn.id, conn);
  source_credentials_.Store(key, MemorySourceCredentialRecord{.credential = sealed.credential,
                                                              .payload = sealed.payload});
  return conn;
}

base::Result<SourceConnection> MemoryStore::GetSourceConnection(const base::Context&,
                                                                const std::string& account_id,
                                                                const std::string& connection_id) {
  const std::string account = base::Trimmed(account_id);
  auto conn = source_connections_.Load(base::Trimmed(connection_id));
  if (account.empty() || !conn || conn->account_id != account) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  return *conn;
}

base::Result<std::vector<SourceConnection>> MemoryStore::ListSourceConnections(
    const base::Context&, const std::string& account_id, const std::string& user_id) {
  const std::string account = base::Trimmed(account_id), user = base::Trimmed(user_id);
  std::vector<SourceConnection> out;
  // A blank account or user gives an empty list, where GetSourceConnection would fail.
  if (account.empty() || user.empty()) return out;
  for (auto& [id, c] : source_connections_.Snapshot()) {
    if (c.account_id == account && c.user_id == user) out.push_back(std::move(c));
  }
  // Oldest first, with the id deciding between equal times so that repeated listings agree.
  std::sort(out.begin(), out.end(), [](const SourceConnection& a, const SourceConnection& b) {
    if (a.created_at.instant() != b.created_at.instant()) {
      return a.created_at.instant() < b.created_at.instant();
    }
    return a.id < b.id;
  });
  return out;
}

base::Result<SourceCredentialSecret> MemoryStore::GetSourceCredentialSecret(
    const base::Context&, const std::string& account_id, const std::string& source_connection_id,
    const std::string& kind) {
  const std::string account = base::Trimmed(account_id);
  const std::string connection_id = base::Trimmed(source_connection_id);
  const std::string credential_kind = base::Trimmed(kind);
  if (account.empty() || connection_id.empty() || credential_kind.empty()) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  auto conn = source_connections_.Load(connection_id);
  // The connection is checked before its credential: it must belong to the account and still be
  // "ready", even if a credential is stored.
  if (!conn || conn->account_id != account || conn->status != "ready") {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  auto record = source_credentials_.Load(account + '\0' + connection_id + '\0' + credential_kind);
  if (!record) return base::Fail(ErrSourceAuthenticationRequired);
  // Expiry is tested before decrypting, so an expired secret is not unsealed.
  if (sourceCredentialExpired(record->credential.expires_at, std::chrono::system_clock::now())) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  // The same three values went into encryptSourceCredential, here in their trimmed form. A
  // decryption error is passed on as it is, not turned into the authentication error.
  VM_ASSIGN_OR_RETURN(
      std::string secret,
      decryptSourceCredential(account, connection_id, credential_kind, record->payload));
  return SourceCredentialSecret{.account_id = account,
                                .source_connection_id = connection_id,
                                .kind = credential_kind,
                                .secret = std::move(secret),
                                .expires_at = record->credential.expires_at};
}

}  // namespace velmora::api
