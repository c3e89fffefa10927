// Time as text: RFC 3339 timestamps and Unix milliseconds.
//
// Every timestamp the system stores or sends is written by FormatTimeText
// (whole seconds, UTC, "Z") or FormatTimeTextNano (up to nine fraction digits,
// trailing zeros dropped) and read back by ParseTimeText, which takes any
// RFC 3339 offset. The Local variants are for log lines only.
//
//   auto now = std::chrono::system_clock::now();
//   std::string text = FormatTimeText(now);            // "2026-12-18T12:04:05Z"
//   auto back = ParseTimeText(text);                   // Result<TimePoint>
//   if (!back) return Fail(back.error());
//   int64_t ms = UnixMilli(*back);
//
// Thread-safety: all functions are pure (the Local ones read the process's
// time zone) and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds, "2026-12-18T12:04:05Z". Sub-second
// parts are truncated (towards the past), never rounded.
std::string FormatTimeText(TimePoint t);

// RFC 3339 in UTC with the fraction of the second written with up to nine
// digits and trailing zeros dropped; no fraction at all when it is zero:
// "2026-12-18T12:04:05Z", "2026-12-18T12:04:05.1Z", "...05.123456789Z".
std::string FormatTimeTextNano(TimePoint t);

// RFC 3339 in UTC with exactly nine fraction digits, "...05.000000000Z":
// for columns ordered as text, where a trimmed fraction would put a
// whole-second time after the fractional times of the same second.
std::string FormatTimeTextNanoFixed(TimePoint t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The fraction may
// have any number of digits (nanoseconds are kept, further digits dropped).
// Fields are range-checked (month, day of that month, 00-23, 00-59, 00-59);
// lower-case "t"/"z" and anything else are refused with an error naming the
// input. Times outside what TimePoint can hold (about 1678-2262) are refused
// with ErrTimeOutOfRange in the chain, so a caller can tell a sound time it
// cannot hold from text that is not a time.
Result<TimePoint> ParseTimeText(std::string_view text);
inline const Error ErrTimeOutOfRange = Error::New("year out of range");

// RFC 3339 in the local zone with up to nine fraction digits as in
// FormatTimeTextNano; the offset is "+01:00" style, or "Z" when it is zero.
std::string FormatRFC3339NanoLocal(TimePoint t);

// RFC 3339 in the local zone with exactly three fraction digits:
// "2026-12-18T13:04:05.120+01:00" (or "...Z" when the offset is zero).
std::string FormatRFC3339MilliLocal(TimePoint t);

// Milliseconds since the Unix epoch, rounded towards the past.
int64_t UnixMilli(TimePoint t);

// The time `ms` milliseconds after the Unix epoch.
TimePoint FromUnixMilli(int64_t ms);

}  // namespace velmora::base
