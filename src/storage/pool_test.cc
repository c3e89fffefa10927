#include "storage/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

using base::Context;
using base::testing::TempDir;

std::shared_ptr<ConnectionPool> FilePool(const std::string& path, int max, bool immediate = false) {
  PoolOptions o;
  o.filename = path;
  o.init_statements = {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                       "PRAGMA busy_timeout = 5000"};
  o.max_open = max;
  o.max_idle = max;
  o.immediate_transactions = immediate;
  return ConnectionPool::Create(o);
}

TEST(StatementTest, BindsAndReadsEveryKind) {
  auto conn = Connection::Open(":memory:");
  ASSERT_TRUE(conn) << conn.error().message();
  Connection& c = **conn;
  ASSERT_TRUE(c.ExecScript("CREATE TABLE t (a, b, c, d, e, f)"));
  std::optional<std::string> none;
  std::optional<std::string> some = "opt";
  auto r = c.Exec(
      "INSERT INTO t (a, b, c, d, e, f) VALUES (?, ?, ?, ?, ?, ?)",
      {std::string("te'xt"), int64_t{1} << 40, 2.5, Blob{std::string("\0\1", 2)}, none, some});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);

  auto st = c.Query("SELECT a, b, c, d, e, f, typeof(d), typeof(b) FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "te'xt");
  EXPECT_EQ(st->Int64(1), int64_t{1} << 40);
  EXPECT_EQ(st->Double(2), 2.5);
  EXPECT_EQ(st->BlobBytes(3), std::string("\0\1", 2));
  EXPECT_EQ(st->OptText(4), std::nullopt);
  EXPECT_EQ(st->Text(4), "");
  EXPECT_EQ(st->OptText(5), "opt");
  EXPECT_EQ(st->Text(6), "blob");
  EXPECT_EQ(st->Text(7), "integer");
  EXPECT_FALSE(*st->Step());
}

TEST(StatementTest, ErrorsCarrySqliteTextAndClassify) {
  auto conn = Connection::Open(":memory:");
  ASSERT_TRUE(conn);
  Connection& c = **conn;
  ASSERT_TRUE(
      c.ExecScript("PRAGMA foreign_keys = ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                   "CREATE TABLE k (id TEXT PRIMARY KEY, p TEXT REFERENCES p(id));"
                   "INSERT INTO p (id) VALUES ('x')"));

  auto dup = c.Exec("INSERT INTO p (id) VALUES (?)", {"x"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: p.id");
  EXPECT_TRUE(isUniqueConstraintError(dup.error()));
  EXPECT_FALSE(isForeignKeyConstraintError(dup.error()));

  auto fk = c.Exec("INSERT INTO k (id, p) VALUES (?, ?)", {"a", "missing"});
  ASSERT_FALSE(fk);
  EXPECT_TRUE(isForeignKeyConstraintError(fk.error()));
  EXPECT_FALSE(isUniqueConstraintError(fk.error()));

  EXPECT_TRUE(isBusyError(base::Error::New("database is locked")));
  EXPECT_TRUE(isBusyError(base::Error::New("x: Database Is Locked (5) (SQLITE_BUSY)")));
  EXPECT_FALSE(isBusyError(base::Error::New("disk I/O error")));

  // A parameter count mismatch and a second statement are refused, not ignored.
  EXPECT_FALSE(c.Exec("SELECT ?", {}));
  EXPECT_FALSE(c.Query("SELECT 1; SELECT 2"));
}

TEST(PoolTest, RunsStartupStatementsOnEveryConnectionAndCountsWaits) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 2);
  auto a = pool->Acquire(Context::Background());
  auto b = pool->Acquire(Context::Background());
  ASSERT_TRUE(a && b);
  for (PooledConnection* c : {&*a, &*b}) {
    auto st = c->Query("PRAGMA journal_mode");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Text(0), "wal");
  }
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open_connections, 2);
  EXPECT_EQ(s.in_use, 2);
  EXPECT_EQ(s.wait_count, 0);

  // A third caller waits until one is given back.
  std::thread waiter([&] {
    auto c = pool->Acquire(Context::Background());
    EXPECT_TRUE(c);
  });
  while (pool->Stats().wait_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  a->Release();
  waiter.join();
  s = pool->Stats();
  EXPECT_EQ(s.wait_count, 1);
  EXPECT_GT(s.wait_duration.count(), 0);
  EXPECT_EQ(s.open_connections, 2);
  EXPECT_EQ(s.in_use, 1);
  EXPECT_EQ(s.idle, 1);
}

