// Connection pools over SQLite, with the statistics the slow-write logs need.
//
// A `ConnectionPool` opens connections on demand up to `max_open`, runs the
// pool's start-up statements (the connection pragmas) on each new connection
// before its first use, keeps up to `max_idle` idle connections and closes
// idle ones after `idle_timeout`. `Acquire` blocks while every connection is
// in use and counts the wait. Transactions begun on the pool use its mode
// (BEGIN IMMEDIATE for the write pool, BEGIN for the read pool).
//
// Taking and giving back a free connection touches only atomics (one slot per
// connection), so readers of a busy server do not queue on one lock. The
// mutex and condition variable are for callers that must wait (a release
// takes the mutex only when someone waits) and for the idle cleaner.
//
// A `StepLease` makes the several reads of one request step share one
// connection instead of taking one per statement, and, when asked, one read
// transaction: SQLite then takes the WAL read lock once per step, not once
// per statement, which is what a busy server's reader threads queue on.
//
//   VM_ASSIGN_OR_RETURN(PooledConnection conn, pool->Acquire(ctx));
//   VM_ASSIGN_OR_RETURN(ExecResult r, conn.Exec("DELETE FROM settings WHERE key = ?", {key}));
//
//   VM_ASSIGN_OR_RETURN(Transaction tx, pool->Begin(ctx));
//   VM_RETURN_IF_ERROR(tx.Exec(...));
//   VM_RETURN_IF_ERROR(tx.Commit());  // a Transaction destroyed uncommitted rolls back
//   pool->Begin(ctx, TxLock::kImmediate);  // the write lock now, whatever the pool's mode
//
//   StepLease step(ctx, rdb);              // no connection taken yet
//   users.Get(step.context(), id);         // takes one connection ...
//   accounts.Get(step.context(), acct);    // ... and reuses it
//
//   StepLease snap(ctx, rdb, StepReads::kOneSnapshot);  // reads agree with each other
//
// Thread-safety: ConnectionPool is thread-safe. A PooledConnection, a
// Transaction and a StepLease belong to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "persistence/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The pool's figures at one moment (persistence/pool.h, for the
// diagnostics). Wait count and duration are cumulative.
using persistence::PoolStats;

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
  // Prepared statements each connection keeps for reuse (zero: none).
  int statement_cache_capacity = kDefaultStatementCacheCapacity;
  // Called with every new connection after the start-up statements.
  std::function<void(Connection&)> on_open;
};

// Used by a closed pool's Acquire.
inline const base::Error ErrPoolClosed = base::Error::New("sql: database is closed");

class ConnectionPool;
class Transaction;
class StepLease;

// How a transaction begun on a pool takes its locks.
enum class TxLock {
  // The pool's mode: BEGIN IMMEDIATE on a pool of immediate transactions,
  // BEGIN (the write lock at the first write) on any other.
  kPoolMode,
  // BEGIN IMMEDIATE whatever the pool's mode: the write lock is taken at the
  // start, so a transaction that reads and then writes (a claim) cannot
  // have its read overtaken by another writer, nor fail to upgrade its lock
  // half-way. Waits for a busy database as the connection's busy time-out
  // says; begun inside another open transaction it fails as SQLite does.
  kImmediate,
};

// How the reads of a step see other writers' commits.
enum class StepReads {
  // Each statement sees every commit made before it starts.
  kEachStatement,
  // The step's reads form one read transaction and see the database as it
  // was at the first of them; a commit this thread makes (on another pool)
  // ends the snapshot, so reads after it see it. Used on read pools only: on
  // a pool of immediate transactions it is the same as kEachStatement.
  kOneSnapshot,
};

