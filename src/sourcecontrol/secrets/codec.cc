#include "sourcecontrol/secrets/codec.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "base/base64.h"
#include "base/strings.h"

namespace velmora::secrets {
namespace {

std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

enum class Alphabet { kURL, kStandard };

// Strict base64: only the alphabet's characters, and padding exactly when
// the variant asks for it (the shared decoders skip line breaks and accept
// either padding, which a key must not rely on).
std::optional<std::string> decodeBase64(std::string_view text, Alphabet alphabet, bool padded) {
  const std::string_view extra = alphabet == Alphabet::kURL ? "-_" : "+/";
  size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  for (size_t i = 0; i < body; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  std::string padded_text(text.substr(0, body));
  while (padded_text.size() % 4 != 0) padded_text.push_back('=');
  auto decoded = alphabet == Alphabet::kURL ? base::Base64URLDecode(padded_text)
                                            : base::Base64Decode(padded_text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

std::string EnvironmentLookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

base::Result<std::string> decodeRootKey(std::string_view text) {
  if (auto hex = decodeHex(text); hex && hex->size() == base::kAES256KeySize) return *hex;
  struct Variant {
    Alphabet alphabet;
    bool padded;
  };
  for (Variant v : {Variant{Alphabet::kURL, false}, Variant{Alphabet::kURL, true},
                    Variant{Alphabet::kStandard, false}, Variant{Alphabet::kStandard, true}}) {
    auto key = decodeBase64(text, v.alphabet, v.padded);
    if (key && key->size() == base::kAES256KeySize) return *key;
  }
  return base::Fail(ErrRootKeyInvalid);
}

base::Result<RootKey> LoadRootKeyFromLookup(const Lookup& lookup) {
  if (!lookup) return base::Fail(ErrRootKeyNotConfigured);
  std::string text = base::Trimmed(lookup(kRootKeyVariable));
  if (text.empty()) return base::Fail(ErrRootKeyNotConfigured);
  auto key = decodeRootKey(text);
  base::Wipe(text);
  if (!key) return base::Fail(key.error());
  std::string id = base::Trimmed(lookup(kRootKeyIDVariable));
  if (id.empty()) id = std::string(kDefaultKeyID);
  return RootKey{.id = std::move(id), .key = std::move(*key)};
}

base::Result<Codec> NewCodec(std::string_view key_id, std::string_view key) {
  if (key.size() != base::kAES256KeySize) return base::Fail(ErrRootKeyInvalid);
  Codec c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  c.key_id_ = base::Trimmed(key_id);
  if (c.key_id_.empty()) c.key_id_ = std::string(kDefaultKeyID);
  c.has_key_ = true;
  return c;
}

base::Result<EncryptedPayload> Codec::EncryptString(std::string_view plaintext,
                                                    std::string_view additional_data) const {
  if (!has_key_) return base::Fail(ErrRootKeyNotConfigured);
  VM_ASSIGN_OR_RETURN(std::string sealed, base::SealAES256GCM(key_, plaintext, additional_data));
  EncryptedPayload p{.algorithm = std::string(kAlgorithm),
                     .key_id = key_id_,
                     .nonce = sealed.substr(0, base::kAESGCMNonceSize),
                     .ciphertext = sealed.substr(base::kAESGCMNonceSize)};
  base::Wipe(sealed);
  return p;
}

base::Result<std::string> Codec::DecryptString(std::string_view additional_data,
                                               std::string_view algorithm, std::string_view key_id,
                                               std::string_view nonce,
                                               std::string_view ciphertext) const {
  if (!has_key_) return base::Fail(ErrRootKeyNotConfigured);
  if (algorithm != kAlgorithm) return base::Fail(ErrDecryptFailed);
  if (base::Trimmed(key_id) != key_id_) return base::Fail(ErrKeyIDMismatch);
  if (nonce.size() != base::kAESGCMNonceSize) return base::Fail(ErrDecryptFailed);
  std::string sealed;
  sealed.reserve(nonce.size() + ciphertext.size());
  sealed.append(nonce).append(ciphertext);
  auto plain = base::OpenAES256GCM(key_, sealed, additional_data);
  if (!plain) return base::Fail(ErrDecryptFailed);
  return std::move(*plain);
}

}  // namespace velmora::secrets
