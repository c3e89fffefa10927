/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * run the same sequence: init with key and nonce, additional data, text, final step, with the tag
 * read after the final step when sealing and supplied before it when opening. Each step runs only
 * if the ones before it succeeded, so a single check at the end handles failure by wiping the
 * output buffer.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/ids.h"

namespace velmora::base {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Feeds the additional data (an update with no output buffer); nothing for an
// empty one, so values sealed before it existed open unchanged.
template <typename Update>
bool addAdditionalData(EVP_CIPHER_CTX* ctx, std::string_view additional, Update update) {
  if (additional.empty()) return true;
  int len = 0;
  return update(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(additional.data()),
                static_cast<int>(additional.size())) == 1;
}

}  // namespace

Result<std::string> SealAES256GCM(const AES256Key& key, std::string_view plain,
                                  std::string_view additional) {
  // Sized once for all three parts. For 5 bytes of text that is 33: nonce at 0 to 11, ciphertext
  // at 12 to 16, tag at 17 to 32.
  std::string out(kAESGCMNonceSize + plain.size() + kAESGCMTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  RandomBytes(std::span(bytes, kAESGCMNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1;
  // GCM needs the additional data before any of the text, so this cannot move below the next
  // update.
  ok = ok && addAdditionalData(ctx.get(), additional, EVP_EncryptUpdate);
  ok = ok && EVP_EncryptUpdate(ctx.get(), bytes + kAESGCMNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes + kAESGCMNonceSize + len, &len) == 1;
  // The tag exists only after the final step, so it is fetched last.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAESGCMTagSize,
                                 bytes + kAESGCMNonceSize + plain.size()) == 1;
  if (!ok) {
    Wipe(out);
    return Fail(Error::New("cipher: encryption failed"));
  }
  return out;
}

Result<std::string> OpenAES256GCM(const AES256Key& key, std::string_view sealed,
                                  std::string_view additional) {
  // Keeps the subtraction for ct_len from wrapping around. Exactly 28 bytes passes: that is a
  // sealed empty text.
  if (sealed.size() < kAESGCMNonceSize + kAESGCMTagSize) return Fail(ErrAEADOpen);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t ct_len = sealed.size() - kAESGCMNonceSize - kAESGCMTagSize;
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // OpenSSL takes the expected tag through a non-const pointer.
  std::array<unsigned char, kAESGCMTagSize> tag;
  std::copy_n(bytes + kAESGCMNonceSize + ct_len, kAESGCMTagSize, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1;
  ok = ok && addAdditionalData(ctx.get(), additional, EVP_DecryptUpdate);
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kAESGCMNonceSize,
                               static_cast<int>(ct_len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAESGCMTagSize, tag.data()) == 1;
  // The final step checks the tag: a wrong key or a changed byte fails here.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  // By now the update may have written unverified plain text into the buffer, so it is wiped
  // before the error is returned.
  if (!ok) {
    Wipe(plain);
    return Fail(ErrAEADOpen);
  }
  return plain;
}

void Wipe(std::span<unsigned char> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The string keeps its length and ends up holding zeros; it does not become empty.
void Wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace velmora::base
