#include "runnertool/fsops/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/ids.h"
#include "base/lexical_path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "resources/workspacefs/beneath.h"
#include "runnertool/fsops/detect.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/search.h"

namespace velmora::fsops {

using workspacefs::FdResult;
using workspacefs::MkdirAllBeneath;
using workspacefs::OpenBeneath;
using workspacefs::OpenDirectory;
using workspacefs::UniqueFd;

using internal::fail;
using internal::modTime;

namespace {

rp::OperationResult pathRequired() { return fail("path is required", "path_required"); }
rp::OperationResult pathEscape() { return fail("invalid path", "path_escape"); }
// A pipe, socket or device where a file was named.
rp::OperationResult notRegularFile(std::string_view op, std::string_view abs) {
  return fail(fmt::format("{} {}: not a regular file", op, abs), "not_regular_file");
}

std::string joinClean(std::string_view a, std::string_view b) {
  if (b.empty()) return base::CleanPath(a);
  return base::CleanPath(std::string(a) + "/" + std::string(b));
}

bool withinRoot(std::string_view root, std::string_view path) {
  const std::string r = base::CleanPath(root), p = base::CleanPath(path);
  if (p == r) return true;
  if (r == "/") return !p.empty() && p[0] == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// `path` relative to `root`; `path` must be within it.
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path == root) return "";
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

// A resolved project path: the root, the cleaned relative path the client
// named, and the path of what it names once every link is resolved,
// relative to the root (the one the operation opens).
struct Resolved {
  std::string root;
  std::string rel;
  std::string abs;
  std::string real_rel;
};

// Every link of `abs` resolved like realpath, except that a missing element
// and what follows it are kept lexically: the result is where a create would
// land. The walk-up to the nearest existing ancestor is the same check, and
// a last-element link whose target does not exist yet resolves to that
// target, so a link out of the root is an escape even before it has a target.
struct RealPath {
  std::string path;
  int error = 0;  // errno of a failure other than a missing element
  std::string failed_at;
};

RealPath resolveReal(const std::string& abs) {
  std::vector<std::string> pending;
  for (auto& part : base::Split(abs, "/")) {
    if (!part.empty()) pending.push_back(std::move(part));
  }
  std::reverse(pending.begin(), pending.end());  // back() is the next element
  std::string cur = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      cur = base::CleanPath(cur + "/..");
      continue;
    }
    std::string next = cur == "/" ? "/" + part : cur + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return {"", errno, next};
      std::string rest = next;
      while (!pending.empty()) {
        rest += "/" + pending.back();
        pending.pop_back();
      }
      return {base::CleanPath(rest), 0, ""};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) return {"", ELOOP, next};
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return {"", errno, next};
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') cur = "/";
      std::vector<std::string> parts;
      for (auto& p : base::Split(target, "/")) {
        if (!p.empty()) parts.push_back(std::move(p));
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !pending.empty()) return {"", ENOTDIR, next + "/" + pending.back()};
    cur = std::move(next);
  }
  return {cur, 0, ""};
}

std::string sysText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

std::expected<Resolved, rp::OperationResult> resolvePath(std::string_view hint,
                                                         std::string_view path, bool required) {
  std::string root = base::Trimmed(hint);
  if (root.empty()) return std::unexpected(pathRequired());
  root = base::CleanPath(root);
  if (root[0] != '/') return std::unexpected(pathRequired());
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return std::unexpected(fail(sysText("lstat", root, errno), "invalid_path"));
  }
  root = base::CleanPath(buf);
  std::string p = base::Trimmed(path);
  if (p.empty()) {
    if (required) return std::unexpected(pathRequired());
    return Resolved{root, "", root, ""};
  }
  if (p.find('\0') != std::string::npos || p[0] == '/') return std::unexpected(pathEscape());
  p = base::CleanPath(p);
  if (p == ".") return Resolved{root, "", root, ""};
  if (p == ".." || p.starts_with("../")) return std::unexpected(pathEscape());
  std::string abs = joinClean(root, p);
  if (!withinRoot(root, abs)) return std::unexpected(pathEscape());
  RealPath real = resolveReal(abs);
  if (real.error != 0) {
    return std::unexpected(fail(sysText("lstat", real.failed_at, real.error), "invalid_path"));
  }
  if (!withinRoot(root, real.path)) return std::unexpected(pathEscape());
  return Resolved{root, p, abs, relativeTo(root, real.path)};
}

