// The reads behind the database's statistics: each table's row count and
// size, the chats holding the most message text, what a cleanup of the
// runtime event log would remove, and a connection's memory-mapped reads
// turned off while a collection reads every page.
//
//   VM_ASSIGN_OR_RETURN(DatabaseContents c, readDatabaseContents(ctx, *rdb, 20, {}, pause));
//   VM_ASSIGN_OR_RETURN(auto tables, collectTableStatistics(conn, true));
//
// Every read runs on the executor it is given (the caller picks a read-pool
// connection, so writers are never held up) and reads table names only from
// the schema, quoted as identifiers.
//
// Thread-safety: as the executor's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/database_statistics.h"
#include "storage/pool.h"
#include "storage/runtime_event_cleanup.h"
#include "storage/sqlite.h"

namespace velmora::storage {

class DatabaseService;

// The records are the persisted ones (persistence/database_statistics.h).
using persistence::ChatSize;
using persistence::DatabaseContents;
using persistence::TableStatistics;

// `name` as an SQL identifier: in double quotes, every inner double quote
// doubled.
std::string quoteIdentifier(std::string_view name);

// Every table's row count and size, largest first (then by name): the size
// from the page statistics (dbstat) when `page_sizes` and they give one,
// else the column bytes plus 16 per row. Fails when the names cannot be
// listed or a table not counted. `between_steps` runs after the page
// statistics, before the counts, with no statement of the executor open.
base::Result<std::vector<TableStatistics>> collectTableStatistics(
    Executor& ex, bool page_sizes, const std::function<void()>& between_steps = {});

// The `limit` chats with the most message bytes, then the most messages,
// then by id.
base::Result<std::vector<ChatSize>> heaviestChats(Executor& ex, int limit);

// Turns the connection's memory-mapped reads off for its lifetime and back
// to what they were afterwards. A connection that finds the database changed
// since its last read drops its whole mapping and faults the pages back in;
// a reader of every page after nearly every commit would contend on the
// process's one memory map with every other thread, the writer's own reads
// included. Plain reads go to the file cache instead. A failure to change
// the setting leaves it as it was.
class PlainReads {
 public:
  explicit PlainReads(Executor& ex);
  ~PlainReads();
  PlainReads(const PlainReads&) = delete;
  PlainReads& operator=(const PlainReads&) = delete;

 private:
  Executor& ex_;
  int64_t restore_ = 0;
};

// Takes one connection of `rdb` and, with its memory-mapped reads off
// (PlainReads), reads the table statistics with page sizes, the
// `chat_limit` heaviest chats and the runtime event cleanup plan in turn.
// `on_connection` runs once the connection is held; `between_steps` after
// the page statistics and after each part, with no statement open. Fails
// only when no connection can be had.
base::Result<DatabaseContents> readDatabaseContents(const base::Context& ctx, ConnectionPool& rdb,
                                                    int chat_limit,
                                                    const std::function<void()>& on_connection,
                                                    const std::function<void()>& between_steps);

// The diagnostics port over a database service: its file's path, its two
// pools' counters and readDatabaseContents on its read pool. The service
// outlives the object.
//
//   DatabaseDiagnostics diag(*svc);
//   auto contents = diag.ReadContents(ctx, 20, {}, {});
class DatabaseDiagnostics final : public persistence::DatabaseDiagnostics {
 public:
  explicit DatabaseDiagnostics(DatabaseService& db) : db_(db) {}

  std::string DatabasePath() override;
  persistence::PoolStats WritePoolStats() override;
  persistence::PoolStats ReadPoolStats() override;
  bool ReadsOnWriteConnection() override;
  base::Result<persistence::DatabaseContents> ReadContents(
      const base::Context& ctx, int chat_limit, const std::function<void()>& on_connection,
      const std::function<void()>& between_steps) override;

 private:
  DatabaseService& db_;
};

}  // namespace velmora::storage
