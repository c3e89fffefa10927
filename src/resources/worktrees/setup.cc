/*
 * Prepares a new worktree in two steps, a file copy and a script run. The copy reads the include
 * file, keeps the entries that .gitignore also names, resolves each one on the source side, and
 * writes it through descriptors opened folder by folder from the target. The script step only
 * looks for the script on the caller's thread; the run, its deadline and the report happen on a
 * task. Neither step calls the other, so a script that needs the copied files relies on the caller
 * running the copy first.
 */
#include "resources/worktrees/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>

#include "base/child_env.h"
#include "base/context.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "resources/worktrees/git.h"
#include "resources/worktrees/path_text.h"

namespace velmora::worktrees {

namespace {

constexpr size_t kMaxPatternLine = 64 * 1024;
constexpr int64_t kMaxPatternFileBytes = 4 << 20;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source gives up its descriptor, so exactly one owner closes it.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // openParentAt relies on this: assigning the next folder closes the previous one, after the
      // next was opened from it.
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> splitRel(std::string_view rel) {
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(rel, "/")) {
    if (!p.empty()) parts.push_back(p);
  }
  return parts;
}

// Opens (making when missing, 0755) the folder `name` below `dir` without
// following a link.
Fd openOrMakeDirAt(int dir, const std::string& name, mode_t mode) {
  // An existing name is accepted here and judged by the open below, which fails when it is a link
  // or not a folder.
  if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that will hold the last element of `parts`, below `root`.
Fd openParentAt(int root, const std::vector<std::string>& parts) {
  // The duplicate lets the loop close each folder it leaves without closing the caller's root. For
  // {"cfg", "x"} it opens only "cfg"; for a single element it returns the duplicate itself.
  Fd cur(::dup(root));
  for (size_t i = 0; i + 1 < parts.size() && cur.ok(); ++i) {
    cur = openOrMakeDirAt(cur.fd, parts[i], 0755);
  }
  return cur;
}

bool copyFileTo(const std::string& src, int dst_dir, const std::string& name) {
  // Non-blocking so that a pipe named in the include file cannot stall us
  // before the type check below refuses it.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NOFOLLOW refuses a link in the last place, as openOrMakeDirAt does for the folders above. An
  // existing file is overwritten and keeps its own mode; the source's mode, less the umask,
  // applies only to a new one.
  Fd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 07777));
  if (!out.ok()) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // write may take fewer bytes than offered, so the rest is offered again from `off`.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += w;
    }
  }
}

// Copies the folder `src` as `name` below `dst_dir`; links inside are skipped.
bool copyDirTo(const std::string& src, int dst_dir, const std::string& name) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  Fd dst = openOrMakeDirAt(dst_dir, name, st.st_mode & 07777);
  if (!dst.ok()) return false;
  DIR* d = ::opendir(src.c_str());
  if (d == nullptr) return false;
  // All names are read before any child is copied, so the directory stream is closed before the
  // recursion goes deeper. Sorting makes the copy order independent of the file system.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string child = src + "/" + n;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return false;
    // Only the entry itself was resolved against the checkout, so a link found inside it could
    // lead elsewhere.
    if (S_ISLNK(cst.st_mode)) continue;
    if (S_ISDIR(cst.st_mode)) {
      if (!copyDirTo(child, dst.fd, n)) return false;
    } else if (S_ISREG(cst.st_mode)) {
      if (!copyFileTo(child, dst.fd, n)) return false;
    }
    // Sockets, pipes and devices are never copied: opening one could block.
  }
  return true;
}

}  // namespace

