#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing.h"
#include "storage/migrations.h"
#include "storage/pool.h"

namespace velmora::storage {
namespace {

using base::Context;
using base::testing::TempDir;

std::unique_ptr<Connection> MustOpen(const std::string& file, int cache = 64) {
  auto c = Connection::Open(file, cache);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// Every row of `sql` with `params`, columns joined with "|", rows with ";".
std::string AllRows(Executor& ex, std::string_view sql, std::initializer_list<Param> params = {}) {
  auto st = ex.Query(sql, params);
  if (!st) return "<error " + st.error().message() + ">";
  std::string out;
  for (base::Status row : Rows(*st)) {
    if (!row) return out + "<error " + row.error().message() + ">";
    if (!out.empty()) out += ";";
    for (int i = 0; i < st->ColumnCount(); ++i) {
      if (i) out += "|";
      out += st->IsNull(i) ? "NULL" : st->Text(i);
    }
  }
  return out;
}

constexpr std::string_view kSchema =
    "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT, n REAL);"
    "INSERT INTO t (k, v, n) VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, 'three', 3.25);";

TEST(StatementCacheTest, AnswersAsAnUncachedConnectionDoes) {
  TempDir dir;
  auto cached = MustOpen(dir.File("c.db"));
  auto plain = MustOpen(dir.File("c.db"), 0);
  ASSERT_TRUE(cached && plain);
  ASSERT_TRUE(cached->ExecScript(kSchema));

  struct Case {
    std::string_view sql;
    std::vector<Param> params;
  };
  const Case cases[] = {
      {"SELECT v FROM t WHERE k = ?", {1}},
      {"SELECT v FROM t WHERE k = ?", {3}},
      {"SELECT v FROM t WHERE k = ?", {9}},
      {"SELECT k, v, n FROM t ORDER BY k", {}},
      {"SELECT count(*) FROM t WHERE n IS NULL OR n > ?", {2.0}},
      {"SELECT ?1 || ?2", {"a", std::string("b")}},
      {"SELECT ?1 || ?2", {"c", nullptr}},
  };
  // Twice over, so the second round is served from the cache.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto a = cached->Query(c.sql, c.params);
      auto b = plain->Query(c.sql, c.params);
      ASSERT_TRUE(a && b) << c.sql;
      std::string got_a, got_b;
      while (*a->Step()) got_a += a->IsNull(0) ? "NULL;" : a->Text(0) + ";";
      while (*b->Step()) got_b += b->IsNull(0) ? "NULL;" : b->Text(0) + ";";
      EXPECT_EQ(got_a, got_b) << c.sql << " round " << round;
    }
  }
  StatementCacheStats s = cached->CacheStats();
  EXPECT_EQ(s.size, 4);  // the distinct texts
  EXPECT_EQ(s.misses, 4);
  EXPECT_EQ(s.hits, 10);
  EXPECT_EQ(plain->CacheStats().size, 0);

  // A statement goes back with its bindings cleared: a reuse that binds
  // nothing reads NULL, not the last caller's value.
  { ASSERT_TRUE(cached->Query("SELECT ?", {"secret"})); }
  {
    auto st = cached->Prepare("SELECT ?");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_TRUE(st->IsNull(0));
  }
  // A statement given back mid-way starts from its first row again.
  {
    auto st = cached->Query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st && *st->Step());
  }
  EXPECT_EQ(AllRows(*cached, "SELECT k FROM t ORDER BY k"), "1;2;3");
  // A failed prepare is not cached and fails again.
  EXPECT_FALSE(cached->Query("SELECT nope FROM t"));
  EXPECT_FALSE(cached->Query("SELECT nope FROM t"));
  EXPECT_FALSE(cached->Query("SELECT 1; SELECT 2"));
  EXPECT_FALSE(cached->Query("SELECT 1; SELECT 2"));
}

