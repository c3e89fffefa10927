/*
 * Answers GET and HEAD requests for a body already in memory. ServeContent sets the validators,
 * tests the request's conditions against them, then settles the range and writes; each early
 * answer returns at once, so the order of the blocks is the precedence of the headers. The helpers
 * above it keep no state and turn header text into a time, a range decision or nothing, leaving
 * the choice of status to ServeContent. Dates are compared in whole seconds, the finest an HTTP
 * date can carry.
 */
#include "base/http/static_content.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "base/hash.h"
#include "base/http/media_type.h"
#include "base/strings.h"

namespace velmora::http {
namespace {

// Indexed by tm_wday, where 0 is Sunday. FormatHTTPDate passes data() to "%s", which needs the
// terminating NUL that these literals have.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The whole text must be one decimal number: a sign, a trailing letter or a value too large for
// size_t gives nullopt, so "5x" is not read as 5.
std::optional<size_t> ParseSize(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// True when the If-None-Match list names `etag` (weak comparison) or is "*".
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  for (const std::string& part : base::Split(header, ",")) {
    std::string_view tag = base::TrimSpace(part);
    if (tag == "*") return true;
    // Weak comparison ignores the prefix, so W/"abc" matches "abc".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

std::string ContentTypeForName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // The directory is cut off first, or the dot in "dir.d/noext" would pass for the start of an
  // extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    if (std::string_view t = TypeByExtension(base.substr(dot)); !t.empty()) return std::string(t);
  }
  return "application/octet-stream";
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
  text = base::TrimSpace(text);
  // The length check also keeps the fixed indexes below in bounds.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    auto s = text.substr(pos, len);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::tm tm{};
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), min = num(20, 2), sec = num(23, 2);
  if (!day || !year || !hour || !min || !sec || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  // A second of 60 is let through for leap seconds; timegm carries 23:59:60 over to 00:00:00 of
  // the next day.
  if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

RangeDecision DecideRange(std::string_view header, size_t size) {
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return {};
  std::string_view ranges = base::TrimSpace(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return {};
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = base::TrimSpace(ranges.substr(0, dash));
  std::string_view b = base::TrimSpace(ranges.substr(dash + 1));
  if (a.empty()) {
    // The last n bytes.
    auto n = ParseSize(b);
    if (!n) return {};
    // Zero bytes cannot be sent as a range, and with size 0 the size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {RangeDecision::kUnsatisfiable, {}};
    // Asking for more than there is gives all of it: n = 30 of 10 bytes gives [0, 9], where size -
    // n would wrap.
    const size_t len = *n > size ? size : *n;
    return {RangeDecision::kPartial, {size - len, size - 1}};
  }
  auto first = ParseSize(a);
  if (!first) return {};
  std::optional<size_t> last;
  if (!b.empty()) {
    last = ParseSize(b);
    if (!last || *last < *first) return {};
  }
  // This also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeDecision::kUnsatisfiable, {}};
  size_t end = last ? *last : size - 1;
  if (end >= size) end = size - 1;
  return {RangeDecision::kPartial, {*first, end}};
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                  std::optional<std::chrono::system_clock::time_point> modified) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    w.WriteHeader(405);
    return;
  }
  // A content hash is a strong validator: equal bytes, equal tag.
  const std::string etag = "\"" + base::Sha256Hex(data).substr(0, 32) + "\"";
  // The validators are set before any condition is tested, so 304, 412 and 416 answers carry them
  // too.
  Headers& h = w.Header();
  h.Set("ETag", etag);
  if (modified) {
    // HTTP dates have no fractions: a file changed at 12:00:00.250 would otherwise look newer than
    // the Last-Modified its own client sends back, and never give 304 by date.
    modified = std::chrono::floor<std::chrono::seconds>(*modified);
    h.Set("Last-Modified", FormatHTTPDate(*modified));
  }

  // A client that changes a file only if it is still the version it saw
  // learns that it is not (precondition failed) before anything else.
  if (modified && r.headers.Has("If-Unmodified-Since")) {
    auto since = ParseHTTPDate(r.headers.Get("If-Unmodified-Since"));
    if (since && *modified > *since) {
      // A type or length the caller set describes the file, which this answer does not carry.
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(412);
      return;
    }
  }

  // If-None-Match decides alone when present; If-Modified-Since otherwise.
  const std::string none_match = r.headers.Get("If-None-Match");
  bool not_modified = false;
  if (!none_match.empty()) {
    not_modified = NoneMatchHits(none_match, etag);
  } else if (modified && r.headers.Has("If-Modified-Since")) {
    auto since = ParseHTTPDate(r.headers.Get("If-Modified-Since"));
    not_modified = since && *modified <= *since;
  }
  if (not_modified) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeForName(name));
  h.Set("Accept-Ranges", "bytes");

  RangeDecision range;
  if (r.headers.Has("Range")) {
    // A stale If-Range means the client's partial copy is of another
    // version: send the whole current file instead.
    const std::string if_range = r.headers.Get("If-Range");
    bool fresh = true;
    if (!if_range.empty()) {
      // Only a strong tag counts here. A weak one starts with W, goes to the date branch, fails to
      // parse and so gets the whole file.
      if (if_range.starts_with("\"")) {
        fresh = if_range == etag;
      } else {
        auto at = ParseHTTPDate(if_range);
        fresh = modified && at && *modified == *at;
      }
    }
    if (fresh) range = DecideRange(r.headers.Get("Range"), data.size());
  }
  switch (range.kind) {
    case RangeDecision::kUnsatisfiable:
      h.Set("Content-Range", "bytes */" + std::to_string(data.size()));
      // Replaces the file's type set above, since no part of the file is sent.
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      return;
    case RangeDecision::kPartial: {
      // Both ends are inclusive, so [0, 4] is 5 bytes.
      const size_t len = range.range.last - range.range.first + 1;
      h.Set("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                 std::to_string(range.range.last) + "/" +
                                 std::to_string(data.size()));
      h.Set("Content-Length", std::to_string(len));
      w.WriteHeader(206);
      (void)w.Write(data.substr(range.range.first, len));
      return;
    }
    case RangeDecision::kWhole:
      break;
  }
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  (void)w.Write(data);
}

}  // namespace velmora::http
