// Content sniffing: the media type of some bytes by their first 512, as the
// WHATWG MIME Sniffing standard's rules for unknown content do it.
//
//   http::DetectContentType("\x89PNG\r\n\x1a\n...")  // "image/png"
//   http::DetectContentType("  <html>...")            // "text/html; charset=utf-8"
//   http::DetectContentType("plain words")            // "text/plain; charset=utf-8"
//
// Gives "application/octet-stream" when nothing matches and the bytes look
// binary. Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace velmora::http {

// At most this many leading bytes are examined.
inline constexpr size_t kSniffLen = 512;

std::string DetectContentType(std::string_view data);

}  // namespace velmora::http
