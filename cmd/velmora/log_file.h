// The server's log file and logger.
//
// The serving commands log every event twice: as text lines on standard error
// and as JSON lines in a log file that rotates by size (the current file plus
// backups "<path>.1", newest, to "<path>.5", oldest). This header opens that
// file, builds the logger over it with the process's base attributes, and
// emits the start-up warning about a database-path override.
//
//   VM_ASSIGN_OR_RETURN(std::string path, resolveLogFilePath(flag, env));
//   VM_ASSIGN_OR_RETURN(auto file, openLogFile(path));
//   log::Logger logger =
//       withBaseAttrs(newLogger(log::Level::kInfo, file.get()), env, "api", version);
//   log::SetDefault(logger);
//   emitDBPathOverrideWarning(logger, env);
//   ...
//   (void)file->Close();  // the very last act; keep `file` alive while `logger` may log
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log/log.h"
#include "base/log/writer.h"
#include "paths/paths.h"

namespace velmora::cli {

// The server's log file: 10 MiB per file, five backups.
inline constexpr int64_t kLogFileMaxSizeBytes = 10485760;
inline constexpr int kLogFileMaxBackups = 5;

// A log file that rotates by size. Before a write that would take a non-empty
// file above the limit, the file is closed and shifted down the backup chain
// ("<path>.N-1" to "<path>.N", ..., the file itself to "<path>.1"; the oldest
// is deleted), and a fresh file is started. A single record larger than the
// limit is written whole into a fresh file. Thread-safe: one mutex serialises
// writes, rotations and close, so records never interleave or split.
class RotatingFileWriter : public log::Writer {
 public:
  // Opens `path` for appending (created with mode 0666 before the umask; its
  // directory must exist) and records its present size. A limit of 0 or less
  // turns rotation off; 0 or fewer backups keeps none (the full file is
  // deleted instead). Fails when the file cannot be opened or its size read.
  static base::Result<std::unique_ptr<RotatingFileWriter>> Open(std::string path,
                                                                int64_t max_size_bytes,
                                                                int max_backups);

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;
  // Closes the file when Close was not called.
  ~RotatingFileWriter() override;

  // Appends `bytes` (one record), rotating first when needed. An empty write
  // succeeds with 0. A failed rotation fails with 0 bytes written and leaves
  // the size as it was, so the next write tries again. After Close every
  // write fails with "write <path>: file already closed".
  base::Result<size_t> Write(std::string_view bytes) override;

  // Closes the current file and gives the close error; later calls do
  // nothing and succeed.
  base::Status Close();

 private:
  RotatingFileWriter(std::string path, int64_t max_size_bytes, int max_backups, int fd,
                     int64_t size)
      : path_(std::move(path)),
        max_size_bytes_(max_size_bytes),
        max_backups_(max_backups),
        fd_(fd),
        size_(size) {}

  base::Status rotateLocked();
  std::string backupName(int n) const;

  const std::string path_;
  const int64_t max_size_bytes_;
  const int max_backups_;

  std::mutex mu_;
  int fd_;                       // -1 when closed, or after a rotation that failed midway
  int64_t size_;                 // bytes in the current file
  bool closed_ = false;          // Close was called
  bool reopen_pending_ = false;  // a rotation moved the file away but could not open a new one
};

// Creates the missing directories of `path` (0755), then opens the server's
// rotating writer on it (10 MiB, five backups). The caller closes it. Errors
// are given bare; the command wraps them.
base::Result<std::unique_ptr<RotatingFileWriter>> openLogFile(const std::string& path);

// The server's logger at `min_level`: a text handler on standard error alone
// when `file` is null, else a fan-out of that text handler and a JSON handler
// on `file`. `file` is borrowed: it must stay alive (closed is fine) as long
// as this logger or any copy of it, the process default included, may log.
log::Logger newLogger(log::Level min_level, log::Writer* file);

// `logger` with the base attributes, in order: service "velmora-server",
// surface "server", env, command ("api" or "web"), version and pid (a number).
log::Logger withBaseAttrs(const log::Logger& logger, const paths::Environment& env,
                          std::string_view command, std::string_view version);

// Logs WARN "VELMORA_DB_PATH override active in production" with override_path
// and remediation when the environment has an active database-path override.
// A logger without a handler does nothing.
void emitDBPathOverrideWarning(const log::Logger& logger, const paths::Environment& env);

// The log file path: `flag` as given when it holds anything but blanks, else
// the environment's server log file. Errors are given bare; the command wraps
// them.
base::Result<std::string> resolveLogFilePath(std::string_view flag, const paths::Environment& env);

}  // namespace velmora::cli
