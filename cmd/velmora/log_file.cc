/*
 * Appends log records to a file that rotates by size and builds the logger that feeds it. One
 * mutex guards the writer's state: the descriptor, the byte count, and the flags for closed and
 * for a reopen still due. Write compares the count with the limit and, when needed, has
 * rotateLocked close the file, shift the backups and open a new one. A rotation that stops halfway
 * leaves a state from which the next Write goes on. The free functions below it cover start-up:
 * choosing the path, creating its directories, opening the writer and attaching the base
 * attributes.
 */
#include "cmd/velmora/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log/handlers.h"
#include "base/strings.h"

namespace velmora::cli {

namespace {

// Takes the error number as an argument instead of reading errno, so a caller can save it before a
// further call, such as close, changes it.
base::Error osError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Result<int> openAppend(const std::string& path) {
  int fd;
  do {
    // O_APPEND puts each write at the file's present end, even if another descriptor has made it
    // longer. O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  return fd;
}

// Deletes `path`; a file already gone is no error.
base::Status removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(osError("remove", path, errno));
}

// Renames `from` to `to`; a missing `from` is no error.
base::Status renameIfExists(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(base::Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
}

// mkdir -p with mode 0755 for each directory created.
base::Status makeDirs(const std::string& dir) {
  // An empty name is the parent of a path without a slash, meaning the current directory: nothing
  // to create.
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    // For "/d/file/sub" with a regular file in the middle, the recursion reaches "/d/file" and
    // fails here, before any directory is made.
    return base::Fail(osError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // The parent comes first: for "/a/b" the call on "/a" runs before mkdir of "/a/b". A slash at 0
  // means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    VM_RETURN_IF_ERROR(makeDirs(dir.substr(0, slash)));
  }
  // EEXIST is accepted because another process may create the directory after the stat above. It
  // also covers doubled slashes: "a//b" first makes "a", then tries "a/".
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(osError("mkdir", dir, errno));
  }
  return base::Ok();
}

// Examples: "a/b/x.log" gives "a/b", "/x.log" gives "/", "x.log" gives "", and "/a/b/" gives "/a",
// since trailing slashes are dropped first.
std::string parentDir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

// ---- RotatingFileWriter ---------------------------------------------------

base::Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::Open(std::string path,
                                                                           int64_t max_size_bytes,
                                                                           int max_backups) {
  VM_ASSIGN_OR_RETURN(int fd, openAppend(path));
  struct stat st;
  // Asks the descriptor, not the path, so the size belongs to the very file just opened. It counts
  // towards the limit, so a file left by an earlier run rotates at the right point.
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may overwrite errno.
    base::Error err = osError("stat", path, errno);
    ::close(fd);
    return base::Fail(err);
  }
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<RotatingFileWriter>(new RotatingFileWriter(
      std::move(path), max_size_bytes, max_backups, fd, static_cast<int64_t>(st.st_size)));
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::backupName(int n) const { return path_ + "." + std::to_string(n); }

base::Result<size_t> RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Checked before `closed_`, so an empty write succeeds even after Close.
  if (bytes.empty()) return size_t{0};
  if (closed_) return base::Fail(base::Errorf("write {}: file already closed", path_));

