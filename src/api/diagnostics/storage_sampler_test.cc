/*
 * Tests the storage sampler and the collection that fills it. The sampler tests swap in collectors
 * that number their results through named(), and use promises, short intervals and a settable
 * clock to hold a collection open or let time pass. The collection tests run
 * CollectDiagnosticsStorage on real databases: one in memory, the others temporary ones filled
 * through the fixture's helpers. They compare its rows with figures worked out by hand, with a
 * reference query or with what the pool's connections report.
 */
#include "api/diagnostics/storage_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "storage/database_service.h"
#include "storage/database_statistics.h"
#include "storage/pool.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to a second.
template <typename F>
bool eventually(F pred) {
  // 200 sleeps of 5 ms make up the second; a slow machine only stretches it.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a condition met during it still counts.
  return pred();
}

// The number ends up in the path, which lets a test tell which collection a snapshot came from:
// the second call gives "collection-2", while a snapshot nothing was stored in has an empty path.
DiagnosticsStorage named(int n) {
  DiagnosticsStorage s;
  s.database_path = "collection-" + std::to_string(n);
  return s;
}

TEST(DiagnosticsStorageSamplerTest, ReadersAtStartShareOneCollection) {
  // Atomic because the collector runs on whichever reader's thread comes first, while the test
  // reads the count from its own.
  std::atomic<int> calls{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // The background task waits a full interval before its first refresh, so with one hour only
  // readers can raise the count. Close wakes the task early, so the test does not sit out the
  // hour.
  DiagnosticsStorageSampler sampler({.collect =
                                         [&] {
                                           int n = ++calls;
                                           released.wait();
                                           return named(n);
                                         },
                                     .interval = 1h});
  std::vector<std::future<DiagnosticsStorage>> readers;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives the readers threads of their own; deferred calls would run one
    // after another inside get() and would not overlap.
    readers.push_back(std::async(std::launch::async, [&] { return sampler.Snapshot(); }));
  }
  // From here one reader is inside the collector, blocked on the promise, and stays there until go
  // is set.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);  // the other readers are waiting, not collecting
  go.set_value();
  for (auto& r : readers) EXPECT_EQ(r.get().database_path, "collection-1");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sampler.Snapshot().database_path, "collection-1");  // the stored copy at once
  sampler.Close();
}

// Two clocks are at work: the pause between refreshes runs in real time, 5 ms, while the idle time
// is measured on the fake clock, base plus offset_s. Moving the offset lets the 15 s pass at once.
TEST(DiagnosticsStorageSamplerTest, RefreshEndsAfterIdleTimeAndRestartsOnRead) {
  std::atomic<int> calls{0};
  std::atomic<int64_t> offset_s{0};
  auto base = std::chrono::steady_clock::now();
  DiagnosticsStorageSampler sampler(
      {.collect = [&] { return named(++calls); },
       .interval = 5ms,
       .idle_ttl = 15s,
       .now = [&] { return base + std::chrono::seconds(offset_s.load()); }});
  EXPECT_EQ(sampler.Snapshot().database_path, "collection-1");
  // The first collection ran on the reader's thread, so a count of 3 takes at least two background
  // refreshes.
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; })) << "no background refresh";
  offset_s = 14;  // a read within the idle time keeps it going
  (void)sampler.Snapshot();
  // 28 is 14 s after the second read but 28 s after the first, so the refresh goes on only if the
  // read at 14 moved the last access.
  offset_s = 28;
  int before = calls.load();
  // Two more collections are needed: the first may have passed its idle check before the offset
  // moved, but the second must have checked at 28.
  ASSERT_TRUE(eventually([&] { return calls.load() > before + 1; }));
  offset_s = 30;  // 16 s after the last read
  ASSERT_TRUE(eventually([&] { return !sampler.BackgroundRunning(); }));
  // The task clears its running flag as it ends and collects nothing after that, so the count is
  // final here.
  int stopped = calls.load();
  // Six intervals long, enough for a task still alive to show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), stopped);
  // The next read answers the stored copy and starts the refresh again.
  EXPECT_EQ(sampler.Snapshot().database_path, "collection-" + std::to_string(stopped));
  // Snapshot marks the task as running before it returns, so there is nothing to poll for.
  EXPECT_TRUE(sampler.BackgroundRunning());
  EXPECT_TRUE(eventually([&] { return calls.load() > stopped; }));
  sampler.Close();
  // Close joins the task, which clears the flag on its way out, so this holds at once.
  EXPECT_FALSE(sampler.BackgroundRunning());
}

