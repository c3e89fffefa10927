// JSON Web Tokens in compact serialisation: parsing, formatting and the two
// signature schemes the server uses (HS256 for its own short-lived tokens,
// RS256 for access tokens of the sign-in provider).
//
// This layer knows nothing about claims: callers decode the header and claims
// JSON themselves and decide which algorithms they accept.
//
//   std::string token = SignHS256(secret, R"({"alg":"HS256","typ":"JWT"})", claims_json);
//   VM_ASSIGN_OR_RETURN(CompactJWT jwt, ParseCompactJWT(token, "mcptoken"));
//   if (!VerifyHS256(secret, jwt.signing_input, jwt.signature)) return Fail(...);
//
//   VM_ASSIGN_OR_RETURN(RSAPublicKey key, RSAPublicKeyFromComponents(n_bytes, e_bytes));
//   bool ok = VerifyRS256(key, jwt.signing_input, jwt.signature);
//
// Thread-safety: pure functions; an RSAPublicKey is immutable and may be
// shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace velmora::auth {

// The decoded segments of a compact token.
struct CompactJWT {
  std::string header;         // header JSON text (decoded, not parsed)
  std::string claims;         // claims JSON text (decoded, not parsed)
  std::string signature;      // raw signature bytes
  std::string signing_input;  // the first two segments joined by "." exactly as received
};

// Splits `token` at every "." and decodes the three segments as base64url
// without padding. Errors (with `label` as first word):
//   "<label> token must be a compact JWT" when there are not exactly three segments;
//   "<label> token header: <cause>", "<label> token claims: <cause>",
//   "<label> token signature: <cause>" for a segment that is not base64url.
base::Result<CompactJWT> ParseCompactJWT(std::string_view token, std::string_view label);

// base64url(header_json) "." base64url(claims_json) "." base64url(signature).
std::string FormatCompactJWT(std::string_view header_json, std::string_view claims_json,
                             std::string_view signature);

// A compact token whose signature is HMAC-SHA-256 over the signing input
// under `secret`. The header JSON should name "HS256"; it is used as given.
std::string SignHS256(std::string_view secret, std::string_view header_json,
                      std::string_view claims_json);

// True when `signature` is the HMAC-SHA-256 of `signing_input` under
// `secret`, compared in constant time. An empty secret never verifies.
bool VerifyHS256(std::string_view secret, std::string_view signing_input,
                 std::string_view signature);

// An RSA public key. Copies share the key. Thread-safety: immutable.
class RSAPublicKey {
 public:
  RSAPublicKey() = default;
  // True when the object holds a key.
  explicit operator bool() const { return pkey_ != nullptr; }
  // The OpenSSL key, owned by this object; for this package's code only.
  evp_pkey_st* get() const { return pkey_.get(); }

 private:
  friend base::Result<RSAPublicKey> RSAPublicKeyFromComponents(std::string_view, std::string_view);
  std::shared_ptr<evp_pkey_st> pkey_;
};

// Builds a public key from the modulus and exponent given as big-endian
// unsigned integers (the decoded "n" and "e" of a JSON Web Key). A zero
// exponent: "invalid rsa exponent"; a zero modulus: "invalid rsa modulus".
base::Result<RSAPublicKey> RSAPublicKeyFromComponents(std::string_view modulus,
                                                      std::string_view exponent);

// True when `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-256 of
// `signing_input` under `key`.
bool VerifyRS256(const RSAPublicKey& key, std::string_view signing_input,
                 std::string_view signature);

}  // namespace velmora::auth
