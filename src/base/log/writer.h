// Output sinks for log handlers.
//
// A handler formats one record into one buffer and gives it to its Writer in a
// single Write call, so a writer that serialises its calls keeps concurrent
// records from interleaving. StderrWriter() is the process's standard error;
// StringWriter collects output in memory for tests.
//
//   log::StringWriter out;
//   log::Logger logger(std::make_shared<log::TextHandler>(out, log::Level::kInfo));
//   logger.Info("hello");
//   EXPECT_THAT(out.Lines(), ElementsAre(HasSubstr("msg=hello")));
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::log {

// A sink for whole records. Implementations must be thread-safe and write each
// call's bytes contiguously.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`; gives the count written, or the error (with
  // possibly part of the bytes written).
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// A writer to a descriptor it borrows. Retries short writes and interrupted
// calls under a lock, so each record reaches the descriptor whole. Once a
// write fails (a reader that went away, a closed or broken descriptor) it
// writes nothing there any more and gives that first error for every later
// record: a server whose terminal went keeps logging to its file, and a
// descriptor number reused since is never written. A full non-blocking
// descriptor drops the record in hand only. Thread-safe.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  base::Result<size_t> Write(std::string_view bytes) override;

 private:
  std::mutex mu_;
  const int fd_;
  std::optional<base::Error> failed_;  // the write that stopped us
};

// The process-wide FdWriter to file descriptor 2. The process must ignore
// SIGPIPE for a reader that went away to surface here as an error.
Writer& StderrWriter();

// Collects everything written, in memory. Thread-safe.
class StringWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override;

  // Everything written so far.
  std::string str() const;
  // The output split into lines, without their "\n"; an unterminated tail is
  // the last line.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace velmora::log
