/*
 * Brings a database up to the current schema: it applies the versioned SQL files newer than the
 * highest recorded version, in ascending order, and then adds or drops single columns that still
 * differ from the expected schema. `runMigrationsFrom` does both on one acquired connection, and
 * the column repair starts only after all migrations succeeded. Each file is parsed just before it
 * runs, and its version is recorded in the same transaction as its statements, so the two commit
 * together. The column repair ignores recorded versions and looks at the tables themselves.
 */
#include "storage/migrations.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::storage {
namespace {

// Includes the newline, so `compact` also joins a statement that spans several lines.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view baseName(std::string_view source) {
  size_t slash = source.rfind('/');
  return slash == std::string_view::npos ? source : source.substr(slash + 1);
}

// A statement ends at a line whose last word before any "--" comment ends in ";".
bool endsWithSemicolon(std::string_view line) {
  // The last word seen before a comment or the end of the line. For "SELECT 1; -- done" the scan
  // stops at "--" with "1;" here, so the line ends a statement. A blank line leaves it empty and
  // gives false.
  std::string_view last;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && kBlanks.find(line[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < line.size() && kBlanks.find(line[i]) == std::string_view::npos) ++i;
    // Only trailing blanks were left, so there is no further word.
    if (start == i) break;
    std::string_view word = line.substr(start, i - start);
    if (word.starts_with("--")) break;
    last = word;
  }
  return last.ends_with(";");
}

