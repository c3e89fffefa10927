// read_file, write_file, list_files and search_files, and the atomic
// replacement they share with edit_file.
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
#include "base/regular_file.h"
#include "base/shell_pattern.h"
#include "base/strings.h"
#include "mcp/tools/file_io.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace ws = workspacefs;

// Implements reading, writing, listing and searching of workspace files as handlers that decode
// their arguments, have the path checked by the PathValidator and then work on the absolute path
// it returns. Writing goes through AtomicReplace, so a reader finds either the old content or the
// new. Listing in recursive mode and searching both run on Walk, whose callback ends the traversal
// early by returning an error. Reading a range and searching share ForEachLine, which sets the
// line numbering and the length limit.
inline const base::Error ErrInvalidGlob = base::Error::New("invalid glob pattern");
inline const base::Error ErrInvalidRegex = base::Error::New("invalid regex pattern");

// Writes a temporary file in the target's own directory, since rename cannot cross file systems,
// and then renames it over the target. Mode 0 skips the chmod and leaves the file at 0600. If a
// step fails after the file was created, it is unlinked and the old target stays as it was.
base::Status AtomicReplace(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = ws::DirPath(path);
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try; any other open error ends the loop at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[4];
    base::RandomBytes(r);
    // The four bytes form one number, high byte first: 0, 0, 1, 2 gives 258 and the name
    // ".write_file_258".
    uint32_t n = (uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3]);
    tmp = ws::JoinPath(dir, ".write_file_" + std::to_string(n));
    // O_EXCL makes open fail on an existing file or link, so nothing already there is overwritten.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::Fail(base::Wrap(ws::SysError("open", tmp, errno), "create temp file"));
  }
  // The error number comes in as an argument because the unlink may change errno before the
  // message is built.
  auto failWith = [&](const char* what, int err, const char* op) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrap(ws::SysError(op, tmp, err), "{}", what));
  };
  size_t off = 0;
  // One write may take only part of the data, so the loop goes on from the offset reached; empty
  // data skips it.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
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
  // chmod is not subject to the umask, unlike the mode given to open, so the file gets exactly
  // these bits.
  if (mode != 0 && ::chmod(tmp.c_str(), mode) != 0)
    return failWith("set file mode", errno, "chmod");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failWith("rename to final path", errno, "rename");
  }
  return base::Ok();
}

// Translates the faults of ReadRegularFile into the errors the tools report; what remains is a
// system error that carries its errno.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxFileSize);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case base::FileFault::kNotRegular:
      return base::Fail(ErrNotAFile);
    case base::FileFault::kTooLarge:
      return base::Fail(ErrFileTooLarge);
    case base::FileFault::kSystem:
      break;
  }
  return base::Fail(ws::SysError("open", path, text.error().err));
}

// Numbers count from 1 and a closing line feed starts no further line: "a\r\nb\n" gives 1 "a" and
// 2 "b", and empty text gives no call. Being told to stop by the callback is success, not failure.
base::Status ForEachLine(std::string_view text,
                         const std::function<bool(int64_t, std::string_view)>& each) {
  int64_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Measured before the carriage return is removed, so that byte counts too. Lines before the
    // long one have already been handed over, and callers must be ready to discard them.
    if (line.size() > kMaxLineBytes) return base::Fail(ErrLineTooLong);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(++number, line)) return base::Ok();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return base::Ok();
}

namespace {

// Line numbers count from 1 and both ends are included; 0 means the bound was not given.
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

// Recurses up to the nearest ancestor that exists, then creates the missing directories on the way
// back down. With only /w present, /w/a/b creates /w/a first. A link to a directory counts as one,
// because stat follows it.
base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(ws::SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = ws::DirPath(dir);
  // The root is its own parent, which ends the recursion.
  if (parent != dir) VM_RETURN_IF_ERROR(MkdirAll(parent));
  // EEXIST is accepted because something else may have created the directory since the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(ws::SysError("mkdir", dir, errno));
  }
  return base::Ok();
}

