#include "storage/wal_checkpointer.h"

#include <sqlite3.h>

#include "base/log/log.h"
#include "base/scope_exit.h"

namespace velmora::storage {

WalCheckpointer::WalCheckpointer(std::string filename, std::vector<std::string> init_statements,
                                 WalCheckpointerOptions options)
    : filename_(std::move(filename)),
      init_statements_(std::move(init_statements)),
      options_(options) {}

WalCheckpointer::~WalCheckpointer() { Close(); }

void WalCheckpointer::Install(Connection& writer) {
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::onCommit, this);
}

int WalCheckpointer::onCommit(void* self, sqlite3* db, const char* schema, int frames) {
  return static_cast<WalCheckpointer*>(self)->commit(db, schema, frames);
}

// Runs on the committing thread, after the commit, with the frames now in the
// log; what it returns is the commit's result, so it is always SQLITE_OK.
int WalCheckpointer::commit(sqlite3* db, const char* schema, int frames) {
  int copied = copied_.load();
  if (frames < copied) {  // the log was restarted since
    copied = 0;
    copied_.store(0);
  }
  bool inline_now = frames >= options_.inline_frames;
  if (!inline_now && frames - copied >= options_.background_frames) {
    std::lock_guard lock(mu_);
    if (closed_) {
      inline_now = true;
    } else {
      wanted_ = true;
      if (!started_) {
        started_ = true;
        task_.Go("wal-checkpoint", [this](std::stop_token stop) { run(stop); });
      }
      cv_.notify_one();
    }
  }
  if (inline_now) {
    // A running task holds the checkpoint lock and the passive checkpoint
    // here would give up at once; waiting for the task keeps the bound, and
    // the task never waits for the writer, so this cannot deadlock.
    for (;;) {
      int log = 0, done = 0;
      int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      if (rc == SQLITE_OK) copied_.store(done);
      if (rc != SQLITE_BUSY) break;
      std::unique_lock lock(mu_);
      if (!running_) break;
      idle_cv_.wait(lock, [&] { return !running_; });
    }
    ++inline_runs_;
  }
  return SQLITE_OK;
}

void WalCheckpointer::run(std::stop_token stop) {
  std::unique_ptr<Connection> conn;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return wanted_; });
      if (stop.stop_requested()) break;
      wanted_ = false;
      running_ = true;
    }
    // Whatever happens below, the writer waiting on this run is let go.
    base::ScopeExit done_guard([this] {
      std::lock_guard lock(mu_);
      running_ = false;
      idle_cv_.notify_all();
    });
    if (!conn) {
      auto opened = Connection::Open(filename_, 0);
      if (!opened) {
        log::Default().Warn("wal checkpoint connection failed",
                            {log::String("error", opened.error().message())});
        continue;
      }
      conn = std::move(*opened);
      for (const std::string& stmt : init_statements_) (void)conn->ExecScript(stmt);
    }
    int log = 0, done = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    ++background_runs_;
    if (rc == SQLITE_OK) {
      copied_.store(done);
    } else if (rc != SQLITE_BUSY) {
      log::Default().Warn("wal checkpoint failed",
                          {log::String("error", sqlite3_errmsg(conn->handle()))});
      // Opened afresh next time, in case the connection itself is at fault.
      (void)conn->Close();
      conn.reset();
    }
    // Otherwise kept: opening one reads the whole schema, which cost more
    // than the checkpoint. Idle, it holds no snapshot that would hold the
    // log back.
  }
  if (conn) (void)conn->Close();
}

void WalCheckpointer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  task_.RequestStop();
  task_.Join();
}

}  // namespace velmora::storage
