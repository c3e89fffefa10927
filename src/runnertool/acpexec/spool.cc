/*
 * Stores the attachments of a dispatched turn in a private tree below the temporary directory, one
 * scope per chat and one batch per turn, and removes batches the chat has moved past. Prepare
 * takes the scope lock, numbers a new batch one above the highest record on disk, and writes its
 * lease, owner record and files. The turn it returns keeps the scope descriptor and the lease
 * until Finish, which retakes the scope lock, leaves a marker unless the turn failed, drops the
 * lease and releases old batches. Both read the records back from disk under that lock.
 */
#include "runnertool/acpexec/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace velmora::acpexec {
namespace {

using workspacefs::FdResult;
using workspacefs::OpenBeneath;
using workspacefs::UniqueFd;

constexpr std::string_view kSpoolPrefix = "velmora-runner-attachment-spool-";
constexpr std::string_view kBatchPrefix = "batch-";
// The scope lock lies in the scope directory, where IsBatchName passes over it; the four names
// after it lie inside a batch.
constexpr const char* kScopeLock = ".scope.lock";
constexpr const char* kActive = ".active";
constexpr const char* kOwner = ".owner.json";
constexpr const char* kCompleted = ".completed";
constexpr const char* kCancelled = ".cancelled";
constexpr size_t kOwnerRecordLimit = 16384;
// Locks are polled rather than waited for in the system, so that a context can end the wait.
constexpr auto kLockPoll = std::chrono::milliseconds(5);
constexpr auto kFinishWait = std::chrono::seconds(5);

// Takes the error number as an argument, because the open helpers return theirs and a later call
// may overwrite errno.
base::Error SysError(std::string_view op, std::string_view name, int err) {
  return base::Errorf("{} {}: {}", op, name, std::strerror(err));
}

// The text of this object is hashed into the scope directory's name, so the key order counts. An
// ordered object keeps account, workspace, chat; a sorted one would put the chat second, and
// batches already on disk would no longer be found.
nlohmann::ordered_json ScopeJSON(const AttachmentScope& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account_id"] = s.account_id;
  j["workspace_id"] = s.workspace_id;
  j["chat_id"] = s.chat_id;
  return j;
}

// An empty TMPDIR counts as unset. A relative one is passed on and refused by OpenAttachmentScope.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return "/tmp";
  return t;
}

// Only the directory's own owner may use it, and nobody else may look in.
// Another local user may have made ours first: the way out is another
// temporary directory.
base::Status ValidateAttachmentDirectory(const struct stat& st, std::string_view name) {
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::New(
        "attachment spool directory is not owned by the current user (set TMPDIR to choose "
        "another folder)"));
  }
  // A single group or other bit is enough to refuse: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("attachment spool directory is not private: {}", name));
  }
  return base::Ok();
}

