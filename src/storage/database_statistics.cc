/*
 * Measures a SQLite database by reading it: row counts and sizes per table, the chats holding the
 * most message text, and a cleanup plan for the runtime event log. readDatabaseContents holds one
 * pooled connection and runs the three reads on it in turn, with memory mapping turned off
 * meanwhile. A part that fails leaves its field of the result at the default and the next part
 * still runs. DatabaseDiagnostics passes its service's read pool to that function.
 */
#include "storage/database_statistics.h"

#include <algorithm>
#include <map>

#include "storage/database_service.h"

namespace velmora::storage {

// Names cannot be bound as statement parameters, so callers splice this result straight into SQL
// text: a"b comes out as "a""b".
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Column bytes plus 16 per row, for a table the page statistics do not size.
int64_t estimateTableBytes(Executor& ex, const std::string& quoted, int64_t rows) {
  // `quoted` must already have gone through quoteIdentifier. A failure anywhere in here gives 0
  // instead of an error, so the table still gets listed with its row count.
  auto info = ex.Query("PRAGMA table_info(" + quoted + ")");
  if (!info) return 0;
  std::vector<std::string> columns;
  while (true) {
    auto more = info->Step();
    if (!more) return 0;
    if (!*more) break;
    // table_info puts the column's name at index 1, after its ordinal.
    columns.push_back(info->Text(1));
  }
  info = {};
  // With no columns the query below would hold an empty SUM(), which is not valid.
  if (columns.empty()) return 0;
  std::string sum;
  for (const auto& c : columns) {
    if (!sum.empty()) sum += " + ";
    // LENGTH of text counts characters, so the cast to BLOB makes it count bytes. One NULL column
    // would turn the whole row's sum into NULL without the COALESCE.
    sum += "COALESCE(LENGTH(CAST(" + quoteIdentifier(c) + " AS BLOB)), 0)";
  }
  // SUM over an empty table is NULL; the outer COALESCE turns that into 0.
  auto st = ex.Query("SELECT COALESCE(SUM(" + sum + "), 0) FROM " + quoted);
  if (!st) return 0;
  auto row = st->Step();
  if (!row || !*row) return 0;
  // For example, 3 rows holding 100 column bytes give 100 + 16 * 3 = 148.
  return st->Int64(0) + 16 * rows;
}

}  // namespace

base::Result<std::vector<TableStatistics>> collectTableStatistics(
    Executor& ex, bool page_sizes, const std::function<void()>& between_steps) {
  std::vector<std::string> names;
  {
    // The names are copied out first and the block ends this statement, so none is open while the
    // later queries and the callback run.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        ex.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name ASC"));
    while (true) {
      VM_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) break;
      names.push_back(st.Text(0));
    }
  }
  std::map<std::string, int64_t> pages;
  // Without the dbstat table (not compiled in) no sizes are known.
  auto ps = page_sizes ? ex.Query("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name")
                       : base::Result<Statement>(base::Fail(base::Error::New("")));
  while (ps) {
    auto more = ps->Step();
    if (!more) {
      pages.clear();  // a half-read page list is no better than none
      break;
    }
    if (!*more) break;
    pages[ps->Text(0)] = ps->Int64(1);
  }
  ps = base::Fail(base::Error::New(""));  // hands the statement back before the counts
  if (between_steps) between_steps();
  std::vector<TableStatistics> tables;
  for (const auto& name : names) {
    std::string quoted = quoteIdentifier(name);
    int64_t rows = 0;
    {
      VM_ASSIGN_OR_RETURN(Statement st, ex.Query("SELECT COUNT(*) FROM " + quoted));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) rows = st.Int64(0);
    }
    auto it = pages.find(name);
    int64_t size = it == pages.end() ? 0 : it->second;
    // Reached for a table without a page sum, which is every table once `pages` was left empty or
    // cleared.
    if (size <= 0) size = estimateTableBytes(ex, quoted, rows);
    tables.push_back({.name = name, .row_count = rows, .size_bytes = size});
  }
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.name < b.name;
  });
  return tables;
}

