// The durable turn event append against a bare SQLite insert of a row of the
// same size, both one transaction per row in the same directory and run:
// BM_DurableEventAppend is one 2 KiB event through the event storage adapter
// into a migrated WAL database (validation, ownership, sequence numbers, the
// event row, read-back); BM_RawSQLiteInsert is a prepared INSERT. The ratio
// of their median items per second is the figure that matters, printed at the end,
// with the ratio against the same bare INSERT into the migrated
// runtime_events table (which splits the gap into the schema's indexes and
// the append's own checks, sequence numbers and read-back).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_report.h"
#include "raw_sqlite_insert.h"
#include "seeded_chat_db.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"
#include "storage/database_service.h"
#include "storage/runtime_event_repository.h"

namespace {

using namespace velmora;

constexpr size_t kPayloadBytes = 2048;
constexpr const char* kT = "2025-01-31T12:00:00Z";

std::string payload() { return R"({"text":")" + std::string(kPayloadBytes - 11, 'x') + R"("})"; }

void BM_DurableEventAppend(benchmark::State& state) {
  const bench::DBFiles files = bench::FreshDBFile("durable");
  const auto svc = bench::OpenSeededChatDB(state, files.path);
  if (!svc) return;
  base::Context ctx;
  storage::RuntimeEventRepository repo(svc->db(), svc->rdb());
  auto adapter = runtimestate::NewRuntimeEventStorageAdapterWithOptions(repo, 0, 0, {}, {});
  const std::string body = payload();
  int64_t n = 0;
  for (auto _ : state) {
    runtimeevents::AppendDurableEvent e{.event_id = "evt_" + std::to_string(++n),
                                        .account_id = "acc1",
                                        .workspace_id = "ws1",
                                        .root_chat_id = "c1",
                                        .chat_id = "c1",
                                        .turn_id = "turn_1",
                                        .event_type = "tool_result",
                                        .event_version = 1,
                                        .payload = body,
                                        .privacy_class = "local_only",
                                        .created_at = kT};
    auto r = adapter.AppendDurableEvent(ctx, e);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)svc->Close();
}

void BM_RawSQLiteInsert(benchmark::State& state) {
  bench::RunRawSQLiteInsert(state, bench::FreshDBFile("raw").path, payload());
}

// For the report: the same prepared INSERT into the migrated runtime_events
// table, with its six indexes, which is what the durable path writes to.
void BM_RawSQLiteInsertEventsTable(benchmark::State& state) {
  const bench::DBFiles files = bench::FreshDBFile("events");
  const std::string& file = files.path;
  {
    auto svc = storage::NewDatabaseService(file);
    if (!svc) {
      state.SkipWithError(svc.error().message().c_str());
      return;
    }
    (void)(*svc)->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"
               "PRAGMA cache_size=-20000; PRAGMA temp_store=MEMORY;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO runtime_events (id, account_id, workspace_id, root_chat_id, "
                         "chat_id, turn_id, workspace_seq, turn_seq, event_type, event_version, "
                         "payload, privacy_class, created_at) VALUES (?, 'acc1', 'ws1', 'c1', "
                         "'c1', 'turn_1', ?, ?, 'tool_result', 1, ?, 'local_only', ?)",
                         -1, &ins, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  const std::string body = payload();
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "evt_" + std::to_string(++n);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, n);
    sqlite3_bind_int64(ins, 3, n);
    sqlite3_bind_text(ins, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, kT, -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Repetitions run interleaved in random order (RunBenchmarks' defaults) and
// the ratio uses the medians, so a change of machine load during the run
// hits all three.
BENCHMARK(BM_RawSQLiteInsert)->UseRealTime();
BENCHMARK(BM_RawSQLiteInsertEventsTable)->UseRealTime();
BENCHMARK(BM_DurableEventAppend)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_DurableEventAppend", "BM_RawSQLiteInsert", 0.5);
    r.PrintRatio("BM_DurableEventAppend", "BM_RawSQLiteInsertEventsTable");
  });
}