// readdir promises no order, so the names are sorted by byte value to make results repeatable.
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
  // A std::function, so that the lambda can call itself by name.
  std::function<base::Status(const std::string&)> visit =
      [&](const std::string& path) -> base::Status {
    if (auto st = ctx.Err(); !st) return st;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Ok();  // unreadable: skipped
    // The callback sees a directory before its contents, and an error from it keeps the walk from
    // descending.
    VM_RETURN_IF_ERROR(each(path, st));
    // lstat reports a link as a link, so a link to a directory stops here; this also rules out
    // loops through links.
    if (!S_ISDIR(st.st_mode)) return base::Ok();
    // The names are read completely and the directory closed before descending, so a deep tree
    // does not hold a descriptor for each level.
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
    VM_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(abs));
    // Without a range the text is returned byte for byte, with its line endings and without the
    // limit on line length.
    if (in.start_line == 0 && in.end_line == 0) return mcp::NewTextResult(std::move(text));
    std::string out;
    bool any = false;
    // For "a\nb\nc\nd" with start 2 and end 3 the result is "b\nc": lines are joined by single
    // line feeds, without carriage returns or a closing line feed.
    VM_RETURN_IF_ERROR(ForEachLine(text, [&](int64_t n, std::string_view line) {
      // An end of 0 or less means up to the last line; otherwise the scan stops at the first line
      // past the end.
      if (in.end_line > 0 && n > in.end_line) return false;
      if (n >= in.start_line) {
        // A flag rather than a test for empty output, because the first selected line may itself
        // be empty and still needs its separator.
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
    // The root or another directory is refused before anything touches the
    // disk: its temporary file would land in the directory above.
    if (ws::CleanPath(abs) == ws::CleanPath(v.WorkspacePath())) return base::Fail(ErrNotAFile);
    return WithFileMutationQueue(abs, [&]() -> base::Result<mcp::ToolResult> {
      struct stat existing;
      // lstat looks at the entry itself, so a link is refused like a directory, whereas the rename
      // would replace it. A path that does not exist yet passes.
      if (::lstat(abs.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        return base::Fail(ErrNotAFile);
      }
      if (in.create_directories) {
        if (auto st = MkdirAll(ws::DirPath(abs)); !st) {
          return base::Fail(base::Wrap(st.error(), "create directories"));
        }
      }
      // A new file gets 0644; an existing one keeps its permission bits.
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
    // Checked before any listing, so a malformed pattern is reported even for an empty directory.
    if (!in.pattern.empty() && !base::ValidShellPattern(in.pattern))
      return base::Fail(ErrInvalidGlob);
    constexpr size_t kLimit = 1000;
    std::vector<std::string> out;
    if (!in.recursive) {
      VM_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
      for (const std::string& n : names) {
        // The flat listing ends quietly at the limit, whereas the recursive one below reports an
        // error.
        if (out.size() >= kLimit) break;
        if (!in.pattern.empty() && !base::MatchShellPattern(in.pattern, n)) continue;
        std::string abs = ws::JoinPath(dir, n);
        struct stat st;
        // A link to a directory gets no trailing slash, since lstat does not follow it.
        bool is_dir = ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(v.RelativePath(abs) + (is_dir ? "/" : ""));
      }
    } else {
      static const base::Error kLimitHit = base::Errorf("result limit exceeded ({} files)", kLimit);
      auto walked =
          Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> base::Status {
            // Directories are left out of a recursive listing, but returning Ok lets Walk go on
            // into them.
            if (S_ISDIR(st.st_mode)) return base::Ok();
            // The pattern is matched against the last path component, not the whole relative path.
            if (!in.pattern.empty() && !base::MatchShellPattern(in.pattern, BaseName(path)))
              return base::Ok();
            // Checked after the filter: exactly 1000 matching entries succeed, and the next one
            // fails the call.
            if (out.size() >= kLimit) return base::Fail(kLimitHit);
            out.push_back(v.RelativePath(path));
            return base::Ok();
          });
      // Cancellation is not treated as a failure; what was gathered so far is returned.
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
    // The pattern comes from the request, and a bad one is reported through the result instead of
    // the log.
    opts.set_log_errors(false);
    RE2 re(in.pattern, opts);
    if (!re.ok()) return base::Fail(ErrInvalidRegex);
    if (in.path.empty()) in.path = ".";
    VM_ASSIGN_OR_RETURN(std::string dir, v.ValidateDirectory(in.path));
    if (!in.file_pattern.empty() && !base::ValidShellPattern(in.file_pattern))
      return base::Fail(ErrInvalidGlob);
    int64_t limit = in.max_results;
    // Out-of-range values are adjusted, not refused: 0 or -5 becomes 100, and 5000 becomes 1000.
    if (limit <= 0) limit = 100;
    if (limit > 1000) limit = 1000;

    // Not a real failure but the signal that ends Walk once the limit is reached; it is recognised
    // again after the walk.
    static const base::Error kEnough = base::Error::New("enough matches");
    std::string out;
    int64_t count = 0;
    const std::string root = v.WorkspacePath();
    auto walked =
        Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> base::Status {
          // Only regular files and links to them: opening a pipe or a
          // socket found on the way could block the whole search.
          if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return base::Ok();
          // For a link this size is that of the link itself, so the target is measured again
          // below.
          if (st.st_size > kMaxFileSize) return base::Ok();
          if (!in.file_pattern.empty() &&
              !base::MatchShellPattern(in.file_pattern, BaseName(path))) {
            return base::Ok();
          }
          std::string target = path;
          if (S_ISLNK(st.st_mode)) {
            auto resolved = ws::EvalSymlinks(path);
            // A link is searched only if its resolved target lies within the workspace root;
            // broken links are skipped as well.
            if (!resolved || !ws::IsWithinRoot(root, *resolved)) return base::Ok();
            struct stat tst;
            if (::stat(resolved->c_str(), &tst) != 0 || !S_ISREG(tst.st_mode) ||
                tst.st_size > kMaxFileSize) {
              return base::Ok();
            }
            // ReadWholeFile does not follow a final link, so it needs the resolved path. The
            // matches are still shown under the link's own path.
            target = *resolved;
          }
          auto text = ReadWholeFile(target);
          if (!text) return base::Ok();
          // Matches are collected per file and added to the total only after the scan succeeds, so
          // a file given up for an overlong line contributes neither text nor count.
          std::string mine;
          int64_t found = 0;
          // At least 1, because the walk ends as soon as count reaches the limit. With a limit of
          // 100 and 97 found, this file may add 3.
          const int64_t want = limit - count;
          const std::string rel = v.RelativePath(path);
          auto scanned = ForEachLine(*text, [&](int64_t n, std::string_view line) {
            if (!RE2::PartialMatch(line, re)) return true;
            std::string_view shown = line;
            // The limit is in bytes: a line of 200 is shown whole, and one of 201 is cut to 200
            // with "..." added.
            bool cut = shown.size() > 200;
            if (cut) shown = shown.substr(0, 200);
            mine += fmt::format("{}:{}: {}{}\n", rel, n, shown, cut ? "..." : "");
            // Returning false at the wanted number ends the scan as a success, so a later overlong
            // line no longer matters.
            return ++found < want;
          });
          if (!scanned) return base::Ok();  // a line too long: the file is skipped
          out += mine;
          count += found;
          if (count >= limit) return base::Fail(kEnough);
          return base::Ok();
        });
    // The signal and a cancellation both lead to a normal answer with the matches found so far;
    // other errors are passed on.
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
