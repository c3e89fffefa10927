#include "resources/workspacegit/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "base/lexical_path.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "resources/workspacefs/beneath.h"
#include "resources/workspacefs/scoped_fs.h"

namespace velmora::workspacegit {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The content of a well-formed C-quoted string, or false.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string_view s = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return false;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return false;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = hexValue(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      base::AppendRune(out, v);
    }
  }
  return true;
}

// The position of the first " -> " outside a quoted name, or npos.
size_t arrowOutsideQuotes(std::string_view s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (s.substr(i).starts_with(" -> ")) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A path relative to the work tree, cleaned; "" for one that is not. Not
// trimmed: blanks at its ends are part of a name (DecodePath has already
// trimmed git's line), and trimming one side only would make a nested
// worktree's name and the status paths below it differ.
std::string normalizeStatusPath(std::string_view p) {
  if (p.empty()) return "";
  std::string cleaned = base::CleanPath(p);
  auto refused = [](std::string_view c) {
    return c.empty() || c == "." || c == ".." || c.starts_with("../") || c.starts_with('/');
  };
  if (refused(cleaned)) return "";
  if (cleaned.ends_with("/")) cleaned.pop_back();
  if (refused(cleaned)) return "";
  return cleaned;
}

std::string canonicalPath(std::string_view p) {
  if (auto real = workspacefs::EvalSymlinks(p)) return base::CleanPath(*real);
  if (auto abs = workspacefs::AbsPath(p)) return *abs;
  return base::CleanPath(p);
}

void applyStats(std::vector<StatusEntry>& entries, const std::map<std::string, LineStats>& stats) {
  for (StatusEntry& e : entries) {
    if (auto it = stats.find(e.path); it != stats.end()) {
      e.insertions = it->second.insertions;
      e.deletions = it->second.deletions;
    }
  }
}

int64_t parseCount(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The line count of an open untracked file, as CountUntrackedLines says.
int64_t countOpenFile(const base::RegularFile& file) {
  if (file.status().st_size > kMaxUntrackedCountBytes) return 0;
  const int fd = file.fd();
  char buf[65536];
  int64_t total = 0, newlines = 0;
  char last = '\0';
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (total < 8192) {
      size_t head = std::min<size_t>(chunk.size(), static_cast<size_t>(8192 - total));
      if (chunk.substr(0, head).find('\0') != std::string_view::npos) return 0;
    }
    for (char c : chunk) newlines += c == '\n';
    total += n;
    if (total > kMaxUntrackedCountBytes) return 0;  // grew while we read
    last = chunk.back();
  }
  if (total == 0) return 0;
  return last == '\n' ? newlines : newlines + 1;
}

// Counts untracked files below one root. git lists the files of a folder
// together, so each folder is resolved within the root once and its files
// are opened below it, never through a link at their end: a file that is a
// link takes the root's whole resolution, which follows it only inside the
// root. Only regular files are read, since a FIFO or device would block or
// never end; a huge file counts as a binary one rather than being read on
// every status. One thread at a time.
class UntrackedCounter {
 public:
  explicit UntrackedCounter(const workspacefs::ScopedFS& fs) : fs_(fs) {}

  int64_t Count(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // What only the root's checks decide: a name that is not a file's.
    if (name.empty() || name == "." || name == ".." || path.starts_with('/')) {
      return resolved(path);
    }
    if (!dir_open_ || dir != dir_) openDir(dir);
    if (!dir_fd_) return resolved(path);
    auto file = base::OpenRegularFile(name, dir_fd_.get());
    if (!file && file.error().kind == base::FileFault::kSystem && file.error().err == ELOOP) {
      return resolved(path);
    }
    return file ? countOpenFile(*file) : 0;
  }

 private:
  int64_t resolved(std::string_view path) const {
    auto real = fs_.ResolveReadablePath(path);
    if (!real) return 0;
    auto file = base::OpenRegularFile(*real);
    return file ? countOpenFile(*file) : 0;
  }
  void openDir(std::string_view dir) {
    dir_open_ = true;
    dir_ = dir;
    base::Result<std::string> real =
        dir.empty() ? base::Result<std::string>(fs_.root()) : fs_.ResolveReadablePath(dir);
    dir_fd_ = real ? workspacefs::OpenDirectory(*real).fd : workspacefs::UniqueFd();
  }

  const workspacefs::ScopedFS& fs_;
  bool dir_open_ = false;
  std::string dir_;
  workspacefs::UniqueFd dir_fd_;  // none: the folder is not to be opened within the root
};

}  // namespace

std::string DecodePath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string out;
  if (t.front() == '"' && unquote(t, out)) return out;
  return std::string(t);
}

void ParsePorcelain(std::string_view output, const std::vector<std::string>& exclusions,
                    std::vector<StatusEntry>& staged, std::vector<StatusEntry>& unstaged,
                    std::vector<StatusEntry>& untracked) {
  while (output.ends_with('\n')) output.remove_suffix(1);
  if (output.empty()) return;
  for (std::string_view line : base::SplitLines(output)) {
    if (line.size() < 3) continue;
    char x = line[0], y = line[1];
    std::string_view text = base::TrimSpace(line.substr(3));
    if (size_t arrow = arrowOutsideQuotes(text); arrow != std::string_view::npos) {
      text = text.substr(arrow + 4);
    }
    std::string path = DecodePath(text);
    if (ShouldExcludeStatusPath(path, exclusions)) continue;
    if (x == '?' && y == '?') {
      untracked.push_back({.path = std::move(path), .status = "?"});
      continue;
    }
    if (x != ' ' && x != '?') staged.push_back({.path = path, .status = std::string(1, x)});
    if (y != ' ' && y != '?') unstaged.push_back({.path = path, .status = std::string(1, y)});
  }
}

