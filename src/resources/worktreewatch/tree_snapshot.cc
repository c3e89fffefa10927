/*
 * Turns a directory tree into a map from relative path to fingerprint, and compares two such maps.
 * walkTree lists the root itself, so a root that cannot be opened is an error, and hands each
 * subdirectory to walkDir, where the same failure is passed over. snapshotTree is a visitor on
 * that walk and afterwards adds the git metadata files from the directory resolveGitDir found. No
 * state is kept between calls.
 */
#include "resources/worktreewatch/tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/lexical_path.h"
#include "base/regular_file.h"
#include "base/strings.h"

namespace velmora::worktreewatch {

namespace {

struct Entry {
  std::string name;
  struct stat st;
};

// The entries of one directory with their status, sorted by name; the
// directory is closed again before the caller descends, so a deep tree
// holds one descriptor at a time.
base::Result<std::vector<Entry>> listDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  // From here the stream owns fd and closedir closes it. Only when fdopendir fails must fd be
  // closed by hand, with errno saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(err)));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{.name = std::string(name), .st = {}};
    // An entry deleted since readdir saw it fails here and is left out. A link reports its own
    // status, so S_ISDIR is false for it and the walk does not descend through it.
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes a capped walk of an unchanged tree keep the same
  // entries.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Returns false when the visitor stopped the walk.
bool walkDir(const std::string& abs, const std::string& rel,
             const std::function<WalkStep(const std::string&, const struct stat&)>& visit) {
  auto entries = listDir(abs);
  if (!entries) return true;  // unreadable below the root: passed over
  for (const Entry& e : *entries) {
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    const WalkStep step = visit(child_rel, e.st);
    // False travels up through every level of the recursion, so one kStop ends the whole walk.
    if (step == WalkStep::kStop) return false;
    if (step == WalkStep::kSkipDir || !S_ISDIR(e.st.st_mode)) continue;
    if (!walkDir(abs + "/" + e.name, child_rel, visit)) return false;
  }
  return true;
}

std::string lastElement(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

// 2 s and 5 ns become 2'000'000'005. A directory's own modification time counts too, so adding a
// file also marks its parent as changed.
FileFingerprint fingerprintOf(const struct stat& st) {
  return FileFingerprint{
      .size = static_cast<int64_t>(st.st_size),
      .mod_unix = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .mode = static_cast<uint32_t>(st.st_mode & S_IFMT)};
}

bool isSkippedName(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git",   "dist",   ".next",       "build",
                                                  ".cache", ".turbo", "node_modules"};
  for (std::string_view s : kSkipped) {
    // Equal lengths keep name[i] in range and rule out prefixes: "Build" matches "build", "builds"
    // does not.
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == s[i];
    }
    if (same) return true;
  }
  return false;
}

std::string resolveGitDir(const std::string& root) {
  const std::string dot_git = root + "/.git";
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return "";
  // A gitdir file is one short line; a huge one is not a gitdir file. The
  // read never blocks on a pipe swapped in since the check above.
  auto content = base::ReadRegularFile(dot_git, 4096);
  if (!content) return "";
  std::string text = base::Trimmed(*content);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!text.starts_with(kPrefix)) return "";
  std::string target = base::Trimmed(std::string_view(text).substr(kPrefix.size()));
  if (target.empty()) return "";
  // With root "/w/x", the line "gitdir: ../main/.git" gives "/w/x/../main/.git", cleaned to
  // "/w/main/.git".
  if (target.front() != '/') target = root + "/" + target;
  return base::CleanPath(target);
}

base::Status walkTree(
    const std::string& root,
    const std::function<WalkStep(const std::string& rel, const struct stat& st)>& visit) {
  auto entries = listDir(root);
  if (!entries) return base::Fail(entries.error());
  for (const Entry& e : *entries) {
    const WalkStep step = visit(e.name, e.st);
    // Stopping early counts as success, so a snapshot that reaches its cap is no error.
    if (step == WalkStep::kStop) return base::Ok();
    if (step == WalkStep::kSkipDir || !S_ISDIR(e.st.st_mode)) continue;
    if (!walkDir(root + "/" + e.name, e.name, visit)) return base::Ok();
  }
  return base::Ok();
}

base::Status snapshotTree(const std::string& root, const std::string& git_dir, int max_entries,
                          TreeSnapshot& out) {
  const size_t cap = static_cast<size_t>(max_entries > 0 ? max_entries : kDefaultMaxEntries);
  auto walked = walkTree(root, [&](const std::string& rel, const struct stat& st) {
    // Only directories are skipped by name; a regular file called "build" is recorded.
    if (S_ISDIR(st.st_mode) && isSkippedName(lastElement(rel))) return WalkStep::kSkipDir;
    if (out.size() >= cap) return WalkStep::kStop;
    // emplace leaves a key already in `out` untouched, so fresh values need an empty map.
    out.emplace(rel, fingerprintOf(st));
    return WalkStep::kContinue;
  });
  if (!walked) return walked;
  if (git_dir.empty()) return base::Ok();
  for (const std::string& name : kGitMetadataFiles) {
    struct stat st;
    const std::string path = git_dir + "/" + name;
    // MERGE_HEAD and the like come and go. A missing one gets no key, so the diff shows it as
    // added or removed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[".git/" + name] = fingerprintOf(st);
  }
  return base::Ok();
}

std::vector<std::string> diffSnapshots(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<std::string> out;
  for (const auto& [path, fp] : after) {
    auto it = before.find(path);
    if (it == before.end() || !(it->second == fp)) out.push_back(path);
  }
  for (const auto& [path, fp] : before) {
    if (!after.contains(path)) out.push_back(path);
  }
  // Both loops run in hash order. No path can be pushed by both, so sorting is enough and no
  // duplicates need removing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmora::worktreewatch
