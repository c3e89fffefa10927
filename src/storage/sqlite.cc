#include "storage/sqlite.h"

#include <sqlite3.h>

#include <list>
#include <unordered_map>
#include <utility>

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Keeps SQLite's extended result code on the error, so callers tell
// constraint failures apart by code rather than by message text.
base::Error sqliteError(sqlite3* db) {
  if (!db) return base::Error::New("out of memory");
  return SQLiteCodedError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// SQLite counts every allocation under one process-wide mutex unless told
// otherwise, so readers on separate connections queued on it; nothing here
// reads those counts. Must run before the library's first use, hence here.
void configureSqliteOnce() {
  static const bool configured = [] {
    // Fails only when SQLite was started already; it then keeps its default.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

// ---- StatementCache ---------------------------------------------------------

struct StatementCacheEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// The prepared statements of one connection, by SQL text, least recently used
// evicted first. Statements prepared with sqlite3_prepare_v3 re-prepare
// themselves when the schema changed (a migration, a DDL script), so a cached
// one never runs a stale plan. Used by the connection's one holder at a time.
class StatementCache {
 public:
  explicit StatementCache(int capacity) : capacity_(capacity > 0 ? capacity : 0) {}
  ~StatementCache() { finalizeFree(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  bool enabled() const { return capacity_ > 0 && !closed_; }

  // The free statement of `sql`, now in use; null when there is none or the
  // one there is in use.
  StatementCacheEntry* Take(std::string_view sql) {
    if (!enabled()) return nullptr;
    auto it = by_sql_.find(sql);
    if (it == by_sql_.end() || it->second->in_use) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->in_use = true;
    ++hits_;
    return &*it->second;
  }

  // Adopts a statement just prepared from `sql`, in use; null (the caller
  // keeps it uncached) when that text is cached already or every cached
  // statement is in use at capacity.
  StatementCacheEntry* Insert(std::string_view sql, sqlite3_stmt* stmt) {
    if (!enabled() || by_sql_.contains(sql)) return nullptr;
    if (static_cast<int>(lru_.size()) >= capacity_ && !evictOne()) return nullptr;
    lru_.push_front(StatementCacheEntry{std::string(sql), stmt, true});
    // The key views the entry's own text, which a list node never moves.
    by_sql_.emplace(lru_.front().sql, lru_.begin());
    return &lru_.front();
  }

  // A statement given back by its holder: reset and unbound for the next
  // one, or finalised once the connection is closing.
  void Return(StatementCacheEntry* e) {
    sqlite3_reset(e->stmt);
    sqlite3_clear_bindings(e->stmt);
    e->in_use = false;
    if (closed_) erase(by_sql_.find(e->sql));
  }

  // Finalises every free statement; those in use are finalised when they come
  // back. After this the cache hands out and adopts nothing.
  void Close() {
    closed_ = true;
    finalizeFree();
  }

  StatementCacheStats stats() const {
    return StatementCacheStats{static_cast<int>(lru_.size()), capacity_, hits_, misses_};
  }
  void countMiss() { ++misses_; }

 private:
  using List = std::list<StatementCacheEntry>;

  bool evictOne() {
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      if (!it->in_use) {
        erase(by_sql_.find(it->sql));
        return true;
      }
    }
    return false;
  }

  void erase(std::unordered_map<std::string_view, List::iterator>::iterator it) {
    List::iterator node = it->second;
    sqlite3_finalize(node->stmt);
    by_sql_.erase(it);
    lru_.erase(node);
  }

  void finalizeFree() {
    for (auto it = by_sql_.begin(); it != by_sql_.end();) {
      auto next = std::next(it);
      if (!it->second->in_use) erase(it);
      it = next;
    }
  }

  const int capacity_;
  bool closed_ = false;
  int64_t hits_ = 0;
  int64_t misses_ = 0;
  List lru_;  // most recently taken first
  std::unordered_map<std::string_view, List::iterator> by_sql_;
};

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      keep_(std::move(other.keep_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

void Statement::finalize() {
  if (entry_) {
    cache_->Return(entry_);
  } else if (stmt_) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  db_ = nullptr;
  cache_ = nullptr;
  entry_ = nullptr;
  // Only now may the connection go back to its pool.
  keep_.reset();
}

base::Status Statement::Bind(int index, const Param& p) { return bind(index, p, false); }

base::Status Statement::bind(int index, const Param& p, bool borrowed) {
  // SQLITE_STATIC: the bytes stay where they are until the statement is reset
  // and unbound, which the borrowing caller guarantees.
  const auto lifetime = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), lifetime, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, Param::TextView>) {
          // A null pointer would bind NULL; an empty view is still text.
          const char* data = v.text.data() != nullptr ? v.text.data() : "";
          return sqlite3_bind_text64(stmt_, index, data, v.text.size(), lifetime, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), lifetime);
        }
      },
      p.value());
  if (rc != SQLITE_OK) return base::Fail(sqliteError(db_));
  return base::Ok();
}

namespace {
base::Status checkParamCount(sqlite3_stmt* stmt, size_t given) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != given) {
    return base::Fail(base::Errorf("expected {} arguments, got {}", want, given));
  }
  return base::Ok();
}
}  // namespace

base::Status Statement::BindAll(std::span<const Param> params) {
  VM_RETURN_IF_ERROR(checkParamCount(stmt_, params.size()));
  for (size_t i = 0; i < params.size(); ++i) {
    VM_RETURN_IF_ERROR(bind(static_cast<int>(i) + 1, params[i], false));
  }
  return base::Ok();
}

