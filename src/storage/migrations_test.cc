/*
 * Drives the migration parser with literal SQL text and the runner with a real SQLite database in
 * a fresh temporary directory. The parser cases need no database. The runner cases share a fixture
 * that holds one connection, apply lists of in-memory files through it, then read the version
 * table and sqlite_master back over the same connection. Some apply a list, extend or alter it and
 * apply it again, so the order of calls inside a case matters.
 */
#include "storage/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"

namespace velmora::storage {
namespace {

using base::Context;

TEST(ParseMigrationTest, Annotations) {
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> want;
    bool tx = true;
  };
  // The first case drops the whole-line comment but keeps the one after the last semicolon, which
  // sits on the line that ends the statement. The third ends its lines in CRLF and expects
  // statements without the carriage return.
  const Case cases[] = {
      {"plain statements end at a line ending in a semicolon",
       "-- +goose Up\n-- a comment\nCREATE TABLE a (\n  id TEXT\n);\n\nINSERT INTO a VALUES ('x'); "
       "-- trailing\n",
       {"CREATE TABLE a (\n  id TEXT\n);", "INSERT INTO a VALUES ('x'); -- trailing"}},
      {"a block is one statement and Down is never collected",
       "-- +goose Up\n-- +goose StatementBegin\nCREATE TRIGGER t BEFORE INSERT ON a BEGIN\n  "
       "SELECT 1;\n  SELECT 2;\nEND;\n-- +goose StatementEnd\n-- +goose Down\nDROP TABLE a;\n",
       {"CREATE TRIGGER t BEFORE INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;"}},
      {"NO TRANSACTION anywhere marks the file",
       "-- +goose NO TRANSACTION\n-- +goose Up\nPRAGMA foreign_keys = OFF;\r\nPRAGMA foreign_keys "
       "= ON;\r\n",
       {"PRAGMA foreign_keys = OFF;", "PRAGMA foreign_keys = ON;"},
       false},
  };
  for (const Case& c : cases) {
    // The leading zeros of 007 carry no meaning: the name yields version 7.
    auto m = parseMigration({"migrations/007_x.sql", c.sql});
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->version, 7) << c.name;
    EXPECT_EQ(m->statements, c.want) << c.name;
    EXPECT_EQ(m->use_transaction, c.tx) << c.name;
  }