// Lower-cased with blanks and the final ";" removed, for recognising a few
// control statements.
std::string compact(std::string_view stmt) {
  std::string out;
  for (char c : stmt) {
    if (kBlanks.find(c) == std::string_view::npos) {
      // The cast matters: tolower is undefined for negative values, which a plain char can hold
      // for non-ASCII bytes.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  while (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

bool isForeignKeysSwitch(std::string_view stmt) {
  std::string c = compact(stmt);
  return c.starts_with("pragmaforeign_keys=") || c.starts_with("pragmaforeign_keys(");
}

// Every spelling listed here also matches `isForeignKeysSwitch`, so a statement that causes the
// switch-off outside the transaction is not run again inside it.
bool isForeignKeysOff(std::string_view stmt) {
  std::string c = compact(stmt);
  return c == "pragmaforeign_keys=off" || c == "pragmaforeign_keys=0" ||
         c == "pragmaforeign_keys=false" || c == "pragmaforeign_keys(off)" ||
         c == "pragmaforeign_keys(0)";
}

// Compares the whole statement, so a trigger that merely contains BEGIN and END is not taken for
// transaction control.
bool isTransactionControl(std::string_view stmt) {
  static const std::set<std::string> kControl = {
      "begin",  "begintransaction",  "begindeferred", "beginimmediate", "beginexclusive",
      "commit", "committransaction", "end",           "endtransaction"};
  return kControl.contains(compact(stmt));
}

// Keeps `cause` in the chain as well as in the text, so callers can still test for the underlying
// error.
base::Error statementError(const ParsedMigration& m, std::string_view stmt,
                           const base::Error& cause) {
  return base::Error::WithCause(
      fmt::format("ERROR {}: failed to run SQL migration: failed to execute SQL query {}: {}",
                  baseName(m.source), base::Quote(base::TrimSpace(stmt)), cause.message()),
      cause);
}

// Takes any executor so that the row joins the caller's open transaction. The table name is
// formatted in because SQL cannot bind identifiers.
base::Status recordVersion(Executor& ex, int64_t version) {
  std::string sql =
      fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, ?)", kVersionTable);
  VM_RETURN_IF_ERROR(ex.Exec(sql, {version, 1}));
  return base::Ok();
}

base::Status ensureVersionTable(PooledConnection& conn) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      conn.Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                 {std::string(kVersionTable)}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  bool exists = row && st.Int64(0) > 0;
  // Releases the finished query, so that no statement is still open on sqlite_master when this
  // connection creates the table.
  st = Statement();
  if (exists) return base::Ok();
  VM_ASSIGN_OR_RETURN(Transaction tx, conn.Begin());
  VM_RETURN_IF_ERROR(
      tx.ExecScript(fmt::format("CREATE TABLE {} (\n"
                                "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                "  version_id INTEGER NOT NULL,\n"
                                "  is_applied INTEGER NOT NULL,\n"
                                "  tstamp TIMESTAMP DEFAULT (datetime('now'))\n"
                                ")",
                                kVersionTable)));
  // The baseline row. File versions start at 1, so on a new database every file counts as newer
  // than 0. It commits with the table, which therefore never exists without it.
  VM_RETURN_IF_ERROR(recordVersion(tx, 0));
  return tx.Commit();
}

// The set collapses repeated rows and sorts by version, so callers take its last element as the
// highest. A row counts by its presence; is_applied is not read.
base::Result<std::set<int64_t>> recordedVersions(Executor& conn) {
  VM_ASSIGN_OR_RETURN(Statement st, conn.Query(fmt::format("SELECT version_id FROM {} ORDER BY id",
                                                           kVersionTable)));
  std::set<int64_t> out;
  for (base::Status row : Rows(st)) {
    // Each iteration yields the status of its step, so a read that fails half way is returned
    // instead of passing for a shorter list.
    VM_RETURN_IF_ERROR(row);
    out.insert(st.Int64(0));
  }
  return out;
}

base::Status applyInTransaction(PooledConnection& conn, const ParsedMigration& m) {
  VM_ASSIGN_OR_RETURN(Transaction tx, conn.Begin());
  for (const std::string& stmt : m.statements) {
    // Returning here destroys `tx` uncommitted, which undoes the statements of this file that
    // already ran.
    if (auto st = tx.ExecScript(stmt); !st) return base::Fail(statementError(m, stmt, st.error()));
  }
  VM_RETURN_IF_ERROR(recordVersion(tx, m.version));
  return tx.Commit();
}

// A file marked NO TRANSACTION exists to switch foreign keys off around a
// table rebuild (the switch is ignored inside a transaction). Running its
// statements bare would leave a half-done rebuild after a failure, and the
// next start would re-run the file from its first statement and fail for ever
// ("table already exists"). So: switch off outside, rebuild and record inside
// one transaction, and always restore the switch afterwards.
base::Status applyWithoutTransaction(PooledConnection& conn, const ParsedMigration& m) {
  // Looks through all statements first, since the switch has to happen before the transaction
  // opens, wherever it stands in the file.
  bool wants_off = std::any_of(m.statements.begin(), m.statements.end(),
                               [](const std::string& s) { return isForeignKeysOff(s); });
  bool was_on = false;
  {
    // The surrounding block closes this query before the switch is changed and the transaction
    // begins.
    VM_ASSIGN_OR_RETURN(Statement st, conn.Query("PRAGMA foreign_keys"));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    was_on = row && st.Int64(0) == 1;
  }
  if (wants_off) VM_RETURN_IF_ERROR(conn.ExecScript("PRAGMA foreign_keys = OFF"));
  // The lambda confines the early returns of the macros: whichever way it ends, control reaches
  // the restore below. Its transaction is also gone by then, which the switch needs to take
  // effect.
  base::Status result = [&]() -> base::Status {
    VM_ASSIGN_OR_RETURN(Transaction tx, conn.Begin());
    for (const std::string& stmt : m.statements) {
      // The switch is handled around the transaction, and the file's own
      // BEGIN/COMMIT would clash with ours.
      if (isForeignKeysSwitch(stmt) || isTransactionControl(stmt)) continue;
      if (auto st = tx.ExecScript(stmt); !st) {
        return base::Fail(statementError(m, stmt, st.error()));
      }
    }
    VM_RETURN_IF_ERROR(recordVersion(tx, m.version));
    return tx.Commit();
  }();
  // Puts back the state found at the start, not simply ON. The file's own closing switch was
  // skipped above, so this line alone decides how the connection is left.
  auto restored =
      conn.ExecScript(was_on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  // The migration's error takes precedence. A failed restore is reported only after a successful
  // commit, when the version is already recorded and the file will not run again.
  if (!result) return result;
  return restored;
}

struct ColumnAdd {
  std::string_view table, column, declaration;
};
// The fields are pasted into ALTER TABLE as they stand, so they must be plain identifiers and
// valid SQL. SQLite refuses to add a NOT NULL column without a non-null default, hence the DEFAULT
// on those entries.
constexpr ColumnAdd kDriftColumns[] = {
    {"chats", "last_completed_message_id", "TEXT"},
    {"chats", "last_completed_provider_type", "TEXT NOT NULL DEFAULT ''"},
    {"chats", "last_completed_provider_name", "TEXT NOT NULL DEFAULT ''"},
    {"chats", "last_completed_provider_model", "TEXT"},
    {"chats", "last_completed_at", "TEXT"},
    {"chats", "last_completed_acp_session_id", "TEXT"},
    {"messages", "provider_type", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "provider_name", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "attachments", "TEXT"},
    {"messages", "turn_duration_ms", "INTEGER"},
};

// `prepare` holds statements to run in order before the column is dropped.
struct ObsoleteColumn {
  std::string_view table, column;
  std::vector<std::string_view> prepare;
};
// SQLite will not drop a column that an index uses, so the entry for project_id removes its index
// first.
const std::vector<ObsoleteColumn>& obsoleteColumns() {
  static const std::vector<ObsoleteColumn> kList = {
      {"workspaces", "project_id", {"DROP INDEX IF EXISTS idx_workspaces_project_id"}},
      {"workspaces", "primary_project_name", {}},
      {"workspaces", "primary_project_kind", {}},
  };
  return kList;
}

// Wraps the name in double quotes and doubles any inside it: a"b becomes "a""b".
std::string quoteIdentifier(std::string_view id) {
  std::string out = "\"";
  for (char c : id) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<MigrationFile> migrationFilesOf(const base::EmbeddedFS& fs) {
  std::vector<MigrationFile> out;
  for (const base::EmbeddedFile& f : fs.Files()) {
    // Takes only top-level .sql files; anything in a subdirectory is passed over. Their order here
    // is irrelevant, as `applyMigrations` sorts by version.
    if (f.path.find('/') != std::string_view::npos || !f.path.ends_with(".sql")) continue;
    out.push_back({"migrations/" + std::string(f.path), f.data});
  }
  return out;
}

// Reads the digits before the first '_' of the file name: "migrations/00012_add_index.sql" gives
// 12. Leading zeros do not count, so names of different width can yield the same version.
base::Result<int64_t> migrationVersion(std::string_view source) {
  std::string_view name = baseName(source);
  size_t sep = name.find('_');
  if (sep == std::string_view::npos || sep == 0) {
    return base::Fail(base::Errorf("no filename separator '_' found in {}", source));
  }
  int64_t v = 0;
  for (char c : name.substr(0, sep)) {
    // The bound is tested before multiplying: with v at most (INT64_MAX - 9) / 10, v * 10 + 9
    // still fits, so the sum below cannot overflow.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
      return base::Fail(base::Errorf("invalid migration version in {}", source));
    }
    v = v * 10 + (c - '0');
  }
  // Zero belongs to the baseline row of the version table.
  if (v < 1)
    return base::Fail(base::Errorf("migration version must be greater than zero: {}", source));
  return v;
}

// Walks the file line by line with three pieces of state: the section, whether a StatementBegin
// block is open, and the text gathered so far. Only statements of the Up section are returned.
base::Result<ParsedMigration> parseMigration(const MigrationFile& file) {
  ParsedMigration m;
  m.source = file.source;
  VM_ASSIGN_OR_RETURN(m.version, migrationVersion(file.source));
  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool in_block = false;
  std::string buf;
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("failed to parse SQL migration file {}: {}", file.source, why));
  };

  std::string_view text = file.sql;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and the empty view ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = base::TrimSpace(line);

    if (t.starts_with("--")) {
      std::string_view cmd = base::TrimSpace(t.substr(2));
      if (cmd == "+goose Up") {
        section = Section::kUp;
      } else if (cmd == "+goose Down") {
        // Text still gathered here is an Up statement that never got its semicolon; going on would
        // lose it.
        if (in_block || !base::TrimSpace(buf).empty()) {
          return fail("unfinished statement before Down");
        }
        section = Section::kDown;
      } else if (cmd == "+goose StatementBegin") {
        if (in_block) return fail("nested StatementBegin");
        in_block = true;
      } else if (cmd == "+goose StatementEnd") {
        if (!in_block) return fail("StatementEnd without StatementBegin");
        // A block is one statement whatever it contains, and it needs no closing semicolon. In the
        // Down section nothing was gathered, so only the pairing of the markers is checked.
        if (section == Section::kUp && !base::TrimSpace(buf).empty()) {
          m.statements.emplace_back(base::TrimSpace(buf));
        }
        buf.clear();
        in_block = false;
      } else if (cmd == "+goose NO TRANSACTION") {
        m.use_transaction = false;
      }
      continue;  // every other comment line is dropped
    }
    if (section == Section::kNone) {
      if (!t.empty()) return fail("must start with '-- +goose Up' annotation");
      continue;
    }
    if (section == Section::kDown) continue;
    // Drops blank lines between statements but keeps those inside a statement or block.
    if (!in_block && buf.empty() && t.empty()) continue;
    buf.append(line);
    buf.push_back('\n');
    // Inside a block a semicolon ends nothing, which is how a trigger body with several statements
    // stays whole.
    if (!in_block && endsWithSemicolon(line)) {
      m.statements.emplace_back(base::TrimSpace(buf));
      buf.clear();
    }
  }
  if (in_block) return fail("missing StatementEnd");
  // A last statement without its semicolon fails the file rather than being skipped silently.
  if (!base::TrimSpace(buf).empty()) {
    return fail("unexpected unfinished SQL query: " + base::Quote(base::TrimSpace(buf)));
  }
  // The statement list may be empty; applying such a file just records its version.
  return m;
}

