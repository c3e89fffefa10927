/*
 * Wraps OpenSSL's digest, HMAC and constant-time comparison behind functions that take string
 * views. One-shot and streaming SHA-256 give the same digest for the same bytes; the stream keeps
 * an EVP context between calls and starts it afresh after each digest. A failing digest or HMAC
 * call ends the process through CryptoFailed, so callers have no error to handle.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::base {
namespace {

// OpenSSL wants a non-null pointer even for empty input.
const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

[[noreturn]] void CryptoFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: as a signed char, 0xff would be -1 and the shift would index before
  // the table. High nibble first, 0x7f gives kHex[7] and kHex[15], "7f".
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(Bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    CryptoFailed("SHA-256");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    CryptoFailed("SHA-256");
  }
}

// Defined here, where Ctx is complete, because unique_ptr must see the whole type to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  // An empty piece cannot change the digest, and skipping it keeps a possibly null data() away
  // from OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) CryptoFailed("SHA-256");
}

std::string Sha256Stream::Digest() {
  std::string out(32, '\0');
  unsigned int len = 0;
  // A finalized context takes no more updates, so the same condition initializes it again; a
  // second Digest with no Update between hashes empty input.
  if (EVP_DigestFinal_ex(ctx_->md, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32 || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    CryptoFailed("SHA-256");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != 32) {
    CryptoFailed("HMAC-SHA-256");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so the sizes must match before it is called.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::base
