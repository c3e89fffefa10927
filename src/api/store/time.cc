#include "api/store/time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace velmora::api {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Replaces the trailing "Z" of a UTC text by the zone suffix of `offset`.
std::string withZone(std::string utc_text_of_local_clock, int offset) {
  if (offset == 0) return utc_text_of_local_clock;
  utc_text_of_local_clock.pop_back();  // the "Z"
  int abs = std::abs(offset);
  return utc_text_of_local_clock +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

// The zone offset written at the end of an RFC 3339 text, in seconds east.
int parseOffset(std::string_view text) {
  if (text.empty() || text.back() == 'Z') return 0;
  if (text.size() < 6) return 0;
  std::string_view zone = text.substr(text.size() - 6);
  if (zone[0] != '+' && zone[0] != '-') return 0;
  int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  int seconds = hours * 3600 + minutes * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::string FormatTimeJSON(const Time& t) {
  if (t.IsZero()) return std::string(kZeroText);
  auto local = t.instant() + std::chrono::seconds(t.utc_offset_seconds());
  return withZone(base::FormatTimeTextNano(local), t.utc_offset_seconds());
}

std::string FormatTimeSeconds(const Time& t) {
  if (t.IsZero()) return std::string(kZeroText);
  auto local = t.instant() + std::chrono::seconds(t.utc_offset_seconds());
  return withZone(base::FormatTimeText(local), t.utc_offset_seconds());
}

Time ParseStoredTime(std::string_view text) {
  auto parsed = base::ParseTimeText(text);
  if (!parsed) return Time();
  return Time(*parsed, parseOffset(text));
}

}  // namespace velmora::api
