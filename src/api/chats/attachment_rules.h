// The pure rules of managed chat attachments: file names, media types, the
// served type of a preview and the path guard of the attachments tree.
//
//   std::string name = sanitizeAttachmentFileName("..\\docs/Report.MD ");  // "Report.MD"
//   std::string type = detectAttachmentMimeType(name, "application/octet-stream", bytes);
//   // "text/markdown"
//   auto full = attachmentFullPath(root, "ws_1/chat_1/att_01.../Report.MD");
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::api {

// Longest stored file name, in code points.
inline constexpr size_t kMaxAttachmentNameRunes = 180;

// The last element of the name (slashes and backslashes both separate), with
// separators and control characters as "_", invalid UTF-8 as U+FFFD, outer
// spaces and dots trimmed, at most 180 code points (keeping an extension
// when the stem still gets 32); "attachment" when nothing is left.
std::string sanitizeAttachmentFileName(std::string_view name);

// The declared type when it is specific; else by the name's extension; else
// sniffed from the content; else "application/octet-stream".
std::string detectAttachmentMimeType(std::string_view name, std::string_view declared,
                                     std::string_view data);

// The type of the extension table for `ext` (".png", any case), or nullopt.
std::optional<std::string> attachmentTypeByExtension(std::string_view ext);

// The type a preview is served as, or nullopt when the type is not
// previewable (PDF, SVG, archives, ...).
std::optional<std::string> attachmentPreviewContentType(std::string_view mime_type);

// root + relative path, refusing a relative path that is empty, absolute or
// climbs out of the root ("invalid attachment artifact path", a client
// error) and a root that is not configured (a plain error).
base::Result<std::string> attachmentFullPath(std::string_view root, std::string_view relative);

}  // namespace velmora::api