// The highest recorded version, or 0 for an empty table. It does not create the version table, so
// that must exist already.
base::Result<int64_t> currentVersion(Executor& conn) {
  VM_ASSIGN_OR_RETURN(std::set<int64_t> recorded, recordedVersions(conn));
  return recorded.empty() ? 0 : *recorded.rbegin();
}

base::Status applyMigrations(PooledConnection& conn, std::span<const MigrationFile> files) {
  // Sorted by number, so version 2 runs before 10 whatever the names look like. The pointers refer
  // into `files` and are used only during this call.
  std::map<int64_t, const MigrationFile*> by_version;
  for (const MigrationFile& f : files) {
    VM_ASSIGN_OR_RETURN(int64_t v, migrationVersion(f.source));
    auto [it, inserted] = by_version.emplace(v, &f);
    // "2_a.sql" and "002_b.sql" are both version 2 and would be ambiguous, so this fails before
    // the database is touched.
    if (!inserted) {
      return base::Fail(base::Errorf("duplicate version {} detected:\n\t{}\n\t{}", v,
                                     it->second->source, f.source));
    }
  }
  VM_RETURN_IF_ERROR(ensureVersionTable(conn));
  VM_ASSIGN_OR_RETURN(std::set<int64_t> recorded, recordedVersions(conn));
  int64_t current = recorded.empty() ? 0 : *recorded.rbegin();

  std::vector<std::string> missing;
  for (const auto& [v, f] : by_version) {
    // With versions 0, 1 and 3 recorded and files 1 to 4, current is 3 and file 2 is missing: the
    // call fails and file 4 is not applied. A recorded version without a file is accepted.
    if (v < current && !recorded.contains(v))
      missing.push_back(fmt::format("version {}: {}", v, f->source));
  }
  if (!missing.empty()) {
    return base::Fail(
        base::Errorf("error: found {} missing migrations before current version {}:\n\t{}",
                     missing.size(), current, fmt::join(missing, "\n\t")));
  }

  // Starts at the first version above current. Each file commits by itself, so if file 5 fails,
  // file 4 stays applied and the next run resumes at 5.
  for (auto it = by_version.upper_bound(current); it != by_version.end(); ++it) {
    VM_ASSIGN_OR_RETURN(ParsedMigration m, parseMigration(*it->second));
    VM_RETURN_IF_ERROR(m.use_transaction ? applyInTransaction(conn, m)
                                         : applyWithoutTransaction(conn, m));
  }
  return base::Ok();
}

