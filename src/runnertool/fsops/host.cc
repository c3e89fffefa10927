// The host road of the file service: one exact absolute path under a lease
// that names it, and the atomic save that keeps the file's metadata.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lexical_path.h"
#include "base/scope_exit.h"
#include "resources/workspacefs/beneath.h"
#include "runnertool/fsops/detect.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/service.h"

namespace velmora::fsops {

using workspacefs::FdResult;
using workspacefs::MkdirAllBeneath;
using workspacefs::OpenBeneath;
using workspacefs::OpenDirectory;
using workspacefs::UniqueFd;

using internal::fail;
using internal::modTime;

namespace {

// Bounds the attribute names and values of one file taken together: 16 MiB, or 16777216 bytes.
constexpr size_t kMaxXattrBytes = 16 << 20;

// Takes the errno of the call that just failed, so it must be read before another call can change
// it. Errors other than a missing file or a lack of permission, such as ELOOP for a link, share
// one general answer.
rp::OperationResult hostIOError(int err) {
  if (err == ENOENT) return fail("file not found", "not_found");
  if (err == EACCES || err == EPERM) return fail("file permission denied", "permission_denied");
  return fail("could not access the selected host file", "read_failed");
}

rp::OperationResult cancelled() { return fail("file request cancelled", "cancelled"); }

// Expects the clean absolute path that `checkHostAccess` insists on: "/a/b" gives "/a", "/a" gives
// "/", and "/" gives itself, by which `listHost` knows that there is no parent.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The root has no last element. "." opened relative to its parent, which is again "/", names the
// root itself.
std::string nameOf(const std::string& path) {
  if (path == "/") return ".";
  return path.substr(path.rfind('/') + 1);
}

bool regularOrDir(mode_t m) { return S_ISREG(m) || S_ISDIR(m); }

// The stat is taken from the open descriptor, so it describes this very file even if the name is
// given to another one later.
struct HostFile {
  UniqueFd fd;
  struct stat st {};
};

// The safe open of one entry of an open directory: the entry itself must be
// a regular file or a directory (no link is followed, a pipe never blocks),
// and what was opened must be the entry that was looked at.
std::expected<HostFile, rp::OperationResult> openHostFileAt(int dir, const std::string& name) {
  struct stat before {};
  // Looked at before the open, because opening a device or another special file can have effects
  // of its own.
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(hostIOError(errno));
  }
  if (!regularOrDir(before.st_mode)) {
    return std::unexpected(
        fail("only regular files and directories can be opened", "unsupported_file"));
  }
  // The entry can be swapped after the look above, so the flags guard the gap: a new link makes
  // the open fail, and a new pipe does not block it.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(hostIOError(errno));
  HostFile f{std::move(fd), {}};
  // Device and inode together identify a file, so a difference means that the name went to another
  // file between the two calls.
  if (::fstat(f.fd.get(), &f.st) != 0 || f.st.st_dev != before.st_dev ||
      f.st.st_ino != before.st_ino || !regularOrDir(f.st.st_mode)) {
    return std::unexpected(
        fail("file changed while opening; reload it and try again", "revision_conflict"));
  }
  return f;
}

std::expected<HostFile, rp::OperationResult> openHostFile(const std::string& path) {
  // The parent is opened the ordinary way: links above the last element are
  // followed, as a user's own paths often go through one.
  FdResult parent = OpenDirectory(parentOf(path));
  if (!parent) return std::unexpected(hostIOError(parent.error));
  return openHostFileAt(parent.fd.get(), nameOf(path));
}

// At most `limit` + 1 bytes; the context is looked at between chunks, so a
// cancelled request stops reading within one chunk.
std::expected<std::string, rp::OperationResult> readHostBytes(const base::Context& ctx, int fd,
                                                              int64_t limit) {
  std::string out;
  // The extra byte tells a file of exactly `limit` bytes from a longer one. With a limit of 5, six
  // bytes read mean too large. This also catches a file that grew after its size was checked.
  const size_t cap = static_cast<size_t>(limit) + 1;
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    if (ctx.Done()) return std::unexpected(cancelled());
    if (out.size() >= cap) break;
    const size_t want = std::min(kChunk, cap - out.size());
    const size_t have = out.size();
    out.resize(have + want);
    // The offset is the number of bytes gathered so far and the descriptor's own position is not
    // used, so each call of this function reads from the start of the file.
    ssize_t n = ::pread(fd, out.data() + have, want, static_cast<off_t>(have));
    if (n < 0) {
      // Takes back the space added for this chunk. Left in, its zero bytes would pass for content
      // and shift the offset of the retry.
      out.resize(have);
      if (errno == EINTR) continue;
      return std::unexpected(hostIOError(errno));
    }
    out.resize(have + static_cast<size_t>(n));
    // A short read is not the end of the file, only a read of 0 bytes is.
    if (n == 0) break;
  }
  if (ctx.Done()) return std::unexpected(cancelled());
  if (out.size() > static_cast<size_t>(limit)) {
    return std::unexpected(fail("file exceeds the preview size limit", "too_large"));
  }
  return out;
}