TEST(PoolTest, WaitEndsWithTheContextAndAfterClose) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 1);
  auto held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (pool->Stats().wait_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto waited = pool->Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled));

  ASSERT_TRUE(pool->Close());
  auto after = pool->Acquire(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrPoolClosed));
  held->Release();  // closes the last connection
  EXPECT_EQ(pool->Stats().open_connections, 0);
}

TEST(PoolTest, StatementKeepsItsConnectionAndTransactionsRollBack) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  {
    auto st = pool->Query(Context::Background(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st);
    EXPECT_EQ(pool->Stats().in_use, 1);  // the statement holds the only connection
  }
  EXPECT_EQ(pool->Stats().in_use, 0);

  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (?)", {1}));
    // Destroyed without Commit: rolled back.
  }
  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (?)", {2}));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Rollback());  // after a commit: no effect
    EXPECT_FALSE(tx->Commit());
  }
  {
    // A transaction left open on a plain connection does not reach the next holder.
    auto c = pool->Acquire(Context::Background());
    ASSERT_TRUE(c && c->ExecScript("BEGIN; INSERT INTO t (v) VALUES (3)"));
  }
  auto st = pool->Query(Context::Background(), "SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "2");
}

// An immediate transaction holds the write lock from its start even on a
// pool of deferred ones, and gives it back when it ends either way.
TEST(PoolTest, ImmediateTransactionTakesTheWriteLockAtOnce) {
  TempDir dir;
  const Context ctx = Context::Background();
  auto pool = FilePool(dir.File("p.db"), 2);
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE t (v INTEGER)"));
  PoolOptions o;
  o.filename = dir.File("p.db");
  o.init_statements = {"PRAGMA busy_timeout = 0"};
  auto other = ConnectionPool::Create(o);
  // Whether another connection can take the write lock now.
  auto writable = [&] {
    auto c = other->Acquire(ctx);
    if (!c) return false;
    auto b = c->Exec("BEGIN IMMEDIATE");
    if (!b) {
      EXPECT_TRUE(isBusyError(b.error())) << b.error().message();
      return false;
    }
    return static_cast<bool>(c->Exec("ROLLBACK"));
  };
  {
    auto deferred = pool->Begin(ctx);
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(writable());  // a deferred transaction locks nothing yet
  }
  {
    auto tx = pool->Begin(ctx, TxLock::kImmediate);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_FALSE(writable());
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (1)"));
    // Destroyed without a commit: rolled back, the lock given back.
  }
  EXPECT_TRUE(writable());
  {
    auto tx = pool->Begin(ctx, TxLock::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_TRUE(writable());
  auto st = pool->Query(ctx, "SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "2");
}

// Polls until `done` holds; the tests use it to let another thread reach a
// wait, never to time anything.
template <typename F>
void Until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PoolTest, SixteenThreadsLoseNothing) {
  TempDir dir;
  auto readers = FilePool(dir.File("p.db"), 4);
  auto writer = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(writer->Exec(Context::Background(), "CREATE TABLE t (th INTEGER, i INTEGER)"));

  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  std::atomic<int> holding{0};
  std::atomic<int> most_held{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kRounds; ++i) {
        {
          auto c = readers->Acquire(Context::Background());
          if (!c) {
            ++failures;
            continue;
          }
          int now = ++holding;
          int seen = most_held.load();
          while (now > seen && !most_held.compare_exchange_weak(seen, now)) {
          }
          auto st = c->Query("SELECT ?", {th * kRounds + i});
          if (!st || !*st->Step() || st->Int64(0) != th * kRounds + i) ++failures;
          --holding;
        }
        if (i % 10 == 0) {
          auto tx = writer->Begin(Context::Background());
          if (!tx || !tx->Exec("INSERT INTO t (th, i) VALUES (?, ?)", {th, i}) || !tx->Commit()) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_held.load(), 4);

  // Every write arrived, and every connection came back.
  auto count = readers->Query(Context::Background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count && *count->Step());
  EXPECT_EQ(count->Int64(0), kThreads * kRounds / 10);
  count = Statement();
  PoolStats s = readers->Stats();
  EXPECT_EQ(s.max_open_connections, 4);
  EXPECT_GE(s.open_connections, 1);
  EXPECT_LE(s.open_connections, 4);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, s.open_connections);
  // All four can be held at once without a wait: none was lost.
  const int64_t waits = s.wait_count;
  std::vector<PooledConnection> all;
  for (int i = 0; i < 4; ++i) {
    auto c = readers->Acquire(Context::Background());
    ASSERT_TRUE(c);
    all.push_back(std::move(*c));
  }
  s = readers->Stats();
  EXPECT_EQ(s.wait_count, waits);
  EXPECT_EQ(s.open_connections, 4);
  EXPECT_EQ(s.in_use, 4);
  EXPECT_EQ(s.idle, 0);
  all.clear();
  EXPECT_EQ(readers->Stats().idle, 4);
  EXPECT_EQ(writer->Stats().in_use, 0);
}

TEST(PoolTest, CloseEndsEveryWaiter) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 2);
  auto a = pool->Acquire(Context::Background());
  auto b = pool->Acquire(Context::Background());
  ASSERT_TRUE(a && b);

  constexpr int kWaiters = 8;
  std::atomic<int> closed_errors{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      auto c = pool->Acquire(Context::Background());
      if (!c && base::Is(c.error(), ErrPoolClosed)) ++closed_errors;
    });
  }
  Until([&] { return pool->Stats().wait_count == kWaiters; });
  ASSERT_TRUE(pool->Close());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed_errors.load(), kWaiters);
  EXPECT_EQ(pool->Stats().open_connections, 2);
  a->Release();
  b->Release();
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open_connections, 0);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.in_use, 0);
}