// Three threads meet here: one reader stuck in the collector, one waiting for its result, and one
// calling Close.
TEST(DiagnosticsStorageSamplerTest, CloseDuringFirstCollectionReleasesWaiters) {
  std::promise<void> entered, go;
  auto released = go.get_future();
  DiagnosticsStorageSampler sampler({.collect =
                                         [&] {
                                           // A promise can be set only once, so a second
                                           // collection would throw here.
                                           entered.set_value();
                                           released.wait();
                                           return named(1);
                                         },
                                     .interval = 1h});
  auto first = std::async(std::launch::async, [&] { return sampler.Snapshot(); });
  // The second reader may start only once the first is collecting; otherwise it could become the
  // collector itself.
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return sampler.Snapshot(); });
  // Still blocked after 50 ms, so the release seen below comes from Close and not from an early
  // return.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // On its own thread, so that a Close that waited for the collection would fail the checks below
  // instead of hanging the test before go is set.
  std::thread closer([&] { sampler.Close(); });
  EXPECT_EQ(waiter.wait_for(1s), std::future_status::ready);
  // Nothing has been stored yet, so the released waiter gets the default section.
  EXPECT_EQ(waiter.get().database_path, "");
  go.set_value();
  // Closing does not discard a collection under way: its reader still stores the result and
  // returns it.
  EXPECT_EQ(first.get().database_path, "collection-1");
  closer.join();
  sampler.Close();                                              // idempotent
  EXPECT_EQ(sampler.Snapshot().database_path, "collection-1");  // still the stored copy
}

TEST(DiagnosticsStorageSamplerTest, WithoutCollectorEverySnapshotIsEmpty) {
  // With no collector, Snapshot neither starts the background task nor marks a collection as under
  // way, so its wait ends at once.
  DiagnosticsStorageSampler sampler({});
  DiagnosticsStorage s = sampler.Snapshot();
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(sampler.BackgroundRunning());
  nlohmann::ordered_json j = s;
  // An empty path drops its key, but the lists are written as empty arrays, so a client can loop
  // over them without checking.
  EXPECT_FALSE(j.contains("database_path"));
  EXPECT_TRUE(j["tables"].is_array());
  EXPECT_TRUE(j["heaviest_chats"].is_array());
  EXPECT_EQ(CollectDiagnosticsStorage(nullptr).available, false);
}

// The in-memory database reads on the writer's one connection: the
// collection still reads it all there (without pausing while it holds it),
// and both pools are that connection's.
TEST(DiagnosticsStorageMemoryTest, InMemoryDatabaseIsReadOnItsOneConnection) {
  auto svc = storage::NewDatabaseService(":memory:");
  ASSERT_TRUE(svc) << svc.error().message();
  storage::DatabaseDiagnostics diag(**svc);
  EXPECT_TRUE(diag.ReadsOnWriteConnection());
  DiagnosticsStorage s = CollectDiagnosticsStorage(&diag);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.database_path, ":memory:");
  // The size comes from a stat of the path, and no file has this name, so it reads 0.
  EXPECT_EQ(s.database_file_bytes, 0);
  EXPECT_FALSE(s.tables.empty());
  // Set only when the read succeeded and brought a cleanup plan, so this also shows that the
  // contents were really read.
  EXPECT_TRUE(s.runtime_event_cleanup.available);
  EXPECT_EQ(s.write_pool.max_open_connections, s.read_pool.max_open_connections);
}

