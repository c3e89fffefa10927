#include "storage/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/testing.h"
#include "storage/database_service.h"
#include "storage/pool.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

constexpr int64_t kFrameBytes = 4096 + 24;  // page plus frame header

struct Writer {
  Writer(const std::string& file, WalCheckpointerOptions options)
      : ckpt(std::make_shared<WalCheckpointer>(file, taskStatements(), options)) {
    PoolOptions o;
    o.filename = file;
    o.init_statements = statements();
    o.immediate_transactions = true;
    o.on_open = [c = ckpt](Connection& conn) { c->Install(conn); };
    pool = ConnectionPool::Create(std::move(o));
    EXPECT_TRUE(pool->Exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  }
  ~Writer() {
    ckpt->Close();
    (void)pool->Close();
  }
  static std::vector<std::string> statements() {
    // The store's own busy wait: a commit meeting the checkpoint task's brief
    // hold of a lock waits for it, as it does in the server.
    return {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
            "PRAGMA synchronous = NORMAL", "PRAGMA journal_size_limit = 134217728"};
  }
  static std::vector<std::string> taskStatements() { return {"PRAGMA synchronous = NORMAL"}; }
  // One row of about a page per transaction.
  void commit(int i) {
    auto r = pool->Exec(ctx, "INSERT INTO t (id, body) VALUES (?, zeroblob(3000))", {i});
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t rows() {
    auto st = pool->Query(ctx, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st && *st->Step());
    return st ? st->Int64(0) : -1;
  }

  base::Context ctx;
  std::shared_ptr<WalCheckpointer> ckpt;
  std::shared_ptr<ConnectionPool> pool;
};

int64_t walBytes(const std::string& file) {
  std::error_code ec;
  auto n = std::filesystem::file_size(file + "-wal", ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

TEST(WalCheckpointerTest, CommitsWakeTheTaskAndTheLogStaysBounded) {
  base::testing::TempDir dir;
  const std::string file = dir.File("ckpt.db");
  Writer w(file, {.background_frames = 20, .inline_frames = 200});
  for (int i = 1; i <= 1500; ++i) w.commit(i);
  EXPECT_TRUE(base::testing::Eventually([&] { return w.ckpt->BackgroundCheckpoints() > 0; }));
  // However far the task falls behind, the log stays within a few inline
  // marks (1500 commits write about 3000 frames): the file only grows when
  // the log is not restarted from its start, which a commit racing the
  // task's copy can miss once before the next inline checkpoint.
  EXPECT_LE(walBytes(file), 4 * (200 + 8) * kFrameBytes + 32)
      << "background " << w.ckpt->BackgroundCheckpoints() << " inline "
      << w.ckpt->InlineCheckpoints();
  EXPECT_EQ(w.rows(), 1500);
  auto check = w.pool->Query(w.ctx, "PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->Step());
  EXPECT_EQ(check->Text(0), "ok");
}

TEST(WalCheckpointerTest, AfterCloseCommitsCheckpointInlineAsSQLiteWould) {
  base::testing::TempDir dir;
  const std::string file = dir.File("closed.db");
  Writer w(file, {.background_frames = 20, .inline_frames = 10000});
  w.ckpt->Close();
  for (int i = 1; i <= 300; ++i) w.commit(i);
  EXPECT_EQ(w.ckpt->BackgroundCheckpoints(), 0);
  EXPECT_GT(w.ckpt->InlineCheckpoints(), 0);
  EXPECT_LE(walBytes(file), (20 + 8) * kFrameBytes + 32);
  EXPECT_EQ(w.rows(), 300);
  w.ckpt->Close();  // idempotent
}

// A reader's open snapshot keeps its frames in the log; once it ends, the
// next checkpoint copies them and the data reads back whole.
TEST(WalCheckpointerTest, AReaderSnapshotOnlyDelaysTheCopy) {
  base::testing::TempDir dir;
  const std::string file = dir.File("reader.db");
  Writer w(file, {.background_frames = 20, .inline_frames = 400});
  w.commit(1);
  auto reader = Connection::Open(file);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->ExecScript("BEGIN"));
  {
    auto st = (*reader)->Query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Int64(0), 1);
  }
  for (int i = 2; i <= 300; ++i) w.commit(i);
  ASSERT_TRUE((*reader)->ExecScript("COMMIT"));
  for (int i = 301; i <= 600; ++i) w.commit(i);
  EXPECT_TRUE(base::testing::Eventually([&] { return w.ckpt->BackgroundCheckpoints() > 0; }));
  EXPECT_EQ(w.rows(), 600);
  auto st = (*reader)->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 600);
}

// The database service's write connections carry the checkpointer; the
// in-memory database has none.
TEST(WalCheckpointerTest, TheServiceCheckpointsFileDatabasesInTheBackground) {
  testing::TempDatabase db;
  ASSERT_NE(db.service().walCheckpointer(), nullptr);
  base::Context ctx;
  ASSERT_TRUE(db.db()->Exec(ctx, "CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)"));
  // More than a thousand frames: one page-sized row per transaction.
  for (int i = 1; i <= 1100; ++i) {
    ASSERT_TRUE(db.db()->Exec(ctx, "INSERT INTO big VALUES (?, zeroblob(3000))", {i}));
  }
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return db.service().walCheckpointer()->BackgroundCheckpoints() > 0; }));
  EXPECT_EQ(db.service().walCheckpointer()->InlineCheckpoints(), 0);

  auto mem = NewDatabaseService(":memory:");
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_EQ((*mem)->walCheckpointer(), nullptr);
  (void)(*mem)->Close();
}

}  // namespace
}  // namespace velmora::storage
