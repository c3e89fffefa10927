/*
 * Writes audit rows through the db_ pool and reads them through rdb_. List and Count take their
 * condition from one shared builder, so a filter picks the same rows for both, while GetStats
 * builds its own from the workspace and an optional lower time bound. Caller values travel as
 * bound parameters, in a vector whose order has to follow the question marks in the SQL text. Rows
 * become entries through one scanner that depends on the shared column list. Failures are wrapped
 * with the method's name, but a missing row is the bare ErrNotFound.
 */
#include "storage/audit_repository.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The SELECTs of List and GetByID use this list and scanEntry reads their rows by position, so a
// column moved here must move there too. Otherwise values land in the wrong fields without any
// error.
constexpr std::string_view kEntryColumns =
    "id, workspace_id, session_id, chat_id, timestamp, operation, tool_name, status, actor, "
    "duration_ms, details, error_message";

// The twelve columns in table order. A details text that is not valid JSON
// fails the row.
base::Result<AuditEntry> scanEntry(const Statement& st) {
  AuditEntry e;
  e.id = st.Text(0);
  e.workspace_id = st.Text(1);
  e.session_id = st.OptText(2);
  e.chat_id = st.OptText(3);
  e.timestamp = st.Text(4);
  e.operation = st.Text(5);
  e.tool_name = st.OptText(6);
  e.status = st.Text(7);
  e.actor = st.Text(8);
  e.duration_ms = st.OptInt64(9);
  // NULL and empty text both leave details null, so an entry stored without details is not taken
  // for one with broken JSON.
  if (auto details = st.OptText(10); details && !details->empty()) {
    auto v = base::ParseJSON(*details);
    if (!v) return base::Fail(base::Wrap(v.error(), "failed to unmarshal details"));
    e.details = std::make_shared<const nlohmann::json>(std::move(*v));
  }
  e.error_message = st.OptText(11);
  return e;
}

// The WHERE clause and its values shared by List and Count.
struct Where {
  // The condition without the word WHERE; the callers write that themselves.
  std::string sql;
  std::vector<Param> params;
};

// Text and value are appended together, so the nth question mark keeps meeting the nth parameter.
// With status and since set, the text is "workspace_id = ? AND status = ? AND timestamp >= ?" with
// three values. The workspace condition is there whatever the filter holds, and an optional
// holding an empty string still filters, on equality with that empty string.
Where buildWhere(const AuditFilter& f) {
  Where w{"workspace_id = ?", {Param(f.workspace_id)}};
  // The cond texts are literals of this function. What the caller supplies goes in as a parameter
  // and not into the SQL text.
  auto add = [&](const char* cond, Param p) {
    w.sql += " AND ";
    w.sql += cond;
    w.params.emplace_back(std::move(p));
  };
  if (f.session_id) add("session_id = ?", *f.session_id);
  if (f.chat_id) add("chat_id = ?", *f.chat_id);
  if (f.operation) add("operation = ?", *f.operation);
  if (f.status) add("status = ?", *f.status);
  if (f.actor) add("actor = ?", *f.actor);
  // Stored timestamps are UTC text with whole seconds, so a bound compares
  // correctly as text only in that same form; a time point has no zone of its
  // own, and is always written here in UTC.
  if (f.since) add("timestamp >= ?", base::FormatTimeText(*f.since));
  // Both bounds are inclusive: an entry stamped exactly at until still matches.
  if (f.until) add("timestamp <= ?", base::FormatTimeText(*f.until));
  return w;
}
}  // namespace

AuditRepository::AuditRepository(std::shared_ptr<ConnectionPool> db,
                                 std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, because the parameters were moved from just above and are null by now.
  requirePools(db_, rdb_, "NewAuditRepository");
}

std::unique_ptr<AuditRepository> NewAuditRepository(std::shared_ptr<ConnectionPool> db,
                                                    std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<AuditRepository>(std::move(db), std::move(rdb));
}

base::Status AuditRepository::Insert(const base::Context& ctx, AuditEntry& entry) {
  // Both defaults are written into the caller's entry before the INSERT runs, so they stay there
  // even if it fails. The error text can then name the id, and a second try with the same entry
  // uses the same id again.
  if (entry.id.empty()) entry.id = base::NewULID();
  if (entry.timestamp.empty()) {
    entry.timestamp = base::FormatTimeText(std::chrono::system_clock::now());
  }
  // Without details the optional stays empty and the column becomes NULL, which scanEntry turns
  // back into a null pointer.
  std::optional<std::string> details;
  if (entry.details) details = base::DumpJSON(*entry.details);

  auto r = db_->Exec(ctx,
                     "INSERT INTO audit_log (id, workspace_id, session_id, chat_id, timestamp, "
                     "operation, tool_name, status, actor, duration_ms, details, error_message) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {entry.id, entry.workspace_id, entry.session_id, entry.chat_id,
                      entry.timestamp, entry.operation, entry.tool_name, entry.status, entry.actor,
                      entry.duration_ms, details, entry.error_message});
  if (!r) {
    base::Error err = base::Wrap(r.error(), "audit.Insert({})", entry.id);
    // A taken id is also the duplicate-key sentinel, so a caller that never
    // sees SQL can tell it apart; the text stays the database's.
    if (isUniqueConstraintError(r.error())) {
      // The message stays the wrapped one, while the cause joins the database error with the
      // sentinel, so a test for either of them succeeds.
      err = base::Error::WithCause(err.message(), base::Error::Join({r.error(), ErrDuplicateKey}));
    }
    return base::Fail(err);
  }
  return base::Ok();
}

