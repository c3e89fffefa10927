/*
 * Checks the write-pressure gauge and the slow-operation observers, including the exact threshold,
 * the order of the logged keys and the values derived from pool statistics. Most timings are made
 * up by passing an end time to the observer, which keeps the 49 and 50 ms cases exact without
 * sleeping. Log output is captured per test, and records are counted cumulatively, so the order of
 * the steps within a test matters.
 */
#include "storage/write_pressure.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log/testing.h"

namespace velmora::storage {
namespace {

using base::Context;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// An in-memory SQLite database, so no file is left behind. The wait test relies on the default
// options lending out just one connection at a time.
std::shared_ptr<ConnectionPool> MemoryPool() {
  PoolOptions o;
  o.filename = ":memory:";
  return ConnectionPool::Create(o);
}

// The observers write to the default logger, so the capture has to be in place before they run; as
// a member it lasts for the whole test.
class WritePressureTest : public ::testing::Test {
 protected:
  std::vector<log::Record> Records() { return capture_.handler->Records(); }
  static std::string Keys(const log::Record& r) { return log::testing::Keys(r); }
  static const log::Value* Get(const log::Record& r, const std::string& key) {
    return log::testing::Attr(r, key);
  }

  log::testing::ScopedCapture capture_;
};

// Zero and negative durations give 0 and any started millisecond counts as whole, so 49'999'999 ns
// reads as 50.
TEST(DurationTest, RoundsUpToWholeMilliseconds) {
  const std::pair<nanoseconds, int64_t> cases[] = {
      {nanoseconds(0), 0},          {nanoseconds(-5), 0},   {nanoseconds(1), 1},
      {milliseconds(1), 1},         {milliseconds(50), 50}, {nanoseconds(50'200'000), 51},
      {nanoseconds(49'999'999), 50}};
  for (const auto& [d, want] : cases) EXPECT_EQ(durationMillisCeil(d), want) << d.count();
}

TEST(GaugeTest, CountsPendingWritesAndKeepsTheMaximum) {
  // A local gauge, not the process-wide one, so the counts start from zero and other tests cannot
  // disturb them.
  WritePressureGauge gauge;
  PoolStats busy;
  busy.in_use = 1;
  {
    WritePressureLease a = gauge.BeginWrite();
    WritePressureLease b = gauge.BeginWrite();
    WritePressureLease c = gauge.BeginWrite();
    WritePressureSnapshot s = gauge.Snapshot(busy);
    EXPECT_EQ(s.pending, 3);
    // 3 pending minus the 1 connection in use.
    EXPECT_EQ(s.queue_depth_estimate, 2);
    EXPECT_EQ(s.max, 3);
    EXPECT_EQ(s.in_use, 1);
    a.End();
    a.End();  // once only
    EXPECT_EQ(gauge.Snapshot(busy).pending, 2);
    // Moving hands the write over without ending it: moved and c keep the count at 2, and ending
    // the emptied b changes nothing.
    WritePressureLease moved = std::move(b);
    b.End();  // the moved-from lease is empty
    EXPECT_EQ(gauge.Snapshot(busy).pending, 2);
  }
  // The scope's end closed moved and c through their destructors, while a and b had nothing left
  // to end. The maximum does not fall with the count.
  WritePressureSnapshot s = gauge.Snapshot(PoolStats{});
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.queue_depth_estimate, 0);
  EXPECT_EQ(s.max, 3);

