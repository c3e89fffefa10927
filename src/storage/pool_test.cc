#include "storage/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

using base::Context;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmora-pool-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

}  // namespace
}  // namespace velmora::storage
