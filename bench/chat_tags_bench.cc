// The workspace chat list with its tags against the same list without, on
// the SQLite store: 2000 chats carrying 0 to 12 tags each (about 12000
// assignments) against 2000 untagged chats of another workspace, read in
// the same run. The tags come from one batched query for the whole list,
// so the tagged list must cost at most twice the untagged one.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/store/sqlite/sqlite_store.h"
#include "bench_report.h"
#include "storage/database_service.h"
#include "storage/pool.h"

namespace {

namespace fs = std::filesystem;
using velmora::api::SQLiteStore;

constexpr int kChats = 2000;
constexpr int kTags = 12;

// Two workspaces of 2000 chats each, one tagged; built once for the run in
// a temporary folder removed at exit.
struct Fixture {
  fs::path dir;
  std::unique_ptr<SQLiteStore> store;
  int64_t assignments = 0;

  Fixture() {
    const auto ctx = velmora::base::Context::Background();
    dir = fs::temp_directory_path() / ("velmora-chat-tags-bench-" + std::to_string(::getpid()));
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
    for (const std::string ws : {"ws_tagged", "ws_plain"}) {
      exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES (?, 'W', ?, ?)",
           {ws, now, now});
      exec(
          "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
          "created_at, updated_at) VALUES (?, ?, 'p', ?, 'folder', 'opened_path', ?, ?)",
          {"wsp_" + ws, ws, (dir / "repo").string(), now, now});
      exec(
          "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
          "workspace_project_id, session_kind, worktree_path) VALUES (?, ?, 'S', ?, ?, ?, "
          "'default', ?)",
          {"sess_" + ws, ws, now, now, "wsp_" + ws, (dir / "repo").string()});
      for (int i = 0; i < kChats; ++i) {
        auto chat = store->CreateChat(
            ctx, {.session_id = "sess_" + ws, .title = "Chat " + std::to_string(i)});
        if (!chat) std::abort();
      }
    }
    for (int t = 0; t < kTags; ++t) {
      std::string n = (t < 10 ? "0" : "") + std::to_string(t);
      exec(
          "INSERT INTO workspace_tags (id, workspace_id, label, normalized_label, color_key, "
          "created_at, updated_at) VALUES (?, 'ws_tagged', ?, ?, 'blue', ?, ?)",
          {"tag_" + n, "Label " + n, "label " + n, now, now});
    }
    // Chat k of the tagged workspace carries the first (k mod 13) tags.
    exec(
        "INSERT INTO chat_tag_assignments (chat_id, tag_id, source, created_at, updated_at) "
        "SELECT c.id, t.id, 'user', ?1, ?1 FROM chats c JOIN workspace_tags t "
        "ON t.workspace_id = 'ws_tagged' WHERE c.session_id = 'sess_ws_tagged' "
        "AND (c.rowid % 13) > CAST(substr(t.id, 5) AS INTEGER)",
        {now});
    auto list = store->ListChatsByWorkspace(ctx, "ws_tagged");
    if (!list || list->size() != kChats) std::abort();
    for (const auto& s : *list) assignments += static_cast<int64_t>(s.tags ? s.tags->size() : 0);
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

void listOf(benchmark::State& state, const std::string& workspace) {
  Fixture& f = fixture();
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto list = f.store->ListChatsByWorkspace(ctx, workspace);
    if (!list || list->size() != kChats) state.SkipWithError("unexpected list");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kChats);
  state.counters["assignments"] = static_cast<double>(workspace == "ws_tagged" ? f.assignments : 0);
}

void BM_ListChatsByWorkspaceTagged(benchmark::State& state) { listOf(state, "ws_tagged"); }
BENCHMARK(BM_ListChatsByWorkspaceTagged)->Unit(benchmark::kMillisecond);

void BM_ListChatsByWorkspacePlain(benchmark::State& state) { listOf(state, "ws_plain"); }
BENCHMARK(BM_ListChatsByWorkspacePlain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintTimeRatio("BM_ListChatsByWorkspaceTagged", "BM_ListChatsByWorkspacePlain", 2.0);
  });
}
