// Two costs the diagnostics must not impose. Message inserts through the
// SQLite store while another thread runs storage collections back to back
// (on a database of 20000 messages) against the same inserts with no
// collection: the collection reads on a read-pool connection, so the ratio
// of rates must stay at least 0.8. And the public diagnostics answer against
// the status route's: it never touches the database, so at least 0.5.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/diagnostics/diagnostics_handler.h"
#include "api/diagnostics/status_handler.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/response_writer.h"
#include "bench_report.h"
#include "storage/database_service.h"
#include "storage/pool.h"
#include "storage/wal_checkpointer.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 20000;

// The one database is shared by both write benchmarks and keeps their inserts, so a later run
// starts on a larger table than an earlier one.
struct Fixture {
  fs::path dir;
  std::unique_ptr<velmora::api::SQLiteStore> store;
  std::string chat_id;

  Fixture() {
    const auto ctx = velmora::base::Context::Background();
    dir = fs::temp_directory_path() / ("velmora-diagnostics-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "repo");
    auto opened = velmora::api::NewSQLiteStore((dir / "bench.db").string());
    if (!opened) std::abort();
    store = std::move(*opened);
    auto& db = *store->Database().db();
    const std::string now = "2025-03-01T09:00:00Z";
    auto exec = [&](std::string_view sql, std::initializer_list<velmora::storage::Param> params) {
      if (!db.Exec(ctx, sql, params)) std::abort();
    };
    exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES ('ws', 'W', ?, ?)",
         {now, now});
    exec(
        "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, created_at, "
        "updated_at) VALUES ('wsp', 'ws', 'p', ?, 'folder', 'opened_path', ?, ?)",
        {(dir / "repo").string(), now, now});
    exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "workspace_project_id, session_kind, worktree_path) VALUES ('sess', 'ws', 'S', ?, ?, "
        "'wsp', 'default', ?)",
        {now, now, (dir / "repo").string()});
    auto chat = store->CreateChat(ctx, {.session_id = "sess", .title = "Chat"});
    if (!chat) std::abort();
    chat_id = chat->id;
    // The seed rows go in as one transaction, which costs one commit instead of 20000. They hold
    // 400 bytes of content each, about 8 MB together, and bypass the store's AddMessage.
    auto tx = db.Begin(ctx);
    if (!tx) std::abort();
    for (int i = 0; i < kMessages; ++i) {
      if (!tx->Exec("INSERT INTO messages (id, chat_id, role, content, timestamp) VALUES (?, ?, "
                    "'user', ?, ?)",
                    {"seed" + std::to_string(i), chat_id, std::string(400, 'x'), now})) {
        std::abort();
      }
    }
    if (!tx->Commit()) std::abort();
  }
  ~Fixture() {
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The collector, when asked for, runs beside the timed loop on the same store. With collecting
// false no thread is started and the loop gives the reference rate.
void writeMessages(benchmark::State& state, bool collecting) {
  Fixture& f = fixture();
  const auto ctx = velmora::base::Context::Background();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> collections{0};
  std::thread collector;
  if (collecting) {
    collector = std::thread([&] {
      while (!stop) {
        benchmark::DoNotOptimize(velmora::api::CollectDiagnosticsStorage(
            velmora::api::SQLiteStorePorts(*f.store).database));
        ++collections;
      }
    });
  }
  // With a null checkpointer the two checkpoint counters are left out. The store outlives a single
  // run, so the totals are read before the loop and the difference is reported: 12 before and 15
  // after gives 3.
  const velmora::storage::WalCheckpointer* ckpt = f.store->Database().walCheckpointer();
  const int64_t inline_before = ckpt ? ckpt->InlineCheckpoints() : 0;
  const int64_t background_before = ckpt ? ckpt->BackgroundCheckpoints() : 0;
  for (auto _ : state) {
    velmora::api::Message m{.role = "assistant", .content = "a reply of modest length"};
    if (!f.store->AddMessage(ctx, f.chat_id, m)) state.SkipWithError("insert failed");
  }
  // The join must come before the function returns: the collector uses stop and collections by
  // reference, and destroying a std::thread that is still joinable ends the program. It also
  // settles the count read below.
  stop = true;
  if (collector.joinable()) collector.join();
  state.SetItemsProcessed(state.iterations());
  // What explains a gap: how often the collector ran, and whether commits
  // had to checkpoint inline because the log outgrew the background task.
  state.counters["collections"] = static_cast<double>(collections.load());
  if (ckpt) {
    state.counters["inline_checkpoints"] =
        static_cast<double>(ckpt->InlineCheckpoints() - inline_before);
    state.counters["background_checkpoints"] =
        static_cast<double>(ckpt->BackgroundCheckpoints() - background_before);
  }
}

void BM_MessageWriteWhileCollecting(benchmark::State& state) { writeMessages(state, true); }
// Wall time is used, so waiting for a lock or the disk counts against the insert rate; the main
// thread's CPU time, the default, would hide it. The key kept by Reporter gains no suffix from
// this.
BENCHMARK(BM_MessageWriteWhileCollecting)->UseRealTime();

void BM_MessageWriteQuiet(benchmark::State& state) { writeMessages(state, false); }
BENCHMARK(BM_MessageWriteQuiet)->UseRealTime();

// A writer that keeps nothing: the handlers' own work is measured.
class NullWriter : public velmora::http::ResponseWriter {
 public:
  velmora::http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  // Reports the full length as written, so a handler sees a complete, successful write.
  velmora::base::Result<size_t> Write(std::string_view b) override { return b.size(); }

 private:
  velmora::http::Headers headers_;
};

// Calls the handler directly, with no socket or parsing in the figure. The request is reused,
// while each iteration gets a new writer so that headers do not pile up from one call to the next.
void serve(benchmark::State& state, const velmora::http::Handler& h) {
  velmora::http::Request r;
  for (auto _ : state) {
    NullWriter w;
    h(w, r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PublicDiagnostics(benchmark::State& state) {
  Fixture& f = fixture();
  velmora::api::DiagnosticsHandler h({.database = velmora::api::SQLiteStorePorts(*f.store).database,
                                      .version = "bench",
                                      .server_kind = "local",
                                      .sign_in_configured = [] { return false; }});
  serve(state, h.PublicHandler());
}
BENCHMARK(BM_PublicDiagnostics);

// The handler is built once, as the argument, and lives until serve returns, so its construction
// is not timed.
void BM_StatusHandler(benchmark::State& state) {
  serve(state, velmora::api::StatusHandlerWithVersion(std::chrono::system_clock::now(), "bench"));
}
BENCHMARK(BM_StatusHandler);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // Rates are compared here, so more is better: 850 inserts per second against 1000 is 0.85 and
    // passes, while 700 is 0.70 and prints BELOW TARGET.
    r.PrintRatio("BM_MessageWriteWhileCollecting", "BM_MessageWriteQuiet", 0.8);
    // A target of 0.5 allows the diagnostics answer twice the time per call of the status answer.
    r.PrintRatio("BM_PublicDiagnostics", "BM_StatusHandler", 0.5);
  });
}
