// Identifiers and the clock of all store code.
//
// Record ids are a prefix, "_" and a ULID; stored text times are whole-second
// UTC texts.
//
//   std::string id = "chat_" + NewID();      // "chat_01JFG3W8Z5Q4T7M2N9K6V1XB0C"
//   std::string at = NowUTCString();         // "2025-03-01T12:30:45Z"
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <string>

#include "api/store/time.h"

namespace velmora::api {

// A new ULID: 26 characters of Crockford base32, no prefix. Later ids sort
// after earlier ones as text.
std::string NewID();

// The current wall-clock time in UTC.
Time NowUTC();

// NowUTC as RFC 3339 with whole seconds and "Z", the form of every text time
// column the store writes unless an operation says otherwise.
std::string NowUTCString();

}  // namespace velmora::api
