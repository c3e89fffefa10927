// The database service: the one SQLite file of the server, opened as a write
// pool of one connection and a read pool of eight.
//
// Opening resolves the path, creates the data directory (0700) and the file
// (0600: it holds provider keys and generated secrets), applies the eight
// connection pragmas to every connection, migrates the schema and repairs
// column drift on the writer, verifies the pragmas and opens the readers.
// ":memory:" gives a private in-memory database on one connection that serves
// both reads and writes. Every repository is built over `db()` and `rdb()`.
//
//   VM_ASSIGN_OR_RETURN(std::unique_ptr<DatabaseService> svc, NewDatabaseService(""));
//   auto settings = NewSettingRepository(svc->db(), svc->rdb());
//   ...
//   if (auto st = svc->Close(); !st) logger.Error("close database", {log::Err(st.error())});
//
// Thread-safety: the pools are thread-safe and shared by every repository;
// Close is called once, after every user has stopped.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

// The connection pragmas, in the order every new connection applies them.
inline constexpr std::array<std::string_view, 8> kSqlitePragmas = {
    "journal_mode(WAL)",  "foreign_keys(ON)",
    "busy_timeout(5000)", "synchronous(NORMAL)",
    "cache_size(-20000)", "mmap_size(134217728)",
    "temp_store(MEMORY)", "journal_size_limit(134217728)",
};

class WalCheckpointer;

class DatabaseService {
 public:
  ~DatabaseService();  // closes when Close was not called
  DatabaseService(const DatabaseService&) = delete;
  DatabaseService& operator=(const DatabaseService&) = delete;

  // The write pool (one connection; transactions BEGIN IMMEDIATE).
  const std::shared_ptr<ConnectionPool>& db() const { return db_; }
  // The read pool (up to eight); the write pool itself in the in-memory mode.
  const std::shared_ptr<ConnectionPool>& rdb() const { return rdb_; }
  // The resolved path, or ":memory:".
  const std::string& dbPath() const { return db_path_; }
  // The write connection's checkpointer; null for the in-memory database.
  const WalCheckpointer* walCheckpointer() const { return checkpointer_.get(); }

  // Runs "PRAGMA optimize" (at most 1 s; a failure is only logged), then
  // closes the read pool and the write pool. Returns their close errors
  // joined. Later calls do nothing.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<DatabaseService>> NewDatabaseService(std::string_view path);
  friend base::Result<std::unique_ptr<DatabaseService>> newInMemoryService();
  DatabaseService() = default;

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
  std::string db_path_;
  // File databases only; shared with the write pool, which installs it on
  // every write connection.
  std::shared_ptr<WalCheckpointer> checkpointer_;
  bool closed_ = false;
};

// The database path: a non-empty `path` verbatim, else a non-empty
// VELMORA_DB_PATH verbatim, else the environment's default file ("resolve
// database path: <cause>" when the environment does not resolve).
base::Result<std::string> ResolveDatabasePath(std::string_view path);

// Resolves the path and opens the database (see the header comment). A failed
// open leaves nothing open.
base::Result<std::unique_ptr<DatabaseService>> NewDatabaseService(std::string_view path);

// The private in-memory database (pragmas applied, not verified).
base::Result<std::unique_ptr<DatabaseService>> newInMemoryService();

// Splits "name(value)"; "malformed pragma entry \"x\" (want name(value))" otherwise.
struct PragmaEntry {
  std::string name;
  std::string value;
};
base::Result<PragmaEntry> parsePragmaEntry(std::string_view entry);

// Whether SQLite's reported text stands for the expected value, case-blind or
// through the alias table (synchronous, temp_store, foreign_keys).
bool pragmaValueMatches(std::string_view name, std::string_view expected,
                        std::string_view reported);

// Checks on one connection of `pool` that each entry reports its value;
// mismatches are collected: "pragma verification failed: a: expected \"X\", got \"y\"; ...".
base::Status verifySqlitePragmas(ConnectionPool& pool, std::span<const std::string_view> entries);

}  // namespace velmora::storage
