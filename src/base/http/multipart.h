// Reading one file out of a multipart/form-data body (RFC 7578 over the
// RFC 2046 multipart framing), without copying the file's bytes.
//
//   auto boundary = http::MultipartBoundary(r.headers.Get("Content-Type"));
//   if (!boundary) ...;                       // not multipart, or no boundary
//   auto file = http::FirstMultipartFile(r.body, *boundary, "file");
//   if (!file) ...;                           // malformed body or no such field
//   store(file->filename, file->content_type, file->data);  // data views r.body
//
// Hostile bodies are main paths: an unterminated part, a part whose headers
// pass kMaxPartHeaderBytes, more than kMaxParts parts, or a missing closing
// delimiter all fail with ErrMultipartMalformed.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::http {

inline const base::Error ErrMultipartMalformed = base::Error::New("multipart: malformed body");
inline const base::Error ErrMultipartNoFile = base::Error::New("multipart: no such file field");
inline const base::Error ErrNotMultipart =
    base::Error::New("request Content-Type isn't multipart/form-data");

// The header block of one part may be at most this long.
inline constexpr size_t kMaxPartHeaderBytes = 16 << 10;
// A body with more parts than this is refused.
inline constexpr size_t kMaxParts = 1000;

// The boundary of a "multipart/form-data" Content-Type (1 to 70 characters).
base::Result<std::string> MultipartBoundary(std::string_view content_type);

struct MultipartFile {
  std::string filename;      // the Content-Disposition "filename", as sent
  std::string content_type;  // the part's Content-Type header, "" when absent
  std::string_view data;     // the part's bytes; a view into the body
};

// The first part of form field `field` that carries a filename. Parts before
// it are framed and skipped; the body must be well formed up to the end of
// that part.
base::Result<MultipartFile> FirstMultipartFile(std::string_view body, std::string_view boundary,
                                               std::string_view field);

}  // namespace velmora::http