base::Status Statement::bindAllBorrowed(std::span<const Param> params) {
  VM_RETURN_IF_ERROR(checkParamCount(stmt_, params.size()));
  for (size_t i = 0; i < params.size(); ++i) {
    VM_RETURN_IF_ERROR(bind(static_cast<int>(i) + 1, params[i], true));
  }
  return base::Ok();
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = sqliteError(db_);
  // A failed statement must not keep its read snapshot open.
  sqlite3_reset(stmt_);
  return base::Fail(std::move(err));
}

base::Result<ExecResult> Statement::Run() {
  while (true) {
    VM_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  ExecResult r{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  sqlite3_reset(stmt_);
  return r;
}

base::Status Statement::Reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return base::Fail(sqliteError(db_));
  return base::Ok();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Statement::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

std::optional<double> Statement::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::string Statement::BlobBytes(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::Sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// ---- Executor ---------------------------------------------------------------

base::Result<Statement> Executor::Prepare(std::string_view sql) {
  sqlite3* db = raw();
  if (!db) return base::Fail(base::Error::New("sql: database is closed"));
  StatementCache* cache = statementCache();
  if (cache && !cache->enabled()) cache = nullptr;
  if (cache) {
    if (StatementCacheEntry* hit = cache->Take(sql)) {
      Statement st(hit->stmt, db, keepAlive());
      st.cache_ = cache;
      st.entry_ = hit;
      return st;
    }
    cache->countMiss();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Persistent: a cached statement lives as long as its connection.
  unsigned flags = cache ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(sqliteError(db));
  if (!stmt) return base::Fail(base::Error::New("empty statement"));
  Statement st(stmt, db, keepAlive());
  // Trailing text would silently be ignored; only blanks (and a ';') may follow.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return base::Fail(base::Error::New("multiple statements in one prepare"));
    }
  }
  if (cache) {
    if (StatementCacheEntry* e = cache->Insert(sql, stmt)) {
      st.cache_ = cache;
      st.entry_ = e;
    }
  }
  return st;
}

base::Result<Statement> Executor::Query(std::string_view sql, std::initializer_list<Param> params) {
  return Query(sql, std::span<const Param>(params.begin(), params.size()));
}

base::Result<Statement> Executor::Query(std::string_view sql, std::span<const Param> params) {
  VM_ASSIGN_OR_RETURN(Statement st, Prepare(sql));
  VM_RETURN_IF_ERROR(st.BindAll(params));
  return st;
}

base::Result<ExecResult> Executor::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Exec(sql, std::span<const Param>(params.begin(), params.size()));
}

base::Result<ExecResult> Executor::Exec(std::string_view sql, std::span<const Param> params) {
  VM_ASSIGN_OR_RETURN(Statement st, Prepare(sql));
  // `params` outlive `st`, which runs to its end and is reset and unbound
  // (back in the cache, or finalised) before this returns: SQLite may read
  // the values where they are, the payload of a row included.
  VM_RETURN_IF_ERROR(st.bindAllBorrowed(params));
  return st.Run();
}

base::Status Executor::ExecScript(std::string_view sql) {
  sqlite3* db = raw();
  if (!db) return base::Fail(base::Error::New("sql: database is closed"));
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error err = base::Error::New(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

// ---- Connection -------------------------------------------------------------

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& filename,
                                                           int statement_cache_capacity) {
  configureSqliteOnce();
  sqlite3* db = nullptr;
  // One holder at a time (the pool guarantees it), so SQLite's own mutex is
  // not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(db);
    sqlite3_close_v2(db);
    return base::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(
      new Connection(db, std::make_shared<StatementCache>(statement_cache_capacity)));
}

Connection::~Connection() { (void)Close(); }

StatementCacheStats Connection::CacheStats() const {
  return cache_ ? cache_->stats() : StatementCacheStats{};
}

base::Status Connection::Close() {
  if (!db_) return base::Ok();
  // The cache's statements would otherwise keep the handle from closing.
  if (cache_) cache_->Close();
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_close(db) != SQLITE_OK) {
    base::Error err = sqliteError(db);
    // Statements are still open somewhere: let SQLite finish the close when
    // they are finalised rather than leak the handle.
    sqlite3_close_v2(db);
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

const Connection::Memo* Connection::FindMemo(std::string_view key) const {
  for (const auto& [k, m] : memos_) {
    if (k == key) return &m;
  }
  return nullptr;
}

void Connection::KeepMemo(std::string_view key, Memo memo) {
  for (auto& [k, m] : memos_) {
    if (k == key) {
      m = std::move(memo);
      return;
    }
  }
  // Keys may name one identity's values: a connection keeps a few only.
  constexpr size_t kMaxMemos = 32;
  if (memos_.size() >= kMaxMemos) memos_.erase(memos_.begin());
  memos_.emplace_back(std::string(key), std::move(memo));
}

bool Connection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::Interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

void Connection::ResetActiveStatements() {
  if (!db_) return;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
}

void Rows::Iterator::advance() {
  if (failed_) {
    done_ = true;
    return;
  }
  auto row = st_->Step();
  if (!row) {
    current_ = base::Fail(row.error());
    failed_ = true;
    return;
  }
  if (!*row) {
    done_ = true;
    return;
  }
  current_ = base::Ok();
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

void AppendCreationOrderPage(std::string& sql, std::vector<Param>& params,
                             const std::optional<PageAfter>& after, int limit) {
  if (after) {
    sql += " AND (created_at > ? OR (created_at = ? AND id > ?))";
    params.emplace_back(after->created_at);
    params.emplace_back(after->created_at);
    params.emplace_back(after->id);
  }
  sql += " ORDER BY created_at ASC, id ASC LIMIT ?";
  params.emplace_back(limit + 1);
}

}  // namespace velmora::storage
