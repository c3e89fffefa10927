// Serving one file held in memory (an embedded tree, a file read whole): the
// content type from the name, a strong ETag from the bytes, Last-Modified
// when the time is known, conditional requests (If-None-Match and
// If-Modified-Since give 304, a stale If-Unmodified-Since 412), one byte range (206, or 416 when it
// cannot be satisfied; If-Range is honoured) and HEAD (the headers alone).
//
//   http::ServeContent(w, r, "assets/app-1a2b3c4d.js", bytes);
//   http::ServeContent(w, r, name, bytes, last_write_time);
//
// Only GET and HEAD are served; other methods get 405 with an Allow header.
// Headers the caller set before (Cache-Control, say) are kept.
// Thread-safety: stateless; safe from any number of request threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response_writer.h"

namespace velmora::http {

// The Content-Type for a file name by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string ContentTypeForName(std::string_view name);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), and its reading (the
// IMF-fixdate form only); nullopt when the text is not one.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// A single satisfiable range of a body of `size` bytes: [first, last].
struct ByteRange {
  size_t first = 0;
  size_t last = 0;
};

// How a Range header applies to a body of `size` bytes.
struct RangeDecision {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};

// "bytes=a-b", "bytes=a-" and "bytes=-n" give one range; a header that does
// not parse, or asks for several ranges, is ignored (the whole body), as a
// server may; a well-formed single range wholly past the end is
// unsatisfiable.
RangeDecision DecideRange(std::string_view header, size_t size);

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                  std::optional<std::chrono::system_clock::time_point> modified = std::nullopt);

}  // namespace velmora::http
