// What a path is to the editor and the browser, and which names listings
// and searches leave out. Shared by the runner's file service and the
// server's file routes, so both programs judge a path the same way.
//
//   detectLanguage("src/App.TSX")  // "typescript"
//   detectMimeType("index.html")   // "text/html"
//   if (isIgnoredDirectoryName("node_modules")) ...
//
// Thread-safety: pure functions over immutable tables; the system media
// type table is read once, on first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/files.h"

namespace velmora::fsops {

// The directory names listings skip and the search does not enter, compared
// with the entry's exact name.
bool isIgnoredDirectoryName(std::string_view name);
// The file names listings and the search leave out (lock files and the
// like), compared exactly.
bool isIgnoredFileName(std::string_view name);

// The editor language id of a path (relative or absolute): a few base names
// first, then the lower-cased extension; "plaintext" otherwise.
std::string detectLanguage(std::string_view path);

// The media type of a path: our own table of web types, then the system's
// /etc/mime.types, then a fallback by language ("text/plain" at worst).
std::string detectMimeType(std::string_view path);

// The lower-cased extension of the last element, dot included; empty when
// it has no dot.
std::string lowerExtension(std::string_view path);

// Directories before files, then by lower-cased name in byte order.
void sortFileEntries(std::vector<runnerproto::FileEntry>& entries);

}  // namespace velmora::fsops