// Exec lets SQLite read its text and blob values in place; none of them may
// be reachable from the statement once Exec returned, whether the run
// succeeded or failed, since the values die with the call.
TEST(StatementCacheTest, ExecLeavesNoBorrowedValueBehind) {
  TempDir dir;
  for (int cache : {64, 0}) {
    SCOPED_TRACE(cache);
    auto c = MustOpen(dir.File("e" + std::to_string(cache) + ".db"), cache);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ExecScript("CREATE TABLE e (k TEXT PRIMARY KEY, v TEXT, b BLOB)"));
    constexpr std::string_view kInsert = "INSERT INTO e (k, v, b) VALUES (?, ?, ?)";
    const std::string big(64 * 1024, 'x');
    {
      std::vector<Param> params{std::string("k1"), big, Blob{std::string("\0\1\2", 3)}};
      ASSERT_TRUE(c->Exec(kInsert, params));
    }
    // The same key again fails; its values die with the call as well.
    EXPECT_FALSE(c->Exec(kInsert, {std::string("k1"), std::string(100, 'y'), Blob{"z"}}));
    // A reuse of the statement that binds nothing inserts NULLs, not what
    // the freed values held.
    {
      auto st = c->Prepare(kInsert);
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->Run());
    }
    EXPECT_EQ(AllRows(*c, "SELECT k, length(v), hex(b) FROM e WHERE k IS NOT NULL ORDER BY k"),
              "k1|65536|000102");
    EXPECT_EQ(AllRows(*c, "SELECT count(*) FROM e WHERE k IS NULL AND v IS NULL AND b IS NULL"),
              "1");
  }
}

// A viewed text binds as the text it refers to, an empty one as '' and
// never as NULL, on Exec and on a statement bound one value at a time.
TEST(StatementCacheTest, AViewedTextBindsAsTheTextItRefersTo) {
  TempDir dir;
  auto c = MustOpen(dir.File("v.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ExecScript("CREATE TABLE w (k INTEGER PRIMARY KEY, v TEXT)"));
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(c->Exec("INSERT INTO w (k, v) VALUES (1, ?), (2, ?), (3, ?)",
                      {Param::View(big), Param::View(std::string_view()), Param::View("")}));
  {
    auto st = c->Prepare("INSERT INTO w (k, v) VALUES (4, ?)");
    ASSERT_TRUE(st);
    std::string gone = "bound " + std::string(100, 'y');
    ASSERT_TRUE(st->Bind(1, Param::View(gone)));
    gone.assign(gone.size(), 'z');  // a one-at-a-time bind keeps its own copy
    ASSERT_TRUE(st->Run());
  }
  EXPECT_EQ(AllRows(*c, "SELECT k, length(v), typeof(v), substr(v, 1, 5) FROM w ORDER BY k"),
            "1|1048576|text|xxxxx;2|0|text|;3|0|text|;4|106|text|bound");
}

TEST(StatementCacheTest, TwoLiveStatementsOfOneTextAreTwoStatements) {
  auto conn = MustOpen(":memory:");
  ASSERT_TRUE(conn && conn->ExecScript(kSchema));
  constexpr std::string_view kSql = "SELECT k FROM t WHERE k >= ? ORDER BY k";
  { ASSERT_TRUE(conn->Query(kSql, {1})); }  // cached now

  auto first = conn->Query(kSql, {1});
  auto second = conn->Query(kSql, {2});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first->Step());
  ASSERT_TRUE(*second->Step());
  EXPECT_EQ(first->Int64(0), 1);
  EXPECT_EQ(second->Int64(0), 2);
  ASSERT_TRUE(*first->Step());
  EXPECT_EQ(first->Int64(0), 2);
  ASSERT_TRUE(*second->Step());
  EXPECT_EQ(second->Int64(0), 3);
  // A third while both run, and a moved one keeps its own rows.
  Statement moved = std::move(*first);
  EXPECT_EQ(AllRows(*conn, kSql, {3}), "3");
  ASSERT_TRUE(*moved.Step());
  EXPECT_EQ(moved.Int64(0), 3);
  EXPECT_EQ(conn->CacheStats().size, 1);
}

TEST(StatementCacheTest, StaysWithinItsCapacity) {
  auto conn = MustOpen(":memory:", 4);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 20; ++i) {
    std::string sql = "SELECT " + std::to_string(i) + " + ?";
    EXPECT_EQ(AllRows(*conn, sql, {1}), std::to_string(i + 1));
    EXPECT_LE(conn->CacheStats().size, 4);
  }
  EXPECT_EQ(conn->CacheStats().size, 4);
  // The least recently used went first: the last four are still there.
  const int64_t hits = conn->CacheStats().hits;
  for (int i = 16; i < 20; ++i) EXPECT_TRUE(conn->Prepare("SELECT " + std::to_string(i) + " + ?"));
  EXPECT_EQ(conn->CacheStats().hits, hits + 4);

  // Statements in use are never evicted: with all four held, a fifth text
  // is prepared uncached and the four stay usable.
  std::vector<Statement> held;
  for (int i = 16; i < 20; ++i) {
    auto st = conn->Query("SELECT " + std::to_string(i) + " + ?", {0});
    ASSERT_TRUE(st);
    held.push_back(std::move(*st));
  }
  EXPECT_EQ(AllRows(*conn, "SELECT 'extra'"), "extra");
  EXPECT_EQ(conn->CacheStats().size, 4);
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(*held[i].Step());
    EXPECT_EQ(held[i].Int64(0), static_cast<int64_t>(16 + i));
  }
}

