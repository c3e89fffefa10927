#include "base/embed.h"

#include <algorithm>
#include <set>

namespace velmora::base {
namespace {

bool ByPath(const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }

// "" for the root, else "dir/", the prefix every path inside `dir` starts with.
std::string DirPrefix(std::string_view dir) {
  if (dir == ".") return "";
  std::string p(dir);
  p += '/';
  return p;
}

}  // namespace

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) {
  // The first of equal paths wins; once paths are unique, any sort will do
  // (a stable one reaches a library call clang marks deprecated).
  std::set<std::string_view> seen;
  for (const EmbeddedFile& f : files) {
    if (ValidPath(f.path) && f.path != "." && seen.insert(f.path).second) files_.push_back(f);
  }
  std::sort(files_.begin(), files_.end(), ByPath);
}

bool EmbeddedFS::ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{path, {}}, ByPath);
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

bool EmbeddedFS::IsDir(std::string_view path) const {
  if (path == ".") return true;
  if (!ValidPath(path)) return false;
  std::string prefix = DirPrefix(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  return it != files_.end() && it->path.starts_with(prefix);
}

bool EmbeddedFS::Exists(std::string_view path) const {
  return ReadFile(path).has_value() || IsDir(path);
}

std::vector<std::string> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::vector<std::string> names;
  if (!IsDir(dir)) return names;
  std::string prefix = DirPrefix(dir);
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    std::string name(rest.substr(0, rest.find('/')));
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  // Path order is not name order: "a.txt" sorts before "a/x" by path but a
  // name "a" must come before "a.txt".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

EmbeddedFS EmbeddedFS::Sub(std::string_view dir) const {
  EmbeddedFS sub{std::span<const EmbeddedFile>()};
  if (!IsDir(dir)) return sub;
  std::string prefix = DirPrefix(dir);
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    sub.files_.push_back({it->path.substr(prefix.size()), it->data});
  }
  return sub;
}

std::vector<EmbeddedFile> EmbeddedFS::Files() const { return files_; }

}  // namespace velmora::base
