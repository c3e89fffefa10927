// Random bytes and identifiers: ULIDs, UUIDv4, random hex.
//
// Records get ULIDs: 26 characters, sortable by creation time, and strictly
// increasing within this process even when many are made in one millisecond.
//
//   std::string id = NewULID();      // "01JFG3W8Z5Q4T7M2N9K6V1XB0C"
//   std::string token = RandomHex(32);  // 64 lower-case hex digits
//
// Thread-safety: all functions may be called from any thread; NewULID
// serialises on one internal mutex.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace velmora::base {

// Fills `out` from the operating system's secure random source. Aborts the
// process if that source fails (it does not on Linux): no caller can go on
// safely without randomness.
void RandomBytes(std::span<unsigned char> out);

// `nbytes` random bytes as 2*nbytes lower-case hex digits.
std::string RandomHex(size_t nbytes);

// A ULID in Crockford base32 (upper case): 48 bits of Unix milliseconds and
// 80 random bits. Within one millisecond (or if the clock steps back) the
// previous ULID's random part is incremented, so each result sorts after the
// one before.
std::string NewULID();

// A ULID whose 80 random bits are all fresh from the secure random source,
// never derived from the one before: for secrets (tokens), where NewULID's
// increment would make a second value made in the same millisecond
// guessable from the first. Not ordered within a millisecond.
std::string NewRandomULID();

// A random (version 4) UUID, canonical lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUIDv4();

}  // namespace velmora::base