// An open failure beneath the root: a link met on the way is a path that
// changed since it was checked, so it is refused like any escape.
rp::OperationResult openFailure(int err, std::string_view abs, std::string_view missing_code) {
  if (err == ELOOP || err == EXDEV) return pathEscape();
  if (err == ENOENT) return fail(sysText("open", abs, err), std::string(missing_code));
  if (err == ENXIO) return notRegularFile("open", abs);  // a socket (or a device without one)
  return fail(sysText("open", abs, err), "stat_failed");
}

bool validPathScope(std::string_view scope) { return scope.empty() || scope == "project"; }

// Reads at most `limit` + 1 bytes of `fd` from its start.
std::expected<std::string, int> readUpTo(int fd, int64_t limit) {
  std::string out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  out.resize(std::min<size_t>(cap, 1 << 16));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// The file a read opens: the root, then the target beneath it.
struct Opened {
  UniqueFd fd;
  struct stat st {};
};

std::expected<Opened, rp::OperationResult> openForRead(const Resolved& r) {
  FdResult root = OpenDirectory(r.root);
  if (!root) return std::unexpected(fail(sysText("open", r.root, root.error), "stat_failed"));
  // O_NONBLOCK: a named pipe in the tree must not hang the request.
  FdResult f = OpenBeneath(root.fd.get(), r.real_rel, O_RDONLY | O_NONBLOCK);
  if (!f) return std::unexpected(openFailure(f.error, r.abs, "not_found"));
  Opened o{std::move(f.fd), {}};
  if (::fstat(o.fd.get(), &o.st) != 0) {
    return std::unexpected(fail(sysText("stat", r.abs, errno), "stat_failed"));
  }
  return o;
}

// A project file a read names, resolved and opened.
struct OpenedFile {
  Resolved r;
  Opened o;
};

// The scope check, path resolution and open both project reads share; a
// directory is refused. `path` gets what the answer echoes: the resolved
// relative path, or the trimmed request when it does not resolve.
std::expected<OpenedFile, rp::OperationResult> openProjectFile(
    const rp::FSOperationRequest& head, const std::function<void()>& after_path_check,
    std::string& path) {
  if (!validPathScope(head.path_scope)) {
    return std::unexpected(fail("invalid path scope", "invalid_path"));
  }
  auto r = resolvePath(head.project.workdir_hint, head.path, true);
  if (!r) {
    path = base::Trimmed(head.path);
    return std::unexpected(r.error());
  }
  path = r->rel;
  if (after_path_check) after_path_check();
  auto o = openForRead(*r);
  if (!o) return std::unexpected(o.error());
  if (S_ISDIR(o->st.st_mode)) return std::unexpected(fail("path is a directory", "is_directory"));
  return OpenedFile{std::move(*r), std::move(*o)};
}

}  // namespace

bool isBinaryContent(std::string_view bytes) {
  if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) return true;
  return !base::DecodeUTF8(bytes).has_value();
}

std::string hostRevision(std::string_view bytes) { return base::Sha256Hex(bytes); }

Service::Service() : guard_(capabilityguard::New({"fs.read", "fs.write"})) {}

std::unique_ptr<Service> New(const std::vector<Option>& options) {
  std::unique_ptr<Service> s(new Service());
  for (const auto& o : options) o(*s);
  return s;
}

rp::FSStatResponse Service::statReply(const base::Context&, const rp::FSStatRequest& req) const {
  rp::FSStatResponse out;
  const auto& head = req.fs_operation_request;
  if (!validPathScope(head.path_scope)) {
    out.operation_result = fail("unsupported path scope for file stat", "invalid_path");
    return out;
  }
  auto r = resolvePath(head.project.workdir_hint, head.path, false);
  if (!r) {
    out.operation_result = r.error();
    return out;
  }
  FdResult root = OpenDirectory(r->root);
  FdResult f = root ? OpenBeneath(root.fd.get(), r->real_rel, O_PATH) : std::move(root);
  if (!f) {
    if (f.error == ENOENT) {
      out.operation_result.ok = true;
      out.path = r->rel;
      out.path_in_root = true;
      return out;
    }
    out.operation_result = f.error == ELOOP || f.error == EXDEV
                               ? pathEscape()
                               : fail(sysText("stat", r->abs, f.error), "stat_failed");
    return out;
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    out.operation_result = fail(sysText("stat", r->abs, errno), "stat_failed");
    return out;
  }
  out.operation_result.ok = true;
  out.path = r->rel;
  out.exists = out.can_read = out.can_write = out.path_in_root = true;
  out.is_dir = S_ISDIR(st.st_mode);
  out.size = st.st_size;
  out.mod_time = modTime(st);
  out.mime_type = detectMimeType(r->rel);
  out.language = detectLanguage(r->rel);
  return out;
}