// The text read of a file about to be saved.
std::expected<std::string, rp::OperationResult> readHostTextFile(const base::Context& ctx,
                                                                 const HostFile& f) {
  if (S_ISDIR(f.st.st_mode)) return std::unexpected(fail("path is a directory", "is_directory"));
  // An early refusal by the size at the open; `readHostBytes` applies the same limit again to the
  // bytes it really gets.
  if (f.st.st_size > kDefaultMaxBytes) {
    return std::unexpected(fail("content exceeds 1MB limit", "too_large"));
  }
  auto bytes = readHostBytes(ctx, f.fd.get(), kDefaultMaxBytes);
  if (!bytes) return bytes;
  if (isBinaryContent(*bytes)) {
    return std::unexpected(fail("only text files can be edited", "unsupported_file"));
  }
  return bytes;
}

// Text and identity come from one descriptor, so `replaceHostText` compares two facts about the
// same file.
struct TextAt {
  std::string bytes;
  struct stat st {};
};

std::expected<TextAt, rp::OperationResult> readHostTextAt(const base::Context& ctx, int dir,
                                                          const std::string& name) {
  auto f = openHostFileAt(dir, name);
  if (!f) return std::unexpected(f.error());
  auto bytes = readHostTextFile(ctx, *f);
  if (!bytes) return std::unexpected(bytes.error());
  return TextAt{std::move(*bytes), f->st};
}

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

bool noXattrSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Fetches the name list and each value in two calls, first the size and then the data. A
// filesystem without extended attributes gives an empty map rather than an error, so files there
// can still be saved.
base::Result<std::map<std::string, std::string>> readHostXattrs(int fd) {
  std::map<std::string, std::string> out;
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) {
    if (noXattrSupport(errno)) return out;
    return base::Fail(sysError("flistxattr", errno));
  }
  if (static_cast<size_t>(size) > kMaxXattrBytes) {
    return base::Fail(base::Error::New("file metadata exceeds save limit"));
  }
  std::string names(static_cast<size_t>(size), '\0');
  // The list can change between the two calls. If it outgrew the buffer the call fails and the
  // read is given up; if it shrank, the string is cut to what came back.
  ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
  if (n < 0) return base::Fail(sysError("flistxattr", errno));
  names.resize(static_cast<size_t>(n));
  // Names and values share one allowance: 100 bytes of names leave 16777116 for all values.
  size_t budget = kMaxXattrBytes - names.size();
  size_t i = 0;
  while (i < names.size()) {
    // The kernel returns names that each end in a NUL, so "user.a\0user.b\0" is cut into "user.a"
    // and "user.b".
    size_t end = names.find('\0', i);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(i, end - i);
    i = end + 1;
    if (name.empty()) continue;
    ssize_t v = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (v < 0) return base::Fail(sysError("fgetxattr", errno));
    if (static_cast<size_t>(v) > budget) {
      return base::Fail(base::Error::New("file metadata exceeds save limit"));
    }
    std::string value(static_cast<size_t>(v), '\0');
    // An empty value is stored as it is, since a second call with size 0 would just ask for the
    // size again.
    if (v > 0) {
      ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (got < 0) return base::Fail(sysError("fgetxattr", errno));
      // A value that became shorter between the calls is caught here; one that became longer has
      // already failed for lack of room.
      if (got != v) return base::Fail(base::Error::New("file metadata changed while reading"));
    }
    budget -= static_cast<size_t>(v);
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

base::Result<HostFileMetadata> readHostFileMetadata(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::New("file ownership is unavailable"));
  HostFileMetadata m;
  // The full mode with the file type bits, so comparing two records also compares the kind of
  // file.
  m.mode = st.st_mode;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  VM_ASSIGN_OR_RETURN(m.attributes, readHostXattrs(fd));
  // Linux keeps POSIX ACLs among the extended attributes; there is no
  // separate security record to carry.
  return m;
}

