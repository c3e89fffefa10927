// A small RAII layer over the SQLite C API: connections, prepared statements
// with typed binds and column reads, and the `Executor` interface that
// repository helpers are written against.
//
// Every statement is prepared and its values are bound as parameters; SQL text
// is never built from input. Each connection keeps the statements it prepared
// in a small cache keyed by their SQL text, so a statement run again on that
// connection is not parsed and planned again: a destroyed `Statement` goes
// back to the cache reset and with its bindings cleared, and the cache is
// finalised when the connection closes. `Executor` is implemented by a pooled
// connection and by a transaction (see pool.h), so one helper runs on either:
//
//   base::Status Touch(Executor& ex, const std::string& id) {
//     VM_ASSIGN_OR_RETURN(ExecResult r,
//                         ex.Exec("UPDATE chats SET updated_at = ? WHERE id = ?", {now, id}));
//     if (r.rows_affected == 0) return base::Fail(ErrNotFound);
//     return base::Ok();
//   }
//
//   VM_ASSIGN_OR_RETURN(Statement st, ex.Query("SELECT key, value FROM settings WHERE key = ?",
//   {k})); VM_ASSIGN_OR_RETURN(bool row, st.Step()); if (row) value = st.Text(1);
//
// Thread-safety: a Connection, its Statements and any Executor over it are used
// by one thread at a time (the pool hands each connection to one holder).
// Statements must be destroyed before the connection they came from is released.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::storage {

class StatementCache;
struct StatementCacheEntry;

// Statements a connection keeps prepared unless told otherwise: more than the
// distinct statements of any one request path, few enough to cost little.
inline constexpr int kDefaultStatementCacheCapacity = 64;

// Bytes bound or read as a BLOB (a plain string would be bound as TEXT).
struct Blob {
  std::string bytes;
};

