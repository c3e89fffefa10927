// Checkpoints of the write-ahead log on a task of their own instead of on
// the committing thread.
//
// SQLite's own auto-checkpoint runs inside the commit that takes the log past
// 1000 frames: that commit copies the logged pages into the database and
// syncs both files before it returns, so every thousandth frame one durable
// turn event waits for two fsyncs. The checkpointer takes over the write
// connection's log hook: a commit past 1000 frames not yet copied only wakes
// the checkpointer's task, which runs a passive checkpoint on a connection of
// its own (passive: it never blocks the writer or a reader). Should the task
// fall behind, a commit that finds 10000 frames in the log checkpoints
// inline as SQLite would (waiting for a running task first), so the log
// stays bounded (a reader that holds an old snapshot blocks every
// checkpoint alike, the inline ones included).
//
//   auto ckpt = std::make_shared<WalCheckpointer>(path, pragmas);
//   PoolOptions o = ...;
//   o.on_open = [ckpt](Connection& c) { ckpt->Install(c); };
//   ...
//   ckpt->Close();  // before the pools close
//
// Thread-safety: thread-safe. The task starts with the first checkpoint it
// is asked for, so a database that never logs 1000 frames costs no thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "storage/sqlite.h"

namespace velmora::storage {

struct WalCheckpointerOptions {
  // Frames not yet copied that wake the task: SQLite's own default.
  int background_frames = 1000;
  // Frames in the log at which a commit checkpoints inline after all.
  int inline_frames = 10000;
};

class WalCheckpointer {
 public:
  // `filename` is the database; `init_statements` are run on the task's own
  // connection when it opens (the synchronous setting of the pools, which
  // decides the checkpoint's syncs).
  WalCheckpointer(std::string filename, std::vector<std::string> init_statements,
                  WalCheckpointerOptions options = {});
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes over `writer`'s log hook (SQLite's auto-checkpoint of that
  // connection ends). Call for every write connection the pool opens.
  void Install(Connection& writer);
  // Stops and joins the task and closes its connection; later commits
  // checkpoint inline past background_frames, as SQLite would. Idempotent.
  void Close();

  // Passive checkpoints run by the task, and inline ones run by commits.
  int64_t BackgroundCheckpoints() const { return background_runs_.load(); }
  int64_t InlineCheckpoints() const { return inline_runs_.load(); }

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int frames);
  int commit(sqlite3* db, const char* schema, int frames);
  void run(std::stop_token stop);

  const std::string filename_;
  const std::vector<std::string> init_statements_;
  const WalCheckpointerOptions options_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;  // running_ became false
  bool wanted_ = false;              // a checkpoint was asked for and has not run yet
  bool running_ = false;             // the task is checkpointing
  bool started_ = false;             // the task runs
  bool closed_ = false;
  // Frames of the log the last checkpoint found copied; a log that is shorter
  // was restarted, and counts from 0 again.
  std::atomic<int> copied_{0};
  std::atomic<int64_t> background_runs_{0};
  std::atomic<int64_t> inline_runs_{0};
  base::TaskGroup task_;
};

}  // namespace velmora::storage
