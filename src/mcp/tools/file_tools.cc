// read_file, write_file, list_files and search_files, the name-pattern
// matcher and the atomic replacement they share with edit_file.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/strings.h"
#include "mcp/tools/file_io.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace ws = workspacefs;

inline const base::Error ErrInvalidGlob = base::Error::New("invalid glob pattern");
inline const base::Error ErrInvalidRegex = base::Error::New("invalid regex pattern");

namespace {

// Matches one class "[...]" at p[i] against c; returns the index after the
// class, or npos when malformed.
size_t MatchClass(std::string_view p, size_t i, unsigned char c, bool& matched) {
  ++i;  // past '['
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool in = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::string_view::npos;
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto one = [&](unsigned char& out) {
      if (i >= p.size()) return false;
      if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return false;
      } else if (p[i] == '-' || p[i] == ']') {
        return false;
      }
      out = static_cast<unsigned char>(p[i++]);
      return true;
    };
    unsigned char lo, hi;
    if (!one(lo)) return std::string_view::npos;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!one(hi)) return std::string_view::npos;
    }
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negate;
  return i;
}

// Greedy with a return to the last star, which is enough for name patterns;
// `bad` is set for a malformed pattern.
bool Match(std::string_view p, std::string_view s, bool& bad) {
  size_t pi = 0, si = 0;
  size_t star = std::string_view::npos, ss = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star = ++pi;
        ss = si;
        continue;
      }
      bool ok = false;
      size_t next = pi + 1;
      if (c == '?') {
        ok = s[si] != '/';
      } else if (c == '[') {
        next = MatchClass(p, pi, static_cast<unsigned char>(s[si]), ok);
        if (next == std::string_view::npos) {
          bad = true;
          return false;
        }
      } else if (c == '\\') {
        if (pi + 1 >= p.size()) {
          bad = true;
          return false;
        }
        ok = p[pi + 1] == s[si];
        next = pi + 2;
      } else {
        ok = c == s[si];
      }
      if (ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    // Let the last star take one more byte; it never takes a "/".
    if (star != std::string_view::npos && s[ss] != '/') {
      pi = star;
      si = ++ss;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool ValidGlob(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      bool m;
      size_t next = MatchClass(p, i, 0, m);
      if (next == std::string_view::npos) return false;
      i = next;
    } else {
      ++i;
    }
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  if (!ValidGlob(pattern)) return false;
  bool bad = false;
  return Match(pattern, name, bad) && !bad;
}

base::Status AtomicReplace(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = ws::DirPath(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[4];
    base::RandomBytes(r);
    uint32_t n = (uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3]);
    tmp = ws::JoinPath(dir, ".write_file_" + std::to_string(n));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::Fail(base::Wrap(ws::SysError("open", tmp, errno), "create temp file"));
  }
  auto failWith = [&](const char* what, int err, const char* op) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrap(ws::SysError(op, tmp, err), "{}", what));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failWith("write content", e, "write");
    }
    off += static_cast<size_t>(w);
  }
  // Flushed before the rename, so a crash never leaves an empty file in
  // place of the old one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failWith("write content", e, "sync");
  }
  if (::close(fd) != 0) return failWith("close temp file", errno, "close");
  if (mode != 0 && ::chmod(tmp.c_str(), mode) != 0)
    return failWith("set file mode", errno, "chmod");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failWith("rename to final path", errno, "rename");
  }
  return base::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ws::SysError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(ws::SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status ForEachLine(std::string_view text,
                         const std::function<bool(int64_t, std::string_view)>& each) {
  int64_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > kMaxLineBytes) return base::Fail(ErrLineTooLong);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(++number, line)) return base::Ok();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return base::Ok();
}

