// Schema migrations, the version table and the column-drift repair.
//
// The schema is built by annotated SQL files compiled into the server
// ("-- +goose Up", "-- +goose Down", "-- +goose StatementBegin" /
// "-- +goose StatementEnd", "-- +goose NO TRANSACTION"), named
// `NNN_description.sql` by version, and recorded in `goose_db_version`, whose
// rows are only ever added. At every start the files above the current version
// are applied in order and then the drift repair adds the columns an older
// database may lack and drops the obsolete ones.
//
//   VM_RETURN_IF_ERROR(runMigrations(*write_pool));           // embedded files
//   VM_ASSIGN_OR_RETURN(PooledConnection c, pool->Acquire(ctx));
//   VM_RETURN_IF_ERROR(applyMigrations(c, fixture_files));    // any file list
//
// Thread-safety: run on the write pool before anything else uses the database.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::embedded {
const base::EmbeddedFS& Migrations();
}  // namespace velmora::embedded

namespace velmora::storage {

inline constexpr std::string_view kVersionTable = "goose_db_version";

// One migration source: its name (used in messages) and its text. The version
// is the leading number of the name's last path element.
struct MigrationFile {
  std::string source;
  std::string_view sql;
};

// A parsed file: its Up statements, each sent to SQLite as one unit.
struct ParsedMigration {
  int64_t version = 0;
  std::string source;
  std::vector<std::string> statements;
  bool use_transaction = true;
};

// The files of an embedded tree ending in ".sql", as "migrations/<name>".
std::vector<MigrationFile> migrationFilesOf(const base::EmbeddedFS& fs);

// The version of a file name such as "migrations/007_add_tags.sql".
base::Result<int64_t> migrationVersion(std::string_view source);

// Splits a file into its Up statements (see the header comment for the rules).
base::Result<ParsedMigration> parseMigration(const MigrationFile& file);

// The runner alone: creates the version table when missing (with its version
// 0 row), refuses a run when a file below the current version is unrecorded
// ("error: found N missing migrations before current version V:\n\t..."), and
// applies every file above the current version in order, recording each.
// A file in a transaction is applied wholly or not at all; a file marked NO
// TRANSACTION has foreign keys switched off around it (when it asks for that)
// and its statements applied inside one transaction too, so a failure never
// leaves it half-applied. The error of a failed file names the file and the
// statement.
base::Status applyMigrations(PooledConnection& conn, std::span<const MigrationFile> files);

// The highest version recorded (0 for a fresh table).
base::Result<int64_t> currentVersion(Executor& conn);

// Applies `files` then repairs the drift, on the write pool: "failed to run
// migrations: <cause>" for the runner, "failed to repair schema drift: <cause>".
base::Status runMigrationsFrom(ConnectionPool& db, std::span<const MigrationFile> files);
// runMigrationsFrom over the embedded migrations.
base::Status runMigrations(ConnectionPool& db);

// Adds the missing columns of the repair list and drops the obsolete ones,
// each step on its own outside a transaction.
base::Status repairSchemaDrift(ConnectionPool& db);
base::Status repairSchemaDrift(Executor& conn);

// Whether `table` has `column` (the table name is quoted into the query, the
// column bound as a parameter).
base::Result<bool> tableHasColumn(Executor& conn, std::string_view table, std::string_view column);

}  // namespace velmora::storage
