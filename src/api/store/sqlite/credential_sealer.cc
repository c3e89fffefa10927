/*
 * Encrypts credentials for storage and decrypts them again, using AES-256-GCM from OpenSSL. The
 * key comes from a file next to the database, created on first use, or is random and held only in
 * memory for an in-memory database. A factory function obtains the key before it builds a sealer,
 * so Seal and Open have one at hand. Sealed text carries a versioned prefix, by which Open tells
 * it from plain values and from formats it can't read.
 */
#include "api/store/sqlite/credential_sealer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/ids.h"

namespace velmora::api {
namespace {

constexpr size_t kKeySize = 32;
// 12 bytes is the default GCM nonce length in OpenSSL, so no call sets it; another size would need
// one.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Result<std::string> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read credential key {}: cannot open", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string key = buf.str();
  // The file holds raw key bytes and nothing else: even a trailing newline makes 33 bytes and is
  // refused.
  if (key.size() != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail(base::Errorf("read credential key {}: not a {}-byte key", path, kKeySize));
  }
  return key;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized away.
CredentialSealer::~CredentialSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<std::unique_ptr<CredentialSealer>> CredentialSealer::ForDatabase(
    const std::string& db_path) {
  // There is no directory to keep a key in, so values sealed here can be opened only by this same
  // object.
  if (db_path == ":memory:") {
    std::array<unsigned char, 32> key;
    base::RandomBytes(key);
    return std::unique_ptr<CredentialSealer>(new CredentialSealer(key));
  }
  std::filesystem::path dir = std::filesystem::path(db_path).parent_path();
  // A bare file name such as "app.db" has an empty parent path; its key then goes into the current
  // directory.
  if (dir.empty()) dir = ".";
  return FromKeyFile((dir / kCredentialKeyFileName).string());
}

base::Result<std::unique_ptr<CredentialSealer>> CredentialSealer::FromKeyFile(
    const std::string& key_path) {
  std::error_code ec;
  if (!std::filesystem::exists(key_path, ec)) {
    std::filesystem::path dir = std::filesystem::path(key_path).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return base::Fail(base::Errorf("create {}: {}", dir.string(), ec.message()));
      ::chmod(dir.c_str(), 0700);
    }
    // Written whole under a temporary name, then linked into place: link()
    // refuses an existing target, so when two processes start together one
    // key wins and both read that one back.
    std::string tmp = key_path + ".new-" + base::RandomHex(8);
    std::string fresh(kKeySize, '\0');
    base::RandomBytes(std::span(reinterpret_cast<unsigned char*>(fresh.data()), fresh.size()));
    base::Status w = base::WriteFileAtomic(tmp, fresh, 0600);
    // Wiped whether or not the write succeeded; the key in use is read back from the file below.
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!w) return base::Fail(base::Wrap(w.error(), "create credential key"));
    int rc = ::link(tmp.c_str(), key_path.c_str());
    // Saved at once, because the unlink that follows may overwrite errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process placed its key first, which is fine: that key is the one read
    // next.
    if (rc != 0 && link_errno != EEXIST) {
      return base::Fail(base::Errorf("create credential key {}: {}", key_path,
                                     std::strerror(link_errno)));
    }
  }
  auto key = readKeyFile(key_path);
  if (!key) return base::Fail(key.error());
  std::array<unsigned char, 32> k;
  std::copy(key->begin(), key->end(), k.begin());
  OPENSSL_cleanse(key->data(), key->size());
  return std::unique_ptr<CredentialSealer>(new CredentialSealer(k));
}

bool CredentialSealer::IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

// Builds nonce, ciphertext and tag in one buffer, then encodes it. GCM doesn't pad, so 5 plain
// bytes give 12 + 5 + 16 = 33 bytes, or 44 Base64 characters after the prefix.
base::Result<std::string> CredentialSealer::Seal(std::string_view plain) const {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Each call needs a new nonce, since GCM loses its protection when one repeats under the same
  // key. Sealing the same text twice therefore gives different results.
  base::RandomBytes(std::span(bytes, kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) == 1;
  // The tag exists only once the final step has run.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 bytes + kNonceSize + plain.size()) == 1;
  if (!ok) return base::Fail(base::Errorf("seal credential: encryption failed"));
  return std::string(kSealedV1Prefix) + base::Base64Encode(out);
}

base::Result<std::string> CredentialSealer::Open(std::string_view stored) const {
  // A value without the prefix is returned unchanged, so unsealed values remain readable.
  if (!IsSealed(stored)) return std::string(stored);
  if (!stored.starts_with(kSealedV1Prefix)) return base::Fail(ErrSealedValueUnreadable);
  auto raw = base::Base64Decode(stored.substr(kSealedV1Prefix.size()));
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and stands for an
  // empty credential.
  if (!raw || raw->size() < kNonceSize + kTagSize) return base::Fail(ErrSealedValueUnreadable);
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) == 1;
  // This already writes decrypted bytes that nothing has verified yet, so plain must not leave the
  // function before the final step succeeds.
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceSize,
                               static_cast<int>(ct_len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 bytes + kNonceSize + ct_len) == 1;
  // The final step checks the tag: a wrong key or a changed byte fails here.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(ErrSealedValueUnreadable);
  }
  return plain;
}

}  // namespace velmora::api
