// Authenticated encryption with AES-256-GCM, and wiping of secret bytes.
//
// A sealed value is the 12-byte random nonce, the ciphertext and the 16-byte
// tag, in that order, as raw bytes (callers that store text encode it):
//
//   AES256Key key;                 // 32 bytes that belong to the caller
//   base::RandomBytes(key);
//   VM_ASSIGN_OR_RETURN(std::string sealed, SealAES256GCM(key, secret));
//   auto plain = OpenAES256GCM(key, sealed);  // ErrAEADOpen: wrong key, changed byte
//   // Binding a value to its owner: it opens only with the same additional data.
//   auto bound = SealAES256GCM(key, secret, "account\0connection");
//   Wipe(key);
//
// Every Seal draws a fresh nonce, so sealing the same text twice gives two
// different values. Open checks the tag before it gives anything back: a
// value sealed under another key, cut short or changed in any byte fails and
// no partial plain text leaves the function.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

inline constexpr size_t kAES256KeySize = 32;
inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

using AES256Key = std::array<unsigned char, kAES256KeySize>;

// The value does not open under this key (or is not a sealed value at all).
inline const Error ErrAEADOpen = Error::New("cipher: message authentication failed");

// nonce || ciphertext || tag of `plain` under `key`, with a fresh random nonce.
// `additional` is authenticated but not stored: the value opens only with the
// same additional data (empty by default, which is what values sealed without
// it were sealed with).
Result<std::string> SealAES256GCM(const AES256Key& key, std::string_view plain,
                                  std::string_view additional = {});

// The plain text of a value made by SealAES256GCM under `key` with the same
// `additional` data, or ErrAEADOpen.
Result<std::string> OpenAES256GCM(const AES256Key& key, std::string_view sealed,
                                  std::string_view additional = {});

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void Wipe(std::span<unsigned char> bytes);
void Wipe(std::string& bytes);

}  // namespace velmora::base
