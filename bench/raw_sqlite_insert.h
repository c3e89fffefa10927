// The reference the durable-write benchmarks measure against: one prepared
// INSERT of an event-sized row into a bare table, one transaction per row,
// with the store's connection settings, into a fresh file of the same
// directory; and the fresh database files both sides write to.
//
//   void BM_RawSQLiteInsert(benchmark::State& state) {
//     velmora::bench::RunRawSQLiteInsert(state, FreshDBFile("raw").path, payload());
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::bench {

// Never destroyed: the exit handler that removes the folder runs after the
// destructors of statics constructed later than its registration.
inline const std::string& BenchDBDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/velmora-db-bench-XXXXXX";
    auto* d = new std::string(::mkdtemp(tmpl));
    std::atexit([] { std::filesystem::remove_all(BenchDBDir()); });
    return d;
  }();
  return *dir;
}

// A benchmark's own folder and database file in it, removed with whatever
// SQLite put beside the file when the function ends: Google Benchmark calls
// each function many times while it sizes the run, and the files of a whole
// run would fill the disk.
struct DBFiles {
  std::string dir;
  std::string path;
  ~DBFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Returned as a prvalue, so no copy ever removes the folder early.
inline DBFiles FreshDBFile(const char* stem) {
  static int n = 0;
  std::string dir = BenchDBDir() + "/" + stem + std::to_string(++n);
  std::filesystem::create_directories(dir);
  return DBFiles{.dir = dir, .path = dir + "/bench.db"};
}

inline void RunRawSQLiteInsert(benchmark::State& state, const std::string& file,
                               const std::string& body) {
  constexpr const char* kCreatedAt = "2025-01-31T12:00:00Z";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("open");
    sqlite3_close(db);
    return;
  }
  // The same connection settings as the store's.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
               "PRAGMA cache_size=-20000; PRAGMA temp_store=MEMORY;"
               "CREATE TABLE IF NOT EXISTS raw_events (id TEXT PRIMARY KEY, turn_id TEXT, "
               "seq INTEGER, event_type TEXT, payload TEXT, created_at TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_events VALUES (?, 'turn_1', ?, 'tool_result', ?, ?)", -1,
                     &ins, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "evt_" + std::to_string(++n);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, n);
    sqlite3_bind_text(ins, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, kCreatedAt, -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace velmora::bench
