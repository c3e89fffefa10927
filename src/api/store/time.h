// Time: the instant-with-its-zone of the store's records.
//
// Records carry times as `Time`: an instant, the zone offset it was given in
// (0 for UTC) and a distinct zero time (year 1, January 1, 00:00:00 UTC) for
// "no time" and for stored texts that do not parse. The zero time cannot be a
// system_clock value (those start in 1678), hence this small type.
//
//   Time t = ParseStoredTime("2025-03-01T12:30:45+02:00");  // keeps +02:00
//   std::string json = FormatTimeJSON(t);   // "2025-03-01T12:30:45+02:00"
//   Time z = ParseStoredTime("garbage");    // z.IsZero()
//   FormatTimeJSON(z);                       // "0001-01-01T00:00:00Z"
//
// Thread-safety: a plain value; the functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "base/time_text.h"

namespace velmora::api {

class Time {
 public:
  // The zero time.
  Time() = default;
  // `instant` as seen in the zone `utc_offset_seconds` east of UTC.
  explicit Time(base::TimePoint instant, int utc_offset_seconds = 0)
      : zero_(false), instant_(instant), offset_seconds_(utc_offset_seconds) {}

  bool IsZero() const { return zero_; }
  // The instant; meaningless for the zero time.
  base::TimePoint instant() const { return instant_; }
  int utc_offset_seconds() const { return offset_seconds_; }

  // Same instant (the zone does not matter); zero equals only zero.
  friend bool operator==(const Time& a, const Time& b) {
    return a.zero_ == b.zero_ && (a.zero_ || a.instant_ == b.instant_);
  }

 private:
  bool zero_ = true;
  base::TimePoint instant_{};
  int offset_seconds_ = 0;
};

// RFC 3339 text as JSON carries it: the fraction only when non-zero (up to
// nine digits, trailing zeros dropped), then "Z" or the zone offset "+hh:mm".
std::string FormatTimeJSON(const Time& t);

// RFC 3339 with whole seconds in the time's own zone ("Z" for UTC). The zero
// time gives "0001-01-01T00:00:00Z".
std::string FormatTimeSeconds(const Time& t);

// A stored time text read back with its offset; text that does not parse
// gives the zero time (never an error).
Time ParseStoredTime(std::string_view text);

}  // namespace velmora::api