namespace {

struct ReadFileInput {
  std::string path;
  int64_t start_line = 0;
  int64_t end_line = 0;
};

struct WriteFileInput {
  std::string path;
  std::string content;
  bool create_directories = false;
};

struct ListFilesInput {
  std::string path;
  std::string pattern;
  bool recursive = false;
};

struct SearchFilesInput {
  std::string pattern;
  std::string path;
  std::string file_pattern;
  int64_t max_results = 0;
};

base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(ws::SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = ws::DirPath(dir);
  if (parent != dir) VM_RETURN_IF_ERROR(MkdirAll(parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(ws::SysError("mkdir", dir, errno));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(ws::SysError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string BaseName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

base::Status Walk(const base::Context& ctx, const std::string& root,
                  const std::function<base::Status(const std::string&, const struct stat&)>& each) {
  std::function<base::Status(const std::string&)> visit =
      [&](const std::string& path) -> base::Status {
    if (auto st = ctx.Err(); !st) return st;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Ok();  // unreadable: skipped
    VM_RETURN_IF_ERROR(each(path, st));
    if (!S_ISDIR(st.st_mode)) return base::Ok();
    auto names = SortedNames(path);
    if (!names) return base::Ok();
    for (const std::string& n : *names) {
      VM_RETURN_IF_ERROR(visit(ws::JoinPath(path, n)));
    }
    return base::Ok();
  };
  return visit(root);
}

mcp::ToolHandler MakeReadFileHandler(PathValidator v) {
  return [v](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    ReadFileInput in;
    InputDecoder d(args);
    d.String("path", in.path);
    d.Int("start_line", in.start_line);
    d.Int("end_line", in.end_line);
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.path.empty()) return base::Fail(ErrPathRequired);
    VM_ASSIGN_OR_RETURN(std::string abs, v.ValidateFile(in.path));
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) return base::Fail(ws::SysError("stat", abs, errno));
    if (st.st_size > kMaxFileSize) return base::Fail(ErrFileTooLarge);
    VM_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(abs));
    // The size is checked again on what was read: the file may have grown.
    if (static_cast<int64_t>(text.size()) > kMaxFileSize) return base::Fail(ErrFileTooLarge);
    if (in.start_line == 0 && in.end_line == 0) return mcp::NewTextResult(std::move(text));
    std::string out;
    bool any = false;
    VM_RETURN_IF_ERROR(ForEachLine(text, [&](int64_t n, std::string_view line) {
      if (in.end_line > 0 && n > in.end_line) return false;
      if (n >= in.start_line) {
        if (any) out.push_back('\n');
        out.append(line);
        any = true;
      }
      return true;
    }));
    return mcp::NewTextResult(std::move(out));
  };
}

mcp::ToolHandler MakeWriteFileHandler(PathValidator v) {
  return [v](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    WriteFileInput in;
    InputDecoder d(args);
    d.String("path", in.path);
    d.String("content", in.content);
    d.Bool("create_directories", in.create_directories);
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.path.empty()) return base::Fail(ErrPathRequired);
    VM_ASSIGN_OR_RETURN(std::string abs, v.Validate(in.path));
    return WithFileMutationQueue(abs, [&]() -> base::Result<mcp::ToolResult> {
      if (in.create_directories) {
        if (auto st = MkdirAll(ws::DirPath(abs)); !st) {
          return base::Fail(base::Wrap(st.error(), "create directories"));
        }
      }
      unsigned mode = 0644;
      struct stat st;
      if (::stat(abs.c_str(), &st) == 0) mode = st.st_mode & 0777;
      VM_RETURN_IF_ERROR(AtomicReplace(abs, in.content, mode));
      return mcp::NewTextResult(
          fmt::format("Successfully wrote {} bytes to {}", in.content.size(), v.RelativePath(abs)));
    });
  };
}

mcp::ToolHandler MakeListFilesHandler(PathValidator v) {
  return [v](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    ListFilesInput in;
    InputDecoder d(args);
    d.String("path", in.path);
    d.String("pattern", in.pattern);
    d.Bool("recursive", in.recursive);
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.path.empty()) in.path = ".";
    VM_ASSIGN_OR_RETURN(std::string dir, v.ValidateDirectory(in.path));
    if (!in.pattern.empty() && !ValidGlob(in.pattern)) return base::Fail(ErrInvalidGlob);
    constexpr size_t kLimit = 1000;
    std::vector<std::string> out;
    if (!in.recursive) {
      VM_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
      for (const std::string& n : names) {
        if (out.size() >= kLimit) break;
        if (!in.pattern.empty() && !GlobMatch(in.pattern, n)) continue;
        std::string abs = ws::JoinPath(dir, n);
        struct stat st;
        bool is_dir = ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(v.RelativePath(abs) + (is_dir ? "/" : ""));
      }
    } else {
      static const base::Error kLimitHit = base::Errorf("result limit exceeded ({} files)", kLimit);
      auto walked =
          Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> base::Status {
            if (S_ISDIR(st.st_mode)) return base::Ok();
            if (!in.pattern.empty() && !GlobMatch(in.pattern, BaseName(path))) return base::Ok();
            if (out.size() >= kLimit) return base::Fail(kLimitHit);
            out.push_back(v.RelativePath(path));
            return base::Ok();
          });
      if (!walked && !base::Is(walked.error(), base::ErrCanceled))
        return base::Fail(walked.error());
    }
    if (out.empty()) return mcp::NewTextResult("(no files found)");
    return mcp::NewTextResult(base::JoinStrings(out, "\n"));
  };
}

