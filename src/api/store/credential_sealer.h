// CredentialSealer: authenticated encryption of the API keys the store keeps.
//
// Values are sealed with AES-256-GCM under a 32-byte key that belongs to the
// installation and lives outside the database: the file "credentials.key"
// in the directory of the database file (the data directory), created 0600
// once and read back afterwards. A sealed value is text:
//   "sealed:v2:" + base64(12-byte random nonce || ciphertext || 16-byte tag)
// where the caller's additional data (the setting's name) is authenticated,
// so a value copied under another name does not open. "sealed:v1:" values,
// written before that binding, open without it and are sealed anew in the
// v2 form on their next write.
// A value without the "sealed:" mark is a plain value written before sealing
// existed and opens as itself; a marked value that does not open (another
// key, tampering, an unknown version) is an error, never garbage.
//
//   VM_ASSIGN_OR_RETURN(auto sealer, CredentialSealer::ForDatabase(db_path));
//   VM_ASSIGN_OR_RETURN(std::string sealed, sealer->Seal(api_key));
//   VM_ASSIGN_OR_RETURN(std::string plain, sealer->Open(sealed));
//
// The key is never logged nor returned. Thread-safety: immutable after
// construction; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace velmora::api {

inline constexpr std::string_view kCredentialKeyFileName = "credentials.key";
inline constexpr std::string_view kSealedPrefix = "sealed:";
inline constexpr std::string_view kSealedV1Prefix = "sealed:v1:";
inline constexpr std::string_view kSealedV2Prefix = "sealed:v2:";

inline const base::Error ErrSealedValueUnreadable =
    base::Error::New("sealed credential cannot be opened");

class CredentialSealer {
 public:
  // The sealer of the database at `db_path`: its key file beside the
  // database, created when missing. ":memory:" gets a key of this process
  // only, since nothing of such a database outlives it.
  static base::Result<std::unique_ptr<CredentialSealer>> ForDatabase(const std::string& db_path);
  // The sealer whose key file is `key_path` (created 0600 when missing, its
  // directory 0700).
  static base::Result<std::unique_ptr<CredentialSealer>> FromKeyFile(const std::string& key_path);

  ~CredentialSealer();
  CredentialSealer(const CredentialSealer&) = delete;
  CredentialSealer& operator=(const CredentialSealer&) = delete;

  // A fresh sealed form of `plain` (a new nonce every call) bound to
  // `additional`.
  base::Result<std::string> Seal(std::string_view plain, std::string_view additional = {}) const;
  // The plain value: itself when unmarked; ErrSealedValueUnreadable when a
  // marked value does not open (for v2, with the same `additional`).
  base::Result<std::string> Open(std::string_view stored, std::string_view additional = {}) const;
  // Whether `stored` carries the sealed mark.
  static bool IsSealed(std::string_view stored);

 private:
  explicit CredentialSealer(const base::AES256Key& key) : key_(key) {}
  base::AES256Key key_;
};

}  // namespace velmora::api