base::Status applyHostFileMetadata(int fd, const HostFileMetadata& m) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::New("file ownership is unavailable"));
  // Skipped when owner and group already match, so saving one's own file usually needs no right to
  // change ownership.
  if (st.st_uid != m.uid || st.st_gid != m.gid) {
    if (::fchown(fd, m.uid, m.gid) != 0) return base::Fail(sysError("fchown", errno));
  }
  // Comes after the chown, which can clear the set-user-id and set-group-id bits. The mask drops
  // the file type: 0100644 becomes 0644.
  if (::fchmod(fd, m.mode & 07777) != 0) return base::Fail(sysError("fchmod", errno));
  VM_ASSIGN_OR_RETURN(auto current, readHostXattrs(fd));
  // A new file can start with attributes the original lacks, for example an ACL inherited from its
  // directory. They are removed so that both sets end up equal.
  for (const auto& [name, value] : current) {
    if (m.attributes.contains(name)) continue;
    if (::fremovexattr(fd, name.c_str()) != 0) return base::Fail(sysError("fremovexattr", errno));
  }
  // Comes after the chown and chmod, because a chown drops file capabilities and a chmod rewrites
  // the mask of an ACL, and both are stored as attributes. Flag 0 creates a missing attribute or
  // replaces an existing one.
  for (const auto& [name, value] : m.attributes) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return base::Fail(sysError("fsetxattr", errno));
    }
  }
  return base::Ok();
}

// Reads the result back instead of relying on the calls having succeeded. The returned record is
// the original's, which `replaceHostText` compares once more just before the rename.
base::Result<HostFileMetadata> copyHostFileMetadata(int src, int dst) {
  VM_ASSIGN_OR_RETURN(HostFileMetadata m, readHostFileMetadata(src));
  VM_RETURN_IF_ERROR(applyHostFileMetadata(dst, m));
  VM_ASSIGN_OR_RETURN(HostFileMetadata got, readHostFileMetadata(dst));
  if (!(got == m))
    return base::Fail(base::Error::New("staged file metadata does not match original"));
  return m;
}

base::Status writeAndSyncHostContent(int fd, std::string_view bytes) {
  if (int err = internal::writeAll(fd, bytes); err != 0) return base::Fail(sysError("write", err));
  if (::fsync(fd) != 0) return base::Fail(sysError("fsync", errno));
  return base::Ok();
}

// Checks the form of the request first, then project and session, then the lease. A save calls
// this three times, so a cancellation, or a lease that the guard no longer accepts, still stops it
// before the rename.
rp::OperationResult Service::checkHostAccess(const base::Context& ctx, std::string_view operation,
                                             const rp::FSOperationRequest& req) const {
  if (ctx.Done()) return cancelled();
  const std::string& p = req.path;
  // A path that cleaning would alter, such as "/a/../b", is refused rather than rewritten, so the
  // text compared with the lease is the text that is opened. A NUL is refused because the system
  // calls would end the path there and open a shorter one.
  if (req.path_scope != "host" || p.empty() || p.find('\0') != std::string::npos || p[0] != '/' ||
      base::CleanPath(p) != p) {
    return fail("an exact absolute path without traversal is required", "invalid_path");
  }
  const auto& s = req.scope;
  const auto& pr = req.project;
  if (s.runner_id != "local" || !s.environment_id.empty() || s.workspace_id.empty() ||
      s.workspace_project_id.empty() || s.session_id.empty() ||
      pr.workspace_project_id != s.workspace_project_id || pr.session_id != s.session_id ||
      pr.workdir_hint.empty() || pr.workdir_hint[0] != '/') {
    return fail("host files require an explicit local project and session",
                "capability_scope_mismatch");
  }
  // Reads, raw reads and listings share one capability; the exact operation compared with the
  // lease below tells them apart.
  const std::string_view capability = operation == "fs/write" ? "fs.write" : "fs.read";
  if (auto g = guard_.Check(capability, req.scope, req.lease, true); !g.ok) return g;
  // Both must match to the letter: a lease for "fs/read" on "/a/b" grants neither "/a/b/c" nor
  // "fs/write". The dereference relies on the guard having refused a request without a lease.
  if (!req.lease->file_access || req.lease->file_access->path != p ||
      req.lease->file_access->operation != operation) {
    return fail("lease does not grant this exact file operation", "capability_denied");
  }
  return {.ok = true};
}

