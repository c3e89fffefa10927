#include "base/ids.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/hash.h"

namespace velmora::base {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct UlidState {
  std::mutex mu;
  uint64_t last_ms = 0;
  std::array<unsigned char, 10> random{};  // big-endian 80 bits
};

UlidState& State() {
  static UlidState state;
  return state;
}

// Adds one to the big-endian number; false when it wrapped to zero.
bool Increment(std::array<unsigned char, 10>& n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) return true;
  }
  return false;
}

// Crockford base32 of 48 bits of milliseconds and 80 random bits.
std::string encodeULID(uint64_t ms, const std::array<unsigned char, 10>& random) {
  ms &= (uint64_t{1} << 48) - 1;
  std::string out(26, '0');
  for (int i = 9; i >= 0; --i) {
    out[i] = kCrockford[ms & 31];
    ms >>= 5;
  }
  // 80 bits in 16 groups of five, most significant first.
  uint64_t hi = 0, lo = 0;  // hi: top 16 bits, lo: low 64 bits
  for (int i = 0; i < 2; ++i) hi = hi << 8 | random[i];
  for (int i = 2; i < 10; ++i) lo = lo << 8 | random[i];
  for (int i = 25; i >= 10; --i) {
    out[i] = kCrockford[lo & 31];
    lo = lo >> 5 | (hi & 31) << 59;
    hi >>= 5;
  }
  return out;
}

uint64_t nowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

void RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int length; fill larger spans in pieces.
  constexpr size_t kChunk = 1 << 30;
  for (size_t at = 0; at < out.size(); at += kChunk) {
    size_t n = std::min(kChunk, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
  }
}

std::string RandomHex(size_t nbytes) {
  std::string raw(nbytes, '\0');
  RandomBytes(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()));
  return HexEncode(raw);
}

std::string NewULID() {
  uint64_t now = nowMillis();
  uint64_t ms;
  std::array<unsigned char, 10> random;
  {
    UlidState& s = State();
    std::lock_guard lock(s.mu);
    if (now > s.last_ms) {
      s.last_ms = now;
      RandomBytes(s.random);
    } else if (!Increment(s.random)) {
      // 2^80 ids in one millisecond cannot happen; if the counter wraps,
      // borrow the next millisecond rather than repeat or go backwards.
      ++s.last_ms;
      RandomBytes(s.random);
    }
    ms = s.last_ms;
    random = s.random;
  }
  return encodeULID(ms, random);
}

std::string NewRandomULID() {
  std::array<unsigned char, 10> random;
  RandomBytes(random);
  std::string out = encodeULID(nowMillis(), random);
  OPENSSL_cleanse(random.data(), random.size());
  return out;
}

std::string NewUUIDv4() {
  std::array<unsigned char, 16> b;
  RandomBytes(b);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace velmora::base