base::Result<std::vector<AuditEntry>> AuditRepository::List(const base::Context& ctx,
                                                            const AuditFilter& filter) {
  Where w = buildWhere(filter);
  // Timestamps in one UTC form, year first, sort as text in time order, so descending text puts
  // the newest first.
  std::string sql = "SELECT " + std::string(kEntryColumns) + " FROM audit_log WHERE " + w.sql +
                    " ORDER BY timestamp DESC";
  // A limit of zero or less means no limit. The values go in after those of the condition and in
  // the order LIMIT, OFFSET, as the question marks stand in the text. With five entries e5 to e1,
  // limit 2 and offset 2 give e3 and e2.
  if (filter.limit > 0) {
    sql += " LIMIT ?";
    w.params.emplace_back(filter.limit);
  } else if (filter.offset > 0) {
    // SQLite has no OFFSET without LIMIT; a negative limit means "no limit".
    sql += " LIMIT -1";
  }
  if (filter.offset > 0) {
    sql += " OFFSET ?";
    w.params.emplace_back(filter.offset);
  }

  // Declared before the statement so that it outlives it: locals are destroyed in reverse order.
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "audit.List"));
  auto st = conn->Query(sql, std::span<const Param>(w.params));
  if (!st) return base::Fail(base::Wrap(st.error(), "audit.List"));
  std::vector<AuditEntry> out;
  // One row that cannot be read fails the whole call; the entries gathered so far are dropped, not
  // returned as a partial list.
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "audit.List rows"));
    auto e = scanEntry(*st);
    if (!e) return base::Fail(base::Wrap(e.error(), "audit.List scan"));
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<int64_t> AuditRepository::Count(const base::Context& ctx, const AuditFilter& filter) {
  Where w = buildWhere(filter);
  // Collects the failures of acquiring, querying and stepping in one result, so that they are
  // wrapped in a single place below.
  auto run = [&]() -> base::Result<int64_t> {
    VM_ASSIGN_OR_RETURN(PooledConnection conn, rdb_->Acquire(ctx));
    VM_ASSIGN_OR_RETURN(Statement st, conn.Query("SELECT COUNT(*) FROM audit_log WHERE " + w.sql,
                                                 std::span<const Param>(w.params)));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    return row ? st.Int64(0) : 0;
  };
  auto n = run();
  if (!n) return base::Fail(base::Wrap(n.error(), "audit.Count"));
  return *n;
}

base::Result<AuditStats> AuditRepository::GetStats(
    const base::Context& ctx, std::string_view workspace_id,
    std::optional<std::chrono::system_clock::time_point> since) {
  std::string where = "workspace_id = ?";
  // The same vector is bound to all four statements, so each must contain `where` once and no
  // further parameter.
  std::vector<Param> params{Param(workspace_id)};
  if (since) {
    where += " AND timestamp >= ?";
    params.emplace_back(base::FormatTimeText(*since));
  }
  auto tx = rdb_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "audit.GetStats begin tx"));
  // Never committed: the transaction only pins one snapshot for the four reads.

  AuditStats stats;
  {
    auto total = [&]() -> base::Result<int64_t> {
      VM_ASSIGN_OR_RETURN(Statement st, tx->Query("SELECT COUNT(*) FROM audit_log WHERE " + where,
                                                  std::span<const Param>(params)));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      return row ? st.Int64(0) : 0;
    }();
    if (!total) return base::Fail(base::Wrap(total.error(), "audit.GetStats total"));
    stats.total = *total;
  }

  // Reads "key, count" rows of a grouped query; a failing step is a scan failure.
  auto grouped = [&](const std::string& sql, std::string_view name, auto&& put) -> base::Status {
    auto st = tx->Query(sql, std::span<const Param>(params));
    if (!st) return base::Fail(base::Wrap(st.error(), "audit.GetStats {}", name));
    for (base::Status row : Rows(*st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "audit.GetStats {} scan", name));
      // A grouped query must select its key first and its count second, as they are read by
      // position.
      put(st->Text(0), st->Int64(1));
    }
    return base::Ok();
  };
  VM_RETURN_IF_ERROR(grouped(
      "SELECT operation, COUNT(*) FROM audit_log WHERE " + where + " GROUP BY operation",
      "by_operation", [&](std::string k, int64_t n) { stats.by_operation[std::move(k)] = n; }));
  VM_RETURN_IF_ERROR(
      grouped("SELECT status, COUNT(*) FROM audit_log WHERE " + where + " GROUP BY status",
              "by_status", [&](std::string k, int64_t n) { stats.by_status[std::move(k)] = n; }));
  // The limit applies after the descending sort, so the latest 30 days that have entries remain,
  // newest first. Days without entries give no row, so the list can span more than 30 calendar
  // days, and its counts can add up to less than the total.
  VM_RETURN_IF_ERROR(grouped("SELECT date(timestamp) AS day, COUNT(*) FROM audit_log WHERE " +
                                 where + " GROUP BY day ORDER BY day DESC LIMIT 30",
                             "by_day", [&](std::string k, int64_t n) {
                               stats.by_day.push_back(DayCount{std::move(k), n});
                             }));
  (void)tx->Rollback();
  return stats;
}

base::Result<AuditEntry> AuditRepository::GetByID(const base::Context& ctx, std::string_view id) {
  // The outer Result carries a failed query or decode, the inner optional a missing row. This lets
  // the first be wrapped with the id and the second become ErrNotFound.
  auto run = [&]() -> base::Result<std::optional<AuditEntry>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT " + std::string(kEntryColumns) + " FROM audit_log WHERE id = ?",
                    {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    VM_ASSIGN_OR_RETURN(AuditEntry e, scanEntry(st));
    return e;
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "audit.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

}  // namespace velmora::storage
