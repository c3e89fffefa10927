// Base64 in the standard and the URL-safe alphabets (RFC 4648).
//
// Byte fields in JSON use the standard alphabet with padding; tokens and
// signatures use the URL-safe alphabet, normally without padding.
//
//   std::string text = Base64Encode(bytes);          // "aGk="
//   VM_ASSIGN_OR_RETURN(std::string raw, Base64Decode(text));
//   std::string sig = Base64URLEncode(HmacSha256(key, data));  // no '='
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// Standard alphabet with '=' padding.
std::string Base64Encode(std::string_view data);

// Decodes the standard alphabet. Padding is required and must be complete;
// '\r' and '\n' anywhere are skipped; anything else outside the alphabet is
// an error "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), with '=' padding only when `pad` is true.
std::string Base64URLEncode(std::string_view data, bool pad = false);

// Decodes the URL-safe alphabet, unpadded or correctly padded; '\r' and '\n'
// are skipped. Errors as Base64Decode.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace velmora::base