// One value bound to a statement parameter: NULL, INTEGER (every integral type,
// booleans as 0 or 1), REAL, TEXT or BLOB. An empty optional binds NULL.
// A Param owns its value, so a list of them may be built ahead of the call.
class Param {
 public:
  // Text that the parameter refers to instead of holding (View).
  struct TextView {
    std::string_view text;
  };
  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob, TextView>;

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(std::string v) : v_(std::move(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(const char* v) : v_(std::string(v)) {}
  template <std::integral T>
  Param(T v) : v_(static_cast<int64_t>(v)) {}
  Param(double v) : v_(v) {}
  Param(Blob v) : v_(std::move(v)) {}
  template <typename T>
  Param(const std::optional<T>& v) {
    if (v) v_ = Param(*v).v_;
  }

  // Text bound without a copy of its own, for a large value (a message's
  // text): `v` must outlive the call that runs the statement.
  static Param View(std::string_view v) {
    Param p(nullptr);
    p.v_ = TextView{v};
    return p;
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// The statement cache of one connection: what it holds and how often a
// prepare was served from it.
struct StatementCacheStats {
  int size = 0;  // statements held, in use or not
  int capacity = 0;
  int64_t hits = 0;
  int64_t misses = 0;  // prepares that parsed the text
};

// What a statement run to completion reports.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// A prepared statement. Move-only. On destruction it goes back to its
// connection's statement cache (reset, bindings cleared) when it came from
// there, else it is finalised. Column reads are valid after Step() gave true
// and until the next Step() or Reset().
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `p` to the 1-based parameter `index`.
  base::Status Bind(int index, const Param& p);
  // Binds `params` to parameters 1..n; a count mismatch is an error.
  base::Status BindAll(std::span<const Param> params);

  // Advances: true when a row is ready, false when the statement is done.
  // A failure carries SQLite's message (for example "UNIQUE constraint failed: t.c").
  base::Result<bool> Step();
  // Steps until done, discarding rows; reports the changes of this statement.
  base::Result<ExecResult> Run();
  // Makes the statement runnable again; bindings are kept.
  base::Status Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  // TEXT of the column; NULL reads as "".
  std::string Text(int col) const;
  // The same without a copy; valid until the next Step, Reset or column read
  // of another type on this column.
  std::string_view TextView(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<double> OptDouble(int col) const;
  // BLOB bytes of the column; NULL reads as "".
  std::string BlobBytes(int col) const;

  // The SQL text the statement was prepared from.
  std::string_view Sql() const;
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Executor;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<void> keep)
      : stmt_(stmt), db_(db), keep_(std::move(keep)) {}
  void finalize();
  // BindAll whose text and blob values SQLite reads in place instead of
  // copying: only for a statement run to its end and given back while
  // `params` still live (Executor::Exec).
  base::Status bindAllBorrowed(std::span<const Param> params);
  base::Status bind(int index, const Param& p, bool borrowed);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // Set when the statement belongs to its connection's cache.
  StatementCache* cache_ = nullptr;
  StatementCacheEntry* entry_ = nullptr;
  // Keeps whatever owns the connection (a pool lease) or, for a plain
  // connection, its statement cache alive while the statement exists;
  // released after the statement is back or finalised.
  std::shared_ptr<void> keep_;
};

// The rows of a stepped statement, for a range-for. Each element is the
// outcome of one step: ok means a row is ready on the statement itself; a
// failed step gives its error once and ends the walk.
//
//   for (base::Status row : Rows(st)) {
//     if (!row) return base::Fail(base::Wrap(row.error(), "chat.List rows"));
//     out.push_back(scanChat(st));
//   }
class Rows {
 public:
  explicit Rows(Statement& st) : st_(&st) {}

  class Iterator {
   public:
    const base::Status& operator*() const { return current_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Rows;
    explicit Iterator(Statement* st) : st_(st) { advance(); }
    void advance();

    Statement* st_;
    base::Status current_;
    bool failed_ = false;
    bool done_ = false;
  };

  Iterator begin() { return Iterator(st_); }
  std::default_sentinel_t end() { return {}; }

 private:
  Statement* st_;
};

// "?, ?, ?": the `n` placeholders of an IN list or a VALUES row.
std::string Placeholders(size_t n);

// Pages in creation order, oldest first, keyed by (created_at, id) so that
// rows created in the same second keep one order. `after` is the row the
// cursor names, when there is one. Appends the condition, the order and a
// limit of one row more than the page, which tells whether a next page exists.
struct PageAfter {
  std::string created_at;
  std::string id;
};
void AppendCreationOrderPage(std::string& sql, std::vector<Param>& params,
                             const std::optional<PageAfter>& after, int limit);

// Cuts the extra row AppendCreationOrderPage asked for and gives the next
// cursor (the id of the page's last row), or "" when this is the last page.
template <typename Row>
std::string TrimCreationOrderPage(std::vector<Row>& rows, int limit) {
  if (rows.size() <= static_cast<size_t>(limit)) return "";
  rows.resize(static_cast<size_t>(limit));
  return rows.back().id;
}

// The operations repository helpers use, on a connection or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // Prepares one statement (trailing text after it is an error). A statement
  // of the same text cached on the connection and not in use elsewhere is
  // handed out instead of a new one; one still in use (a second live query of
  // the same text) is never shared, the caller gets a fresh statement then.
  base::Result<Statement> Prepare(std::string_view sql);
  // Prepares and binds; the caller steps the rows.
  base::Result<Statement> Query(std::string_view sql, std::initializer_list<Param> params = {});
  base::Result<Statement> Query(std::string_view sql, std::span<const Param> params);
  // Prepares, binds and runs one statement to completion.
  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params = {});
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params);
  // Runs a text of several statements without parameters (schema scripts, pragmas).
  base::Status ExecScript(std::string_view sql);

 protected:
  // The connection statements are prepared on.
  virtual sqlite3* raw() = 0;
  // What a prepared statement keeps alive.
  virtual std::shared_ptr<void> keepAlive() { return nullptr; }
  // The cache of the connection statements are prepared on; null for none.
  virtual StatementCache* statementCache() { return nullptr; }
  // statementCache() of another executor, for the ones that wrap one.
  static StatementCache* statementCacheOf(Executor& ex) { return ex.statementCache(); }
};

// One SQLite connection. Opened with a plain file name (no URI parsing), so
// "?", "#" and "%" in a path name exactly that file; ":memory:" opens a private
// in-memory database.
class Connection final : public Executor {
 public:
  // Opens (creating when missing) the database `filename`, keeping up to
  // `statement_cache_capacity` prepared statements for reuse (zero: none).
  static base::Result<std::unique_ptr<Connection>> Open(
      const std::string& filename, int statement_cache_capacity = kDefaultStatementCacheCapacity);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Finalises the cached statements and closes now; the error of a failed
  // close is returned (a statement still alive somewhere). Idempotent.
  base::Status Close();
  // True while a transaction is open on the connection.
  bool InTransaction() const;
  // Makes the running statement fail with "interrupted". Safe from any thread
  // while the connection is open.
  void Interrupt();
  // Resets every statement still stepping, so none holds a read snapshot.
  void ResetActiveStatements();
  // The raw handle, for this layer's own classes.
  sqlite3* handle() const { return db_; }
  StatementCacheStats CacheStats() const;

  // A value derived from this connection's reads, with the database's state
  // it was read at (see ConnectionPool::Remembered).
  struct Memo {
    unsigned int data_version = 0;
    std::shared_ptr<const void> value;
  };
  // The memo under `key`, or null.
  const Memo* FindMemo(std::string_view key) const;
  void KeepMemo(std::string_view key, Memo memo);

 protected:
  sqlite3* raw() override { return db_; }
  std::shared_ptr<void> keepAlive() override { return cache_; }
  StatementCache* statementCache() override { return db_ ? cache_.get() : nullptr; }

 private:
  Connection(sqlite3* db, std::shared_ptr<StatementCache> cache)
      : db_(db), cache_(std::move(cache)) {}
  sqlite3* db_ = nullptr;
  // Shared with the cached statements handed out, so one that outlives the
  // connection still has a cache to go back to (which then finalises it).
  std::shared_ptr<StatementCache> cache_;
  // Few keys, so a flat list; bounded, the oldest going first.
  std::vector<std::pair<std::string, Memo>> memos_;
};

}  // namespace velmora::storage
