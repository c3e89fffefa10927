/*
 * Answers file reads, directory listings and look-ups by slash-separated path, either from an
 * embedded tree that may be shown under a mount directory or from files given at construction.
 * Each look-up refuses a malformed path first and then tells file, directory and nothing apart.
 * The embedded tree translates a path through Locate on each call, while the in-memory tree does
 * its cleaning and indexing in Add, which leaves plain map searches to its look-ups.
 */
#include "workflows/file_tree.h"

#include <algorithm>

#include "base/lexical_path.h"
#include "base/strings.h"

namespace velmora::workflows {

const base::Error ErrFileNotExist = base::Error::New("file does not exist");

namespace {

base::Error Invalid(std::string_view op, std::string_view path) {
  return base::Errorf("{} {}: invalid path", op, path);
}

base::Error Missing(std::string_view op, std::string_view path) {
  return base::Wrap(ErrFileNotExist, "{} {}", op, path);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The tree is held by reference and must outlive this object. Locate compares the mount byte for
// byte, so it must be written like a path, without slashes at either end; the root is the empty
// string, not ".".
EmbeddedFileTree::EmbeddedFileTree(const base::EmbeddedFS& fs, std::string mount)
    : fs_(fs), mount_(std::move(mount)) {}

// With mount "a/b", the path "a/b/c" is inside as "c", "a" is above with inner "b", and "ab" is
// nowhere. Above the mount, inner is the rest of the way down to it; for kNowhere it is left as it
// was.
EmbeddedFileTree::Where EmbeddedFileTree::Locate(std::string_view path, std::string& inner) const {
  if (!base::EmbeddedFS::ValidPath(path)) return Where::kNowhere;
  if (mount_.empty()) {
    inner = std::string(path);
    return Where::kInside;
  }
  if (path == mount_) {
    // Not `inner = "."`: GCC 12 warns (-Wrestrict) on that copy, wrongly.
    inner.assign(1, '.');
    return Where::kInside;
  }
  if (path.size() > mount_.size() && path.starts_with(mount_) && path[mount_.size()] == '/') {
    inner = std::string(path.substr(mount_.size() + 1));
    return Where::kInside;
  }
  // The root and each directory on the way down to the mount point.
  if (path == "." ||
      (mount_.size() > path.size() && mount_.starts_with(path) && mount_[path.size()] == '/')) {
    inner = path == "." ? mount_ : mount_.substr(path.size() + 1);
    return Where::kAboveMount;
  }
  return Where::kNowhere;
}

base::Result<std::string> EmbeddedFileTree::ReadFile(std::string_view path) const {
  // Locate also answers kNowhere for a malformed path, so without this test it would be reported
  // as missing.
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("open", path));
  std::string inner;
  Where w = Locate(path, inner);
  if (w == Where::kAboveMount || (w == Where::kInside && fs_.IsDir(inner))) {
    return base::Fail(base::Errorf("read {}: is a directory", path));
  }
  if (w == Where::kInside) {
    if (auto data = fs_.ReadFile(inner)) return std::string(*data);
  }
  return base::Fail(Missing("open", path));
}

base::Result<std::vector<FileTreeEntry>> EmbeddedFileTree::ReadDir(std::string_view path) const {
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("open", path));
  std::string inner;
  switch (Locate(path, inner)) {
    case Where::kAboveMount: {
      // Above the mount there is exactly one entry, the next element down. Mount "a/b" gives "a"
      // at "."; at "a" no slash is left and substr takes the whole "b".
      auto slash = inner.find('/');
      return std::vector<FileTreeEntry>{{inner.substr(0, slash), true}};
    }
    case Where::kInside: {
      if (!fs_.IsDir(inner)) {
        if (fs_.Exists(inner)) return base::Fail(base::Errorf("readdir {}: not a directory", path));
        break;
      }
      std::vector<FileTreeEntry> out;
      for (std::string& name : fs_.ReadDir(inner)) {
        std::string child = inner == "." ? name : inner + "/" + name;
        out.push_back({std::move(name), fs_.IsDir(child)});
      }
      return out;
    }
    case Where::kNowhere:
      break;
  }
  return base::Fail(Missing("open", path));
}

base::Result<FileTreeEntry> EmbeddedFileTree::Stat(std::string_view path) const {
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("stat", path));
  std::string inner;
  switch (Locate(path, inner)) {
    case Where::kAboveMount:
      return FileTreeEntry{std::string(BaseName(path)), true};
    case Where::kInside:
      if (fs_.Exists(inner)) return FileTreeEntry{std::string(BaseName(path)), fs_.IsDir(inner)};
      break;
    case Where::kNowhere:
      break;
  }
  return base::Fail(Missing("stat", path));
}

MemoryFS::MemoryFS(const std::map<std::string, std::string>& files) {
  for (const auto& [path, data] : files) Add(path, data);
}

MemoryFS::MemoryFS(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, data] : files) Add(path, data);
}

// Runs for each file in the order given, so an earlier file wins every conflict. From a map that
// is the order of the raw keys: " a" sorts before "a", and its data is kept.
void MemoryFS::Add(std::string_view raw, std::string data) {
  std::string_view p = base::TrimSpace(raw);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return;
  std::string path = base::CleanPath(p);
  if (path == "." || path == ".." || path.starts_with("../")) return;
  // The path may already be a directory because an earlier file lies below it.
  if (files_.contains(path) || dirs_.contains(path)) return;
  // A file cannot sit where another file is a parent directory.
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (files_.contains(std::string_view(path).substr(0, slash))) return;
  }
  files_.emplace(path, std::move(data));
  std::string child = path;
  bool is_dir = false;
  // Climbs to the root, listing each step in its parent: "a/b/c" enters c as a file in "a/b", then
  // b and a as directories. An entry already present ends the climb, as the walk that added it
  // went on to the root.
  while (true) {
    auto slash = child.rfind('/');
    std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
    auto& entries = dirs_[parent];
    FileTreeEntry e{std::string(BaseName(child)), is_dir};
    bool existed = std::ranges::find(entries, e) != entries.end();
    if (!existed) {
      entries.insert(std::ranges::upper_bound(entries, e.name, {}, &FileTreeEntry::name), e);
    }
    if (existed || parent == ".") break;
    child = parent;
    is_dir = true;
  }
  dirs_.try_emplace(".");
}

base::Result<std::string> MemoryFS::ReadFile(std::string_view path) const {
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("open", path));
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  // dirs_ has no "." until a first file is added, so the root of an empty tree is named
  // separately.
  if (path == "." || dirs_.contains(path)) {
    return base::Fail(base::Errorf("read {}: is a directory", path));
  }
  return base::Fail(Missing("open", path));
}

base::Result<std::vector<FileTreeEntry>> MemoryFS::ReadDir(std::string_view path) const {
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("open", path));
  if (auto it = dirs_.find(path); it != dirs_.end()) return it->second;
  if (path == ".") return std::vector<FileTreeEntry>{};
  if (files_.contains(path)) return base::Fail(base::Errorf("readdir {}: not a directory", path));
  return base::Fail(Missing("open", path));
}

base::Result<FileTreeEntry> MemoryFS::Stat(std::string_view path) const {
  if (!base::EmbeddedFS::ValidPath(path)) return base::Fail(Invalid("stat", path));
  if (files_.contains(path)) return FileTreeEntry{std::string(BaseName(path)), false};
  if (path == "." || dirs_.contains(path)) return FileTreeEntry{std::string(BaseName(path)), true};
  return base::Fail(Missing("stat", path));
}

}  // namespace velmora::workflows