// A connection taken from a pool; returned to it on destruction (one taken in
// a step, once the step has ended too). Move-only.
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
  StatementCache* statementCache() override {
    return lease_ ? statementCacheOf(*lease_->conn) : nullptr;
  }

 private:
  friend class ConnectionPool;
  friend class Transaction;
  friend class StepLease;
  // Shared with the statements prepared on it (and with the step lease that
  // holds it), so the connection goes back only after the last of them ends.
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
  // True while the transaction is still open on its connection: SQLite ends
  // one by itself after some failures, and statements after that would each
  // commit on their own.
  bool InProgress();

 protected:
  sqlite3* raw() override;
  std::shared_ptr<void> keepAlive() override;
  StatementCache* statementCache() override;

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
  // Within a StepLease of this pool (its context, its thread) every Acquire
  // gets the step's one connection.
  base::Result<PooledConnection> Acquire(const base::Context& ctx);
  // Acquire and begin a transaction in the pool's mode (or immediate); the
  // transaction returns its connection when it ends. Within a step it runs
  // on the step's connection unless a statement of the step is still open
  // there.
  base::Result<Transaction> Begin(const base::Context& ctx, TxLock lock = TxLock::kPoolMode);
  // Runs one statement on a pooled connection.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                std::initializer_list<Param> params = {});
  // Prepares and binds on a pooled connection that stays taken until the
  // returned statement is destroyed.
  base::Result<Statement> Query(const base::Context& ctx, std::string_view sql,
                                std::initializer_list<Param> params = {});
  // Opens a connection when none is open, proving the database is reachable.
  base::Status Ping(const base::Context& ctx);

  // What `load` read on this connection the last time, while nothing has
  // been committed to the database since (by this connection or any other,
  // of any process, schema changes included); else `load` runs again, and a
  // failure is not kept. For figures many requests ask for whose reads grow with the data
  // (counts over whole tables). `load` runs in one read transaction with the
  // version check (inside the caller's step when there is one) and must
  // read only through the context it is given. `key` names what is kept; it
  // is a constant of the caller.
  template <typename T>
  base::Result<T> Remembered(const base::Context& ctx, std::string_view key,
                             const std::function<base::Result<T>(const base::Context&)>& load) {
    VM_ASSIGN_OR_RETURN(
        std::shared_ptr<const void> kept,
        remembered(
            ctx, key, [&](const base::Context& c) -> base::Result<std::shared_ptr<const void>> {
              VM_ASSIGN_OR_RETURN(T value, load(c));
              return std::shared_ptr<const void>(std::make_shared<const T>(std::move(value)));
            }));
    return *std::static_pointer_cast<const T>(kept);
  }

  // The figures now; taken without a lock, so exact only while no caller is
  // acquiring or releasing at the same moment.
  PoolStats Stats() const;
  const PoolOptions& options() const { return options_; }

  // Closes the idle connections now and every in-use one when it comes back;
  // later Acquires fail, and so do callers waiting. Returns the close errors
  // joined. Idempotent.
  base::Status Close();

 private:
  friend class PooledConnection;
  friend class StepLease;
  explicit ConnectionPool(PoolOptions options);

  // One place a free connection can rest. `state` says who may touch `conn`:
  // nobody (kEmpty), any taker that wins the swap to kBusy (kIdle), or only
  // the thread that made it kBusy. Padded so slots do not share cache lines.
  struct alignas(64) Slot {
    std::atomic<int> state{0};
    std::unique_ptr<Connection> conn;
    std::atomic<int64_t> since{0};  // steady-clock ticks of the return, while idle
  };

  // Acquire without regard to a step.
  base::Result<PooledConnection> acquireConnection(const base::Context& ctx);
  base::Result<std::shared_ptr<const void>> remembered(
      const base::Context& ctx, std::string_view key,
      const std::function<base::Result<std::shared_ptr<const void>>(const base::Context&)>& load);
  base::Result<std::unique_ptr<Connection>> openConnection();
  // An idle connection that has not timed out, or null; expired ones met on
  // the way are moved to `expired` for the caller to drop outside mu_.
  std::unique_ptr<Connection> takeIdle(std::vector<std::unique_ptr<Connection>>& expired);
  void dropExpired(std::vector<std::unique_ptr<Connection>>& expired);
  // Counts one more connection open unless max_open are.
  bool reserveOpen();
  void release(std::unique_ptr<Connection> conn);
  // Closes one connection that leaves the pool.
  void dropConnection(std::unique_ptr<Connection> conn);
  // Wakes one waiter when there is any.
  void wakeWaiter();
  void startCleaner();
  void cleanerLoop(std::stop_token stop);
  bool expired(int64_t since_ticks, std::chrono::steady_clock::time_point now) const;

  const PoolOptions options_;
  const std::unique_ptr<Slot[]> slots_;  // max_open of them

  std::atomic<int> open_{0};     // connections open or being opened
  std::atomic<int> idle_{0};     // connections in slots (or on their way in)
  std::atomic<int> waiters_{0};  // callers in the wait path
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> wait_count_{0};
  std::atomic<int64_t> wait_nanos_{0};

  // Guards nothing of the fast path: it orders waiters against wake-ups, and
  // the cleaner's start and sleep.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;          // wakes callers waiting for a connection
  std::condition_variable_any cleaner_cv_;  // wakes the idle cleaner
  std::atomic<bool> cleaner_started_{false};
  // Set while the cleaner sleeps with no idle connection to time.
  std::atomic<bool> cleaner_wants_idle_{false};
  // Closes connections idle past the time-out; started with the first idle one.
  base::TaskGroup cleaner_;
};

