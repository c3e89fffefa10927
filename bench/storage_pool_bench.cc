// The store's hot path: taking and giving back pooled connections from many
// threads, a query with and without the statement cache, and the reads of one
// request step on one lease against a lease per statement. Compare the rows
// of one run: the ratios are what matter, the absolute times depend on the
// machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "storage/pool.h"

namespace {

using velmora::base::Context;
using velmora::storage::ConnectionPool;
using velmora::storage::PooledConnection;
using velmora::storage::PoolOptions;
using velmora::storage::StepLease;

// A session lookup shaped like the one every authenticated request makes.
constexpr std::string_view kLookupSQL =
    "SELECT s.id, s.user_id, s.account_id, s.created_at, s.last_used_at "
    "FROM tokens t JOIN sessions s ON s.id = t.session_id "
    "WHERE t.hash = ? AND t.status = 'active' AND s.revoked_at IS NULL";

constexpr int kRows = 1000;

std::string& BenchDir() {
  static std::string dir;
  return dir;
}

// One database file for the whole run, removed at exit.
const std::string& DatabaseFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/velmora-pool-bench-XXXXXX";
    BenchDir() = ::mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(BenchDir()); });
    std::string file = BenchDir() + "/bench.db";
    PoolOptions o;
    o.filename = file;
    o.init_statements = {"PRAGMA journal_mode = WAL"};
    auto pool = ConnectionPool::Create(o);
    auto conn = pool->Acquire(Context::Background());
    if (!conn || !conn->ExecScript(
                     "CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id TEXT, account_id TEXT, "
                     "created_at TEXT, last_used_at TEXT, revoked_at TEXT);"
                     "CREATE TABLE tokens (hash TEXT PRIMARY KEY, session_id TEXT, status TEXT);"
                     "CREATE INDEX tokens_session ON tokens (session_id);")) {
      std::abort();
    }
    for (int i = 0; i < kRows; ++i) {
      std::string id = "s" + std::to_string(i);
      if (!conn->Exec("INSERT INTO sessions VALUES (?, 'u', 'a', 'c', 'l', NULL)", {id}) ||
          !conn->Exec("INSERT INTO tokens VALUES (?, ?, 'active')",
                      {"h" + std::to_string(i), id})) {
        std::abort();
      }
    }
    return file;
  }();
  return path;
}

// The read pool as the server opens it: eight connections, all kept.
std::shared_ptr<ConnectionPool> ReadPool(int statement_cache) {
  PoolOptions o;
  o.filename = DatabaseFile();
  o.init_statements = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"};
  o.max_open = 8;
  o.max_idle = 8;
  o.statement_cache_capacity = statement_cache;
  return ConnectionPool::Create(o);
}

ConnectionPool& CachedPool() {
  static const std::shared_ptr<ConnectionPool> pool = ReadPool(64);
  return *pool;
}

ConnectionPool& UncachedPool() {
  static const std::shared_ptr<ConnectionPool> pool = ReadPool(0);
  return *pool;
}

void Lookup(benchmark::State& state, velmora::storage::Executor& ex, int i) {
  auto st = ex.Query(kLookupSQL, {"h" + std::to_string(i % kRows)});
  if (!st || !*st->Step()) state.SkipWithError("lookup failed");
  benchmark::DoNotOptimize(st->Text(0));
}

// Take a connection and give it back, nothing else: the pool's own cost.
void BM_AcquireRelease(benchmark::State& state) {
  ConnectionPool& pool = CachedPool();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto conn = pool.Acquire(ctx);
    if (!conn) state.SkipWithError(conn.error().message().c_str());
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(16)->UseRealTime();

// One lookup per lease, through the pool, with and without cached statements.
void BM_PoolQuery(benchmark::State& state, ConnectionPool& (*pool_of)()) {
  ConnectionPool& pool = pool_of();
  const Context ctx = Context::Background();
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    auto conn = pool.Acquire(ctx);
    if (!conn) state.SkipWithError(conn.error().message().c_str());
    Lookup(state, *conn, i++);
  }
}
BENCHMARK_CAPTURE(BM_PoolQuery, cached, CachedPool)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_PoolQuery, fresh_prepare, UncachedPool)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// Twelve reads of one request step: one lease for the step, or one each.
constexpr int kReadsPerStep = 12;

void BM_StepReads(benchmark::State& state, bool one_lease) {
  ConnectionPool& pool = CachedPool();
  const Context ctx = Context::Background();
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    if (one_lease) {
      StepLease step(ctx, CachedPool().shared_from_this());
      for (int r = 0; r < kReadsPerStep; ++r) {
        auto conn = pool.Acquire(step.context());
        if (!conn) state.SkipWithError(conn.error().message().c_str());
        Lookup(state, *conn, i++);
      }
    } else {
      for (int r = 0; r < kReadsPerStep; ++r) {
        auto conn = pool.Acquire(ctx);
        if (!conn) state.SkipWithError(conn.error().message().c_str());
        Lookup(state, *conn, i++);
      }
    }
  }
}
BENCHMARK_CAPTURE(BM_StepReads, one_lease_per_step, true)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_StepReads, lease_per_statement, false)->Threads(16)->UseRealTime();

}  // namespace
