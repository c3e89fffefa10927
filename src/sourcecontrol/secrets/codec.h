// The codec of source credentials: AES-256-GCM under one root key that the
// operator supplies through the environment. It knows nothing of
// connections or tables; the caller passes the additional data that binds a
// payload to its row.
//
//   VM_ASSIGN_OR_RETURN(RootKey root, LoadRootKeyFromLookup(lookup));
//   VM_ASSIGN_OR_RETURN(Codec codec, NewCodec(root.id, root.key));
//   VM_ASSIGN_OR_RETURN(EncryptedPayload p, codec.EncryptString(token, aad));
//   auto plain = codec.DecryptString(aad, p.algorithm, p.key_id, p.nonce, p.ciphertext);
//
// Thread-safety: a Codec is immutable once built and may be shared; every
// seal draws its own nonce.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace velmora::secrets {

inline const base::Error ErrRootKeyNotConfigured =
    base::Error::New("source credential encryption key is not configured");
inline const base::Error ErrRootKeyInvalid =
    base::Error::New("source credential encryption key is invalid");
inline const base::Error ErrKeyIDMismatch =
    base::Error::New("source credential encryption key id mismatch");
inline const base::Error ErrDecryptFailed = base::Error::New("source credential decrypt failed");

inline constexpr std::string_view kAlgorithm = "aes-256-gcm";
inline constexpr std::string_view kRootKeyVariable = "VELMORA_SOURCE_CREDENTIAL_KEY";
inline constexpr std::string_view kRootKeyIDVariable = "VELMORA_SOURCE_CREDENTIAL_KEY_ID";
inline constexpr std::string_view kDefaultKeyID = "default";

struct RootKey {
  std::string id;
  std::string key;  // 32 bytes
};

struct EncryptedPayload {
  std::string algorithm;   // always "aes-256-gcm"
  std::string key_id;      // the sealing root key's id
  std::string nonce;       // 12 bytes
  std::string ciphertext;  // as long as the plaintext, then the 16-byte tag
};

// From a variable name to its value ("" when unset).
using Lookup = std::function<std::string(std::string_view name)>;

// A look-up over the process environment.
std::string EnvironmentLookup(std::string_view name);

// The root key and its id from the two variables; ErrRootKeyNotConfigured
// without a look-up or for a blank key, ErrRootKeyInvalid for a malformed one.
base::Result<RootKey> LoadRootKeyFromLookup(const Lookup& lookup);

// 32 key bytes from 64 hex digits (either case) or, in this order, base64
// URL-safe unpadded, URL-safe padded, standard unpadded, standard padded;
// ErrRootKeyInvalid otherwise.
base::Result<std::string> decodeRootKey(std::string_view text);

class Codec {
 public:
  // A codec without a key: every operation answers ErrRootKeyNotConfigured.
  Codec() = default;

  const std::string& key_id() const { return key_id_; }

  base::Result<EncryptedPayload> EncryptString(std::string_view plaintext,
                                               std::string_view additional_data) const;
  // The key id is compared before anything is decrypted.
  base::Result<std::string> DecryptString(std::string_view additional_data,
                                          std::string_view algorithm, std::string_view key_id,
                                          std::string_view nonce,
                                          std::string_view ciphertext) const;

 private:
  friend base::Result<Codec> NewCodec(std::string_view key_id, std::string_view key);
  bool has_key_ = false;
  std::string key_id_;
  base::AES256Key key_{};
};

// A codec over exactly 32 key bytes (else ErrRootKeyInvalid); a blank id
// becomes "default".
base::Result<Codec> NewCodec(std::string_view key_id, std::string_view key);

}  // namespace velmora::secrets