// One connection of `pool` for every read of a request step. Acquire, Query,
// Exec and Begin on that pool made with context(), on the thread that made
// the step, share the connection the first of them takes; it goes back when
// the step ends and the last statement of the step is gone. Nothing is taken
// until the first read, so a step that reads nothing costs no connection.
//
// A step inside a step of the same pool is the outer one. The step's context
// used on another thread, or after the step ended, takes connections as
// usual, so a context that outlives its step (a background task) is safe.
// While a step holds a connection of one pool and its thread must wait for a
// connection of another (the write pool), the step gives its connection back
// first when no statement of it is open, so steps waiting for the writer
// never hold every reader. Reads of a step see each commit made before the
// statement starts, as with separate connections, since no statement stays
// open between them; a step that keeps a statement open reads from that
// statement's snapshot until it is done. A kOneSnapshot step instead holds
// one read transaction from its first read to its end (see StepReads); a
// transaction begun in it ends the snapshot with it, and the next read
// starts a new one.
//
// Thread-safety: one thread (its maker's).
class StepLease {
 public:
  StepLease(const base::Context& ctx, std::shared_ptr<ConnectionPool> pool,
            StepReads reads = StepReads::kEachStatement);
  StepLease(StepLease&&) noexcept = default;
  StepLease& operator=(StepLease&& other) noexcept;
  StepLease(const StepLease&) = delete;
  StepLease& operator=(const StepLease&) = delete;
  ~StepLease();

  // The context to hand to the step's reads.
  const base::Context& context() const { return ctx_; }
  // Ends the step now (also done by the destructor). Idempotent.
  void End();

 private:
  friend class ConnectionPool;
  struct State;
  // The context key of the innermost step.
  static const base::ContextKey<std::shared_ptr<State>>& key();
  // The live step of `pool` in `ctx` made on this thread, or null.
  static State* find(const base::Context& ctx, const ConnectionPool* pool);
  // Gives back the connections of this thread's live steps of pools other
  // than `pool` that no statement holds; called before waiting on `pool`.
  static void yieldOthers(const base::Context& ctx, const ConnectionPool* pool);
  // Ends the read snapshots of this thread's live steps of pools other than
  // `pool` that no statement holds, so reads after a write on `pool` see it.
  static void endOtherSnapshots(const base::Context& ctx, const ConnectionPool* pool);

  base::Context ctx_;
  std::shared_ptr<State> state_;  // null for a step nested in one of the same pool
};

}  // namespace velmora::storage