mcp::ToolHandler MakeSearchFilesHandler(PathValidator v) {
  return [v](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    SearchFilesInput in;
    InputDecoder d(args);
    d.String("pattern", in.pattern);
    d.String("path", in.path);
    d.String("file_pattern", in.file_pattern);
    d.Int("max_results", in.max_results);
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.pattern.empty()) return base::Fail(base::Error::New("pattern is required"));
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(in.pattern, opts);
    if (!re.ok()) return base::Fail(ErrInvalidRegex);
    if (in.path.empty()) in.path = ".";
    VM_ASSIGN_OR_RETURN(std::string dir, v.ValidateDirectory(in.path));
    if (!in.file_pattern.empty() && !ValidGlob(in.file_pattern)) return base::Fail(ErrInvalidGlob);
    int64_t limit = in.max_results;
    if (limit <= 0) limit = 100;
    if (limit > 1000) limit = 1000;

    static const base::Error kEnough = base::Error::New("enough matches");
    std::string out;
    int64_t count = 0;
    const std::string root = v.WorkspacePath();
    auto walked =
        Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> base::Status {
          if (S_ISDIR(st.st_mode)) return base::Ok();
          if (st.st_size > kMaxFileSize) return base::Ok();
          if (!in.file_pattern.empty() && !GlobMatch(in.file_pattern, BaseName(path))) {
            return base::Ok();
          }
          std::string target = path;
          if (S_ISLNK(st.st_mode)) {
            auto resolved = ws::EvalSymlinks(path);
            if (!resolved || !ws::IsWithinRoot(root, *resolved)) return base::Ok();
            struct stat tst;
            if (::stat(resolved->c_str(), &tst) != 0 || !S_ISREG(tst.st_mode) ||
                tst.st_size > kMaxFileSize) {
              return base::Ok();
            }
            target = *resolved;
          }
          auto text = ReadWholeFile(target);
          if (!text) return base::Ok();
          std::string mine;
          int64_t found = 0;
          const int64_t want = limit - count;
          const std::string rel = v.RelativePath(path);
          auto scanned = ForEachLine(*text, [&](int64_t n, std::string_view line) {
            if (!RE2::PartialMatch(line, re)) return true;
            std::string_view shown = line;
            bool cut = shown.size() > 200;
            if (cut) shown = shown.substr(0, 200);
            mine += fmt::format("{}:{}: {}{}\n", rel, n, shown, cut ? "..." : "");
            return ++found < want;
          });
          if (!scanned) return base::Ok();  // a line too long: the file is skipped
          out += mine;
          count += found;
          if (count >= limit) return base::Fail(kEnough);
          return base::Ok();
        });
    if (!walked && !walked.error().SameAs(kEnough) &&
        !base::Is(walked.error(), base::ErrCanceled)) {
      return base::Fail(walked.error());
    }
    if (count == 0) return mcp::NewTextResult("No matches found");
    if (count >= limit) out += fmt::format("\n(showing first {} matches)", limit);
    return mcp::NewTextResult(std::move(out));
  };
}

}  // namespace velmora::tools