rp::FSReadResponse Service::readHost(const base::Context& ctx, const rp::FSReadRequest& req) const {
  const auto& head = req.fs_operation_request;
  rp::FSReadResponse out;
  // These three come from the text of the path alone, so a refusal carries them too.
  out.path = head.path;
  out.language = detectLanguage(head.path);
  out.mime_type = detectMimeType(head.path);
  if (auto a = checkHostAccess(ctx, "fs/read", head); !a.ok) {
    out.operation_result = a;
    return out;
  }
  auto f = openHostFile(head.path);
  if (!f) {
    out.operation_result = f.error();
    return out;
  }
  // A directory is not an error here: it comes back ok and marked binary, without content or
  // revision.
  if (S_ISDIR(f->st.st_mode)) {
    out.operation_result.ok = true;
    out.binary = true;
    out.mime_type = "inode/directory";
    out.language = "plaintext";
    return out;
  }
  // A request can lower the limit but not raise it: 500 stays 500, while 0, a negative value or
  // one above the default gives the default.
  const int64_t limit = req.max_size_bytes >= 1 && req.max_size_bytes < kDefaultMaxBytes
                            ? req.max_size_bytes
                            : kDefaultMaxBytes;
  // Answered as ok with the real size but no content. The revision stays empty as well, and
  // `writeHost` refuses a save without one.
  if (f->st.st_size > limit) {
    out.operation_result.ok = true;
    out.binary = true;
    out.size = f->st.st_size;
    return out;
  }
  auto bytes = readHostBytes(ctx, f->fd.get(), limit);
  if (!bytes) {
    out.operation_result = bytes.error();
    return out;
  }
  out.operation_result.ok = true;
  out.size = static_cast<int64_t>(bytes->size());
  // Taken before the move below empties the bytes. A later save must send this value back as its
  // expected revision.
  out.revision = hostRevision(*bytes);
  out.binary = isBinaryContent(*bytes);
  if (!out.binary) out.content = std::move(*bytes);
  return out;
}

rp::FSRawReadResponse Service::rawReadHost(const base::Context& ctx,
                                           const rp::FSRawReadRequest& req) const {
  const auto& head = req.fs_operation_request;
  rp::FSRawReadResponse out;
  out.path = head.path;
  out.mime_type = detectMimeType(head.path);
  if (auto a = checkHostAccess(ctx, "fs/raw/read", head); !a.ok) {
    out.operation_result = a;
    return out;
  }
  auto f = openHostFile(head.path);
  if (!f) {
    out.operation_result = f.error();
    return out;
  }
  if (S_ISDIR(f->st.st_mode)) {
    out.operation_result = fail("path is a directory", "is_directory");
    return out;
  }
  // Unlike `readHost`, this road reports an oversized file as an error, not as an ok reply without
  // content.
  if (f->st.st_size > kRawReadLimit) {
    out.operation_result = fail("file exceeds the 16MB raw preview limit", "too_large");
    return out;
  }
  auto bytes = readHostBytes(ctx, f->fd.get(), kRawReadLimit);
  out.mod_time = modTime(f->st);
  if (!bytes) {
    out.operation_result = bytes.error();
    return out;
  }
  out.operation_result.ok = true;
  out.size = static_cast<int64_t>(bytes->size());
  out.content = std::move(*bytes);
  return out;
}

