/*
 * Checks source connection requests, seals and opens their credentials, and writes connections as
 * JSON. Sealing and opening both build a codec from the environment and derive the additional data
 * from account, connection and kind, so the two must agree on all three. Identifiers are trimmed
 * on both paths, which keeps stray spaces from changing that binding. Expiry is handled
 * separately: decryptSourceCredential does not look at it, so a caller that cares must ask
 * sourceCredentialExpired.
 */
#include <nlohmann/json.hpp>

#include "api/store/source_connection_store.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {

using ojson = nlohmann::ordered_json;

// Keys appear in the order assigned here, as ordered_json keeps insertion order. The user id and
// the provider's user id and login are left out when empty.
void to_json(ojson& j, const SourceConnection& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["account_id"] = v.account_id;
  if (!v.user_id.empty()) j["user_id"] = v.user_id;
  j["provider"] = v.provider;
  if (!v.provider_user_id.empty()) j["provider_user_id"] = v.provider_user_id;
  if (!v.provider_login.empty()) j["provider_login"] = v.provider_login;
  // Starting from an array makes a connection without scopes write [] instead of null.
  j["scopes"] = ojson::array();
  for (const auto& s : v.scopes) j["scopes"].push_back(s);
  j["status"] = v.status;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const SourceConnectionPage& v) {
  j = ojson::object();
  j["source_connections"] = ojson::array();
  for (const auto& c : v.source_connections) j["source_connections"].push_back(c);
}

base::Result<secrets::Codec> sourceCredentialCodecFromEnvironment() {
  auto root = secrets::LoadRootKeyFromLookup(secrets::EnvironmentLookup);
  if (!root) return base::Fail(ErrCredentialEncryptionUnconfigured);
  auto codec = secrets::NewCodec(root->id, root->key);
  // The wipe must follow NewCodec, which reads the key, and comes before the check so that a
  // failed build clears it too.
  base::Wipe(root->key);
  if (!codec) return base::Fail(ErrCredentialEncryptionUnconfigured);
  return std::move(*codec);
}

// The NUL separators keep field borders distinct: "ab" with "c" and "a" with "bc" would otherwise
// join to the same bytes. Changing the order or separator would stop stored credentials from
// opening.
std::string sourceCredentialAAD(std::string_view account_id, std::string_view connection_id,
                                std::string_view kind) {
  std::string out = base::Trimmed(account_id);
  out.push_back('\0');
  out += base::Trimmed(connection_id);
  out.push_back('\0');
  out += base::Trimmed(kind);
  return out;
}

base::Result<SourceConnection> normalizeSourceConnectionRequest(
    const CreateSourceConnectionRequest& request) {
  SourceConnection c;
  c.account_id = base::Trimmed(request.account_id);
  c.user_id = base::Trimmed(request.user_id);
  c.provider = base::Trimmed(request.provider);
  if (c.account_id.empty() || c.user_id.empty() || c.provider != "github") {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  // The status is not trimmed, so " ready" is rejected, while an empty one becomes "pending".
  c.status = request.status.empty() ? "pending" : request.status;
  if (c.status != "ready" && c.status != "pending" && c.status != "revoked") {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  // Blank scopes are dropped, but order and duplicates stay: " repo ", "", "repo" gives "repo",
  // "repo".
  for (const auto& s : request.scopes) {
    std::string t = base::Trimmed(s);
    if (!t.empty()) c.scopes.push_back(std::move(t));
  }
  c.provider_user_id = base::Trimmed(request.provider_user_id);
  c.provider_login = base::Trimmed(request.provider_login);
  return c;
}

base::Result<SealedSourceCredential> encryptSourceCredential(
    std::string_view account_id, std::string_view connection_id, std::string_view kind,
    const std::string& secret, const std::optional<Time>& expires_at) {
  SealedSourceCredential out;
  SourceCredential& c = out.credential;
  c.account_id = base::Trimmed(account_id);
  c.source_connection_id = base::Trimmed(connection_id);
  c.kind = base::Trimmed(kind);
  // The secret is trimmed only for this emptiness test; it is sealed exactly as given. Checking
  // first means bad input is reported as such even when no root key is configured.
  if (c.account_id.empty() || c.source_connection_id.empty() ||
      (c.kind != "pat" && c.kind != "access_token" && c.kind != "refresh_token") ||
      base::Trimmed(secret).empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  VM_ASSIGN_OR_RETURN(secrets::Codec codec, sourceCredentialCodecFromEnvironment());
  auto payload = codec.EncryptString(
      secret, sourceCredentialAAD(c.account_id, c.source_connection_id, c.kind));
  if (!payload) return base::Fail(ErrSourceAuthenticationFailed);
  c.algorithm = payload->algorithm;
  c.key_id = payload->key_id;
  if (expires_at) c.expires_at = Time(expires_at->instant());
  out.payload = std::move(*payload);
  return out;
}

base::Result<std::string> decryptSourceCredential(std::string_view account_id,
                                                  std::string_view connection_id,
                                                  std::string_view kind,
                                                  const secrets::EncryptedPayload& payload) {
  VM_ASSIGN_OR_RETURN(secrets::Codec codec, sourceCredentialCodecFromEnvironment());
  // The inputs are not validated here; a wrong account, connection or kind yields different
  // additional data and surfaces as a failed open.
  auto plain = codec.DecryptString(sourceCredentialAAD(account_id, connection_id, kind),
                                   payload.algorithm, payload.key_id, payload.nonce,
                                   payload.ciphertext);
  if (!plain) return base::Fail(ErrSourceAuthenticationFailed);
  return std::move(*plain);
}

// The expiry moment itself counts as expired: with an expiry of 12:00:00, a check at 12:00:00 is
// true and one at 11:59:59 is false. A zero time is treated as no expiry.
bool sourceCredentialExpired(const std::optional<Time>& expires_at, base::TimePoint now) {
  return expires_at && !expires_at->IsZero() && !(expires_at->instant() > now);
}

std::optional<Time> parseOptionalTime(std::string_view text) {
  std::string t = base::Trimmed(text);
  if (t.empty()) return std::nullopt;
  Time parsed = ParseStoredTime(t);
  if (parsed.IsZero()) return std::nullopt;
  return parsed;
}

}  // namespace velmora::api