  // With a limit of 100 and 80 bytes in the file, 20 more fit exactly and 21 rotate. An empty file
  // is never full, otherwise a record above the limit would rotate for nothing.
  const int64_t n = static_cast<int64_t>(bytes.size());
  // A rotation that failed midway leaves no open file; try it again rather
  // than losing every later record.
  const bool full = max_size_bytes_ > 0 && size_ > 0 && size_ + n > max_size_bytes_;
  if (full || fd_ < 0) {
    if (auto st = rotateLocked(); !st) return base::Fail(st.error());
  }

  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from `done`.
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The part already written stays in the file and must be counted, or `size_` would fall
      // behind the real size.
      size_ += static_cast<int64_t>(done);
      return base::Fail(osError("write", path_, err));
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

// The caller holds `mu_`. On failure `size_` is untouched and `fd_` is -1, which makes the next
// Write come back here whatever its length.
base::Status RotatingFileWriter::rotateLocked() {
  // After a rotation whose renames succeeded but whose open failed, only the
  // open is retried: shifting the chain again would push out a backup.
  if (!reopen_pending_) {
    if (fd_ >= 0) {
      const int rc = ::close(fd_);
      const int err = errno;
      // On Linux the descriptor is released even when close reports an error,
      // so it must never be closed (or written) again.
      fd_ = -1;
      if (rc != 0) return base::Fail(osError("close", path_, err));
    }

    if (max_backups_ <= 0) {
      VM_RETURN_IF_ERROR(removeIfExists(path_));
    } else {
      // With five backups, ".5" is deleted, then ".4" moves to ".5" and so on down to ".1", and
      // last the file itself to ".1". Going from the highest number down keeps each target free;
      // the other way round, ".1" would overwrite ".2" before that had moved.
      VM_RETURN_IF_ERROR(removeIfExists(backupName(max_backups_)));
      for (int i = max_backups_ - 1; i >= 1; --i) {
        VM_RETURN_IF_ERROR(renameIfExists(backupName(i), backupName(i + 1)));
      }
      VM_RETURN_IF_ERROR(renameIfExists(path_, backupName(1)));
    }
    // Set only once every rename is done, so an earlier failure runs the shift again and a failed
    // open does not.
    reopen_pending_ = true;
  }

  VM_ASSIGN_OR_RETURN(int fd, openAppend(path_));
  fd_ = fd;
  reopen_pending_ = false;
  // Only now: until a fresh file is open the old size stands, so the next
  // write retries the rotation.
  size_ = 0;
  return base::Ok();
}

base::Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  // Set before the descriptor is closed, so a close that reports an error is not repeated.
  closed_ = true;
  // A rotation that failed may have left no file open.
  if (fd_ < 0) return base::Ok();
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  if (rc != 0) return base::Fail(osError("close", path_, err));
  return base::Ok();
}

// ---- server logger --------------------------------------------------------

base::Result<std::unique_ptr<RotatingFileWriter>> openLogFile(const std::string& path) {
  VM_RETURN_IF_ERROR(makeDirs(parentDir(path)));
  return RotatingFileWriter::Open(path, kLogFileMaxSizeBytes, kLogFileMaxBackups);
}

log::Logger newLogger(log::Level min_level, log::Writer* file) {
  auto text = std::make_shared<log::TextHandler>(log::StderrWriter(), min_level);
  if (file == nullptr) return log::Logger(text);
  auto json = std::make_shared<log::JSONHandler>(*file, min_level);
  return log::Logger(std::make_shared<log::FanoutHandler>(
      std::vector<std::shared_ptr<log::Handler>>{std::move(text), std::move(json)}));
}

log::Logger withBaseAttrs(const log::Logger& logger, const paths::Environment& env,
                          std::string_view command, std::string_view version) {
  return logger.With({
      log::String("service", "velmora-server"),
      log::String("surface", "server"),
      log::String("env", env.value),
      log::String("command", command),
      log::String("version", version),
      log::Int("pid", ::getpid()),
  });
}

void emitDBPathOverrideWarning(const log::Logger& logger, const paths::Environment& env) {
  // Without a handler, the environment is not even consulted.
  if (logger.handler() == nullptr) return;
  paths::DBPathOverride override = paths::CheckDBPathOverride(env);
  if (!override.active) return;
  logger.Warn("VELMORA_DB_PATH override active in production",
              {log::String("override_path", override.path),
               log::String("remediation", override.remediation)});
}

base::Result<std::string> resolveLogFilePath(std::string_view flag, const paths::Environment& env) {
  // Trimming only decides whether the flag counts as given; its blanks are kept in the result.
  if (!base::TrimSpace(flag).empty()) return std::string(flag);
  return paths::ServerLogFile(env);
}

}  // namespace velmora::cli
