/*
 * Reads and writes media types with parameters, and maps file extensions to types. ParseMediaType
 * moves a view along the text: the consume helpers cut what they read off its front, so each step
 * starts where the last one stopped. Plain and starred parameters gather in separate maps that are
 * merged at the end. FormatMediaType goes the other way, choosing a token, quoted or
 * percent-encoded form for each value.
 */
#include "base/http/media_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/http/headers.h"
#include "base/strings.h"

namespace velmora::http {
namespace {

// Rows hold the extension in lower case with its leading dot, because TypeByExtension lowers its
// key and compares whole strings.
struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension.
constexpr ExtensionType kExtensionTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".toml", "application/toml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
};

// A MIME token (RFC 2045): an HTTP token, or a brace, which MIME does not
// reserve.
bool isTokenChar(char c) {
  return IsTokenChar(static_cast<unsigned char>(c)) || c == '{' || c == '}';
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Gives an empty view and leaves s as it was when the first character is not a token character, so
// callers test for empty. The result points into the caller's text.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A token or a quoted string (backslash escapes); nullopt when malformed.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // string. A backslash at the very end is kept, and the loop then runs out without a closing
    // quote.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    // Tested after unescaping, so a backslash does not let a line break through.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// "utf-8''%C3%A9" (charset, language, percent-encoded bytes); nullopt for a
// charset other than UTF-8 or US-ASCII, or a broken escape.
std::optional<std::string> decode2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped, and may be empty.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // An escape needs two more characters: in "%4" the check is 0 + 2 >= 2, so it fails before
    // reading past the end.
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = base::HexDigitValue(v[i + 1]), lo = base::HexDigitValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view text, bool allow_bare) {
  static const base::Error kInvalid = base::Error::New("mime: invalid media parameter");
  std::string_view s = base::TrimSpace(text);
  size_t semi = s.find(';');
  std::string_view head = base::TrimSpace(s.substr(0, semi));
  MediaType out;
  // Only the first slash is searched for. A second one falls into the subtype and fails isToken,
  // as does an empty side, so "a/b/c" and "text/" are both refused.
  size_t slash = head.find('/');
  if (slash == std::string_view::npos) {
    if (!allow_bare || !isToken(head)) return base::Fail(base::Error::New("mime: no media type"));
  } else if (!isToken(head.substr(0, slash)) || !isToken(head.substr(slash + 1))) {
    return base::Fail(base::Error::New("mime: expected token after slash"));
  }
  out.type = base::ToLowerASCII(head);
  if (semi == std::string_view::npos) return out;
  // The semicolon stays at the front, so every round of the loop can begin with the same check for
  // it.
  s.remove_prefix(semi);
  // Kept apart from out.params so that filename and filename* may appear together without counting
  // as duplicates, in either order.
  std::map<std::string, std::string> extended;
  while (true) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return base::Fail(kInvalid);
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string name = base::ToLowerASCII(consumeToken(s));
    if (name.empty()) return base::Fail(kInvalid);
    skipSpace(s);
    if (s.empty() || s.front() != '=') return base::Fail(kInvalid);
    s.remove_prefix(1);
    skipSpace(s);
    auto value = consumeValue(s);
    if (!value) return base::Fail(kInvalid);
    // Only a trailing star marks the extended form; a name such as "name*0" is stored under that
    // spelling.
    if (name.ends_with('*')) {
      name.pop_back();
      auto decoded = decode2231(*value);
      if (!decoded) continue;  // an unknown charset: keep the plain form, if any
      if (!extended.emplace(name, std::move(*decoded)).second) {
        return base::Fail(base::Error::New("mime: duplicate parameter name"));
      }
      continue;
    }
    if (!out.params.emplace(name, std::move(*value)).second) {
      return base::Fail(base::Error::New("mime: duplicate parameter name"));
    }
  }
  // The extended form carries the exact value and wins over a plain fallback.
  for (auto& [k, v] : extended) out.params[k] = std::move(v);
  return out;
}

std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params) {
  std::string out = base::ToLowerASCII(type);
  for (const auto& [name, value] : params) {
    out += "; ";
    bool plain = true;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // One control or non-ASCII byte moves the whole value to the extended form, so a line break
      // comes out as %0A or %0D and not as a raw byte.
      if (u < 0x20 || u >= 0x7f) plain = false;
    }
    if (!plain) {
      out += base::ToLowerASCII(name) + "*=utf-8''";
      for (char c : value) {
        // These three are token characters but have a meaning of their own in the extended form,
        // so they are encoded too. A space becomes %20, and the two UTF-8 bytes of é become
        // %C3%A9.
        if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
          out.push_back(c);
        } else {
          out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
      }
      continue;
    }
    out += base::ToLowerASCII(name) + "=";
    // An empty value is not a token, so it falls through and is written as a pair of quotes, which
    // consumeValue reads back as empty.
    if (isToken(value)) {
      out += value;
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      // Mirrors the unescaping in consumeValue, so quotes and backslashes survive a round trip.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

bool IsTextualMediaType(std::string_view type) {
  static constexpr std::string_view kTextual[] = {"application/json", "application/ld+json",
                                                  "application/toml", "application/x-yaml",
                                                  "application/xml",  "application/yaml"};
  if (type.starts_with("text/")) return true;
  // Matches whole names only; a suffix is not looked at, so "image/svg+xml" gives false.
  return std::find(std::begin(kTextual), std::end(kTextual), type) != std::end(kTextual);
}

std::string_view TypeByExtension(std::string_view ext) {
  const std::string lower = base::ToLowerASCII(ext);
  auto it =
      std::lower_bound(std::begin(kExtensionTypes), std::end(kExtensionTypes), lower,
                       [](const ExtensionType& row, std::string_view e) { return row.ext < e; });
  // lower_bound gives the first row not below the key, which may be another extension: ".jp" lands
  // on ".jpeg". Hence the equality test.
  if (it == std::end(kExtensionTypes) || it->ext != lower) return {};
  return it->type;
}

}  // namespace velmora::http
