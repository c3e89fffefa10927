/*
 * Walks a multipart body from delimiter to delimiter and gives a view of the first part that
 * matches. The boundary from MultipartBoundary goes to FirstMultipartFile, which keeps `pos` just
 * behind the latest delimiter. There afterDelimiter decides whether the body is closed or a part
 * follows, and parseHead reads that part's headers. Framing and header errors are built by
 * malformed, so they share one kind.
 */
#include "base/http/multipart.h"

#include <string>

#include "base/http/media_type.h"
#include "base/strings.h"

namespace velmora::http {
namespace {

// The reason goes into the message and ErrMultipartMalformed stays attached as the cause, so
// base::Is still recognizes the kind whatever `why` says.
base::Error malformed(std::string_view why) {
  return base::Error::WithCause(
      std::string(ErrMultipartMalformed.message()) + ": " + std::string(why),
      ErrMultipartMalformed);
}

// After a delimiter: "--" closes the body; otherwise optional transport
// padding and CRLF open the next part. Gives true for the close.
base::Result<bool> afterDelimiter(std::string_view body, size_t& pos) {
  // `pos` must not exceed body.size(), or substr throws; callers pass the index just behind a
  // delimiter they found. At the very end of the body substr gives an empty view, which matches
  // neither form and fails as a bad delimiter line.
  if (body.substr(pos, 2) == "--") {
    pos += 2;
    return true;
  }
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  if (body.substr(pos, 2) != "\r\n") return base::Fail(malformed("bad delimiter line"));
  pos += 2;
  return false;
}

struct PartHead {
  std::string name;
  std::string filename;
  // Keeps a filename that is present but empty apart from one that is absent; only the former
  // makes the part a file.
  bool has_filename = false;
  std::string content_type;
};

base::Result<PartHead> parseHead(std::string_view block) {
  PartHead head;
  while (!block.empty()) {
    // The caller cuts the block before its blank line, so the last header has no CRLF. `eol` is
    // then npos, substr takes the whole remainder, and the emptied block ends the loop.
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail(malformed("bad part header"));
    }
    std::string_view key = line.substr(0, colon);
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (base::EqualFoldASCII(key, "Content-Disposition")) {
      auto disp = ParseMediaType(value, /*allow_bare=*/true);
      if (!disp || disp->type != "form-data") {
        return base::Fail(malformed("bad Content-Disposition"));
      }
      if (auto it = disp->params.find("name"); it != disp->params.end()) head.name = it->second;
      if (auto it = disp->params.find("filename"); it != disp->params.end()) {
        head.filename = it->second;
        head.has_filename = true;
      }
    } else if (base::EqualFoldASCII(key, "Content-Type")) {
      // Stored without parsing, so an odd Content-Type doesn't fail the part.
      head.content_type = std::string(value);
    }
  }
  return head;
}

}  // namespace

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return base::Fail(ErrNotMultipart);
  auto it = mt->params.find("boundary");
  // A multipart type with an unusable boundary gets its own error, not ErrNotMultipart, so callers
  // can tell the two apart.
  if (it == mt->params.end() || it->second.empty() || it->second.size() > 70) {
    return base::Fail(base::Error::New("no multipart boundary param in Content-Type"));
  }
  return it->second;
}

base::Result<MultipartFile> FirstMultipartFile(std::string_view body, std::string_view boundary,
                                               std::string_view field) {
  const std::string dash = "--" + std::string(boundary);
  // The CRLF before the dashes belongs to the delimiter, not to the part: "data\r\n--b" yields
  // "data".
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return base::Fail(malformed("no opening delimiter"));
    pos = at + delimiter.size();
  }
  VM_ASSIGN_OR_RETURN(bool closed, afterDelimiter(body, pos));
  for (size_t parts = 0; !closed; ++parts) {
    // Checked before a part is read: after 1000 parts a closing delimiter still succeeds, while a
    // 1001st part fails.
    if (parts >= kMaxParts) return base::Fail(malformed("too many parts"));
    // Headers end at the first blank line; a part without headers starts
    // with the blank line itself.
    size_t head_end;
    std::string_view block;
    if (body.substr(pos, 2) == "\r\n") {
      head_end = pos + 2;
    } else {
      // Bounds the search for the blank line. The extra 4 bytes leave room for "\r\n\r\n" behind a
      // header block of exactly kMaxPartHeaderBytes.
      std::string_view window = body.substr(pos, kMaxPartHeaderBytes + 4);
      size_t blank = window.find("\r\n\r\n");
      if (blank == std::string_view::npos) {
        return base::Fail(malformed(window.size() > kMaxPartHeaderBytes
                                        ? "part header too large"
                                        : "unterminated part header"));
      }
      block = body.substr(pos, blank);
      head_end = pos + blank + 4;
    }
    VM_ASSIGN_OR_RETURN(PartHead head, parseHead(block));
    // The search starts right at the data, so an empty part, whose delimiter follows the blank
    // line directly, is found with zero length.
    size_t end = body.find(delimiter, head_end);
    if (end == std::string_view::npos) return base::Fail(malformed("unterminated part"));
    // `data` points into `body`, so the caller must keep the body alive as long as the result is
    // used.
    if (head.name == field && head.has_filename) {
      return MultipartFile{.filename = std::move(head.filename),
                           .content_type = std::move(head.content_type),
                           .data = body.substr(head_end, end - head_end)};
    }
    pos = end + delimiter.size();
    VM_ASSIGN_OR_RETURN(closed, afterDelimiter(body, pos));
  }
  return base::Fail(ErrMultipartNoFile);
}

}  // namespace velmora::http
