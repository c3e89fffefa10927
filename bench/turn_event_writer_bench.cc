// A durable turn event write against a bare SQLite insert of a row of the
// same size, in the same directory and run. BM_DurableWrite is one 2 KiB
// "tool_result" through the turn event writer into a migrated WAL database
// (runtime turn lookup, sequence reservation, append with read-back in one
// transaction) and its projection to one turn subscriber and one workspace
// subscriber, each drained by a reader thread; its p99_ms counter is the 99th
// percentile of one write. BM_RawSQLiteInsert is a prepared INSERT in its
// own transaction. The ratio of their median items per second prints last.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/events/turn_event_writer.h"
#include "base/context.h"
#include "bench_report.h"
#include "raw_sqlite_insert.h"
#include "seeded_chat_db.h"
#include "storage/database_service.h"
#include "storage/runtime_turn_repository.h"
#include "storage/turns/turn_event_store.h"

namespace {

using namespace velmora;

constexpr size_t kPayloadBytes = 2048;
constexpr const char* kT = "2025-01-31T12:00:00Z";

void BM_DurableWrite(benchmark::State& state) {
  const bench::DBFiles files = bench::FreshDBFile("durable");
  const auto svc = bench::OpenSeededChatDB(state, files.path);
  if (!svc) return;
  base::Context ctx;
  auto hub = api::NewWorkspaceEventHub({.subscriber_buffer_size = 100000});
  auto turns = std::make_shared<api::ChatTurnManager>(
      api::ChatTurnManagerOptions{.subscriber_buffer_size = 100000});
  auto turn = turns->StartTurn("c1", "ws1", "acp", "claude");
  auto runtime_turns = storage::NewRuntimeTurnRepository(svc->db(), svc->rdb());
  if (!turn || !runtime_turns->UpsertStarted(ctx, {.id = (*turn)->id,
                                                   .account_id = "acc1",
                                                   .workspace_id = "ws1",
                                                   .root_chat_id = "c1",
                                                   .chat_id = "c1",
                                                   .status = "running",
                                                   .provider_type = "acp",
                                                   .provider_name = "claude",
                                                   .started_at = kT,
                                                   .updated_at = kT})) {
    state.SkipWithError("start turn");
    return;
  }
  auto turn_sub = turns->Attach("c1", (*turn)->id, 0);
  auto ws_sub = hub->Attach("ws1", 0, hub->StreamEpoch());
  if (!turn_sub || !ws_sub) {
    state.SkipWithError("attach");
    return;
  }
  base::Context readers_ctx;
  auto [reader_ctx, stop_readers] = base::Context::WithCancel(readers_ctx);
  std::jthread turn_reader([&, c = reader_ctx] {
    while (turn_sub->events->Receive(c)) {
    }
  });
  std::jthread ws_reader([&, c = reader_ctx] {
    while ((*ws_sub)->events->Receive(c)) {
    }
  });

  storage::SQLiteTurnEventStore store(svc->db(), svc->rdb());
  api::TurnEventWriter w({.turns = turns,
                          .turn_id = (*turn)->id,
                          .store = &store,
                          .projector = std::make_shared<api::RuntimeEventProjector>(
                              api::RuntimeEventProjector{.turns = turns, .workspaces = hub})});
  const std::string result(kPayloadBytes - 40, 'x');
  std::vector<double> ms;
  ms.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = w.WriteDurableToolResult("tc_1", result, "");
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  stop_readers();
  turn_sub->Detach();
  (*ws_sub)->Detach();
  turn_reader.join();
  ws_reader.join();
  turns->Close();
  (void)svc->Close();
}

void BM_RawSQLiteInsert(benchmark::State& state) {
  bench::RunRawSQLiteInsert(state, bench::FreshDBFile("raw").path,
                            R"({"text":")" + std::string(kPayloadBytes - 11, 'x') + R"("})");
}

// Repetitions run interleaved in random order (the defaults of RunBenchmarks) and the ratio uses
// the medians, so a change of machine load during the run hits both.
BENCHMARK(BM_RawSQLiteInsert)->UseRealTime();
BENCHMARK(BM_DurableWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_DurableWrite", "BM_RawSQLiteInsert", 0.5);
    if (auto p99 = r.Value("BM_DurableWrite", "p99_ms")) {
      velmora::bench::PrintAtMost("BM_DurableWrite p99_ms", *p99, 10, 3);
    } else {
      std::printf("BM_DurableWrite p99_ms: not measured\n");
    }
  });
}
