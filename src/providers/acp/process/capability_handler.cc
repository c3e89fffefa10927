/*
 * Answers an agent's requests for files, terminals and permission against one work directory. A
 * file request goes through resolve first, which yields the name to audit plus, unless all paths
 * are trusted, a canonical root and a path beneath it; the read or write then works through
 * descriptors opened from that root. Commands go to the terminal registry, which keeps each
 * command and its start time so that a later wait or kill can write the audit entry. The helpers
 * report errno values or errors, and the handler methods turn them into an audit status with a
 * duration before returning them.
 */
#include "providers/acp/process/capability_handler.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_env.h"
#include "base/ids.h"
#include "base/launch_secrets.h"
#include "base/strings.h"
#include "resources/workspacefs/beneath.h"
#include "resources/workspacefs/scoped_fs.h"

namespace velmora::acp {
namespace {

namespace wfs = velmora::workspacefs;
using wfs::FdResult;
using wfs::UniqueFd;

std::string errnoText(int err) { return ::strerror(err); }

// A link met on the way beneath the root: the tree changed after the check.
bool isLinkRefusal(int err) { return err == ELOOP || err == EXDEV; }

// A file that is not there is told apart, for the agent's "new file".
base::Error openFailure(int err) {
  std::string text = "open file: " + errnoText(err);
  // The cause is what callers test with base::Is; the text is built the same way for every errno,
  // so it must not be used to tell the cases apart.
  if (err == ENOENT) return base::Error::WithCause(std::move(text), ErrFileNotFound);
  return base::Error::New(std::move(text));
}

base::Error notRegular(std::string_view op) {
  return base::Errorf("{}: {}", op, wfs::ErrNotRegularFile.message());
}

// The canonical form of `abs` (already absolute and clean): every link of
// its nearest existing ancestor resolved, the missing rest appended.
base::Result<std::string> canonical(const std::string& abs) {
  // Climbs one component at a time. With "/w" a link to "/data" and nothing below it,
  // "/w/new/x.txt" fails twice, leaving tail "new/x.txt" and p "/w"; that resolves, and the result
  // is "/data/new/x.txt".
  std::string p = abs;
  std::string tail;
  while (true) {
    auto r = wfs::EvalSymlinks(p);
    if (r) return tail.empty() ? *r : wfs::JoinPath(*r, tail);
    // Only a missing path makes the loop climb; another failure says nothing about the parent and
    // is returned. The test for "/" ends the loop, as the root has no parent left to try.
    if (!base::Is(r.error(), wfs::ErrNotExist) || p == "/") return base::Fail(r.error());
    const size_t slash = p.rfind('/');
    const std::string name = p.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    // A slash at index 0 means the parent is the root itself; cutting there would leave an empty
    // string instead of "/".
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Every missing directory of the absolute `dir`, mode 0755 (links followed:
// only for a handler that trusts all paths).
int mkdirAll(const std::string& dir) {
  struct stat st {};
  // An existing directory ends the recursion. Something else of that name gives ENOTDIR, since
  // nothing can be created below it.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (int err = mkdirAll(wfs::DirPath(dir)); err != 0) return err;
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0755) {
    (void)::chmod(dir.c_str(), 0755);  // the umask may have narrowed it; best effort
  }
  return 0;
}

// Returns 0 or an errno value. One write may take only part of the data, so the loop drops what
// was written and goes on with the rest; an interrupted call is simply repeated.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Replaces `name` in the open directory `dir` with `content`: staged beside
// it and renamed over, so a failure never leaves half a file. An existing
// file keeps its mode; a new one gets 0644.
base::Status replaceFile(int dir, const std::string& name, std::string_view content) {
  mode_t mode = 0644;
  struct stat old {};
  // The entry itself is examined, not what a link points to. A link is therefore neither a
  // directory nor a regular file here, keeps the default mode, and is replaced by the rename.
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return base::Fail(base::Errorf("{}", errnoText(EISDIR)));
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type bits.
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    // A pipe or a device is replaced by the file like a link would be: the
    // rename never opens what sat there.
  } else if (errno != ENOENT) {
    return base::Fail(base::Errorf("{}", errnoText(errno)));
  }
  // The staged file must sit in the same directory: a rename cannot cross file systems. The random
  // part keeps two writers of one name apart, and O_EXCL below makes the open fail if the name is
  // taken after all.
  const std::string staged = "." + name + ".velmora-" + base::RandomHex(8);
  UniqueFd f(
      ::openat(dir, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return base::Fail(base::Errorf("{}", errnoText(errno)));
  // From here each step runs only while err is 0, so the first failure is the one reported and the
  // target stays untouched unless all steps before the rename succeeded.
  int err = writeAll(f.get(), content);
  // The file was created 0600, so nobody else can open it while it is being filled. fchmod also
  // sets the exact mode, where a mode given to openat would be narrowed by the umask.
  if (err == 0 && ::fchmod(f.get(), mode) != 0) err = errno;
  // The content is flushed before the rename. In the other order a crash could leave the target
  // name pointing at a file whose data never reached the disk.
  if (err == 0 && ::fsync(f.get()) != 0) err = errno;
  // Closing is a step of its own because a file system may report a delayed write error only then;
  // the rename must not happen after one.
  if (err == 0) err = f.reset();
  if (err == 0 && ::renameat(dir, staged.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, staged.c_str(), 0);
    return base::Fail(base::Errorf("{}", errnoText(err)));
  }
  (void)::fsync(dir);  // the rename reaches the disk before the write is reported; best effort
  return base::Ok();
}

// The whole file, at most kMaxReadFileBytes.
base::Result<std::string> readWhole(int fd) {
  // Reads until end of file instead of trusting the size seen by fstat, which may have changed
  // since.
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read file: {}", errnoText(errno)));
    if (n == 0) return out;
    // Tested before the append, so the result never grows past the cap. Exactly 67108864 bytes
    // pass and one more fails, even when the file grew after the caller looked at its size.
    if (static_cast<int64_t>(out.size()) + n > kMaxReadFileBytes) {
      return base::Fail(base::Errorf("read file: file exceeds {} bytes", kMaxReadFileBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Lines `first` (from 1) on, at most `limit` when above zero, joined by
// "\n"; a CR before a line end is dropped.
base::Result<std::string> readLines(int fd, int64_t first, int64_t limit) {
  // The file is read in blocks, and `line` carries an unfinished line from one block to the next.
  // Lines before `first` are also collected, as their ends have to be found to count them, but
  // they are not added to the result.
  std::string out;
  std::string line;
  int64_t number = 0;
  int64_t taken = 0;
  bool done = false;
  auto take = [&](bool ended) -> base::Status {
    ++number;
    // A CR is dropped only when a newline followed it; a last line without a newline keeps its CR.
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (number >= first) {
      // The separator goes in front of each line but the first one taken, so the text has no
      // trailing newline. It is added before the size test and is thus counted.
      if (taken > 0) out.push_back('\n');
      if (static_cast<int64_t>(out.size() + line.size()) > kMaxReadFileBytes) {
        return base::Fail(base::Errorf("read file: file exceeds {} bytes", kMaxReadFileBytes));
      }
      out += line;
      ++taken;
      // Stopping here leaves the rest of the file unread, so an overlong line after the wanted
      // range does no harm.
      if (limit > 0 && taken >= limit) done = true;
    }
    line.clear();
    return base::Ok();
  };
  char buf[65536];
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("scan file: {}", errnoText(errno)));
    if (n == 0) {
      // What remains at the end of the file is a line without a newline. After a final newline
      // `line` is empty and no extra empty line is reported: "a\nb\n" gives "a\nb".
      if (!line.empty()) VM_RETURN_IF_ERROR(take(false));
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!done && !chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const size_t part = nl == std::string_view::npos ? chunk.size() : nl;
      // Counted with its line end, as the limit is.
      if (line.size() + part + (nl == std::string_view::npos ? 0 : 1) > kMaxReadLineBytes) {
        return base::Fail(base::Errorf("scan file: line exceeds {} bytes", kMaxReadLineBytes));
      }
      line.append(chunk.substr(0, part));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      VM_RETURN_IF_ERROR(take(true));
    }
  }
  return out;
}

// The request's env after ours, a later name replacing an earlier one
// (execve would hand the child both, and most readers take the first).
std::vector<std::string> childEnvironment(const std::vector<EnvVariable>& extra) {
  // The scrubbing applies to the environment inherited from this process. The request's variables
  // are added afterwards and pass through as given.
  std::vector<std::string> env =
      base::ScrubbedChildEnvironment(base::CurrentEnvironment(), {.drop_api_keys = true});
  for (const auto& v : extra) {
    // The "=" belongs to the prefix, so setting FOO removes "FOO=old" and leaves "FOOBAR=x" alone.
    const std::string prefix = v.name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + v.value);
  }
  return env;
}

// The canonical form of an existing directory `dir` (relative to
// `work_dir` unless absolute) when it lies inside the work directory.
base::Result<std::string> confinedDirectory(const std::string& work_dir, const std::string& dir) {
  // `dir` must not be empty, as front() is called on it below. A NUL is refused because system
  // calls would read the path only up to it, and so see another path than the one checked here.
  if (dir.find('\0') != std::string::npos) {
    return base::Fail(base::Error::New("invalid cwd: path contains a NUL byte"));
  }
  auto abs = wfs::AbsPath(dir.front() == '/' ? dir : wfs::JoinPath(work_dir, dir));
  if (!abs) return base::Fail(base::Wrap(abs.error(), "invalid cwd"));
  auto root = wfs::EvalSymlinks(work_dir);
  if (!root) return base::Fail(base::Wrap(root.error(), "invalid work dir"));
  auto real = wfs::EvalSymlinks(*abs);
  if (!real) return base::Fail(base::Wrap(real.error(), "invalid cwd"));
  // Both sides are canonical here, so "..", an absolute path and a link that leaves the tree are
  // all caught by this one comparison.
  if (!wfs::IsWithinRoot(*root, *real)) return base::Fail(ErrPathEscapesWorkDir);
  // The resolved form is returned, so the command starts in the directory that was compared and
  // not in a spelling that still contains links.
  return real;
}

}  // namespace

// Where a checked path leads. An empty `root` doubles as the sign that nothing was confined, and
// the file methods then open `abs` directly. An empty `rel` with a root set means the work
// directory itself.
struct DefaultCapabilityHandler::Resolved {
  std::string abs;   // what the audit names
  std::string root;  // canonical work directory; empty when trusting all paths
  std::string rel;   // beneath `root`, no links as checked
};

DefaultCapabilityHandler::DefaultCapabilityHandler(std::string work_dir, bool trust_all_paths,
                                                   const log::Logger& logger,
                                                   int64_t terminal_output_max_bytes,
                                                   std::shared_ptr<AuditSink> audit)
    : work_dir_(std::move(work_dir)),
      trust_all_paths_(trust_all_paths),
      logger_(logger.With({log::String("component", "capability_handler")})),
      terminals_(terminal_output_max_bytes),
      audit_(std::move(audit)) {}

std::shared_ptr<DefaultCapabilityHandler> NewDefaultCapabilityHandlerWithOptions(
    std::string work_dir, bool trust_all_paths, const log::Logger& logger,
    int64_t terminal_output_max_bytes, std::shared_ptr<AuditSink> audit) {
  return std::make_shared<DefaultCapabilityHandler>(std::move(work_dir), trust_all_paths, logger,
                                                    terminal_output_max_bytes, std::move(audit));
}

void DefaultCapabilityHandler::SetPermissionCallback(acp::PermissionCallback callback) {
  permission_callback_ = std::move(callback);
}

acp::PermissionCallback DefaultCapabilityHandler::PermissionCallback() const {
  return permission_callback_;
}

void DefaultCapabilityHandler::Cleanup() { terminals_.KillAll(); }

namespace {

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

void DefaultCapabilityHandler::auditFile(const base::Context& ctx, std::string_view op,
                                         const std::string& path, std::string_view status,
                                         Clock::time_point start,
                                         const std::optional<base::Error>& err) {
  if (!audit_) return;
  std::optional<std::string> message;
  if (err) message = err->message();
  audit_->LogFileOperation(ctx, op, path, status, millisSince(start), message);
}

void DefaultCapabilityHandler::auditCommand(const base::Context& ctx, const std::string& command,
                                            std::string_view status, Clock::time_point start,
                                            std::optional<std::string> message) {
  if (!audit_) return;
  audit_->LogCommandExec(ctx, command, status, millisSince(start), message);
}

// Failures are audited in here, so a caller returns the error as it is; auditing it again would
// record the request twice.
base::Result<DefaultCapabilityHandler::Resolved> DefaultCapabilityHandler::resolve(
    const base::Context& ctx, std::string_view op, const std::string& path,
    Clock::time_point start) {
  const std::string joined =
      path.empty() || path.front() != '/' ? wfs::JoinPath(work_dir_, path) : path;
  auto fail = [&](const std::string& named, std::string_view status, base::Error err) {
    auditFile(ctx, op, named, status, start, err);
    return base::Fail(std::move(err));
  };
  // Comes after `joined` is built only because the audit entry needs a name for the refused path.
  if (path.find('\0') != std::string::npos) {
    return fail(joined, kAuditError, base::Error::New("invalid path: path contains a NUL byte"));
  }
  auto abs = wfs::AbsPath(joined);
  if (!abs) return fail(joined, kAuditError, base::Wrap(abs.error(), "invalid path"));
  // Trusted paths are only made absolute. Their links stay in place and are followed by the later
  // open.
  if (trust_all_paths_) return Resolved{.abs = *abs, .root = "", .rel = ""};
  auto wd = wfs::AbsPath(work_dir_);
  if (!wd) return fail(*abs, kAuditError, base::Wrap(wd.error(), "invalid work dir"));
  // A first test on the text alone: for work directory "/w", "../x" becomes "/x" and is refused
  // without touching the file system. An absolute path must also be spelled through the work
  // directory as configured, not through its canonical name.
  if (!wfs::IsWithinRoot(*wd, *abs)) return fail(*abs, kAuditDenied, ErrPathEscapesWorkDir);
  // Links resolved on both sides: a link inside the tree may point outside.
  auto root = wfs::EvalSymlinks(*wd);
  if (!root) return fail(*abs, kAuditError, base::Wrap(root.error(), "invalid work dir"));
  // Uses the climbing form because the target of a write need not exist yet; the work directory
  // has to, so it is resolved strictly.
  auto real = canonical(*abs);
  if (!real) return fail(*abs, kAuditError, base::Wrap(real.error(), "invalid path"));
  if (!wfs::IsWithinRoot(*root, *real)) return fail(*abs, kAuditDenied, ErrPathEscapesWorkDir);
  auto rel = wfs::RelPath(*root, *real);
  if (!rel) return fail(*abs, kAuditError, base::Wrap(rel.error(), "invalid path"));
  // RelPath gives "." for the root itself, which is stored as an empty string so that callers need
  // only one test for it.
  return Resolved{.abs = *abs, .root = *root, .rel = *rel == "." ? "" : *rel};
}

base::Result<std::string> DefaultCapabilityHandler::HandleReadFile(const base::Context& ctx,
                                                                   const std::string&,
                                                                   const std::string& path,
                                                                   std::optional<int64_t> line,
                                                                   std::optional<int64_t> limit) {
  const auto start = Clock::now();
  VM_ASSIGN_OR_RETURN(Resolved r, resolve(ctx, kAuditFileRead, path, start));
  logger_.Debug("reading file", {log::String("path", r.abs), log::Int("line", line.value_or(0)),
                                 log::Int("limit", limit.value_or(0))});
  auto fail = [&](std::string_view status, base::Error err) {
    auditFile(ctx, kAuditFileRead, r.abs, status, start, err);
    return base::Fail(std::move(err));
  };
  // Non-blocking: a named pipe opens at once and is refused below instead of
  // holding the request loop until someone writes to it.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd;
  if (r.root.empty()) {
    fd = UniqueFd(::open(r.abs.c_str(), kFlags));
    if (!fd) return fail(kAuditError, openFailure(errno));
  } else {
    // The root is opened once and the rest is looked up from that descriptor, so renaming a
    // directory above it in the meantime cannot redirect the open.
    FdResult root = wfs::OpenDirectory(r.root);
    if (!root) return fail(kAuditError, base::Errorf("open file: {}", errnoText(root.error)));
    FdResult f = wfs::OpenBeneath(root.fd.get(), r.rel, kFlags);
    // resolve left no links in `rel`, so meeting one now means that the tree has changed. It is
    // audited as denied, unlike an ordinary open error.
    if (!f && isLinkRefusal(f.error)) return fail(kAuditDenied, ErrPathEscapesWorkDir);
    if (!f) return fail(kAuditError, openFailure(f.error));
    fd = std::move(f.fd);
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read below.
  if (::fstat(fd.get(), &st) != 0) {
    return fail(kAuditError, base::Errorf("read file: {}", errnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(kAuditError, notRegular("read file"));
  // Applies to line reads as well: even a request for one line is refused when the file is over
  // the cap.
  if (st.st_size > kMaxReadFileBytes) {
    return fail(kAuditError, base::Errorf("read file: file exceeds {} bytes", kMaxReadFileBytes));
  }
  // Giving either value selects the line-wise reader, which drops CRs before newlines; without
  // both, the bytes come back unchanged. A line below 1 is raised to 1, and a missing limit
  // becomes 0, which means no limit.
  base::Result<std::string> text =
      !line && !limit
          ? readWhole(fd.get())
          : readLines(fd.get(), std::max<int64_t>(line.value_or(1), 1), limit.value_or(0));
  if (!text) return fail(kAuditError, text.error());
  auditFile(ctx, kAuditFileRead, r.abs, kAuditSuccess, start, std::nullopt);
  return text;
}

base::Status DefaultCapabilityHandler::HandleWriteFile(const base::Context& ctx, const std::string&,
                                                       const std::string& path,
                                                       const std::string& content) {
  const auto start = Clock::now();
  VM_ASSIGN_OR_RETURN(Resolved r, resolve(ctx, kAuditFileWrite, path, start));
  logger_.Debug("writing file", {log::String("path", r.abs), log::Uint("size", content.size())});
  auto fail = [&](std::string_view status, base::Error err) {
    auditFile(ctx, kAuditFileWrite, r.abs, status, start, err);
    return base::Fail(std::move(err));
  };
  UniqueFd dir;
  std::string name;
  if (r.root.empty()) {
    const std::string parent = wfs::DirPath(r.abs);
    // The name is not resolved in this branch, so if it is a link, the rename replaces the link.
    // In the confined branch `rel` is already resolved, and writing through a link inside the tree
    // changes the file it points to.
    name = r.abs.substr(r.abs.rfind('/') + 1);
    if (int err = mkdirAll(parent); err != 0) {
      return fail(kAuditError, base::Errorf("create directory: {}", errnoText(err)));
    }
    FdResult d = wfs::OpenDirectory(parent);
    if (!d) return fail(kAuditError, base::Errorf("create directory: {}", errnoText(d.error)));
    dir = std::move(d.fd);
  } else {
    // An empty `rel` is the work directory itself, which has no name that could be replaced.
    if (r.rel.empty()) return fail(kAuditError, base::Errorf("write file: {}", errnoText(EISDIR)));
    const size_t slash = r.rel.rfind('/');
    // "a/b/c.txt" splits into parent "a/b" and name "c.txt"; "c.txt" alone has an empty parent,
    // which stands for the work directory.
    const std::string parent = slash == std::string::npos ? "" : r.rel.substr(0, slash);
    name = slash == std::string::npos ? r.rel : r.rel.substr(slash + 1);
    FdResult root = wfs::OpenDirectory(r.root);
    if (!root) {
      return fail(kAuditError, base::Errorf("create directory: {}", errnoText(root.error)));
    }
    // Creating and opening are one walk from the root descriptor. The descriptor it returns is the
    // one replaceFile works in, so the parent is not looked up by path again.
    FdResult d = wfs::MkdirAllBeneath(root.fd.get(), parent, 0755);
    if (!d && isLinkRefusal(d.error)) return fail(kAuditDenied, ErrPathEscapesWorkDir);
    if (!d) return fail(kAuditError, base::Errorf("create directory: {}", errnoText(d.error)));
    dir = std::move(d.fd);
  }
  if (auto st = replaceFile(dir.get(), name, content); !st) {
    return fail(kAuditError, base::Wrap(st.error(), "write file"));
  }
  auditFile(ctx, kAuditFileWrite, r.abs, kAuditSuccess, start, std::nullopt);
  return base::Ok();
}

base::Result<std::string> DefaultCapabilityHandler::HandleCreateTerminal(
    const base::Context& ctx, const CreateTerminalParams& params) {
  const auto start = Clock::now();
  logger_.Debug("creating terminal",
                {log::String("command", base::redactCommandLine(params.command)),
                 log::String("args", base::JoinStrings(base::redactCommandArgs(params.args), " ")),
                 log::String("cwd", params.cwd)});
  const std::string command = TerminalRegistry::CommandLine(params);
  std::string cwd = work_dir_;
  if (!params.cwd.empty() && trust_all_paths_) {
    // A trusted cwd is passed on as given, without being joined to the work directory or checked
    // for existence here.
    cwd = params.cwd;
  } else if (!params.cwd.empty()) {
    // Confined like a path; the refusal is audited as the command's.
    auto dir = confinedDirectory(work_dir_, params.cwd);
    if (!dir) {
      const bool denied = base::Is(dir.error(), ErrPathEscapesWorkDir);
      auditCommand(ctx, command, denied ? kAuditDenied : kAuditError, start, dir.error().message());
      return base::Fail(dir.error());
    }
    cwd = *dir;
  }
  auto id = terminals_.Create(params, cwd, childEnvironment(params.env));
  if (!id) {
    auditCommand(ctx, command, kAuditError, start, id.error().message());
    return id;
  }
  // Success is not audited yet, because the command is still running. Storing the time of the
  // request makes the later entry's duration run from here.
  terminals_.SetStartTime(*id, start);
  return id;
}

base::Result<TerminalOutputResult> DefaultCapabilityHandler::HandleTerminalOutput(
    const base::Context&, const std::string&, const std::string& terminal_id) {
  return terminals_.GetOutput(terminal_id);
}

base::Result<TerminalWaitResult> DefaultCapabilityHandler::HandleTerminalWait(
    const base::Context& ctx, const std::string&, const std::string& terminal_id) {
  // The audit follows the wait because the exit status decides between success and error. Each
  // wait writes its own entry.
  auto st = terminals_.WaitForExit(ctx, terminal_id);
  if (audit_) {
    auto [command, started] = terminals_.GetCommandInfo(terminal_id);
    // No start time means there is no command to report, as for an unknown terminal id, and then
    // only the error is returned.
    if (started) {
      if (!st) {
        auditCommand(ctx, command, kAuditError, *started, st.error().message());
      } else if (st->exit_code != 0) {
        auditCommand(ctx, command, kAuditError, *started,
                     st->exit_code ? fmt::format("exit code {}", *st->exit_code)
                                   : fmt::format("signal {}", st->signal.value_or("")));
      } else {
        auditCommand(ctx, command, kAuditSuccess, *started, std::nullopt);
      }
    }
  }
  if (!st) return base::Fail(st.error());
  return TerminalWaitResult{.exit_code = st->exit_code, .signal = st->signal};
}

base::Status DefaultCapabilityHandler::HandleTerminalKill(const base::Context& ctx,
                                                          const std::string&,
                                                          const std::string& terminal_id) {
  if (audit_) {
    // The command is looked up and recorded as cancelled before Kill runs, so the duration does
    // not include the time the kill itself takes.
    auto [command, started] = terminals_.GetCommandInfo(terminal_id);
    if (started) auditCommand(ctx, command, kAuditCancelled, *started, std::nullopt);
  }
  return terminals_.Kill(terminal_id);
}

base::Status DefaultCapabilityHandler::HandleTerminalRelease(const base::Context&,
                                                             const std::string&,
                                                             const std::string& terminal_id) {
  return terminals_.Release(terminal_id);
}

base::Result<PermissionOutcome> DefaultCapabilityHandler::HandlePermissionRequest(
    const base::Context& ctx, const RequestPermissionParams& params) {
  PermissionOutcome outcome;
  if (permission_callback_) {
    auto r = permission_callback_(ctx, params);
    if (!r) return r;
    outcome = *r;
  } else {
    // Nobody to ask: refuse rather than grant.
    outcome = RefusalOutcome(params.options);
  }
  // Points into params.options and is used only during this call. It stays null when the outcome
  // names no offered option, which then counts as not granted.
  const PermissionOption* chosen = nullptr;
  for (const auto& o : params.options) {
    if (o.id == outcome.option_id) {
      chosen = &o;
      break;
    }
  }
  // Needs a callback, an offered option of an allowing kind and the outcome "selected" together.
  // An outcome marked cancelled is not a grant even if it names an allowing option. The value
  // feeds the audit alone; the caller gets the outcome unchanged.
  const bool granted = permission_callback_ && chosen &&
                       (chosen->kind == "allow_once" || chosen->kind == "allow_always") &&
                       outcome.outcome == "selected";
  if (audit_) {
    const std::string kind =
        params.tool_call && !params.tool_call->kind.empty() ? params.tool_call->kind : "unknown";
    // The scope follows the option's kind for grants and refusals alike, and is "once" when no
    // option matched.
    const bool always =
        chosen && (chosen->kind == "allow_always" || chosen->kind == "reject_always");
    audit_->LogPermission(ctx, granted, kind, always ? "always" : "once", "",
                          outcome.outcome == "cancelled" ? kAuditCancelled : "");
  }
  return outcome;
}

}  // namespace velmora::acp
