// The records of the database's statistics (each table's row count and
// size, the chats holding the most message text, what one collection of
// them reads) and DatabaseDiagnostics, the port the diagnostics read them
// through with the database file's path and its two pools' counters.
//
//   persistence::DatabaseDiagnostics& db = *ports.database;
//   auto contents = db.ReadContents(ctx, 20, on_connection, between_steps);
//   persistence::PoolStats writes = db.WritePoolStats();
//
// Thread-safety: the records are plain values; an implementation of the
// port is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/pool.h"
#include "persistence/runtime_event_cleanup.h"

namespace velmora::persistence {

struct TableStatistics {
  std::string name;
  int64_t row_count = 0;
  int64_t size_bytes = 0;
};

struct ChatSize {
  std::string chat_id;
  std::string workspace_id;  // empty when the session row is gone
  std::string session_id;
  std::string title;
  int64_t message_count = 0;
  int64_t total_bytes = 0;  // content and tool calls of every message
};

// What one collection reads on one read connection; each part is empty
// (none) when its reads failed.
struct DatabaseContents {
  std::vector<TableStatistics> tables;
  std::vector<ChatSize> heaviest_chats;
  std::optional<RuntimeEventCleanupPlan> runtime_event_cleanup;
};

class DatabaseDiagnostics {
 public:
  virtual ~DatabaseDiagnostics() = default;

  // The database file's path as it was opened.
  virtual std::string DatabasePath() = 0;
  // The counters of the write pool and of the read pool; zeros for a pool
  // the database does not have.
  virtual PoolStats WritePoolStats() = 0;
  virtual PoolStats ReadPoolStats() = 0;
  // True when the reads go through the writer's one connection (the
  // in-memory database): a reader pausing while it holds one stalls writes.
  virtual bool ReadsOnWriteConnection() = 0;
  // Takes one read-pool connection (so writers are never held up) and, with
  // its memory-mapped reads off, reads the table statistics with page sizes,
  // the `chat_limit` heaviest chats and the runtime event cleanup plan in
  // turn. `on_connection` runs once the connection is held; `between_steps`
  // after the page statistics and after each part, with no statement open.
  // Fails only when there is no read pool or no connection can be had.
  virtual base::Result<DatabaseContents> ReadContents(
      const base::Context& ctx, int chat_limit, const std::function<void()>& on_connection,
      const std::function<void()>& between_steps) = 0;
};

}  // namespace velmora::persistence
