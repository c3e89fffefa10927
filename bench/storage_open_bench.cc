// Opening and migrating a fresh database: every test store pays this once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/database_service.h"
#include "storage/migrations.h"

namespace {

using velmora::storage::NewDatabaseService;

// An in-memory database starts empty, so every iteration runs all migrations. `svc` dies inside
// the loop body, so closing is timed too.
void BM_OpenFreshMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto svc = NewDatabaseService(":memory:");
    if (!svc) state.SkipWithError(svc.error().message().c_str());
    benchmark::DoNotOptimize(svc);
  }
}
BENCHMARK(BM_OpenFreshMemory)->Unit(benchmark::kMillisecond);

void BM_OpenFreshFile(benchmark::State& state) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array, not
  // a pointer to a literal.
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int i = 0;
  for (auto _ : state) {
    // A new name each time, db0.db, db1.db and so on; reusing one would measure reopening instead.
    auto svc = NewDatabaseService(dir + "/db" + std::to_string(i++) + ".db");
    if (!svc) state.SkipWithError(svc.error().message().c_str());
    benchmark::DoNotOptimize(svc);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenFreshFile)->Unit(benchmark::kMillisecond);

void BM_ReopenMigratedFile(benchmark::State& state) {
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/db.db";
  { auto first = NewDatabaseService(path); }
  // The file was created, migrated and closed above, so this loop times opening a database that is
  // already migrated.
  for (auto _ : state) {
    auto svc = NewDatabaseService(path);
    if (!svc) state.SkipWithError(svc.error().message().c_str());
    benchmark::DoNotOptimize(svc);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReopenMigratedFile)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Goes through a bare pool instead of the database service; creating the pool is still part of the
// time.
void BM_MigrateOnly(benchmark::State& state) {
  for (auto _ : state) {
    velmora::storage::PoolOptions o;
    o.filename = ":memory:";
    auto pool = velmora::storage::ConnectionPool::Create(o);
    auto st = velmora::storage::runMigrations(*pool);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_MigrateOnly)->Unit(benchmark::kMillisecond);

}  // namespace