namespace internal {

rp::OperationResult fail(std::string error, std::string code) {
  return {.ok = false, .error = std::move(error), .error_code = std::move(code)};
}

rp::WireTime modTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return rp::WireTime(base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(d)));
}

std::expected<std::vector<rp::FileEntry>, int> listDirectoryEntries(int dir_fd,
                                                                    std::string_view rel) {
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  ::rewinddir(dir);
  std::vector<rp::FileEntry> entries;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      }
    }
    if (is_dir ? isIgnoredDirectoryName(name) : isIgnoredFileName(name)) continue;
    std::string path = rel.empty() ? name : std::string(rel) + "/" + name;
    entries.push_back(
        {.name = std::move(name), .path = std::move(path), .type = is_dir ? "dir" : "file"});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  sortFileEntries(entries);
  return entries;
}

}  // namespace internal

rp::FSListResponse Service::listReply(const base::Context& ctx,
                                      const rp::FSListRequest& req) const {
  const auto& head = req.fs_operation_request;
  if (head.path_scope == "host") return listHost(ctx, req);
  rp::FSListResponse out;
  if (!validPathScope(head.path_scope)) {
    out.operation_result = fail("invalid path scope", "invalid_path");
    return out;
  }
  auto r = resolvePath(head.project.workdir_hint, head.path, false);
  if (!r) {
    out.operation_result = r.error();
    return out;
  }
  if (after_path_check_) after_path_check_();
  auto o = openForRead(*r);
  if (!o) {
    out.operation_result = o.error();
    return out;
  }
  if (!S_ISDIR(o->st.st_mode)) {
    out.operation_result = fail("path is not a directory", "not_directory");
    return out;
  }
  auto entries = internal::listDirectoryEntries(o->fd.get(), r->rel);
  if (!entries) {
    out.operation_result = fail(sysText("readdirent", r->abs, entries.error()), "read_dir_failed");
    return out;
  }
  out.operation_result.ok = true;
  out.entries = std::move(*entries);
  return out;
}

rp::FSReadResponse Service::readReply(const base::Context& ctx,
                                      const rp::FSReadRequest& req) const {
  const auto& head = req.fs_operation_request;
  if (head.path_scope == "host") return readHost(ctx, req);
  rp::FSReadResponse out;
  auto opened = openProjectFile(head, after_path_check_, out.path);
  if (!opened) {
    out.operation_result = opened.error();
    return out;
  }
  const auto& [r, o] = *opened;
  const int64_t cap = req.max_size_bytes > 0 ? req.max_size_bytes : kDefaultMaxBytes;
  out.language = detectLanguage(r.rel);
  out.mime_type = detectMimeType(r.rel);
  if (!S_ISREG(o.st.st_mode)) {
    out.operation_result = notRegularFile("read", r.abs);
    return out;
  }
  out.size = o.st.st_size;
  if (o.st.st_size > cap) {
    out.operation_result.ok = true;
    out.binary = true;
    return out;
  }
  auto bytes = readUpTo(o.fd.get(), cap);
  if (!bytes) {
    out.operation_result = fail(sysText("read", r.abs, bytes.error()), "read_failed");
    return out;
  }
  out.operation_result.ok = true;
  // A file that grew past the cap since its status was read, or whose bytes
  // are not UTF-8 text, is withheld: handing out replaced characters would
  // make the editor save them back over the original bytes.
  if (static_cast<int64_t>(bytes->size()) > cap || isBinaryContent(*bytes)) {
    out.binary = true;
    return out;
  }
  out.content = std::move(*bytes);
  return out;
}

rp::FSRawReadResponse Service::rawReadReply(const base::Context& ctx,
                                            const rp::FSRawReadRequest& req) const {
  const auto& head = req.fs_operation_request;
  if (head.path_scope == "host") return rawReadHost(ctx, req);
  rp::FSRawReadResponse out;
  auto opened = openProjectFile(head, after_path_check_, out.path);
  if (!opened) {
    out.operation_result = opened.error();
    return out;
  }
  const auto& [r, o] = *opened;
  if (!S_ISREG(o.st.st_mode)) {
    out.operation_result = notRegularFile("read", r.abs);
    return out;
  }
  // The bytes travel base64 inside one runner message; the same bound as
  // the host road keeps a huge file from filling the runner's memory.
  if (o.st.st_size > kRawReadLimit) {
    out.operation_result = fail("file exceeds the 16MB raw preview limit", "too_large");
    return out;
  }
  auto bytes = readUpTo(o.fd.get(), kRawReadLimit);
  if (!bytes) {
    out.operation_result = fail(sysText("read", r.abs, bytes.error()), "read_failed");
    return out;
  }
  if (static_cast<int64_t>(bytes->size()) > kRawReadLimit) {
    out.operation_result = fail("file exceeds the 16MB raw preview limit", "too_large");
    return out;
  }
  out.operation_result.ok = true;
  out.size = o.st.st_size;
  out.mime_type = detectMimeType(r.rel);
  out.mod_time = modTime(o.st);
  out.content = std::move(*bytes);
  return out;
}

