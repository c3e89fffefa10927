// Hex, SHA-256, HMAC-SHA-256 and constant-time comparison.
//
//   std::string digest = Sha256Hex(token);              // 64 hex digits, stored instead of token
//   if (!ConstantTimeEqual(Sha256Hex(given), digest)) return Fail(ErrUnauthorized);
//   std::string mac = HmacSha256(secret, payload);      // 32 raw bytes
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::base {

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view data);

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);

// HexEncode(Sha256(data)).
std::string Sha256Hex(std::string_view data);

// SHA-256 over bytes that arrive in pieces (a download hashed while it is
// written), so the whole input is never held:
//   Sha256Stream h; h.Update(chunk); ...; std::string hex = h.HexDigest();
// HexDigest ends the stream; Update after it starts over on empty input.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // 32 raw bytes, or their 64 lower-case hex digits.
  std::string Digest();
  std::string HexDigest() { return HexEncode(Digest()); }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// True when `a` and `b` are equal, taking the same time for any two inputs of
// one length (lengths themselves are not secret). Different lengths: false.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora::base