TEST(StatementCacheTest, ClosingFinalisesTheCachedStatements) {
  TempDir dir;
  {
    auto conn = MustOpen(dir.File("c.db"));
    ASSERT_TRUE(conn && conn->ExecScript(kSchema));
    for (int k = 1; k <= 3; ++k) EXPECT_NE(AllRows(*conn, "SELECT v FROM t WHERE k = ?", {k}), "");
    EXPECT_EQ(AllRows(*conn, "SELECT count(*) FROM t"), "3");
    ASSERT_GT(conn->CacheStats().size, 0);
    // sqlite3_close refuses a handle with statements left unfinalised.
    auto st = conn->Close();
    EXPECT_TRUE(st) << st.error().message();
  }
  {
    // A statement still held at close is finalised when it is given back,
    // after its connection has gone.
    auto conn = MustOpen(dir.File("c.db"));
    ASSERT_TRUE(conn);
    { ASSERT_TRUE(conn->Query("SELECT k FROM t")); }
    auto live = conn->Query("SELECT k FROM t");
    ASSERT_TRUE(live && *live->Step());
    EXPECT_FALSE(conn->Close());
    conn.reset();
    live = Statement();
  }
  {
    // The pool's connections close cleanly too.
    PoolOptions o;
    o.filename = dir.File("c.db");
    o.max_open = 2;
    o.max_idle = 2;
    auto pool = ConnectionPool::Create(o);
    for (int i = 0; i < 5; ++i) {
      auto a = pool->Acquire(Context::Background());
      auto b = pool->Acquire(Context::Background());
      ASSERT_TRUE(a && b);
      EXPECT_EQ(AllRows(*a, "SELECT v FROM t WHERE k = ?", {1}), "one");
      EXPECT_EQ(AllRows(*b, "SELECT v FROM t WHERE k = ?", {2}), "two");
    }
    auto st = pool->Close();
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST(StatementCacheTest, SchemaChangesAreNeverServedAStalePlan) {
  TempDir dir;
  PoolOptions wo;
  wo.filename = dir.File("m.db");
  wo.init_statements = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"};
  wo.immediate_transactions = true;
  auto writer = ConnectionPool::Create(wo);
  PoolOptions ro = wo;
  ro.immediate_transactions = false;
  auto reader = ConnectionPool::Create(ro);

  std::vector<MigrationFile> files = {
      {"migrations/001_t.sql",
       "-- +goose Up\nCREATE TABLE t (a TEXT);\nINSERT INTO t (a) VALUES ('x');\n"}};
  auto migrate = [&] {
    auto conn = writer->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    auto st = applyMigrations(*conn, files);
    ASSERT_TRUE(st) << st.error().message();
  };
  auto read = [&](std::string_view sql) {
    auto conn = reader->Acquire(Context::Background());
    return conn ? AllRows(*conn, sql) : "<no connection>";
  };
  constexpr std::string_view kAll = "SELECT * FROM t";
  constexpr std::string_view kCount = "SELECT count(*) FROM t";

  migrate();
  EXPECT_EQ(read(kAll), "x");
  EXPECT_EQ(read(kCount), "1");

  struct Step {
    std::string name;
    std::string sql;
    std::string want_all;
    std::string want_count;
  };
  const Step steps[] = {
      {"migrations/002_add.sql",
       "-- +goose Up\nALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'new';\n", "x|new", "1"},
      {"migrations/003_rebuild.sql",
       "-- +goose Up\nDROP TABLE t;\nCREATE TABLE t (c INTEGER, d INTEGER, e INTEGER);\n"
       "INSERT INTO t VALUES (1, 2, 3), (4, 5, 6);\n",
       "1|2|3;4|5|6", "2"},
      {"migrations/004_drop.sql", "-- +goose Up\nDROP TABLE t;\n", "<error no such table: t>",
       "<error no such table: t>"},
  };
  for (const Step& s : steps) {
    const int64_t hits = [&] {
      auto c = reader->Acquire(Context::Background());
      return c ? c->connection()->CacheStats().hits : -1;
    }();
    files.push_back({s.name, s.sql});
    migrate();
    EXPECT_EQ(read(kAll), s.want_all) << s.name;
    EXPECT_EQ(read(kCount), s.want_count) << s.name;
    if (s.want_all.starts_with("<error")) continue;
    // Both answers came from statements cached before the change.
    auto c = reader->Acquire(Context::Background());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection()->CacheStats().hits, hits + 2) << s.name;
  }

  // DDL run on the connection that holds the cached statements.
  auto conn = MustOpen(":memory:");
  ASSERT_TRUE(conn && conn->ExecScript("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
  EXPECT_EQ(AllRows(*conn, kAll), "1");
  ASSERT_TRUE(conn->ExecScript("DROP TABLE t; CREATE TABLE t (p, q); INSERT INTO t VALUES (7, 8)"));
  EXPECT_EQ(AllRows(*conn, kAll), "7|8");
  EXPECT_EQ(conn->CacheStats().hits, 1);
}

TEST(StatementCacheTest, PooledConnectionsOnManyThreads) {
  TempDir dir;
  PoolOptions o;
  o.filename = dir.File("p.db");
  o.init_statements = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"};
  o.max_open = 4;
  o.max_idle = 4;
  auto pool = ConnectionPool::Create(o);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  for (int k = 0; k < 50; ++k) {
    ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t (k, v) VALUES (?, ?)",
                           {k, "v" + std::to_string(k)}));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int k = (t * 7 + i) % 50;
        {
          auto st = pool->Query(Context::Background(), "SELECT v FROM t WHERE k = ?", {k});
          if (!st || !*st->Step() || st->Text(0) != "v" + std::to_string(k)) ++wrong;
        }
        // A second text, and a nested live query on the same connection.
        auto conn = pool->Acquire(Context::Background());
        if (!conn) {
          ++wrong;
          continue;
        }
        auto outer = conn->Query("SELECT k FROM t WHERE k < ? ORDER BY k", {2});
        auto inner = conn->Query("SELECT k FROM t WHERE k < ? ORDER BY k", {1});
        if (!outer || !inner || !*outer->Step() || !*inner->Step() || outer->Int64(0) != 0 ||
            inner->Int64(0) != 0 || !*outer->Step() || outer->Int64(0) != 1 || *inner->Step()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto st = pool->Close();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(RowsTest, WalksEveryRowAndStopsAtAFailingStep) {
  auto conn = MustOpen(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->ExecScript(kSchema));
  EXPECT_EQ(AllRows(*conn, "SELECT k, v FROM t ORDER BY k"), "1|one;2|two;3|three");
  EXPECT_EQ(AllRows(*conn, "SELECT k FROM t WHERE k > 99"), "");
  // The second row overflows while it is computed: the first row was seen,
  // the failure comes once, and the walk ends there.
  auto st = conn->Query(
      "SELECT abs(v) FROM (SELECT 1 AS v UNION ALL SELECT -9223372036854775808 UNION ALL "
      "SELECT 3)");
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> seen;
  for (base::Status row : Rows(*st)) seen.push_back(row ? st->Text(0) : row.error().message());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1");
  EXPECT_EQ(seen[1], "integer overflow");
}

TEST(PlaceholdersTest, ListsOfAnyLength) {
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
  auto conn = MustOpen(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->ExecScript(kSchema));
  std::vector<Param> ids = {1, 3};
  auto st = conn->Query("SELECT v FROM t WHERE k IN (" + Placeholders(ids.size()) + ") ORDER BY k",
                        std::span<const Param>(ids));
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> got;
  for (base::Status row : Rows(*st)) {
    ASSERT_TRUE(row);
    got.push_back(st->Text(0));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "three"}));
}

}  // namespace
}  // namespace velmora::storage
