// The read side of source connections (a user's account at a source-code
// provider) and their credentials, which are kept only sealed: nonce and
// ciphertext are opaque bytes here, and no secret ever passes this layer.
//
//   auto creds = NewSourceCredentialRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(SourceConnection c, creds->GetConnection(ctx, account, conn_id));
//   VM_ASSIGN_OR_RETURN(SourceCredential k, creds->GetCredential(ctx, account, conn_id, "pat"));
//
// Thread-safety: thread-safe and stateless; every operation reads the read pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct SourceConnection {
  std::string id;  // "sconn_" + ULID
  std::string account_id;
  std::string user_id;
  std::string provider;  // "github"
  std::string provider_user_id;
  std::string provider_login;
  std::string scopes_json;
  std::string status;  // "pending", "ready" or "revoked"
  std::string created_at;
  std::string updated_at;
};

struct SourceCredential {
  std::string id;  // "scred_" + ULID
  std::string account_id;
  std::string source_connection_id;
  std::string credential_kind;  // "access_token", "refresh_token" or "pat"
  std::string algorithm;
  std::string key_id;
  std::string nonce;       // bytes
  std::string ciphertext;  // bytes, tag included
  std::string expires_at;  // "" = no expiry
  std::string created_at;
  std::string updated_at;
};

class SourceCredentialRepository {
 public:
  SourceCredentialRepository(std::shared_ptr<ConnectionPool> db,
                             std::shared_ptr<ConnectionPool> rdb);

  // The connection of that account; ErrNotFound otherwise (also for the right
  // id in another account). Arguments are used as given.
  base::Result<SourceConnection> GetConnection(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view connection_id);
  // Every connection of the user in the account, oldest first, then by id.
  base::Result<std::vector<SourceConnection>> ListConnections(const base::Context& ctx,
                                                              std::string_view account_id,
                                                              std::string_view user_id);
  // The credential of that kind; ErrNotFound unless account, connection and kind all match.
  base::Result<SourceCredential> GetCredential(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view connection_id,
                                               std::string_view kind);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<SourceCredentialRepository> NewSourceCredentialRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
