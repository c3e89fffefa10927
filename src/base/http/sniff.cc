/*
 * Guesses a media type from the leading bytes by trying fixed patterns in turn and returning at
 * the first match. DetectContentType cuts the input to kSniffLen, then tries the HTML tags, the
 * masked signatures and the MP4 box check; only if these all fail does it look for binary bytes to
 * choose between octet-stream and plain text. That order matters, since many signatures themselves
 * hold bytes that the last scan would count as binary.
 */
#include "base/http/sniff.h"

#include <array>
#include <cstdint>

namespace velmora::http {
namespace {

// Vertical tab (0x0b) is not in this set; isBinaryByte counts it as binary.
bool isWhiteSpaceByte(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A byte the standard counts as binary data.
bool isBinaryByte(unsigned char b) {
  // The gaps let tab, LF, form feed, CR and escape (0x1b) pass as text. Bytes from 0x20 up pass
  // too, so UTF-8 such as 0xC3 0xA9 stays text.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// A pattern with a mask; bytes in `skip_ws` mode may follow leading white space.
struct Masked {
  // Must be at least as long as pattern, because matchMasked indexes both by the pattern's length.
  // Where a mask byte is 0x00 the pattern byte must be 0x00 too, or the entry can never match.
  std::string_view mask;
  std::string_view pattern;
  bool skip_ws;
  std::string_view type;
};

bool matchMasked(const Masked& m, std::string_view data) {
  if (m.skip_ws) {
    size_t i = 0;
    while (i < data.size() && isWhiteSpaceByte(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    // A 0x00 mask byte accepts any data byte: the byte 0x24 after "RIFF" gives 0x24 & 0x00 = 0x00,
    // equal to the pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag opener ("<HTML" and so on, any case) after optional white
// space, followed by a tag-terminating byte (space or ">").
bool matchHTML(std::string_view tag, std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhiteSpaceByte(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read below, so data that stops at "<html" is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    char d = data[k];
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). It is done only where the tag has a
    // letter, since it would also change '<' (0x3C to 0x1C) and '1' (0x31 to 0x11).
    if (tag[k] >= 'A' && tag[k] <= 'Z') d = static_cast<char>(d & 0xDF);
    if (d != tag[k]) return false;
  }
  const char term = data[tag.size()];
  return term == ' ' || term == '>';
}

using namespace std::string_view_literals;

// Letters must be upper case, since matchHTML folds the data and not the tag. Short entries do not
// shadow longer ones: "<B" fails on "<body>" because 'o' is no terminator.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// The sv suffix keeps NUL bytes in the length; read as a C string, "\x00\x00\x01\x00" would be
// empty and match everything. "AIFF" is a literal of its own because a hex escape takes in every
// hex digit after it, and 'A' is one.
const Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false,
     "application/postscript"},
    // Byte order marks.
    {"\xFF\xFF"sv, "\xFE\xFF"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    // Audio and video.
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    // Fonts.
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    // Archives.
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false,
     "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// The ISO base media file ("ftyp" box naming an "mp4" brand).
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the higher
  // bits.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  const uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The whole box must lie in the examined bytes, which also keeps the loop below in bounds. The
  // size is big-endian: 00 00 00 18 gives 24.
  if (box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(tag, data)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kSignatures) {
    if (matchMasked(m, data)) return std::string(m.type);
  }
  if (matchMP4(data)) return "video/mp4";
  // Empty input gets this far and skips the loop, so it is reported as plain text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velmora::http