std::string NormalizeNumstatPath(std::string_view raw) {
  std::string path = DecodePath(raw);
  if (path.empty()) return path;
  size_t open = path.find('{');
  size_t close = open == std::string::npos ? open : path.find('}', open + 1);
  if (close != std::string::npos) {
    std::string_view inner = std::string_view(path).substr(open + 1, close - open - 1);
    std::vector<std::string> parts = base::Split(inner, " => ");
    if (parts.size() == 2) {
      std::string head = path.substr(0, open);
      std::string tail = path.substr(close + 1);
      // A move out of a folder is "top/{old => }/rest": the empty side
      // leaves one separator too many.
      if (parts[1].empty() && tail.starts_with('/') && (head.empty() || head.ends_with('/'))) {
        tail.erase(0, 1);
      }
      return head + parts[1] + tail;
    }
  }
  if (size_t arrow = path.rfind(" => "); arrow != std::string::npos) return path.substr(arrow + 4);
  return path;
}

std::map<std::string, LineStats> ParseNumstatOutput(std::string_view output) {
  std::map<std::string, LineStats> table;
  for (std::string_view line : base::SplitLines(base::TrimSpace(output))) {
    if (base::TrimSpace(line).empty()) continue;
    std::vector<std::string> parts = base::Split(line, "\t");
    if (parts.size() < 3) continue;
    std::string path = NormalizeNumstatPath(parts[2]);
    if (path.empty()) continue;
    table[path] = {parseCount(parts[0]), parseCount(parts[1])};
  }
  return table;
}

std::vector<std::string> NestedWorktreePaths(std::string_view worktree_list,
                                             std::string_view root) {
  std::vector<std::string> out;
  const std::string canonical_root = canonicalPath(root);
  for (std::string_view line : base::SplitLines(base::TrimSpace(worktree_list))) {
    if (!line.starts_with("worktree ")) continue;
    std::string_view raw = base::TrimSpace(line.substr(9));
    if (raw.empty()) continue;
    std::string path = canonicalPath(raw);
    if (path.empty() || path == canonical_root) continue;
    auto rel = workspacefs::RelPath(canonical_root, path);
    if (!rel) continue;
    std::string normalized = normalizeStatusPath(*rel);
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

bool ShouldExcludeStatusPath(std::string_view path, const std::vector<std::string>& exclusions) {
  if (exclusions.empty()) return false;
  std::string p = normalizeStatusPath(path);
  if (p.empty()) return false;
  for (const std::string& ex : exclusions) {
    if (p == ex || (p.size() > ex.size() && p.starts_with(ex) && p[ex.size()] == '/')) return true;
  }
  return false;
}

int64_t CountUntrackedLines(std::string_view workdir, std::string_view path) {
  auto fs = workspacefs::NewScopedFS(workdir);
  if (!fs) return 0;
  return UntrackedCounter(*fs).Count(path);
}

void FillStatusTotals(WorkingTreeStatus& st) {
  // Views of the entries' own paths: a tree of many untracked files is not
  // copied again.
  std::unordered_set<std::string_view> unique;
  st.files_changed = 0;
  st.insertions = 0;
  st.deletions = 0;
  for (const auto* list : {&st.staged, &st.unstaged, &st.untracked}) {
    for (const StatusEntry& e : *list) {
      ++st.files_changed;
      st.insertions += e.insertions;
      st.deletions += e.deletions;
      if (!e.path.empty()) unique.insert(e.path);
    }
  }
  st.unique_files_changed = static_cast<int64_t>(unique.size());
}

WorkingTreeStatus ReadWorkingTreeStatus(const base::Context& ctx, std::string_view workdir) {
  WorkingTreeStatus st;
  auto repo = NewRepository(workdir);
  if (!repo || !repo->IsWorkTree(ctx)) return st;
  st.is_repo = true;
  st.branch = repo->CurrentBranch(ctx);

  std::vector<std::string> exclusions;
  if (auto list = repo->WorktreeList(ctx)) exclusions = NestedWorktreePaths(*list, workdir);
  if (auto porcelain = repo->StatusPorcelain(ctx)) {
    ParsePorcelain(*porcelain, exclusions, st.staged, st.unstaged, st.untracked);
  }
  if (!st.staged.empty()) {
    if (auto num = repo->DiffNumstat(ctx, {"--cached"}))
      applyStats(st.staged, ParseNumstatOutput(*num));
  }
  if (!st.unstaged.empty()) {
    if (auto num = repo->DiffNumstat(ctx, {})) applyStats(st.unstaged, ParseNumstatOutput(*num));
  }
  // One root and one walk over the folders for every file.
  if (auto fs = workspacefs::NewScopedFS(workdir); fs) {
    UntrackedCounter counter(*fs);
    for (StatusEntry& e : st.untracked) e.insertions = counter.Count(e.path);
  }
  FillStatusTotals(st);
  return st;
}

}  // namespace velmora::workspacegit
