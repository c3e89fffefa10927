/*
 * Cleans attachment names, settles their media types and joins stored paths to the attachments
 * root. Detection asks the declared type, then the extension, then the content, and stops at the
 * first useful answer. The preview rule takes such a type and narrows it to a few images and plain
 * text. The path guard works on the text of paths and does not check that the file exists.
 */
#include "api/chats/attachment_rules.h"

#include <array>
#include <filesystem>
#include <utility>

#include "api/store/attachment_records.h"
#include "base/http/media_type.h"
#include "base/http/sniff.h"
#include "base/lexical_path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace velmora::api {
namespace {

// These types say nothing about the content, so detection goes on as if none had been declared.
// "Binary/Octet-Stream" counts too, since case is ignored.
bool isGenericType(std::string_view t) {
  return t.empty() || base::EqualFoldASCII(t, "application/octet-stream") ||
         base::EqualFoldASCII(t, "binary/octet-stream");
}

// The declared type trimmed; its lower-case parsed form when it has no
// parameters; as given when it has some or does not parse.
std::string cleanDeclaredType(std::string_view declared) {
  std::string trimmed = base::Trimmed(declared);
  if (trimmed.empty()) return "";
  auto mt = http::ParseMediaType(trimmed);
  if (mt && mt->params.empty()) return mt->type;
  return trimmed;
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string sanitizeAttachmentFileName(std::string_view name) {
  std::string s = base::Trimmed(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // "docs/report/" has already lost its trailing slash and becomes "report". A lone "/" is left
  // whole for the next check, which turns it into the default name.
  if (size_t slash = s.rfind('/'); slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  if (s.empty() || s == "." || s == "/") return "attachment";

  std::u32string runes;
  for (std::string_view rest = s; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r == '/' || r == '\\' || isControl(r)) r = '_';
    runes.push_back(r);
  }
  size_t first = 0, last = runes.size();
  while (first < last && (runes[first] == ' ' || runes[first] == '.')) ++first;
  while (last > first && (runes[last - 1] == ' ' || runes[last - 1] == '.')) --last;
  // Trimming comes after the replacement and may use up the whole name: "..." ends as the default.
  runes = runes.substr(first, last - first);
  if (runes.empty()) return "attachment";

  if (runes.size() > kMaxAttachmentNameRunes) {
    size_t dot = runes.rfind(U'.');
    std::u32string ext = dot == std::u32string::npos ? U"" : runes.substr(dot);
    // An extension of up to 148 code points is kept. For 196 letters plus ".txt" the stem is cut
    // to 176, giving 180 with the extension; a longer extension is cut along with the rest.
    if (!ext.empty() && ext.size() <= kMaxAttachmentNameRunes - 32) {
      runes = runes.substr(0, kMaxAttachmentNameRunes - ext.size()) + ext;
    } else {
      runes = runes.substr(0, kMaxAttachmentNameRunes);
    }
  }
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::optional<std::string> attachmentTypeByExtension(std::string_view ext) {
  std::string lower = base::ToLowerASCII(ext);
  // Answered before the table is asked, so Markdown has the same type whatever the table holds.
  if (lower == ".md" || lower == ".markdown") return "text/markdown";
  if (std::string_view t = http::TypeByExtension(lower); !t.empty()) return std::string(t);
  return std::nullopt;
}

std::string detectAttachmentMimeType(std::string_view name, std::string_view declared,
                                     std::string_view data) {
  std::string cleaned = cleanDeclaredType(declared);
  if (!isGenericType(cleaned)) return cleaned;
  std::string_view base = name;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    if (auto t = attachmentTypeByExtension(base.substr(dot))) return base::Trimmed(*t);
  }
  if (!data.empty()) return base::Trimmed(http::DetectContentType(data));
  return "application/octet-stream";
}

std::optional<std::string> attachmentPreviewContentType(std::string_view mime_type) {
  std::string t;
  // Parsing drops parameters, so "text/html; charset=utf-8" is compared as "text/html".
  if (auto mt = http::ParseMediaType(mime_type)) {
    t = mt->type;
  } else {
    t = base::ToLowerASCII(base::TrimSpace(mime_type));
  }
  static constexpr std::array<std::string_view, 5> kImages = {
      "image/bmp", "image/gif", "image/jpeg", "image/png", "image/webp"};
  for (std::string_view i : kImages) {
    if (t == i) return t;
  }
  // Textual types, HTML included, go out as plain text, so a browser shows their source and does
  // not render it.
  if (http::IsTextualMediaType(t)) return "text/plain; charset=utf-8";
  return std::nullopt;
}

base::Result<std::string> attachmentFullPath(std::string_view root, std::string_view relative) {
  std::string clean_root = base::CleanPath(base::TrimSpace(root));
  if (base::TrimSpace(root).empty() || clean_root == ".") {
    return base::Fail(base::Error::New("attachment artifact root is not configured"));
  }
  std::string rel = base::CleanPath(base::TrimSpace(relative));
  // Cleaning moves any climb to the front, so "a/../../x" arrives here as "../x"; a blank path
  // arrives as ".".
  if (rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return base::Fail(attachmentClientError("invalid attachment artifact path"));
  }
  std::string joined = base::CleanPath(clean_root + "/" + rel);
  std::error_code ec;
  std::string abs_root = base::CleanPath(std::filesystem::absolute(clean_root, ec).string());
  std::string abs_joined = base::CleanPath(std::filesystem::absolute(joined, ec).string());
  if (ec ||
      !(abs_joined == abs_root || abs_joined.starts_with(abs_root == "/" ? "/" : abs_root + "/"))) {
    // The added slash keeps a sibling such as /data/att2 from passing as a child of /data/att. A
    // root of "/" already ends in one.
    return base::Fail(attachmentClientError("invalid attachment artifact path"));
  }
  // The joined path stays relative when the root is relative; the absolute forms serve the check
  // alone.
  return joined;
}

}  // namespace velmora::api