namespace internal {

std::string stagedSaveName() {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char random[26];
  base::RandomBytes(random);
  std::string name = ".velmora-save-";
  for (unsigned char b : random) name += kBase32[b & 31];
  return name + ".tmp";
}

int writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
  return 0;
}

}  // namespace internal

namespace {

// What replaceProjectFile answers besides 0 and an errno: something other
// than a regular file or a directory sits at the name.
constexpr int kNotRegularFile = -1;

// Writes `content` over the open regular file `fd`, in place, and flushes it.
int writeInPlace(int fd, std::string_view content) {
  if (int err = internal::writeAll(fd, content); err != 0) return err;
  return ::fsync(fd) != 0 ? errno : 0;
}

// Replaces `name` in `dir` with `content`. A new file is staged and renamed
// into place with mode 0644. An existing file must be writable by the runner
// (a read-only file is refused as a write in place would be); one with other
// hard links is written in place so every link sees the save; otherwise the
// save is staged beside it with the old file's owner, mode and extended
// attributes copied over (a save that cannot keep them fails and leaves the
// file whole) and renamed over it.
int replaceProjectFile(int dir, const std::string& name, std::string_view content) {
  struct stat old {};
  bool existed = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) return errno;
  if (existed && S_ISDIR(old.st_mode)) return EISDIR;
  if (existed && !S_ISREG(old.st_mode)) return kNotRegularFile;
  UniqueFd target;
  if (existed) {
    if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Non-blocking: a pipe swapped in meanwhile is refused (no reader) or
    // caught by the identity check below instead of holding the save. The
    // open neither truncates nor changes anything.
    target = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!target) return errno == ENXIO ? kNotRegularFile : errno;
    struct stat now {};
    if (::fstat(target.get(), &now) != 0) return errno;
    if (!S_ISREG(now.st_mode)) return kNotRegularFile;
    if (now.st_dev != old.st_dev || now.st_ino != old.st_ino) return ESTALE;
    // A link to the file can only be made by whoever may already write it
    // (protected hard links), so writing through one grants nothing new.
    if (now.st_nlink > 1) return writeInPlace(target.get(), content);
  }
  std::string staged = internal::stagedSaveName();
  UniqueFd f(
      ::openat(dir, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return errno;
  int err = internal::writeAll(f.get(), content);
  if (err == 0) {
    if (existed) {
      if (auto copied = copyHostFileMetadata(target.get(), f.get()); !copied) err = EPERM;
    } else if (::fchmod(f.get(), 0644) != 0) {
      err = errno;
    }
  }
  if (err == 0 && ::fsync(f.get()) != 0) err = errno;
  if (err == 0) err = f.reset();
  if (err == 0 && ::renameat(dir, staged.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, staged.c_str(), 0);
    return err;
  }
  // The rename itself must reach the disk before the save is reported.
  (void)::fsync(dir);
  return 0;
}

std::string dirOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}
std::string baseOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

