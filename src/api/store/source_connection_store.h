// Source connections: one user's link to an account at a source provider
// (GitHub), each created together with one credential that is stored only
// sealed, bound by its additional data to account, connection and kind, so
// a ciphertext copied to another row does not open.
//
//   auto conn = store.CreateSourceConnectionWithCredential(ctx,
//       {.account_id = a, .user_id = u, .provider = "github", .provider_user_id = "7"},
//       {.kind = "pat", .secret = token});
//   auto secret = store.GetSourceCredentialSecret(ctx, a, conn->id, "pat");
//
// The root key comes from the process environment on every seal and open
// (nothing cached); without one, creating and opening answer
// ErrCredentialEncryptionUnconfigured.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/capabilities.h"
#include "api/store/runner_bridge_store.h"  // ErrInvalidProjectSourceRequest
#include "api/store/time.h"
#include "base/context.h"
#include "base/error.h"
#include "sourcecontrol/secrets/codec.h"

namespace velmora::api {

// A user's connection; holds nothing secret.
struct SourceConnection {
  std::string id;  // "sconn_" + ULID
  std::string account_id;
  std::string user_id;
  std::string provider;  // "github"
  std::string provider_user_id;
  std::string provider_login;
  std::vector<std::string> scopes;
  std::string status;  // "pending", "ready" or "revoked"
  Time created_at;
  Time updated_at;
};

struct SourceConnectionPage {
  std::vector<SourceConnection> source_connections;
};

// A stored credential without its secret; never written to a reply.
struct SourceCredential {
  std::string id;  // "scred_" + ULID
  std::string account_id;
  std::string source_connection_id;
  std::string kind;  // "pat", "access_token" or "refresh_token"
  std::string algorithm;
  std::string key_id;
  std::optional<Time> expires_at;
  Time created_at;
  Time updated_at;
};

struct CreateSourceConnectionRequest {
  std::string account_id;
  std::string user_id;
  std::string provider;
  std::string provider_user_id;
  std::string provider_login;
  std::vector<std::string> scopes;
  std::string status;
};

struct StoreSourceCredentialRequest {
  std::string account_id;
  std::string source_connection_id;
  std::string kind;
  std::string secret;
  std::optional<Time> expires_at;
};

void to_json(nlohmann::ordered_json& j, const SourceConnection& v);
void to_json(nlohmann::ordered_json& j, const SourceConnectionPage& v);

class SourceConnectionStore {
 public:
  virtual ~SourceConnectionStore() = default;

  // Stores a "ready" connection and its sealed credential together (both or
  // neither). The credential request's account and connection ids are not
  // used: the new connection's are. ErrInvalidProjectSourceRequest for bad
  // input, ErrCredentialEncryptionUnconfigured without a root key.
  virtual base::Result<SourceConnection> CreateSourceConnectionWithCredential(
      const base::Context& ctx, const CreateSourceConnectionRequest& connection,
      const StoreSourceCredentialRequest& credential) = 0;
  // ErrSourceAuthenticationRequired when the account has no such connection.
  virtual base::Result<SourceConnection> GetSourceConnection(const base::Context& ctx,
                                                             const std::string& account_id,
                                                             const std::string& connection_id) = 0;
  // Every connection of the account and user, oldest first, then by id.
  virtual base::Result<std::vector<SourceConnection>> ListSourceConnections(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) = 0;
  // The opened credential of a ready connection (ids and kind trimmed):
  // ErrSourceAuthenticationRequired when there is no usable one,
  // ErrCredentialEncryptionUnconfigured without a root key,
  // ErrSourceAuthenticationFailed when it does not open.
  virtual base::Result<SourceCredentialSecret> GetSourceCredentialSecret(
      const base::Context& ctx, const std::string& account_id,
      const std::string& source_connection_id, const std::string& kind) = 0;
};

// --- rules both stores share

// The codec of the process environment's root key, built afresh;
// ErrCredentialEncryptionUnconfigured for a missing or malformed key.
base::Result<secrets::Codec> sourceCredentialCodecFromEnvironment();

// account, NUL, connection, NUL, kind (each trimmed).
std::string sourceCredentialAAD(std::string_view account_id, std::string_view connection_id,
                                std::string_view kind);

// The checked connection without id or times.
base::Result<SourceConnection> normalizeSourceConnectionRequest(
    const CreateSourceConnectionRequest& request);

// A sealed credential and what describes it.
struct SealedSourceCredential {
  SourceCredential credential;
  secrets::EncryptedPayload payload;
};

base::Result<SealedSourceCredential> encryptSourceCredential(std::string_view account_id,
                                                             std::string_view connection_id,
                                                             std::string_view kind,
                                                             const std::string& secret,
                                                             const std::optional<Time>& expires_at);

// The plaintext of a stored payload for that account, connection and kind.
base::Result<std::string> decryptSourceCredential(std::string_view account_id,
                                                  std::string_view connection_id,
                                                  std::string_view kind,
                                                  const secrets::EncryptedPayload& payload);

// Expired when it has an expiry that is not after `now`.
bool sourceCredentialExpired(const std::optional<Time>& expires_at, base::TimePoint now);

// A stored expiry text: empty or unparsable text means none.
std::optional<Time> parseOptionalTime(std::string_view text);

}  // namespace velmora::api