rp::FSListResponse Service::listHost(const base::Context& ctx, const rp::FSListRequest& req) const {
  const auto& head = req.fs_operation_request;
  rp::FSListResponse out;
  out.entries = std::vector<rp::FileEntry>{};
  if (auto a = checkHostAccess(ctx, "fs/list", head); !a.ok) {
    out.operation_result = a;
    return out;
  }
  auto f = openHostFile(head.path);
  if (!f) {
    out.operation_result = f.error();
    return out;
  }
  if (!S_ISDIR(f->st.st_mode)) {
    out.operation_result = fail("path is not a directory", "not_directory");
    return out;
  }
  DIR* dir = ::fdopendir(f->fd.release());
  if (dir == nullptr) {
    out.operation_result = hostIOError(errno);
    return out;
  }
  std::vector<rp::FileEntry> entries;
  // `readdir` returns null both at the end and on an error and sets errno just for the error, so
  // errno is cleared here and again after each entry added, where the stat call may have set it.
  errno = 0;
  bool too_many = false;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Tested before adding, so a directory with exactly the limit passes and the next entry ends
    // the loop. "." and ".." do not count.
    if (entries.size() == kHostListLimit) {
      too_many = true;
      break;
    }
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems leave the type out, so the entry is looked up without following links; a
    // failed lookup counts as a file. A link to a directory is listed as a file on both roads.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // The root already ends in a slash: "/" gives "/etc", while "/a" gives "/a/etc".
    std::string path = head.path == "/" ? "/" + name : head.path + "/" + name;
    entries.push_back(
        {.name = std::move(name), .path = std::move(path), .type = is_dir ? "dir" : "file"});
    errno = 0;
  }
  // Saved before `closedir`, which may change errno. After the early break errno says nothing
  // about `readdir` and is ignored.
  int err = too_many ? 0 : errno;
  ::closedir(dir);
  if (err != 0) {
    out.operation_result = hostIOError(err);
    return out;
  }
  if (too_many) {
    out.operation_result = fail(
        "directory contains more than 2000 entries; open a more specific path", "too_many_entries");
    return out;
  }
  sortFileEntries(entries);
  out.operation_result.ok = true;
  out.entries = std::move(entries);
  // For "/" the parent equals the path itself, and the field stays unset.
  if (std::string parent = parentOf(head.path); parent != head.path) out.parent_path = parent;
  return out;
}

rp::FSWriteResponse Service::writeHost(const base::Context& ctx, const rp::FSWriteRequest& req) {
  const auto& head = req.fs_operation_request;
  rp::FSWriteResponse out;
  rp::FSReadResponse& file = out.fs_read_response;
  if (auto a = checkHostAccess(ctx, "fs/write", head); !a.ok) {
    file.operation_result = a;
    return out;
  }
  if (req.expected_revision.empty()) {
    file.operation_result = fail("reload the file before saving", "revision_required");
    return out;
  }
  if (static_cast<int64_t>(req.content.size()) > kDefaultMaxBytes) {
    file.operation_result = fail("content exceeds 1MB limit", "too_large");
    return out;
  }
  if (isBinaryContent(req.content)) {
    file.operation_result = fail("only text files can be edited", "unsupported_file");
    return out;
  }
  {
    // Keeps two saves through this service from both passing the revision checks and then
    // replacing each other's text. Other programs do not take this lock; the repeated checks in
    // `replaceHostText` look for their changes.
    std::lock_guard lock(host_write_mu_);
    if (auto saved = replaceHostText(ctx, req); !saved.ok) {
      file.operation_result = saved;
      return out;
    }
  }
  file.operation_result.ok = true;
  file.path = head.path;
  // The reply is built from the request rather than from another read, so its revision belongs to
  // the saved bytes and serves for the next save.
  file.content = req.content;
  file.size = static_cast<int64_t>(req.content.size());
  file.language = detectLanguage(head.path);
  file.mime_type = detectMimeType(head.path);
  file.revision = hostRevision(req.content);
  return out;
}