std::string findConfigFile(std::string_view dir, std::string_view name) {
  for (std::string candidate : {Join(Join(dir, ".velmora"), name), Join(dir, name)}) {
    struct stat st;
    // stat follows links, so a dangling link counts as missing and the search goes on. Anything
    // else of that name counts as found, even a folder.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

// A pattern file of the source tree: links are followed (a checkout may
// link its config), but only to a regular file, read without blocking and
// within a bound, since anyone with a terminal in the tree can plant a pipe.
std::expected<std::string, base::FileReadError> readPatternFile(const std::string& path) {
  std::optional<std::string> real = realPath(path);
  // errno still holds realpath's cause. A missing file gives ENOENT, which RunWorktreeFileCopy
  // accepts for .gitignore.
  if (!real) return std::unexpected(base::FileReadError{base::FileFault::kSystem, errno});
  return base::ReadRegularFile(*real, kMaxPatternFileBytes);
}

std::vector<std::string> parsePatternLines(std::istream& in) {
  std::vector<std::string> out;
  std::string line;
  while (true) {
    line.clear();
    int c;
    bool any = false;
    while ((c = in.get()) != EOF) {
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      // The longest line kept has 65535 bytes; one more ends the reading, and the patterns
      // gathered so far are returned.
      if (line.size() + 1 > kMaxPatternLine) return out;
    }
    // Tells the end of the input from a blank line: after "a\n" the next round reads nothing and
    // stops, while "\n" still counts as a line.
    if (!any) break;
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() != '#' && t.front() != '!') out.emplace_back(t);
    if (c == EOF) break;
  }
  return out;
}

std::optional<std::string> normalizePattern(std::string_view pattern) {
  std::string p = base::Trimmed(pattern);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p.find('\0') != std::string::npos || p.front() == '/') return std::nullopt;
  std::string c = base::CleanPath(p);
  // Checked after cleaning, so "a/../.." is seen as ".." and refused.
  if (c == "." || c == ".." || c.starts_with("../")) return std::nullopt;
  return c;
}

std::vector<std::string> intersectWithGitignore(const std::vector<std::string>& include,
                                                const std::vector<std::string>& ignore) {
  std::set<std::string> ignored;
  for (const std::string& p : ignore) {
    if (auto n = normalizePattern(p)) ignored.insert(*n);
  }
  std::vector<std::string> out;
  for (const std::string& p : include) {
    // The match is on equal text, not on globs: "*.log" is kept only if .gitignore has "*.log"
    // too, and does not select "x.log". A pattern included twice comes out twice.
    if (auto n = normalizePattern(p); n && ignored.contains(*n)) out.push_back(*n);
  }
  return out;
}

base::Result<std::vector<std::string>> RunWorktreeFileCopy(std::string_view source_dir,
                                                           std::string_view target_dir) {
  std::string source = base::CleanPath(source_dir);
  std::string target = base::CleanPath(target_dir);
  std::vector<std::string> copied;
  std::string include_file = findConfigFile(source, ".worktreeinclude");
  if (include_file.empty()) return copied;
  auto include_text = readPatternFile(include_file);
  // A directory or pipe in its place holds no patterns, as an empty file.
  if (!include_text && include_text.error().kind == base::FileFault::kNotRegular) return copied;
  if (!include_text) {
    return base::Fail(base::Errorf("parse {}: open {}: {}", include_file, include_file,
                                   include_text.error().Text()));
  }
  std::istringstream include_in(*include_text);
  std::vector<std::string> include = parsePatternLines(include_in);
  if (include.empty()) return copied;

  std::vector<std::string> ignore;
  std::string ignore_file = Join(source, ".gitignore");
  // A missing .gitignore, or one that is not a regular file, leaves `ignore` empty, so nothing is
  // selected and the copy succeeds with no entries. Other system errors and an oversized file fail
  // the call.
  if (auto ignore_text = readPatternFile(ignore_file)) {
    std::istringstream ignore_in(*ignore_text);
    ignore = parsePatternLines(ignore_in);
  } else if (ignore_text.error().kind == base::FileFault::kTooLarge ||
             (ignore_text.error().kind == base::FileFault::kSystem &&
              ignore_text.error().err != ENOENT)) {
    return base::Fail(
        base::Errorf("parse .gitignore: open {}: {}", ignore_file, ignore_text.error().Text()));
  }

  // Entries are compared in resolved form, so the root must be resolved too; otherwise a checkout
  // reached through a link would seem to contain none of them.
  std::optional<std::string> source_real = realPath(source);
  // The target itself may be reached through a link; links are refused only below it.
  Fd target_fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_real || !target_fd.ok()) return copied;

  for (const std::string& entry : intersectWithGitignore(include, ignore)) {
    std::string src = Join(source, entry);
    if (!Within(source, src) || !Within(target, Join(target, entry))) continue;
    // Every link on the way is resolved: the entry must stay in the checkout.
    std::optional<std::string> real = realPath(src);
    if (!real || !Within(*source_real, *real)) continue;
    struct stat st;
    if (::stat(real->c_str(), &st) != 0) continue;
    std::vector<std::string> parts = splitRel(entry);
    if (parts.empty()) continue;
    Fd parent = openParentAt(target_fd.fd, parts);
    if (!parent.ok()) continue;
    // The resolved path is read but the entry's own name is written, so a link to "x.env" arrives
    // as a regular file with that content.
    bool ok = S_ISDIR(st.st_mode) ? copyDirTo(*real, parent.fd, parts.back())
                                  : copyFileTo(*real, parent.fd, parts.back());
    if (ok) copied.push_back(entry);
  }
  return copied;
}