rp::FSWriteResponse Service::writeReply(const base::Context& ctx, const rp::FSWriteRequest& req) {
  const auto& head = req.fs_operation_request;
  if (head.path_scope == "host") return writeHost(ctx, req);
  rp::FSWriteResponse out;
  rp::FSReadResponse& file = out.fs_read_response;
  if (!validPathScope(head.path_scope)) {
    file.operation_result = fail("invalid path scope", "invalid_path");
    return out;
  }
  const int64_t cap = req.max_size_bytes > 0 ? req.max_size_bytes : kDefaultMaxBytes;
  if (static_cast<int64_t>(req.content.size()) > cap) {
    file.operation_result = fail("content exceeds 1MB limit", "too_large");
    return out;
  }
  if (auto g = guard_.Check("fs.write", head.scope, head.lease, true); !g.ok) {
    file.operation_result = g;
    return out;
  }
  auto r = resolvePath(head.project.workdir_hint, head.path, true);
  if (!r) {
    file.operation_result = r.error();
    return out;
  }
  if (r->real_rel.empty()) {
    file.operation_result = fail(sysText("open", r->abs, EISDIR), "write_failed");
    return out;
  }
  if (after_path_check_) after_path_check_();
  FdResult root = OpenDirectory(r->root);
  if (!root) {
    file.operation_result = fail(sysText("open", r->root, root.error), "mkdir_failed");
    return out;
  }
  const std::string parent = dirOf(r->real_rel);
  FdResult dir = MkdirAllBeneath(root.fd.get(), parent, 0755);
  if (!dir) {
    // A link on the way appeared after the check: refused like any escape.
    file.operation_result =
        dir.error == ELOOP || dir.error == EXDEV
            ? pathEscape()
            : fail(sysText("mkdir", joinClean(r->root, parent), dir.error), "mkdir_failed");
    return out;
  }
  const std::string name = baseOf(r->real_rel);
  if (int err = replaceProjectFile(dir.fd.get(), name, req.content); err != 0) {
    file.operation_result = err == kNotRegularFile
                                ? notRegularFile("write", r->abs)
                                : fail(sysText("open", r->abs, err), "write_failed");
    return out;
  }
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    file.operation_result = fail(sysText("stat", r->abs, errno), "stat_failed");
    return out;
  }
  file.operation_result.ok = true;
  file.path = r->rel;
  file.content = req.content;
  file.language = detectLanguage(r->rel);
  file.size = st.st_size;
  file.mime_type = detectMimeType(r->rel);
  return out;
}

rp::FSSearchResponse Service::searchReply(const base::Context&,
                                          const rp::FSSearchRequest& req) const {
  rp::FSSearchResponse out;
  const auto& head = req.fs_operation_request;
  if (!validPathScope(head.path_scope)) {
    out.operation_result = fail("unsupported path scope for search", "invalid_path");
    return out;
  }
  const std::string query = base::Trimmed(req.query);
  if (query.empty()) {
    out.operation_result.ok = true;
    out.results = std::vector<rp::FileMatch>{};
    return out;
  }
  auto r = resolvePath(head.project.workdir_hint, "", false);
  if (!r) {
    out.operation_result = r.error();
    return out;
  }
  out.operation_result.ok = true;
  out.results = searchFiles(r->root, query, req.limit > 0 ? req.limit : 50);
  return out;
}

rp::ProjectTasksReadResponse Service::readTasksReply(const base::Context& ctx,
                                                     const rp::ProjectTasksReadRequest& req) const {
  rp::ProjectTasksReadResponse out;
  const auto& head = req.fs_operation_request;
  if (!validPathScope(head.path_scope)) {
    out.operation_result = fail("unsupported path scope for tasks", "invalid_path");
    return out;
  }
  std::vector<std::string> candidates =
      req.candidates.empty() ? kDefaultTaskCandidates : req.candidates;
  const bool named = !base::TrimSpace(head.path).empty();
  if (named) candidates = {head.path};
  for (const auto& candidate : candidates) {
    rp::FSReadRequest read;
    read.fs_operation_request.scope = head.scope;
    read.fs_operation_request.project = head.project;
    read.fs_operation_request.lease = head.lease;
    read.fs_operation_request.path = candidate;
    read.max_size_bytes = req.max_size_bytes;
    rp::FSReadResponse got = readReply(ctx, read);
    if (got.operation_result.ok) {
      out.operation_result.ok = true;
      out.exists = true;
      out.path = got.path;
      out.content = std::move(got.content);
      out.binary = got.binary;
      return out;
    }
    if (got.operation_result.error_code == "not_found") {
      if (named) {
        out.operation_result.ok = true;
        out.path = head.path;
        return out;
      }
      continue;
    }
    out.operation_result = got.operation_result;
    return out;
  }
  out.operation_result.ok = true;
  out.path = candidates.empty() ? "" : candidates.front();
  return out;
}

rp::ProjectTasksWriteResponse Service::writeTasksReply(const base::Context& ctx,
                                                       const rp::ProjectTasksWriteRequest& req) {
  rp::ProjectTasksWriteResponse out;
  const auto& head = req.fs_operation_request;
  if (!validPathScope(head.path_scope)) {
    out.operation_result = fail("unsupported path scope for tasks", "invalid_path");
    out.file.operation_result = out.operation_result;
    return out;
  }
  rp::FSWriteRequest write;
  write.fs_operation_request.scope = head.scope;
  write.fs_operation_request.project = head.project;
  write.fs_operation_request.lease = head.lease;
  write.fs_operation_request.path = head.path;
  write.content = req.content;
  write.max_size_bytes = req.max_size_bytes;
  out.file = writeReply(ctx, write).fs_read_response;
  out.operation_result = out.file.operation_result;
  return out;
}

}  // namespace velmora::fsops