base::Status runMigrationsFrom(ConnectionPool& db, std::span<const MigrationFile> files) {
  // One connection serves the whole run. The foreign key switch belongs to a connection, so
  // switch, rebuild and restore must share it.
  auto conn = db.Acquire(base::Context::Background());
  if (!conn) return base::Fail(base::Wrap(conn.error(), "failed to run migrations"));
  if (auto st = applyMigrations(*conn, files); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to run migrations"));
  }
  if (auto st = repairSchemaDrift(*conn); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to repair schema drift"));
  }
  return base::Ok();
}

base::Status runMigrations(ConnectionPool& db) {
  // The embedded files are listed once, on the first call.
  static const std::vector<MigrationFile> kFiles = migrationFilesOf(embedded::Migrations());
  return runMigrationsFrom(db, kFiles);
}

// The table name goes into a string literal, so its single quotes are doubled; the column is
// bound. A table that does not exist has no columns and gives false, not an error.
base::Result<bool> tableHasColumn(Executor& conn, std::string_view table, std::string_view column) {
  std::string quoted;
  for (char c : table) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  std::string sql =
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", quoted);
  VM_ASSIGN_OR_RETURN(Statement st, conn.Query(sql, {std::string(column)}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  return row && st.Int64(0) == 1;
}

// Can be repeated freely, because each change is made only if the column check calls for it. It
// opens no transaction itself: on a bare connection, changes made before a failure remain and the
// next run skips them.
base::Status repairSchemaDrift(Executor& conn) {
  for (const ColumnAdd& c : kDriftColumns) {
    auto has = tableHasColumn(conn, c.table, c.column);
    if (!has) return base::Fail(base::Wrap(has.error(), "check {}.{}", c.table, c.column));
    if (*has) continue;
    std::string sql =
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration);
    if (auto st = conn.ExecScript(sql); !st) {
      return base::Fail(base::Wrap(st.error(), "repair {}.{}", c.table, c.column));
    }
  }
  for (const ObsoleteColumn& c : obsoleteColumns()) {
    auto has = tableHasColumn(conn, c.table, c.column);
    if (!has) return base::Fail(base::Wrap(has.error(), "check obsolete {}.{}", c.table, c.column));
    if (!*has) continue;
    // Reached only while the obsolete column still exists, so these statements do not run on a
    // database already repaired.
    for (std::string_view prep : c.prepare) {
      if (auto st = conn.ExecScript(prep); !st) {
        return base::Fail(
            base::Wrap(st.error(), "prepare obsolete column repair {}.{}", c.table, c.column));
      }
    }
    std::string sql = fmt::format("ALTER TABLE {} DROP COLUMN {}", quoteIdentifier(c.table),
                                  quoteIdentifier(c.column));
    if (auto st = conn.ExecScript(sql); !st) {
      return base::Fail(base::Wrap(st.error(), "drop obsolete {}.{}", c.table, c.column));
    }
  }
  return base::Ok();
}

// For callers that hold no connection: it borrows one for the duration of the call and hands it to
// the overload above.
base::Status repairSchemaDrift(ConnectionPool& db) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, db.Acquire(base::Context::Background()));
  return repairSchemaDrift(conn);
}

}  // namespace velmora::storage