  const std::pair<std::string, std::string> bad[] = {
      {"SELECT 1;\n", "must start with '-- +goose Up' annotation"},
      {"-- +goose Up\nSELECT 1\n", "unexpected unfinished SQL query"},
      {"-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n", "missing StatementEnd"},
  };
  for (const auto& [sql, why] : bad) {
    auto m = parseMigration({"migrations/007_x.sql", sql});
    ASSERT_FALSE(m) << sql;
    EXPECT_NE(m.error().message().find(why), std::string::npos) << m.error().message();
  }
  EXPECT_FALSE(migrationVersion("migrations/abc_x.sql"));
  EXPECT_FALSE(migrationVersion("migrations/007.sql"));
  EXPECT_EQ(*migrationVersion("migrations/119_chat_history.sql"), 119);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/velmora-migr-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    PoolOptions o;
    o.filename = dir_ + "/m.db";
    // Foreign key enforcement is a per-connection setting in SQLite. The rebuild test relies on it
    // being on here: dropping a parent table whose rows are referenced would then fail unless
    // enforcement is switched off first.
    o.init_statements = {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"};
    o.immediate_transactions = true;
    pool_ = ConnectionPool::Create(o);
    auto c = pool_->Acquire(Context::Background());
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }
  void TearDown() override {
    // The connection goes back before the pool reference is dropped, and the directory with the
    // database is removed last.
    conn_.Release();
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::pair<int64_t, int64_t>> VersionRows() {
    auto st = conn_.Query("SELECT version_id, is_applied FROM goose_db_version ORDER BY id");
    EXPECT_TRUE(st);
    std::vector<std::pair<int64_t, int64_t>> out;
    while (*st->Step()) out.emplace_back(st->Int64(0), st->Int64(1));
    return out;
  }
  // Reads the first column of the first row as text, so counts compare as "0" or "1". A query that
  // fails or has no row gives a marker text that no check expects.
  std::string Scalar(const std::string& sql) {
    auto st = conn_.Query(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }

  std::string dir_;
  std::shared_ptr<ConnectionPool> pool_;
  PooledConnection conn_;
};

const char kParents[] =
    "-- +goose Up\nCREATE TABLE parents (id TEXT PRIMARY KEY);\n"
    "CREATE TABLE kids (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parents(id));\n";
const char kSeed[] =
    "-- +goose Up\nINSERT INTO parents (id) VALUES ('p1');\n"
    "INSERT INTO kids (id, parent_id) VALUES ('k1', 'p1');\n";

TEST_F(RunnerTest, RecordsVersionsAndAppliesOnlyNewFiles) {
  std::vector<MigrationFile> files = {{"migrations/001_parents.sql", kParents},
                                      {"migrations/002_seed.sql", kSeed}};
  ASSERT_TRUE(applyMigrations(conn_, files));
  using Rows = std::vector<std::pair<int64_t, int64_t>>;
  // Version 0 is the row made along with the version table, so two files leave three rows.
  EXPECT_EQ(VersionRows(), (Rows{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(Scalar("SELECT sql FROM sqlite_master WHERE name = 'goose_db_version'")
                    .find("tstamp TIMESTAMP DEFAULT (datetime('now'))") != std::string::npos,
            true);

  // Again: nothing applied (the seed would fail on its primary key).
  ASSERT_TRUE(applyMigrations(conn_, files));
  EXPECT_EQ(VersionRows().size(), 3u);

  // A later file is applied on top; rows are only added.
  files.push_back({"migrations/120_more.sql", "-- +goose Up\nCREATE TABLE more (id TEXT);\n"});
  ASSERT_TRUE(applyMigrations(conn_, files));
  EXPECT_EQ(VersionRows(), (Rows{{0, 1}, {1, 1}, {2, 1}, {120, 1}}));
}

TEST_F(RunnerTest, MissingMigrationStopsTheRunBeforeAnything) {
  std::vector<MigrationFile> files = {{"migrations/001_parents.sql", kParents}};
  ASSERT_TRUE(applyMigrations(conn_, files));
  ASSERT_TRUE(
      conn_.Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (?, ?)", {119, 1}));
  // Versions 2 and 45 lie below the recorded 119 and have no row, so both are reported; 130 lies
  // above it and would be applied if the run went on.
  files.push_back({"migrations/002_seed.sql", kSeed});
  files.push_back({"migrations/045_other.sql", "-- +goose Up\nCREATE TABLE other (id TEXT);\n"});
  files.push_back({"migrations/130_new.sql", "-- +goose Up\nCREATE TABLE newer (id TEXT);\n"});
  auto st = applyMigrations(conn_, files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "error: found 2 missing migrations before current version 119:\n"
            "\tversion 2: migrations/002_seed.sql\n"
            "\tversion 45: migrations/045_other.sql");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'newer'"), "0");
}

TEST_F(RunnerTest, FailingFileRollsBackAndNamesTheStatement) {
  std::vector<MigrationFile> files = {
      {"migrations/001_parents.sql", kParents},
      {"migrations/002_bad.sql",
       "-- +goose Up\nCREATE TABLE half (id TEXT);\nINSERT INTO nowhere VALUES (1);\n"}};
  auto st = applyMigrations(conn_, files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "ERROR 002_bad.sql: failed to run SQL migration: failed to execute SQL query "
            "\"INSERT INTO nowhere VALUES (1);\": no such table: nowhere");
  // Each file commits on its own: file 1 stays recorded although file 2 failed.
  EXPECT_EQ(Scalar("SELECT MAX(version_id) FROM goose_db_version"), "1");
  // SQLite rolls back CREATE TABLE with its transaction, so the table made by the statement before
  // the failing one is gone too.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'half'"), "0");
}

// A rebuild that fails half-way must leave nothing behind, so the next start
// (with the file fixed) runs it cleanly instead of failing on "already exists".
TEST_F(RunnerTest, NoTransactionRebuildIsAllOrNothingAndRestoresForeignKeys) {
  // Puts the extra statement after the rename and before the foreign key check, so a failure there
  // comes when the old table is already dropped and replaced.
  auto rebuild = [](const std::string& last) {
    return std::string(
               "-- +goose NO TRANSACTION\n-- +goose Up\nPRAGMA foreign_keys = OFF;\n"
               "CREATE TABLE parents_new (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');\n"
               "INSERT INTO parents_new (id) SELECT id FROM parents;\n"
               "DROP TABLE parents;\n"
               "ALTER TABLE parents_new RENAME TO parents;\n") +
           last + "PRAGMA foreign_key_check;\nPRAGMA foreign_keys = ON;\n";
  };
  std::vector<MigrationFile> base = {{"migrations/001_parents.sql", kParents},
                                     {"migrations/002_seed.sql", kSeed}};
  ASSERT_TRUE(applyMigrations(conn_, base));

  // MigrationFile holds only a view of the SQL, so both texts are kept in named strings that
  // outlive every use of the list.
  std::string broken = rebuild("INSERT INTO nowhere VALUES (1);\n");
  std::string fixed = rebuild("");
  auto files = base;
  files.push_back({"migrations/003_rebuild.sql", broken});
  ASSERT_FALSE(applyMigrations(conn_, files));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'parents_new'"), "0");
  EXPECT_EQ(Scalar("SELECT MAX(version_id) FROM goose_db_version"), "2");
  EXPECT_EQ(Scalar("PRAGMA foreign_keys"), "1");

  // Same name and version: file 3 was never recorded, so the corrected text runs as new.
  files.back().sql = fixed;
  ASSERT_TRUE(applyMigrations(conn_, files));
  EXPECT_EQ(Scalar("SELECT MAX(version_id) FROM goose_db_version"), "3");
  // The copy filled only id, so the one parent p1 gets the default empty name.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM parents WHERE name = ''"), "1");
  // The kids kept their rows through the rebuild (foreign keys were off) and
  // still point at a real parent.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kids JOIN parents ON parents.id = kids.parent_id"), "1");
  EXPECT_EQ(Scalar("PRAGMA foreign_keys"), "1");
}

TEST_F(RunnerTest, TableHasColumnQuotesTheTableAndBindsTheColumn) {
  ASSERT_TRUE(conn_.ExecScript("CREATE TABLE \"it's\" (\"a'b\" TEXT, plain TEXT)"));
  EXPECT_TRUE(*tableHasColumn(conn_, "it's", "a'b"));
  EXPECT_TRUE(*tableHasColumn(conn_, "it's", "plain"));
  // Joined into the SQL as text, this value would make the condition true for any column; bound as
  // a parameter it is merely a name that no column has.
  EXPECT_FALSE(*tableHasColumn(conn_, "it's", "x' OR '1'='1"));
  EXPECT_FALSE(*tableHasColumn(conn_, "missing", "plain"));
}

}  // namespace
}  // namespace velmora::storage