// Creates (or finds) `name` in `parent` and opens it, refusing anything but a
// private directory of ours. The opened descriptor is checked again, so a
// swap between the check and the open cannot hand us someone else's tree.
base::Result<UniqueFd> EnsureAttachmentDirectory(int parent, const std::string& name,
                                                 const std::string& abs) {
  if (!abs.starts_with('/')) {
    return base::Fail(base::Error::New("attachment directory is not absolute"));
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(SysError("mkdir", abs, errno));
  }
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SysError("lstat", abs, errno));
  }
  const auto not_real = [&] {
    return base::Fail(base::Errorf("attachment spool directory is not a real directory: {}", name));
  };
  if (!S_ISDIR(st.st_mode)) return not_real();
  VM_RETURN_IF_ERROR(ValidateAttachmentDirectory(st, name));
  FdResult fd = OpenBeneath(parent, name, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // These errors mean that the name stopped being a plain directory below the parent after the
    // check above, so they get the same message as a failed type check.
    if (fd.error == ELOOP || fd.error == ENOTDIR || fd.error == EXDEV) return not_real();
    return base::Fail(SysError("open", abs, fd.error));
  }
  if (::fstat(fd.fd.get(), &st) != 0) return base::Fail(SysError("fstat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return not_real();
  VM_RETURN_IF_ERROR(ValidateAttachmentDirectory(st, name));
  return std::move(fd.fd);
}

struct OpenedScope {
  UniqueFd fd;
  std::string dir;
};

base::Result<OpenedScope> OpenAttachmentScope(const AttachmentScope& scope) {
  std::string spool_name = AttachmentSpoolDirectoryName();
  std::string tmp = TempDir();
  if (!tmp.starts_with('/')) {
    return base::Fail(base::Error::New("temporary directory is not absolute"));
  }
  FdResult tmp_fd = workspacefs::OpenDirectory(tmp);
  if (!tmp_fd) return base::Fail(SysError("open", tmp, tmp_fd.error));
  std::string spool_dir = base::CleanPath(tmp + "/" + spool_name);
  VM_ASSIGN_OR_RETURN(UniqueFd spool_fd,
                      EnsureAttachmentDirectory(tmp_fd.fd.get(), spool_name, spool_dir));
  std::string scope_name = AttachmentScopeDirectoryName(scope);
  std::string scope_dir = base::CleanPath(spool_dir + "/" + scope_name);
  VM_ASSIGN_OR_RETURN(UniqueFd scope_fd,
                      EnsureAttachmentDirectory(spool_fd.get(), scope_name, scope_dir));
  return OpenedScope{std::move(scope_fd), std::move(scope_dir)};
}

// Opens (creating) `name` in `dir` and takes its exclusive flock. An empty
// descriptor means the lock is held elsewhere and `wait` was off.
base::Result<UniqueFd> LockAttachmentFile(const base::Context& ctx, int dir, const char* name,
                                          bool wait) {
  const auto not_regular = [] {
    return base::Fail(base::Error::New("attachment lease is not a regular file"));
  };
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return not_regular();
  } else if (errno != ENOENT) {
    return base::Fail(SysError("lstat", name, errno));
  }
  // Non-blocking so a FIFO swapped in after the check cannot stall the open.
  FdResult f = OpenBeneath(dir, name, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!f) {
    if (f.error == ELOOP) return not_regular();
    return base::Fail(SysError("open", name, f.error));
  }
  if (::fstat(f.fd.get(), &st) != 0) return base::Fail(SysError("fstat", name, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  for (;;) {
    // The lock belongs to this opening of the file, and closing the descriptor, as the end of the
    // process also does, gives it up. A second opening conflicts even within this process, which
    // is what lets a release see the leases of turns this process runs.
    if (::flock(f.fd.get(), LOCK_EX | LOCK_NB) == 0) return std::move(f.fd);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK && err != EAGAIN) return base::Fail(SysError("flock", name, err));
    if (!wait) return UniqueFd{};
    if (ctx.WaitFor(kLockPoll)) {
      VM_RETURN_IF_ERROR(ctx.Err());
    }
  }
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "batch-" and a UUID exactly in canonical lower-case form; anything else in
// a scope directory is not ours to touch.
bool IsBatchName(std::string_view name) {
  if (!name.starts_with(kBatchPrefix)) return false;
  std::string_view id = name.substr(kBatchPrefix.size());
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsLowerHex(id[i])) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> ListNames(int dir, std::string_view what) {
  // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
  // Both share one read position, hence the rewind: Finish lists through the same scope descriptor
  // as Prepare did and would otherwise start at the end.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(SysError("dup", what, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return base::Fail(SysError("opendir", what, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells the two apart, so
  // it must be zero before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(SysError("readdir", what, err));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<UniqueFd> OpenBatch(int scope_fd, const std::string& batch) {
  FdResult fd = OpenBeneath(scope_fd, batch, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(SysError("open", batch, fd.error));
  return std::move(fd.fd);
}

std::optional<AttachmentBatchRecord> DecodeRecord(std::string_view text) {
  auto parsed = base::ParseJSON(base::TrimSpace(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  AttachmentBatchRecord r;
  auto version = j.find("version");
  auto batch = j.find("batch");
  auto scope = j.find("scope");
  auto seq = j.find("seq");
  if (version == j.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  if (batch == j.end() || !batch->is_string()) return std::nullopt;
  if (seq == j.end() || !seq->is_number_unsigned()) return std::nullopt;
  if (scope == j.end() || !scope->is_object()) return std::nullopt;
  // A missing id counts as empty, but one of the wrong type is refused here, because value() below
  // would throw on it.
  for (const char* key : {"account_id", "workspace_id", "chat_id"}) {
    auto it = scope->find(key);
    if (it != scope->end() && !it->is_string()) return std::nullopt;
  }
  r.batch = batch->get<std::string>();
  r.seq = seq->get<uint64_t>();
  r.scope.account_id = scope->value("account_id", "");
  r.scope.workspace_id = scope->value("workspace_id", "");
  r.scope.chat_id = scope->value("chat_id", "");
  return r;
}

// A batch whose record is too large, malformed or for another scope is in neither list, so it does
// not count for the numbering and a release leaves it alone.
struct ScopeContents {
  std::vector<AttachmentBatchRecord> records;  // accepted, in name order
  std::vector<std::string> orphans;            // batches without an owner record
};

// Reads the owner records back from disk. A batch whose owner record is
// missing or empty was cut short by a crash during admission; it is listed
// apart so a release can reclaim it once it is clearly abandoned.
base::Result<ScopeContents> ReadAttachmentRecords(int scope_fd, const AttachmentScope& scope) {
  VM_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(scope_fd, "scope directory"));
  ScopeContents out;
  for (const std::string& name : names) {
    if (!IsBatchName(name)) continue;
    struct stat st {};
    if (::fstatat(scope_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    // A batch we cannot look into has no owner record we can read.
    auto batch = OpenBatch(scope_fd, name);
    if (!batch) continue;
    // A missing record makes an orphan; another failure proves nothing about the batch, so it is
    // passed over.
    if (::fstatat(batch->get(), kOwner, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) out.orphans.push_back(name);
      continue;
    }
    // Larger than any record we write: not ours, and not worth parsing.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kOwnerRecordLimit)) continue;
    if (st.st_size == 0) {
      out.orphans.push_back(name);
      continue;
    }
    FdResult f = OpenBeneath(batch->get(), kOwner, O_RDONLY | O_NONBLOCK);
    if (!f) return base::Fail(SysError("open", name + "/" + kOwner, f.error));
    std::string text(kOwnerRecordLimit, '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(f.fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Stops at the end of the file or on a read error. Text cut off inside the object then fails
      // to decode, and the batch is passed over.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    std::optional<AttachmentBatchRecord> r = DecodeRecord(text);
    // The record must name the directory it lies in and this very scope. Number 0 is not given
    // out, as admission starts at 1.
    if (!r || r->batch != name || r->scope != scope || r->seq == 0) continue;
    out.records.push_back(std::move(*r));
  }
  return out;
}

// Removes `name` below `dir` depth first, never following a link: a link an
// agent planted in its batch goes, its target stays.
base::Status RemoveTree(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(SysError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    FdResult sub = OpenBeneath(dir, name, O_RDONLY | O_DIRECTORY);
    if (!sub) return base::Fail(SysError("open", path, sub.error));
    VM_ASSIGN_OR_RETURN(std::vector<std::string> entries, ListNames(sub.fd.get(), path));
    // The names come sorted, and "." sorts before digits, so the owner record goes before the
    // numbered files. If a removal fails among those files, the batch is left without a record and
    // later counts as an orphan.
    for (const std::string& e : entries) {
      VM_RETURN_IF_ERROR(RemoveTree(sub.fd.get(), e, path + "/" + e));
    }
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return base::Fail(SysError("remove", path, errno));
  }
  return base::Ok();
}

base::Status RemoveAttachmentBatch(int scope_fd, const std::string& batch) {
  return RemoveTree(scope_fd, batch, batch);
}

base::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates `name` in `dir` (it must not exist), writes `data`, optionally
// flushes it, and closes it; the first failure wins.
base::Status CreateFileAt(int dir, const std::string& name, std::string_view data, bool sync) {
  // The system would see only the part before a NUL, a file other than the
  // path the agent is told.
  if (name.find('\0') != std::string::npos) {
    return base::Fail(SysError("create", base::Quote(name), EINVAL));
  }
  FdResult f = OpenBeneath(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return base::Fail(SysError("create", name, f.error));
  base::Status st = WriteAll(f.fd.get(), data, name);
  if (st && sync && ::fsync(f.fd.get()) != 0) st = base::Fail(SysError("fsync", name, errno));
  // Closing by hand lets a late write error be reported. A file that failed stays in place;
  // Prepare then removes the whole batch.
  int close_err = f.fd.reset();
  if (st && close_err != 0) st = base::Fail(SysError("close", name, close_err));
  return st;
}

base::Status WriteDispatchAttachmentsAt(int batch_fd, const std::string& batch_path,
                                        const std::vector<runnerproto::AttachmentPayload>& items,
                                        std::vector<acp::ACPAttachment>& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    std::string base_name = RunnerAttachmentName(items[i].name, i + 1);
    // The number keeps equal names apart: two files called "a.txt" become "001-a.txt" and
    // "002-a.txt". The agent is given the plain name along with the numbered path.
    std::string file = fmt::format("{:03d}-{}", i + 1, base_name);
    VM_RETURN_IF_ERROR(CreateFileAt(batch_fd, file, items[i].data, false));
    out.push_back(
        acp::ACPAttachment{base_name, batch_path + "/" + file, base::Trimmed(items[i].mime_type)});
  }
  return base::Ok();
}

// The dispatch may state what the bytes should be; a transfer that lost or
// changed bytes must not reach the agent as if it were the user's file.
base::Status CheckAttachments(const std::vector<runnerproto::AttachmentPayload>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& a = items[i];
    // Zero means that no size was stated, so it is not compared, even when bytes arrived.
    if (a.size_bytes != 0 && static_cast<uint64_t>(a.size_bytes) != a.data.size()) {
      return base::Fail(base::Errorf("attachment {} {}: size_bytes {} but {} bytes received", i + 1,
                                     base::Quote(a.name), a.size_bytes, a.data.size()));
    }
    // Upper-case digits and outer spaces are accepted. An empty value is skipped, but one of
    // blanks alone is compared and fails.
    if (!a.sha256.empty() &&
        base::ToLowerASCII(base::TrimSpace(a.sha256)) != base::Sha256Hex(a.data)) {
      return base::Fail(base::Errorf("attachment {} {}: sha256 does not match the bytes received",
                                     i + 1, base::Quote(a.name)));
    }
  }
  return base::Ok();
}

// Removes what the chat has moved past: every batch up to the highest
// completed or cancelled one, unless some batch of the chat is still in use.
base::Status ReleaseCompletedAttachmentBatches(int scope_fd, const AttachmentScope& scope) {
  VM_ASSIGN_OR_RETURN(ScopeContents contents, ReadAttachmentRecords(scope_fd, scope));
  const base::Context bg = base::Context::Background();
  std::optional<uint64_t> highest;
  for (const AttachmentBatchRecord& r : contents.records) {
    VM_ASSIGN_OR_RETURN(UniqueFd batch, OpenBatch(scope_fd, r.batch));
    VM_ASSIGN_OR_RETURN(UniqueFd lease, LockAttachmentFile(bg, batch.get(), kActive, false));
    if (!lease) return base::Ok();
    // The lease was only probed. It cannot be taken again before the removal below, because turns
    // take their leases under the scope lock, which the caller holds here.
    lease.reset();
    const auto marked = [&](const char* name) {
      struct stat st {};
      return ::fstatat(batch.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    // With batch 1 failed, 2 completed and 3 failed, the highest is 2: batches 1 and 2 go, and 3
    // stays until a later turn is completed or cancelled.
    if (marked(kCompleted) || marked(kCancelled)) highest = std::max(highest.value_or(0), r.seq);
  }
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : contents.orphans) {
    struct stat st {};
    if (::fstatat(scope_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime < AttachmentLifetimes::kOrphanAge) continue;
    // Reclaiming is best effort: what cannot be opened or locked stays.
    auto batch = OpenBatch(scope_fd, name);
    if (!batch) continue;
    auto lease = LockAttachmentFile(bg, batch->get(), kActive, false);
    if (!lease || !*lease) continue;
    lease->reset();
    VM_RETURN_IF_ERROR(RemoveAttachmentBatch(scope_fd, name));
  }
  if (!highest) return base::Ok();
  for (const AttachmentBatchRecord& r : contents.records) {
    if (r.seq <= *highest) VM_RETURN_IF_ERROR(RemoveAttachmentBatch(scope_fd, r.batch));
  }
  return base::Ok();
}

}  // namespace

std::string EncodeAttachmentScope(const AttachmentScope& scope) {
  return base::DumpJSON(ScopeJSON(scope));
}

// DecodeRecord reads these keys back, so the two must change together: a record it refuses leaves
// its batch out of both the numbering and the release.
std::string EncodeAttachmentBatchRecord(const AttachmentBatchRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = r.version;
  j["batch"] = r.batch;
  j["scope"] = ScopeJSON(r.scope);
  j["seq"] = r.seq;
  return base::DumpJSON(j);
}

// The hash gives 64 hex digits whatever the ids hold, so a slash in a chat id or a very long one
// does not shape the path.
std::string AttachmentScopeDirectoryName(const AttachmentScope& scope) {
  return base::Sha256Hex(EncodeAttachmentScope(scope));
}

// The name depends on the user alone, so runners of one user share the directory, while two users
// with the same temporary directory get different names.
std::string AttachmentSpoolDirectoryName() {
  std::string uid = std::to_string(::geteuid());
  return std::string(kSpoolPrefix) + base::Sha256Hex(uid).substr(0, 16);
}

std::string RunnerAttachmentName(std::string_view name, size_t i) {
  std::string n = base::Trimmed(name);
  // Backslashes count as separators too, so "C:\docs\a.pdf" ends up as "a.pdf".
  std::replace(n.begin(), n.end(), '\\', '/');
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  std::string base_name;
  if (n.empty()) {
    base_name = ".";
  } else if (n == "/") {
    base_name = "/";
  } else {
    size_t slash = n.rfind('/');
    base_name = slash == std::string::npos ? n : n.substr(slash + 1);
  }
  // A name with nothing usable left, such as "", ".." or "///", is replaced by its number:
  // "attachment-2" for the second item.
  if (base_name.empty() || base_name == "." || base_name == ".." || base_name == "/") {
    return fmt::format("attachment-{}", i);
  }
  return base_name;
}

base::Result<PreparedAttachments> AttachmentLifetimes::Prepare(
    const base::Context& ctx, const runnerproto::DispatchTurn& dispatch) const {
  if (base::TrimSpace(dispatch.chat_id).empty() || base::TrimSpace(dispatch.workspace_id).empty()) {
    return base::Fail(
        base::Error::New("attachment lifetime requires workspace and thread identity"));
  }
  // Runs before anything is created, so a bad transfer leaves nothing on disk.
  VM_RETURN_IF_ERROR(CheckAttachments(dispatch.attachments));
  AttachmentScope scope{dispatch.account_id, dispatch.workspace_id, dispatch.chat_id};
  VM_ASSIGN_OR_RETURN(OpenedScope opened, OpenAttachmentScope(scope));
  const int root = opened.fd.get();
  // Held until this function returns, so that reading the highest number and writing the next
  // record are one step for other turns of this chat.
  VM_ASSIGN_OR_RETURN(UniqueFd scope_lock, LockAttachmentFile(ctx, root, kScopeLock, true));
  VM_ASSIGN_OR_RETURN(ScopeContents contents, ReadAttachmentRecords(root, scope));
  uint64_t highest = 0;
  // Records 2 and 5 make the new batch number 6. Once a release has removed all records, numbering
  // starts again at 1.
  for (const auto& r : contents.records) highest = std::max(highest, r.seq);
  // Adding one to this value would wrap to 0, which ReadAttachmentRecords refuses.
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return base::Fail(base::Error::New("attachment admission sequence exhausted"));
  }
  auto turn = std::make_unique<AttachmentTurn>();
  turn->record_.batch = std::string(kBatchPrefix) + base::NewUUIDv4();
  turn->record_.scope = scope;
  turn->record_.seq = highest + 1;
  const std::string& batch = turn->record_.batch;
  if (::mkdirat(root, batch.c_str(), 0700) != 0) {
    return base::Fail(SysError("mkdir", opened.dir + "/" + batch, errno));
  }
  auto batch_fd = OpenBatch(root, batch);
  base::Result<UniqueFd> lease = batch_fd
                                     ? LockAttachmentFile(ctx, batch_fd->get(), kActive, true)
                                     : base::Result<UniqueFd>(std::unexpected(batch_fd.error()));
  if (!lease) {
    (void)RemoveAttachmentBatch(root, batch);  // the lock failure is the one to report
    return std::unexpected(lease.error());
  }
  turn->active_ = std::move(*lease);
  std::vector<acp::ACPAttachment> files;
  // Written and flushed before the files: a crash while they are copied then leaves a numbered
  // batch, which a later completed or cancelled turn removes, not an orphan.
  base::Status st = CreateFileAt(batch_fd->get(), kOwner,
                                 EncodeAttachmentBatchRecord(turn->record_) + "\n", true);
  if (st) {
    st = WriteDispatchAttachmentsAt(batch_fd->get(), opened.dir + "/" + batch, dispatch.attachments,
                                    files);
  }
  if (!st) {
    turn->active_.reset();
    batch_fd->reset();
    // If the cleanup fails as well, both errors are reported.
    if (base::Status rm = RemoveAttachmentBatch(root, batch); !rm) {
      return base::Fail(base::Error::Join({st.error(), rm.error()}));
    }
    return std::unexpected(st.error());
  }
  // Moved last, since the attachment paths above still need the directory text, and a failure
  // before this point closes the descriptor by itself.
  turn->root_ = std::move(opened.fd);
  turn->dir_ = std::move(opened.dir);
  return PreparedAttachments{std::move(files), std::move(turn)};
}

base::Status AttachmentLifetimes::Finish(AttachmentTurn* turn, AttachmentTurnEnd end) const {
  // The exchange lets one caller through, so a second Finish, also a concurrent one, does nothing
  // and reports success.
  if (turn == nullptr || turn->finished_.exchange(true)) return base::Ok();
  // A context of its own: the turn's may have ended already, and a cancelled turn must still leave
  // its marker.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kFinishWait);
  // Runs on each return from here on, so the lease and the scope descriptor are given up even when
  // the scope lock is not obtained in time. Being declared before that lock, it runs after the
  // lock is released.
  base::ScopeExit settle([t = turn, &cancel] {
    t->active_.reset();
    t->root_.reset();
    cancel();
  });
  const int root = turn->root_.get();
  VM_ASSIGN_OR_RETURN(UniqueFd scope_lock, LockAttachmentFile(ctx, root, kScopeLock, true));
  // A failed turn leaves no marker, so it does not raise the highest finished number by itself.
  if (end != AttachmentTurnEnd::kFailed) {
    VM_ASSIGN_OR_RETURN(UniqueFd batch, OpenBatch(root, turn->record_.batch));
    VM_RETURN_IF_ERROR(CreateFileAt(
        batch.get(), end == AttachmentTurnEnd::kCompleted ? kCompleted : kCancelled, "", true));
  }
  // The lease must go first: the release tries the lease of each recorded batch, would find this
  // one held by our own turn and would remove nothing.
  if (int err = turn->active_.reset(); err != 0) {
    return base::Fail(SysError("close", std::string(turn->record_.batch) + "/" + kActive, err));
  }
  return ReleaseCompletedAttachmentBatches(root, turn->record_.scope);
}

}  // namespace velmora::acpexec