std::string TruncateSetupOutput(std::string_view output) {
  if (output.size() <= kSetupEventOutputLimit) return std::string(output);
  // output[cut] is the first byte dropped. With 1999 letters and then a two-byte character, byte
  // 2000 is a continuation byte, so the cut moves back to 1999 and drops the character whole.
  size_t cut = kSetupEventOutputLimit;
  // Back off continuation bytes so a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
  return std::string(output.substr(0, cut)) + "\n... (truncated)";
}

bool SetupRunner::Start(std::string_view source, std::string_view target,
                        std::function<void(const SetupOutcome&)> done) {
  std::string script = findConfigFile(base::CleanPath(source), ".worktreesetup");
  if (script.empty()) return false;
  std::string dir = base::CleanPath(target);
  std::chrono::nanoseconds timeout = timeout_;
  // Everything is captured by value because the task goes on after Start returns and its string
  // views may no longer be valid.
  tasks_.Go("worktree-setup", [script, dir, timeout, done = std::move(done)](std::stop_token st) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    // Shutting down ends the script (and its group) rather than waiting.
    std::stop_callback on_stop(st, [cancel] { cancel(); });
    base::SubprocessOptions opts{
        .argv = {"sh", script},
        .cwd = dir,
        .env = base::ScrubbedChildEnvironment(base::CurrentEnvironment(), {.drop_api_keys = true}),
        .pipe_stdout = true,
        .pipe_stderr = true};
    auto r = base::RunCommand(ctx, std::move(opts));
    SetupOutcome outcome{.worktree = dir};
    if (r) {
      // Standard output comes first and standard error after it, whatever order the script wrote
      // them in.
      outcome.output = base::Trimmed(r->out + r->err);
      outcome.ok = r->status.Success();
      if (!outcome.ok) outcome.error = ExitText(r->status);
    } else if (base::Is(r.error(), base::ErrDeadlineExceeded)) {
      // In this branch and the next there is no result to read, so `ok` stays false and `output`
      // stays empty.
      outcome.error = ".worktreesetup timed out after " + base::FormatDuration(timeout);
    } else {
      outcome.error = r.error().message();
    }
    cancel();
    // This runs on the task, and Close waits for it, so whatever `done` refers to must live until
    // Close returns.
    if (done) done(outcome);
  });
  // True means that a script was found and handed to a task; its success is known only to `done`.
  return true;
}

}  // namespace velmora::worktrees