// Gives each test a fresh database with one seeded scope. The seed brings a chat of its own, so
// chat counts come out one higher than what the test inserts. diag_ is built from tdb_ and must
// stay declared after it.
class DiagnosticsStorageCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override { scope_ = storage::testing::SeedRuntimeScope(*tdb_.db(), "a"); }
  void exec(std::string_view sql, std::initializer_list<storage::Param> p = {}) {
    storage::testing::MustExec(*tdb_.db(), sql, p);
  }
  void chat(const std::string& id, const std::string& name) {
    exec(
        "INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, ?, "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, scope_.session_id, name});
  }
  // Leaves tool_calls unset, so a chat's total_bytes is just the length of its contents.
  void message(const std::string& id, const std::string& chat_id, const std::string& content) {
    exec(
        "INSERT INTO messages (id, chat_id, role, content, timestamp) VALUES (?, ?, 'user', ?, "
        "'2025-03-01T10:00:00Z')",
        {id, chat_id, content});
  }
  // The pointer leads into s.tables and is good only while s is alive and unchanged; null means
  // the table is not listed.
  const DiagnosticsStorageTable* table(const DiagnosticsStorage& s, const std::string& name) {
    for (const auto& t : s.tables) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  storage::testing::TempDatabase tdb_;
  storage::DatabaseDiagnostics diag_{tdb_.service()};
  storage::testing::RuntimeScope scope_;
};

TEST_F(DiagnosticsStorageCollectionTest, CountsSizesHeaviestChatsAndCleanup) {
  chat("chat_big", "Big");
  chat("chat_small", "Small");
  chat("chat_empty", "");
  message("m1", "chat_big", std::string(5000, 'x'));
  message("m2", "chat_small", "hi");
  message("m3", "chat_small", "there");
  // Names that would break or change a statement built by plain splicing.
  exec(R"(CREATE TABLE "we""ird" (v TEXT))");
  exec(R"(INSERT INTO "we""ird" (v) VALUES ('abc'))");
  exec(R"(CREATE TABLE "x; DROP TABLE chats; --" ("a""b" TEXT))");
  exec(R"(CREATE TABLE empty_one (v TEXT))");
  exec(
      "INSERT INTO runtime_events (id, account_id, workspace_id, root_chat_id, chat_id, turn_id, "
      "workspace_seq, turn_seq, event_type, privacy_class, created_at) VALUES ('ev1', ?, ?, ?, ?, "
      "'t', 1, 1, 'token', 'trace_safe', '2025-03-01T09:00:00Z')",
      {scope_.account_id, scope_.workspace_id, scope_.chat_id, scope_.chat_id});

  DiagnosticsStorage s = CollectDiagnosticsStorage(&diag_);
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.database_path, tdb_.path());
  // Fresh rows may still sit in the write-ahead log rather than the main file, so only the sum is
  // sure to be positive.
  EXPECT_GT(s.database_file_bytes + s.wal_file_bytes, 0);
  EXPECT_GE(s.write_pool.max_open_connections, 1);
  EXPECT_GE(s.read_pool.max_open_connections, 1);

  ASSERT_NE(table(s, "messages"), nullptr);
  EXPECT_EQ(table(s, "messages")->row_count, 3);
  // Three chats inserted here and the seeded one.
  EXPECT_EQ(table(s, "chats")->row_count, 4);
  ASSERT_NE(table(s, "we\"ird"), nullptr);
  EXPECT_EQ(table(s, "we\"ird")->row_count, 1);
  EXPECT_GT(table(s, "we\"ird")->size_bytes, 0);
  ASSERT_NE(table(s, "x; DROP TABLE chats; --"), nullptr);
  // Names must rise strictly among equal sizes, which also rules out a table listed twice.
  for (size_t i = 1; i < s.tables.size(); ++i) {
    const auto &a = s.tables[i - 1], &b = s.tables[i];
    EXPECT_TRUE(a.size_bytes > b.size_bytes || (a.size_bytes == b.size_bytes && a.name < b.name))
        << a.name << " before " << b.name;
  }

  ASSERT_EQ(s.heaviest_chats.size(), 4u);
  EXPECT_EQ(s.heaviest_chats[0].chat_id, "chat_big");
  EXPECT_EQ(s.heaviest_chats[0].title, "Big");
  EXPECT_EQ(s.heaviest_chats[0].total_bytes, 5000);
  EXPECT_EQ(s.heaviest_chats[0].workspace_id, scope_.workspace_id);
  EXPECT_EQ(s.heaviest_chats[1].chat_id, "chat_small");
  EXPECT_EQ(s.heaviest_chats[1].message_count, 2);
  // "hi" and "there": 2 + 5.
  EXPECT_EQ(s.heaviest_chats[1].total_bytes, 7);
  // Chats without messages last, by id.
  ASSERT_LT(scope_.chat_id, "chat_empty");
  // Both have 0 bytes and 0 messages, so only the id is left to order them.
  EXPECT_EQ(s.heaviest_chats[2].chat_id, scope_.chat_id);
  EXPECT_EQ(s.heaviest_chats[3].chat_id, "chat_empty");
  EXPECT_EQ(s.heaviest_chats[3].message_count, 0);
  EXPECT_EQ(s.heaviest_chats[3].title, "");

  EXPECT_TRUE(s.runtime_event_cleanup.available);
  EXPECT_EQ(s.runtime_event_cleanup.high_volume_runtime_events, 1);
}

