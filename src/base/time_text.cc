/*
 * Converts between time points and RFC 3339 text with calendar arithmetic on 64-bit counts of
 * seconds and nanoseconds. To format, a time is split into whole seconds and a fraction, then a
 * date-time, the fraction and a zone suffix are joined; the local variants shift the seconds by
 * the zone's offset before the date is worked out. Parsing goes the other way, from fixed
 * positions to the fraction to the zone, and subtracts the offset to return to UTC.
 */
#include "base/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

#include "base/quote.h"

namespace velmora::base {
namespace {

using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Parts {
  int64_t secs;  // whole seconds since the epoch, rounded towards the past
  int64_t nsec;  // 0..999'999'999
};

// Flooring keeps nsec non-negative before the epoch: half a second before it gives secs -1 and
// nsec 500'000'000, where a plain cast would give 0 and -500'000'000.
Parts Split(TimePoint t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  auto s = floor<seconds>(ns);
  return {s.count(), (ns - s).count()};
}

// "YYYY-MM-DDTHH:MM:SS" for `secs` seconds after the epoch (callers add the
// zone's offset first for local time).
std::string DateTime(int64_t secs) {
  // Floored days keep rest within 0..86399 for negative input too: secs -1 is day -1 with rest
  // 86399, so 23:59:59.
  auto days = floor<std::chrono::days>(seconds(secs));
  std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  int64_t rest = secs - std::chrono::duration_cast<seconds>(days).count();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rest / 3600, rest / 60 % 60, rest % 60);
}

// ".123" style fraction with trailing zeros dropped; "" when zero.
std::string TrimmedFraction(int64_t nsec) {
  if (nsec == 0) return "";
  // Padding to nine digits first keeps the leading zeros: 1'000 becomes ".000001000", then
  // ".000001". A non-zero nsec has a digit that stops the loop before the point.
  std::string f = fmt::format(".{:09d}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Offset(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

// Seconds east of UTC in force at that instant, not now, so daylight saving follows the time being
// printed. A failed conversion gives 0, which Offset writes as "Z".
long LocalOffset(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Reads exactly `n` digits at text[pos...] into *out.
bool Digits(std::string_view text, size_t pos, size_t n, int* out) {
  // The length is checked before any character is read, so callers may ask beyond the end of short
  // text. *out is written only on success.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatTimeText(TimePoint t) { return DateTime(Split(t).secs) + "Z"; }

std::string FormatTimeTextNano(TimePoint t) {
  Parts p = Split(t);
  return DateTime(p.secs) + TrimmedFraction(p.nsec) + "Z";
}

std::string FormatTimeTextNanoFixed(TimePoint t) {
  Parts p = Split(t);
  return fmt::format("{}.{:09d}Z", DateTime(p.secs), p.nsec);
}

std::string FormatRFC3339NanoLocal(TimePoint t) {
  Parts p = Split(t);
  // The offset is looked up with the UTC seconds and then added, which may move the date as well;
  // the fraction is untouched because offsets are whole seconds.
  long off = LocalOffset(p.secs);
  return DateTime(p.secs + off) + TrimmedFraction(p.nsec) + Offset(off);
}

std::string FormatRFC3339MilliLocal(TimePoint t) {
  Parts p = Split(t);
  long off = LocalOffset(p.secs);
  return fmt::format("{}.{:03d}{}", DateTime(p.secs + off), p.nsec / 1'000'000, Offset(off));
}

Result<TimePoint> ParseTimeText(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", Quote(text), why));
  };
  int year, month, day, hour, minute, second;
  // The Digits calls must come first: the last one proves there are at least 19 characters, so the
  // separator checks after it stay in range.
  if (!Digits(text, 0, 4, &year) || !Digits(text, 5, 2, &month) || !Digits(text, 8, 2, &day) ||
      !Digits(text, 11, 2, &hour) || !Digits(text, 14, 2, &minute) ||
      !Digits(text, 17, 2, &second) || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return bad("want YYYY-MM-DDTHH:MM:SS");
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

  size_t pos = 19;
  int64_t nsec = 0;
  // A separator counts only with a digit after it. In "05.Z" pos stays on the point and the zone
  // check refuses the text.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are skipped but still consumed, so nsec stays below a second and pos
      // reaches the zone.
      if (digits < 9) {
        nsec = nsec * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" leaves nsec 5 after one digit, and eight more
    // steps make it 500'000'000.
    for (; digits < 9; ++digits) nsec *= 10;
  }

  std::string_view zone = text.substr(pos);
  int64_t offset = 0;
  // The zone is all the remaining text, so the exact comparison and the size check also refuse
  // anything trailing.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, &om)) {
      return bad("want \"Z\" or an offset like \"+01:00\" after the seconds");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Wide enough for any year of four digits; the range check is on the sum,
  // so the first and last nanoseconds a time point holds both parse.
  const __int128 wide = static_cast<__int128>(secs) * 1'000'000'000 + nsec;
  if (wide < std::numeric_limits<int64_t>::min() || wide > std::numeric_limits<int64_t>::max()) {
    return Fail(Error::WithCause(
        fmt::format("parsing time {} as RFC 3339: {}", Quote(text), ErrTimeOutOfRange.message()),
        ErrTimeOutOfRange));
  }
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(nanoseconds(static_cast<int64_t>(wide))));
}

int64_t UnixMilli(TimePoint t) {
  // A plain cast would round towards zero: 500'000 ns before the epoch must give -1, not 0.
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMilli(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace velmora::base
