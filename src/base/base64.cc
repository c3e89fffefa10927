/*
 * Converts between bytes and base64 text, with one encoder and one decoder serving both alphabets.
 * The public functions differ only in the alphabet and the padding rules they pass in. Decoding
 * skips line breaks and reports the first offending position as an offset into the text as given.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace velmora::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits. One byte left gives two symbols and two give three: "{}" is
  // 0x7B7D00 here and becomes "e30", plus one "=" when padding.
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// `require_pad`: a partial last quantum must be completed with '=';
// `allow_pad`: '=' may appear at all (only as that completion).
Result<std::string> Decode(std::string_view text, std::string_view alphabet, bool require_pad,
                           bool allow_pad) {
  // -1 marks a byte outside the alphabet.
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // symbols in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    if (value[c] < 0) return Fail(Illegal(i));
    acc = acc << 6 | static_cast<uint32_t>(value[c]);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  // A lone symbol can never be a quantum; at the end of input the error
  // points at the start of the unfinished quantum.
  if (have == 1) return Fail(Illegal(i < text.size() ? i : text.size() - 1));

  if (i < text.size()) {  // at '='
    if (!allow_pad || have < 2) return Fail(Illegal(i));
    // Two symbols need two signs and three need one. Only line breaks may stand between or after
    // them, so data following the padding is an error.
    size_t want = 4 - have;  // '=' signs that must follow
    size_t seen = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || seen == want) return Fail(Illegal(j));
      ++seen;
    }
    // The text ended too early, so the error points just past it: "QQ=" fails at byte 3.
    if (seen != want) return Fail(Illegal(text.size()));
  } else if (have != 0 && require_pad) {
    return Fail(Illegal(text.size() - have));
  }

  // Two symbols carry 12 bits and three carry 18; the 4 or 2 lowest are filler, dropped whatever
  // their value, so "QQ" and "QR" both give "A".
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, kStd, /*require_pad=*/true, /*allow_pad=*/true);
}

std::string Base64URLEncode(std::string_view data, bool pad) { return Encode(data, kURL, pad); }

// Takes "e30" and "e30=" alike, but padding that is begun must be complete: "QQ" decodes while
// "QQ=" does not.
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kURL, /*require_pad=*/false, /*allow_pad=*/true);
}

}  // namespace velmora::base