// The collection sums messages per chat before joining; whatever the shape
// of the data, its rows must be those of the plain grouped join.
TEST_F(DiagnosticsStorageCollectionTest, HeaviestChatsAreThoseOfTheGroupedJoin) {
  // The second seed adds a chat too, so with the 24 below there are 26 chats for 20 places.
  const auto other = storage::testing::SeedRuntimeScope(*tdb_.db(), "b");
  auto add = [&](const std::string& id, const std::string& chat_id, const std::string& content,
                 std::optional<std::string> tool_calls) {
    // A missing value is bound as NULL, not as empty text, so the sums have to cope with NULL.
    storage::Param calls = tool_calls ? storage::Param(*tool_calls) : storage::Param(nullptr);
    exec(
        "INSERT INTO messages (id, chat_id, role, content, timestamp, tool_calls) VALUES (?, ?, "
        "'assistant', ?, '2025-03-01T10:00:00Z', ?)",
        {id, chat_id, content, calls});
  };
  // More chats than the twenty shown, in two workspaces; ties on bytes
  // broken by message count, then on both by id; text counted in
  // characters; parts counted with the text; untitled chats; chats without
  // messages.
  for (int i = 0; i < 24; ++i) {
    // Starting at 100 keeps the ids three digits long, so their text order is also their number
    // order.
    const std::string id = "chat_" + std::to_string(100 + i);
    exec(
        "INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, ?, "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, i % 2 ? other.session_id : scope_.session_id,
         i % 3 ? "Chat " + std::to_string(i) : std::string()});
    // Chats 4, 9, 14 and 19 stay without messages.
    if (i % 5 == 4) continue;
    const int n = i % 4;
    for (int k = 0; k <= n; ++k) {
      const std::string mid = id + "_m" + std::to_string(k);
      // The text is 14 - n characters but 16 - n bytes, as each accented letter takes two bytes in
      // UTF-8. Chat 7 has n = 3: four messages of 11 characters make 44, where counting bytes
      // would give 52.
      if (i % 7 == 0) {
        add(mid, id, "\u00e9t\u00e9 " + std::string(10 - n, 'x'), std::nullopt);
      } else {
        // 12 / (n + 1) letters in n + 1 messages make 12 whatever n is, which creates the ties:
        // chat 2 has three messages of 4, chat 12 one of 12. Odd chats add 4 characters of tool
        // calls per message, so chat 1 comes to 2 * (6 + 4) = 20.
        add(mid, id, std::string(12 / (n + 1), 'y'),
            i % 2 ? std::optional<std::string>("[{}]") : std::nullopt);
      }
    }
  }

  std::vector<DiagnosticsStorageChat> want;
  auto st = tdb_.db()->Query(
      base::Context::Background(),
      "SELECT c.id, COALESCE(s.workspace_id, ''), c.session_id, COALESCE(c.name, ''), "
      "COUNT(m.id) AS message_count, COALESCE(SUM(LENGTH(COALESCE(m.content, '')) + "
      "LENGTH(COALESCE(m.tool_calls, ''))), 0) AS total_bytes FROM chats c "
      "LEFT JOIN sessions s ON s.id = c.session_id LEFT JOIN messages m ON m.chat_id = c.id "
      "GROUP BY c.id, s.workspace_id, c.session_id, c.name "
      "ORDER BY total_bytes DESC, message_count DESC, c.id ASC LIMIT 20");
  ASSERT_TRUE(st) << st.error().message();
  while (*st->Step()) {
    want.push_back(
        {st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Int64(4), st->Int64(5)});
  }
  // Overwriting the result destroys the statement, so it is no longer open when the collection
  // runs.
  st = base::Fail(base::Error::New("done"));

  DiagnosticsStorage s = CollectDiagnosticsStorage(&diag_);
  // A full list means the limit really cut something off, so the choice at the cut is compared as
  // well.
  ASSERT_EQ(want.size(), 20u);
  ASSERT_EQ(s.heaviest_chats.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto &got = s.heaviest_chats[i], &w = want[i];
    EXPECT_EQ(
        std::tie(got.chat_id, got.workspace_id, got.session_id, got.title, got.message_count,
                 got.total_bytes),
        std::tie(w.chat_id, w.workspace_id, w.session_id, w.title, w.message_count, w.total_bytes))
        << "row " << i;
  }
}