// Writes the new text to a staged file in the same directory, gives it the original's metadata and
// renames it over the original, so a reader of the name finds the old text or the new one in full.
// Before each later stage it checks that the original is still the file the caller loaded. The
// returns before the rename leave the original as it was. Call it with `host_write_mu_` held.
rp::OperationResult Service::replaceHostText(const base::Context& ctx,
                                             const rp::FSWriteRequest& req) {
  const auto& head = req.fs_operation_request;
  const std::string name = nameOf(head.path);
  FdResult parent = OpenDirectory(parentOf(head.path));
  if (!parent) return hostIOError(parent.error);
  // The names below are resolved against this open directory, so renaming a directory further up
  // during the save does not lead it elsewhere.
  const int r = parent.fd.get();
  // The directory itself, for the rename and its flush.
  UniqueFd d(::openat(r, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return hostIOError(errno);

  auto first = readHostTextAt(ctx, r, name);
  if (!first) return first.error();
  if (hostRevision(first->bytes) != req.expected_revision) {
    return fail("file changed on disk; reload it before saving", "revision_conflict");
  }
  const std::string staged = internal::stagedSaveName();
  // O_EXCL makes the create fail if the name is taken, so nothing that already exists is written
  // to. Mode 0600 keeps the text private until the original's mode is applied, and staging beside
  // the original keeps the rename within one filesystem.
  UniqueFd s(::openat(r, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!s) return fail("could not prepare file save", "write_failed");
  bool renamed = false;
  UniqueFd t;
  // Every road but a finished rename removes the staged file.
  base::ScopeExit cleanup([dir = r, &staged, &renamed] {
    if (!renamed) ::unlinkat(dir, staged.c_str(), 0);
  });

  const auto changed = [] {
    return fail("file changed while saving; reload it before saving", "revision_conflict");
  };
  auto write = write_host_content_ ? write_host_content_ : writeAndSyncHostContent;
  if (!write(s.get(), req.content)) {
    return fail("failed to save file; original content is unchanged", "write_failed");
  }
  if (auto a = checkHostAccess(ctx, "fs/write", head); !a.ok) return a;
  auto target = openHostFileAt(r, name);
  if (!target) return changed();
  // Held open past the rename: while it is, the inode cannot be freed and its number given to a
  // new file, which the identity check further down depends on.
  t = std::move(target->fd);
  // A program that saves by renaming leaves a new inode under the name. That counts as a change
  // even with equal text, since the new file can have metadata of its own.
  if (target->st.st_dev != first->st.st_dev || target->st.st_ino != first->st.st_ino) {
    return changed();
  }
  if (S_ISDIR(target->st.st_mode) || target->st.st_size > kDefaultMaxBytes) return changed();
  // The same inode can have been rewritten in place, so the text is compared as well.
  if (auto again = readHostBytes(ctx, t.get(), kDefaultMaxBytes);
      !again || isBinaryContent(*again) || hostRevision(*again) != req.expected_revision) {
    return changed();
  }
  auto copy = copy_host_metadata_ ? copy_host_metadata_ : copyHostFileMetadata;
  auto meta = copy(t.get(), s.get());
  if (!meta) {
    return fail("could not preserve file metadata; original content is unchanged", "write_failed");
  }
  // The writer synced the text, but owner, mode and attributes were set after that. They must
  // reach the disk before the name points at this file.
  if (::fsync(s.get()) != 0) {
    return fail("failed to sync staged file; original content is unchanged", "write_failed");
  }
  // Closed by hand, because some filesystems report a failed write only at the close.
  if (s.reset() != 0) {
    return fail("failed to close staged file; original content is unchanged", "write_failed");
  }
  if (auto a = checkHostAccess(ctx, "fs/write", head); !a.ok) return a;
  // Looks once more by name, since copying the metadata and syncing took time in which another
  // program may have saved.
  auto third = readHostTextAt(ctx, r, name);
  if (!third || third->st.st_dev != first->st.st_dev || third->st.st_ino != first->st.st_ino ||
      hostRevision(third->bytes) != req.expected_revision) {
    return changed();
  }
  // Without this, a chmod made since the copy would be undone by the rename.
  auto now = readHostFileMetadata(t.get());
  if (!now || !(*now == *meta)) {
    return fail("file metadata changed while saving; reload it before saving", "revision_conflict");
  }
  if (::renameat(d.get(), staged.c_str(), d.get(), name.c_str()) != 0) {
    return fail("could not replace file; original content is unchanged", "write_failed");
  }
  // The staged name is gone after the rename, so the cleanup must leave it alone.
  renamed = true;
  // A save reported done must survive a crash: the rename reaches the disk.
  (void)::fsync(d.get());
  return {.ok = true};
}

}  // namespace velmora::fsops