TEST(PoolTest, IdleLimitAndIdleTimeOut) {
  TempDir dir;
  PoolOptions o;
  o.filename = dir.File("p.db");
  o.max_open = 4;
  o.max_idle = 1;
  auto pool = ConnectionPool::Create(o);
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool->Acquire(Context::Background())));
    EXPECT_EQ(pool->Stats().open_connections, 3);
  }
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open_connections, 1);  // the others went over the idle limit
  EXPECT_EQ(s.idle, 1);

  o.max_idle = 4;
  o.idle_timeout = std::chrono::milliseconds(20);
  auto timed = ConnectionPool::Create(o);
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*timed->Acquire(Context::Background())));
  }
  // The cleaner closes them all in time, without any further call.
  Until([&] { return timed->Stats().open_connections == 0; });
  EXPECT_EQ(timed->Stats().idle, 0);
  // And the pool still serves, and cleans again.
  {
    auto c = timed->Acquire(Context::Background());
    ASSERT_TRUE(c && c->Exec("SELECT 1"));
  }
  Until([&] { return timed->Stats().open_connections == 0; });
  ASSERT_TRUE(timed->Close());
}

TEST(PoolTest, FailedOpenGivesItsRoomBack) {
  PoolOptions o;
  o.filename = "/nonexistent-velmora-dir/x.db";
  o.max_open = 1;
  auto pool = ConnectionPool::Create(o);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool->Acquire(Context::Background()));
  EXPECT_EQ(pool->Stats().open_connections, 0);
  EXPECT_EQ(pool->Stats().wait_count, 0);
}

// ---- request steps ------------------------------------------------------------

TEST(StepLeaseTest, ReadsOfAStepShareOneConnection) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 4);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (1), (2)"));
  const Context bg = Context::Background();
  Context escaped;
  {
    StepLease step(bg, pool);
    EXPECT_EQ(pool->Stats().in_use, 0);  // nothing taken before the first read
    sqlite3* first = nullptr;
    for (int i = 0; i < 3; ++i) {
      auto c = pool->Acquire(step.context());
      ASSERT_TRUE(c);
      if (!first) first = c->connection()->handle();
      EXPECT_EQ(c->connection()->handle(), first);
      ASSERT_TRUE(pool->Exec(step.context(), "SELECT 1"));
      EXPECT_EQ(pool->Stats().in_use, 1);
    }
    // Two statements open at once in the step, on its one connection.
    auto a = pool->Query(step.context(), "SELECT v FROM t ORDER BY v");
    auto b = pool->Query(step.context(), "SELECT v FROM t ORDER BY v DESC");
    ASSERT_TRUE(a && b && *a->Step() && *b->Step());
    EXPECT_EQ(a->Int64(0), 1);
    EXPECT_EQ(b->Int64(0), 2);
    EXPECT_EQ(pool->Stats().in_use, 1);
    // A step nested in it is the same step.
    {
      StepLease inner(step.context(), pool);
      auto c = pool->Acquire(inner.context());
      ASSERT_TRUE(c);
      EXPECT_EQ(c->connection()->handle(), first);
    }
    // The step's context on another thread takes its own connection.
    std::thread other([&] {
      auto c = pool->Acquire(step.context());
      ASSERT_TRUE(c);
      EXPECT_NE(c->connection()->handle(), first);
      EXPECT_EQ(pool->Stats().in_use, 2);
    });
    other.join();
    escaped = step.context();
  }
  EXPECT_EQ(pool->Stats().in_use, 0);
  // After the step, its context takes and gives back connections as usual.
  {
    auto c = pool->Acquire(escaped);
    ASSERT_TRUE(c);
    EXPECT_EQ(pool->Stats().in_use, 1);
  }
  EXPECT_EQ(pool->Stats().in_use, 0);
}