  PoolStats two;
  two.in_use = 2;
  WritePressureSnapshot none = SnapshotOf(nullptr, two);
  // None of the three can be negative, so a sum of 0 means that each is 0.
  EXPECT_EQ(none.pending + none.max + none.queue_depth_estimate, 0);
  EXPECT_EQ(none.in_use, 2);
  BeginWrite(nullptr).End();  // an empty lease does nothing
}

TEST_F(WritePressureTest, SlowWriteThresholdAndWaitDeltas) {
  auto pool = MemoryPool();
  RepositoryWriteStart start = beginRepositoryWrite(pool.get(), {log::Int("attachment_count", 2)});
  observeRepositoryWrite(Context::Background(), pool.get(), "op", "t", start,
                         start.start + milliseconds(49));
  // 49 ms with no waiting is below both conditions; the same start record observed at 50 ms is
  // logged.
  EXPECT_TRUE(Records().empty());
  // The stray spaces around both names must be gone from the record.
  observeRepositoryWrite(Context::Background(), pool.get(), "storage.messages.create ", " messages",
                         start, start.start + milliseconds(50));
  ASSERT_EQ(Records().size(), 1u);
  log::Record r = Records()[0];
  EXPECT_EQ(r.message, "slow sqlite write operation");
  // The comparison covers order as well as presence: the caller's attachment_count must come after
  // the fixed attributes.
  EXPECT_EQ(Keys(r),
            "operation,table,duration_ms,db_write_wait_count_delta,db_write_wait_duration_ms_delta,"
            "db_write_in_use_before,db_write_in_use_after,db_write_pending_count,"
            "db_write_queue_depth_estimate,db_write_pending_max_in_window,attachment_count");
  EXPECT_EQ(Get(r, "operation")->string(), "storage.messages.create");
  EXPECT_EQ(Get(r, "table")->string(), "messages");
  EXPECT_EQ(Get(r, "duration_ms")->int64(), 50);

  // A quick write during which another caller waited for the writer is logged.
  auto held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);
  // Taken while held has the connection, which is why the in-use count before the write is 1
  // further down.
  RepositoryWriteStart quick = beginRepositoryWrite(pool.get());
  // The waiter blocks because held has the only connection. Its own connection is a temporary,
  // given back at the end of the statement.
  std::thread waiter([&] { EXPECT_TRUE(pool->Acquire(Context::Background())); });
  while (pool->Stats().wait_count == 0) std::this_thread::sleep_for(milliseconds(1));
  // Released only once the pool has counted the waiter; any earlier, the waiter could get the
  // connection without waiting and the delta would stay 0.
  held->Release();
  waiter.join();
  // 2 ms is far below the threshold, so only the wait can cause this record.
  observeRepositoryWrite(Context::Background(), pool.get(), "op", "t", quick,
                         quick.start + milliseconds(2));
  ASSERT_EQ(Records().size(), 2u);
  r = Records()[1];
  EXPECT_EQ(Get(r, "db_write_wait_count_delta")->int64(), 1);
  EXPECT_EQ(Get(r, "duration_ms")->int64(), 2);
  EXPECT_EQ(Get(r, "db_write_in_use_before")->int64(), 1);

  // No start time: nothing.
  observeRepositoryWrite(Context::Background(), pool.get(), "op", "t", RepositoryWriteStart{});
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(WritePressureTest, OperationAndBeginTimings) {
  auto pool = MemoryPool();
  Clock::time_point t0 = Clock::now();
  observeSQLOperation(Context::Background(), pool.get(), "op", "t", t0, {}, t0 + milliseconds(49));
  EXPECT_TRUE(Records().empty());
  observeSQLOperation(Context::Background(), pool.get(), " storage.runtime_events.commit",
                      "runtime_events", t0, {log::String("extra", "x")},
                      t0 + nanoseconds(50'200'000));
  // A null pool is accepted; its record has just the three leading keys, as checked below.
  observeSQLOperation(Context::Background(), nullptr, "op", "t", t0, {}, t0 + milliseconds(60));
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].message, "slow sqlite operation");
  EXPECT_EQ(Keys(Records()[0]),
            "operation,table,duration_ms,db_max_open_connections,db_open_connections,db_in_use,"
            "db_idle,extra");
  // 50.2 ms is rounded up to 51.
  EXPECT_EQ(Get(Records()[0], "duration_ms")->int64(), 51);
  EXPECT_EQ(Keys(Records()[1]), "operation,table,duration_ms");

  // A fast begin is silent and its transaction is handed back untouched.
  auto fast = observeBeginTx(Context::Background(), pool.get(), "op",
                             [&] { return pool->Begin(Context::Background()); });
  ASSERT_TRUE(fast.tx);
  EXPECT_EQ(Records().size(), 2u);
  // A successful commit shows that the transaction came back usable.
  ASSERT_TRUE(fast.tx->Commit());

  // observeBeginTx accepts no end time, so this case really sleeps. sleep_for waits at least as
  // long as asked, so 55 ms is sure to pass the 50 ms threshold.
  auto slow_fail = observeBeginTx(Context::Background(), pool.get(), "storage.x.begin_tx",
                                  [&]() -> base::Result<Transaction> {
                                    std::this_thread::sleep_for(milliseconds(55));
                                    return base::Fail(base::Error::New("boom"));
                                  });
  ASSERT_FALSE(slow_fail.tx);
  // The caller receives the original error, while the record carries only its kind.
  EXPECT_EQ(slow_fail.tx.error().message(), "boom");
  ASSERT_EQ(Records().size(), 3u);
  EXPECT_EQ(Records()[2].message, "slow sqlite begin tx");
  // Here the duration comes last, after the result, unlike in the other two records.
  EXPECT_EQ(Keys(Records()[2]),
            "operation,db_max_open_connections,db_open_connections,db_in_use,db_idle,result,"
            "error_kind,duration_ms");
  EXPECT_EQ(Get(Records()[2], "result")->string(), "error");
  EXPECT_EQ(Get(Records()[2], "error_kind")->string(), "begin_tx");
}

// The object {"a":1} has one member but gives 0 because it is not an array. In the array case the
// nested object counts as a single entry, and the outer spaces are ignored.
TEST(AttachmentCountTest, CountsOnlyJsonArrays) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0}, {"   ", 0}, {"{\"a\":1}", 0}, {"not json", 0}, {" [1, {\"n\":2}] ", 2}, {"[]", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(attachmentMetadataCount(text), want) << text;
}

}  // namespace
}  // namespace velmora::storage
