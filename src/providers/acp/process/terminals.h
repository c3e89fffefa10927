// The terminals an agent runs commands in: one shell child per terminal,
// its output kept in one capped buffer, its exit waited for on a task of its
// own.
//
// A command runs as `/bin/sh -c <command line>` in a process group of its
// own with an empty standard input; standard output and standard error go
// into the same buffer, which keeps only the newest bytes. Kill asks the
// group with SIGTERM, gives it 3 seconds and then sends SIGKILL; the
// terminal stays readable. Release stops a running command the same way and
// forgets the terminal. KillAll (the handler's Cleanup) sends SIGKILL to
// every group and forgets them all; the tasks still reap every child.
//
//   TerminalRegistry reg(0);  // the 1 MiB default cap
//   VM_ASSIGN_OR_RETURN(std::string id, reg.Create({.command = "make"}, "/w", env));
//   auto out = reg.GetOutput(id);           // "term_1": output so far
//   auto st = reg.WaitForExit(ctx, id);     // exit code, or the signal's name
//
// Thread-safety: thread-safe. The map is behind a reader/writer lock that is
// never held while waiting; each buffer has its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/task.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

inline constexpr int64_t kDefaultTerminalOutputMaxBytes = 1048576;
// How long Kill and Release give a command after SIGTERM.
inline constexpr std::chrono::seconds kTerminalKillGrace{3};

// Keeps the newest `max_bytes` bytes written; the cut never splits a UTF-8
// character, so a little less may be kept. Thread-safe.
class CappedBuffer {
 public:
  explicit CappedBuffer(int64_t max_bytes) : max_bytes_(max_bytes) {}
  // Always takes every byte (the command never sees a write error).
  size_t Write(std::string_view data);
  std::string String() const;
  bool Overflow() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  int64_t max_bytes_;
  bool overflow_ = false;
};

// How a finished command ended, in the protocol's terms: an exit code, or
// no code and the name of the signal ("SIGKILL").
ExitStatus ExitStatusOf(const base::ExitStatus& status);

class TerminalRegistry {
 public:
  // Zero or below: 1,048,576 bytes per terminal.
  explicit TerminalRegistry(int64_t output_max_bytes = 0);
  // Kills every group still registered and waits for the tasks.
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // The command line run: the command, then each argument single-quoted so
  // that it stays one word.
  static std::string CommandLine(const CreateTerminalParams& params);

  // Starts the command in `cwd` with the whole environment `env`; the id is
  // "term_N" (a failed start uses up its number). "start command: %w" on
  // failure.
  base::Result<std::string> Create(const CreateTerminalParams& params, const std::string& cwd,
                                   std::vector<std::string> env);
  base::Result<TerminalOutputResult> GetOutput(const std::string& id) const;
  // Until the command has ended and its output is collected, or `ctx` ends.
  base::Result<ExitStatus> WaitForExit(const base::Context& ctx, const std::string& id);
  base::Status Kill(const std::string& id);
  base::Status Release(const std::string& id);
  void KillAll();
  void SetStartTime(const std::string& id, std::chrono::steady_clock::time_point t);
  // Command line and start time; both empty for an unknown id.
  std::pair<std::string, std::optional<std::chrono::steady_clock::time_point>> GetCommandInfo(
      const std::string& id) const;
  void SetOutputMaxBytes(int64_t n);

 private:
  struct Terminal;
  std::shared_ptr<Terminal> find(const std::string& id) const;
  static base::Status stop(Terminal& t);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;
  int64_t output_max_bytes_;
  std::atomic<int64_t> next_id_{0};
  // Last member: joined first, while the map is still alive.
  base::TaskGroup tasks_;
};

}  // namespace velmora::acp