// The collection reads without the memory map; the pooled connection it
// used must map again afterwards, as every other reader does.
TEST_F(DiagnosticsStorageCollectionTest, ReadConnectionsKeepTheirSettings) {
  auto mmapSizes = [&] {
    std::vector<int64_t> sizes;
    // Connections are kept until the end of the sweep; one given back early could be handed out
    // again and counted twice.
    std::vector<storage::PooledConnection> held;
    const int open = tdb_.rdb()->Stats().open_connections;
    for (int i = 0; i < open; ++i) {
      auto conn = tdb_.rdb()->Acquire(base::Context::Background());
      if (!conn) break;
      auto q = conn->Query("PRAGMA mmap_size");
      if (q && *q->Step()) sizes.push_back(q->Int64(0));
      // The statement goes before its connection is moved away.
      q = base::Fail(base::Error::New("done"));
      held.push_back(std::move(*conn));
    }
    return sizes;
  };
  const std::vector<int64_t> before = mmapSizes();
  ASSERT_FALSE(before.empty());
  // A positive size to start from, so a connection left with the map switched off would show up
  // below.
  ASSERT_GT(before[0], 0);
  DiagnosticsStorage s = CollectDiagnosticsStorage(&diag_);
  ASSERT_FALSE(s.tables.empty());
  const std::vector<int64_t> after = mmapSizes();
  ASSERT_FALSE(after.empty());
  // Compared with one value rather than by position, as the pool may hand out its connections in
  // another order or have opened more.
  for (int64_t size : after) EXPECT_EQ(size, before[0]);
}

TEST_F(DiagnosticsStorageCollectionTest, EstimateWithoutPageSizes) {
  exec(R"(CREATE TABLE "q""t" ("c""1" TEXT, n INTEGER))");
  exec(R"(INSERT INTO "q""t" VALUES ('abcd', 12345), (NULL, NULL))");
  exec("CREATE TABLE nothing_here (v TEXT)");
  auto conn = tdb_.rdb()->Acquire(base::Context::Background());
  ASSERT_TRUE(conn);
  // Called directly, with false, to get the estimate that does without page sizes.
  auto tables = storage::collectTableStatistics(*conn, false);
  ASSERT_TRUE(tables) << tables.error().message();
  // -1 tells a table missing from the result from one whose size is 0.
  int64_t qt = -1, empty = -1;
  for (const auto& t : *tables) {
    if (t.name == "q\"t") qt = t.size_bytes;
    if (t.name == "nothing_here") empty = t.size_bytes;
  }
  // 'abcd' is 4 bytes, 12345 as a blob is its text "12345": 5; 16 per row.
  EXPECT_EQ(qt, 4 + 5 + 2 * 16);
  // NULL values added nothing to the 41 bytes above; a table without rows has not even the 16 per
  // row.
  EXPECT_EQ(empty, 0);
}

TEST_F(DiagnosticsStorageCollectionTest, WriterIsNotHeldUpByCollection) {
  // The collection, holding its connection, waits for the write; a write that
  // needs the same connection cannot finish until the wait gives up.
  std::promise<void> written;
  auto done = written.get_future();
  // A plain bool is enough: the collector thread writes it and it is read only after join().
  bool written_first = false;
  std::thread collector([&] {
    (void)CollectDiagnosticsStorage(
        &diag_, [&] { written_first = done.wait_for(2s) == std::future_status::ready; });
  });
  // Gives the collector time to take its connection, so that the write falls within the
  // collection.
  std::this_thread::sleep_for(10ms);
  message("during", scope_.chat_id, "written while collecting");
  written.set_value();
  collector.join();
  EXPECT_TRUE(written_first) << "the write waited for the collection";
}

}  // namespace
}  // namespace velmora::api