// The messages are summed per chat before the join: grouping the joined rows
// by the chat's four columns sorted every message row in a temporary tree,
// three quarters of a collection's time on a large chat. Each chat is one
// group either way (ids and session ids are keys), so the rows are the same.
base::Result<std::vector<ChatSize>> heaviestChats(Executor& ex, int limit) {
  // The LEFT JOINs keep chats that have no session row or no messages; those show an empty
  // workspace id or zero counts.
  VM_ASSIGN_OR_RETURN(
      Statement st,
      ex.Query("SELECT c.id, COALESCE(s.workspace_id, ''), c.session_id, COALESCE(c.name, ''), "
               "COALESCE(t.message_count, 0) AS message_count, "
               "COALESCE(t.total_bytes, 0) AS total_bytes "
               "FROM chats c LEFT JOIN sessions s ON s.id = c.session_id "
               "LEFT JOIN (SELECT chat_id, COUNT(id) AS message_count, "
               "SUM(LENGTH(COALESCE(content, '')) + LENGTH(COALESCE(tool_calls, ''))) "
               "AS total_bytes FROM messages GROUP BY chat_id) t ON t.chat_id = c.id "
               "ORDER BY total_bytes DESC, message_count DESC, c.id ASC LIMIT ?",
               {int64_t{limit}}));
  std::vector<ChatSize> chats;
  while (true) {
    VM_ASSIGN_OR_RETURN(bool more, st.Step());
    if (!more) break;
    // The indexes follow the order of the SELECT list above, so the two must change together.
    chats.push_back({.chat_id = st.Text(0),
                     .workspace_id = st.Text(1),
                     .session_id = st.Text(2),
                     .title = st.Text(3),
                     .message_count = st.Int64(4),
                     .total_bytes = st.Int64(5)});
  }
  return chats;
}

PlainReads::PlainReads(Executor& ex) : ex_(ex) {
  auto st = ex_.Query("PRAGMA mmap_size");
  // When the current size cannot be read there is nothing to restore later, so mapping is left
  // alone.
  if (!st) return;
  auto row = st->Step();
  if (!row || !*row) return;
  const int64_t size = st->Int64(0);
  st = base::Fail(base::Error::New(""));  // the statement ends before the setting changes
  // restore_ is set only after the change succeeded. If mapping was already off or could not be
  // turned off, it stays 0 and the destructor does nothing.
  if (size > 0 && ex_.ExecScript("PRAGMA mmap_size = 0")) restore_ = size;
}

PlainReads::~PlainReads() {
  // A failure leaves the connection reading plainly, which is only slower.
  if (restore_ > 0) (void)ex_.ExecScript("PRAGMA mmap_size = " + std::to_string(restore_));
}

base::Result<DatabaseContents> readDatabaseContents(const base::Context& ctx, ConnectionPool& rdb,
                                                    int chat_limit,
                                                    const std::function<void()>& on_connection,
                                                    const std::function<void()>& between_steps) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, rdb.Acquire(ctx));
  // Declared after `conn` and so destroyed before it: the mapping size is restored while the
  // connection is still held, not after it went back to the pool.
  PlainReads plain(conn);
  if (on_connection) on_connection();
  auto pause = [&] {
    if (between_steps) between_steps();
  };
  DatabaseContents out;
  // `pause` also runs inside this call, between page sizes and counts, so a full run pauses three
  // times.
  if (auto tables = collectTableStatistics(conn, true, pause)) out.tables = std::move(*tables);
  pause();
  if (auto chats = heaviestChats(conn, chat_limit)) out.heaviest_chats = std::move(*chats);
  pause();
  if (auto plan = planRuntimeEventCleanup(ctx, conn, std::nullopt)) {
    out.runtime_event_cleanup = std::move(*plan);
  }
  return out;
}

namespace {

PoolStats statsOf(const std::shared_ptr<ConnectionPool>& pool) {
  return pool ? pool->Stats() : PoolStats{};
}

}  // namespace

std::string DatabaseDiagnostics::DatabasePath() { return db_.dbPath(); }

PoolStats DatabaseDiagnostics::WritePoolStats() { return statsOf(db_.db()); }

PoolStats DatabaseDiagnostics::ReadPoolStats() { return statsOf(db_.rdb()); }

// Compares the pools themselves: equal pointers mean that reads and writes share one pool.
bool DatabaseDiagnostics::ReadsOnWriteConnection() { return db_.rdb() == db_.db(); }

base::Result<DatabaseContents> DatabaseDiagnostics::ReadContents(
    const base::Context& ctx, int chat_limit, const std::function<void()>& on_connection,
    const std::function<void()>& between_steps) {
  const auto& rdb = db_.rdb();
  if (!rdb) return base::Fail(base::Error::New("database diagnostics: no read pool"));
  return readDatabaseContents(ctx, *rdb, chat_limit, on_connection, between_steps);
}

}  // namespace velmora::storage
