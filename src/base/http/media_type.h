// Media types (RFC 2045 "type/subtype; name=value") and header parameters.
//
//   auto mt = http::ParseMediaType("Text/Plain; Charset=\"utf-8\"");
//   // mt->type == "text/plain", mt->params == {{"charset", "utf-8"}}
//   http::FormatMediaType("inline", {{"filename", "résumé.txt"}});
//   // "inline; filename*=utf-8''r%C3%A9sum%C3%A9.txt"
//
// ParseMediaType also reads disposition values ("form-data; name=x"), which
// have no slash, when `allow_bare` is set. RFC 2231 extended parameters
// ("name*=utf-8''%xx") are decoded.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::http {

struct MediaType {
  std::string type;                           // lower case, e.g. "text/plain"
  std::map<std::string, std::string> params;  // names lower case, values as given
};

// Fails on an empty or malformed type, a malformed parameter, or a
// parameter named twice.
base::Result<MediaType> ParseMediaType(std::string_view text, bool allow_bare = false);

// "type; name=value" with values quoted where they are not tokens, and in
// the RFC 2231 form ("name*=utf-8''...") when they are not plain printable
// ASCII. Parameters come out in name order.
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

// True for a bare media type (lower case, no parameters, as ParseMediaType
// gives it) whose content is text a person reads: "text/*" and the common
// structured text types (JSON, XML, YAML, TOML).
bool IsTextualMediaType(std::string_view type);

// The media type of a file extension (".png", in any case) from the one
// table of common web types, the same on every machine; text types carry
// "; charset=utf-8". Empty when the table has none.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace velmora::http