TEST(StepLeaseTest, ConnectionGoesBackAfterTheLastStatementOfTheStep) {
  TempDir dir;
  auto pool = FilePool(dir.File("p.db"), 2);
  std::optional<Statement> outlives;
  {
    StepLease step(Context::Background(), pool);
    auto st = pool->Query(step.context(), "SELECT 1");
    ASSERT_TRUE(st);
    outlives = std::move(*st);
  }
  EXPECT_EQ(pool->Stats().in_use, 1);
  ASSERT_TRUE(*outlives->Step());
  outlives.reset();
  EXPECT_EQ(pool->Stats().in_use, 0);
  // A step whose pool closed meanwhile fails like any Acquire.
  StepLease step(Context::Background(), pool);
  ASSERT_TRUE(pool->Exec(step.context(), "SELECT 1"));
  ASSERT_TRUE(pool->Close());
  auto late = pool->Acquire(step.context());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrPoolClosed));
}

TEST(StepLeaseTest, ReadsSeeCommitsMadeBetweenThem) {
  TempDir dir;
  auto readers = FilePool(dir.File("p.db"), 2);
  auto writer = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(writer->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  StepLease step(Context::Background(), readers);
  auto count = [&] {
    auto st = readers->Query(step.context(), "SELECT count(*) FROM t");
    return (st && *st->Step()) ? st->Int64(0) : -1;
  };
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(writer->Exec(step.context(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(writer->Exec(Context::Background(), "INSERT INTO t VALUES (2)"));
  EXPECT_EQ(count(), 2);
}

TEST(StepLeaseTest, TransactionsInAStep) {
  TempDir dir;
  // One pool for reads and writes, as the in-memory database has: a write in
  // a step must run on the step's connection, not wait for it.
  auto pool = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  StepLease step(Context::Background(), pool);
  ASSERT_TRUE(pool->Query(step.context(), "SELECT count(*) FROM t"));
  {
    auto tx = pool->Begin(step.context());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
  }
  auto st = pool->Query(step.context(), "SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 1);

  // With a statement of the step still open, the transaction takes a
  // connection of its own (here it has to wait for one, so it is cancelled).
  auto [ctx, cancel] = Context::WithCancel(step.context());
  std::thread canceller([&, cancel = cancel] {
    Until([&] { return pool->Stats().wait_count > 0; });
    cancel();
  });
  auto blocked = pool->Begin(ctx);
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrCanceled));
  EXPECT_EQ(st->Int64(0), 1);  // the open statement was left alone
}

TEST(StepLeaseTest, SnapshotStepReadsOneStateAndSeesItsOwnWrites) {
  TempDir dir;
  auto readers = FilePool(dir.File("p.db"), 2);
  auto writer = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(writer->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  auto count = [&](const Context& ctx) {
    auto st = readers->Query(ctx, "SELECT count(*) FROM t");
    return (st && *st->Step()) ? st->Int64(0) : -1;
  };
  {
    StepLease step(Context::Background(), readers, StepReads::kOneSnapshot);
    EXPECT_EQ(count(step.context()), 0);
    // Another thread's commit is after the snapshot: not seen until the step ends.
    std::thread other(
        [&] { EXPECT_TRUE(writer->Exec(Context::Background(), "INSERT INTO t VALUES (1)")); });
    other.join();
    EXPECT_EQ(count(step.context()), 0);
    // A write of this thread ends the snapshot: the next read sees both.
    ASSERT_TRUE(writer->Exec(step.context(), "INSERT INTO t VALUES (2)"));
    EXPECT_EQ(count(step.context()), 2);
    // A transaction in the step is the step's read transaction, and ends it.
    {
      auto tx = readers->Begin(step.context());
      ASSERT_TRUE(tx) << tx.error().message();
      auto st = tx->Query("SELECT count(*) FROM t");
      ASSERT_TRUE(st && *st->Step());
      EXPECT_EQ(st->Int64(0), 2);
      ASSERT_TRUE(tx->Commit());
    }
    ASSERT_TRUE(writer->Exec(Context::Background(), "INSERT INTO t VALUES (3)"));
    EXPECT_EQ(count(step.context()), 3);
    EXPECT_EQ(readers->Stats().in_use, 1);
  }
  // The connection came back out of its transaction: a plain read sees all.
  EXPECT_EQ(readers->Stats().in_use, 0);
  auto c = readers->Acquire(Context::Background());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->connection()->InTransaction());
  EXPECT_EQ(count(Context::Background()), 3);

  // On a pool of immediate transactions the option changes nothing.
  StepLease step(Context::Background(), writer, StepReads::kOneSnapshot);
  ASSERT_TRUE(writer->Exec(step.context(), "INSERT INTO t VALUES (4)"));
  auto w = writer->Acquire(step.context());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->connection()->InTransaction());
}

TEST(StepLeaseTest, StepWaitingForTheWriterGivesItsReaderBack) {
  TempDir dir;
  auto readers = FilePool(dir.File("p.db"), 1);
  auto writer = FilePool(dir.File("p.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(writer->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));

  // The only reader is the step's; the writer is held by a thread that needs
  // a reader before it lets go. Without the step yielding, neither moves.
  StepLease step(Context::Background(), readers);
  ASSERT_TRUE(readers->Exec(step.context(), "SELECT 1"));
  ASSERT_EQ(readers->Stats().in_use, 1);
  auto held = writer->Begin(Context::Background());
  ASSERT_TRUE(held);
  std::thread holder([&] {
    Until([&] { return writer->Stats().wait_count > 0; });
    EXPECT_TRUE(readers->Exec(Context::Background(), "SELECT count(*) FROM t"));
    EXPECT_TRUE(held->Exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(held->Commit());
  });
  // Bounded so that a regression fails instead of hanging the suite.
  auto [ctx, cancel] = Context::WithTimeout(step.context(), std::chrono::seconds(60));
  auto w = writer->Exec(ctx, "INSERT INTO t VALUES (2)");
  holder.join();
  cancel();
  ASSERT_TRUE(w) << w.error().message();
  auto st = readers->Query(step.context(), "SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 2);
}

// A remembered value is read again after every change a reader could miss:
// another connection's commit (as another process's would be), this
// connection's own rows and its own schema change; a failed load keeps nothing.
TEST(RememberedTest, ReadAgainAfterEveryChange) {
  TempDir dir;
  auto readers = FilePool(dir.File("r.db"), 1);
  auto writer = FilePool(dir.File("r.db"), 1, /*immediate=*/true);
  ASSERT_TRUE(writer->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  auto outside = Connection::Open(dir.File("r.db"));
  ASSERT_TRUE(outside);

  int loads = 0;
  bool fail = false;
  auto count = [&](ConnectionPool& pool) -> int64_t {
    auto r = pool.Remembered<int64_t>(
        Context::Background(), "t.count", [&](const Context& ctx) -> base::Result<int64_t> {
          ++loads;
          if (fail) return base::Fail(base::Errorf("load failed"));
          VM_ASSIGN_OR_RETURN(Statement st, pool.Query(ctx, "SELECT count(*) FROM t"));
          VM_ASSIGN_OR_RETURN(bool row, st.Step());
          return row ? st.Int64(0) : -1;
        });
    return r ? *r : -2;
  };

  EXPECT_EQ(count(*readers), 0);
  EXPECT_EQ(count(*readers), 0);
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(writer->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(*readers), 1);
  ASSERT_TRUE((*outside)->Exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(count(*readers), 2);
  EXPECT_EQ(count(*readers), 2);
  EXPECT_EQ(loads, 3);
  // The reader's own write.
  ASSERT_TRUE(readers->Exec(Context::Background(), "INSERT INTO t VALUES (3)"));
  EXPECT_EQ(count(*readers), 3);
  // Its own schema change: the load now fails, and the failure is not kept.
  ASSERT_TRUE(readers->Exec(Context::Background(), "DROP TABLE t"));
  EXPECT_EQ(count(*readers), -2);
  ASSERT_TRUE(readers->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  EXPECT_EQ(count(*readers), 0);
  fail = true;
  ASSERT_TRUE(writer->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(*readers), -2);
  fail = false;
  EXPECT_EQ(count(*readers), 1);
  EXPECT_EQ(readers->Stats().in_use, 0);

  // One connection for reads and writes (the in-memory store): its own
  // commits are caught by the change count alone.
  PoolOptions o;
  o.filename = ":memory:";
  auto single = ConnectionPool::Create(o);
  ASSERT_TRUE(single->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  EXPECT_EQ(count(*single), 0);
  ASSERT_TRUE(single->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(*single), 1);
}

}  // namespace
}  // namespace velmora::storage
