// Connection pools over SQLite, with the statistics the slow-write logs need.
//
// A `ConnectionPool` opens connections on demand up to `max_open`, runs the
// pool's start-up statements (the connection pragmas) on each new connection
// before its first use, keeps up to `max_idle` idle connections and closes
// idle ones after `idle_timeout`. `Acquire` blocks while every connection is
// in use and counts the wait. Transactions begun on the pool use its mode
// (BEGIN IMMEDIATE for the write pool, BEGIN for the read pool).
//
//   VM_ASSIGN_OR_RETURN(PooledConnection conn, pool->Acquire(ctx));
//   VM_ASSIGN_OR_RETURN(ExecResult r, conn.Exec("DELETE FROM settings WHERE key = ?", {key}));
//
//   VM_ASSIGN_OR_RETURN(Transaction tx, pool->Begin(ctx));
//   VM_RETURN_IF_ERROR(tx.Exec(...));
//   VM_RETURN_IF_ERROR(tx.Commit());  // a Transaction destroyed uncommitted rolls back
//
// Thread-safety: ConnectionPool is thread-safe. A PooledConnection and a
// Transaction belong to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The pool's figures at one moment. Wait count and duration are cumulative.
struct PoolStats {
  int max_open_connections = 0;
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
};

struct PoolOptions {
  // Passed to SQLite as a plain file name (":memory:" for the in-memory mode).
  std::string filename;
  // Run in order on every new connection before it is handed out.
  std::vector<std::string> init_statements;
  int max_open = 1;
  int max_idle = 1;
  // Idle connections are closed after this long; zero keeps them for ever.
  std::chrono::nanoseconds idle_timeout{0};
  // BEGIN IMMEDIATE instead of BEGIN for transactions on this pool.
  bool immediate_transactions = false;
};

// Used by a closed pool's Acquire.
inline const base::Error ErrPoolClosed = base::Error::New("sql: database is closed");

class ConnectionPool;
class Transaction;

// A connection taken from a pool; returned to it on destruction. Move-only.
class PooledConnection final : public Executor {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() override;

  // Begins a transaction on this connection in the pool's mode. The
  // connection must outlive the transaction.
  base::Result<Transaction> Begin();
  // Gives the connection back now (also done by the destructor).
  void Release();

  Connection* connection() const { return lease_ ? lease_->conn.get() : nullptr; }

 protected:
  sqlite3* raw() override;
  std::shared_ptr<void> keepAlive() override { return lease_; }

 private:
  friend class ConnectionPool;
  friend class Transaction;
  // Shared with the statements prepared on it, so the connection goes back
  // only after the last of them is finalised.
  struct Lease {
    std::shared_ptr<ConnectionPool> pool;
    std::unique_ptr<Connection> conn;
    ~Lease();
  };
  explicit PooledConnection(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<Lease> lease_;
};

// An open transaction. Commit once at the end; destroyed without a commit it
// rolls back, so every failure path rolls back. Move-only.
class Transaction final : public Executor {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  base::Status Commit();
  // Rolls back; after Commit or an earlier Rollback it does nothing.
  base::Status Rollback();

 protected:
  sqlite3* raw() override;
  std::shared_ptr<void> keepAlive() override;

 private:
  friend class ConnectionPool;
  friend class PooledConnection;
  Transaction(std::optional<PooledConnection> owned, PooledConnection* borrowed)
      : owned_(std::move(owned)), borrowed_(borrowed) {}
  PooledConnection* pooled() { return owned_ ? &*owned_ : borrowed_; }
  base::Status finish(const char* sql);

  std::optional<PooledConnection> owned_;  // set when the transaction took its own connection
  PooledConnection* borrowed_ = nullptr;   // else the connection it was begun on
  bool done_ = false;
};

// Aborts with "<ctor>: both the write pool and the read pool are required"
// when either pool is missing: a repository built without both is a wiring
// error at start-up, not a condition to handle.
void requirePools(const std::shared_ptr<ConnectionPool>& db,
                  const std::shared_ptr<ConnectionPool>& rdb, const char* ctor);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Makes a pool; no connection is opened until the first Acquire.
  static std::shared_ptr<ConnectionPool> Create(PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, a new one while fewer than max_open are open, or the
  // first one given back. Fails with the context's error when it ends first,
  // with ErrPoolClosed after Close, or with the error of opening a connection
  // (its start-up statement failures read "failed to execute <stmt>: <cause>").
  base::Result<PooledConnection> Acquire(const base::Context& ctx);
  // Acquire and begin a transaction in the pool's mode; the transaction
  // returns its connection when it ends.
  base::Result<Transaction> Begin(const base::Context& ctx);
  // Runs one statement on a pooled connection.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                std::initializer_list<Param> params = {});
  // Prepares and binds on a pooled connection that stays taken until the
  // returned statement is destroyed.
  base::Result<Statement> Query(const base::Context& ctx, std::string_view sql,
                                std::initializer_list<Param> params = {});
  // Opens a connection when none is open, proving the database is reachable.
  base::Status Ping(const base::Context& ctx);

  PoolStats Stats() const;
  const PoolOptions& options() const { return options_; }

  // Closes the idle connections now and every in-use one when it comes back;
  // later Acquires fail. Returns the close errors joined. Idempotent.
  base::Status Close();

 private:
  friend class PooledConnection;
  explicit ConnectionPool(PoolOptions options) : options_(std::move(options)) {}

  base::Result<std::unique_ptr<Connection>> openConnection();
  void release(std::unique_ptr<Connection> conn);
  // Closes idle connections past the time-out; called with mu_ held.
  std::vector<std::unique_ptr<Connection>> takeExpiredLocked(
      std::chrono::steady_clock::time_point now);
  void cleanerLoop(std::stop_token stop);

  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;          // wakes callers waiting for a connection
  std::condition_variable_any cleaner_cv_;  // wakes the idle cleaner
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;  // most recently returned last
  int open_ = 0;            // connections open or being opened
  int in_use_ = 0;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  bool closed_ = false;
  // Closes connections idle past the time-out; started with the first idle one.
  std::jthread cleaner_;
};

}  // namespace velmora::storage
