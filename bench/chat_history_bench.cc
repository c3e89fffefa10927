// One history page against the whole chat, on the SQLite store: a chat of
// 5000 messages in 2500 turns (each answer with a tool call) read as a page
// of 20 turns, and as a whole, in the same run. The page must cost at most a
// tenth of the whole read and stay flat when the chat doubles.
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
namespace si = velmora::api;

// A store holding one chat of `turns` turns, built once per size; the
// database lives in a temporary folder removed at exit.
struct Fixture {
  fs::path dir;
  std::unique_ptr<SQLiteStore> store;
  std::string chat_id;

  // A failed setup step aborts the program, so no figure can come from a half-filled chat.
  explicit Fixture(int turns) {
    const auto ctx = velmora::base::Context::Background();
    dir = fs::temp_directory_path() / ("velmora-chat-history-bench-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(turns));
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
    exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES (?, 'W', ?, ?)",
         {"ws_bench", now, now});
    exec(
        "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, created_at, "
        "updated_at) VALUES ('wsp_bench', 'ws_bench', 'p', ?, 'folder', 'opened_path', ?, ?)",
        {(dir / "repo").string(), now, now});
    exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "workspace_project_id, session_kind, worktree_path) VALUES ('sess_bench', 'ws_bench', "
        "'S', ?, ?, 'wsp_bench', 'default', ?)",
        {now, now, (dir / "repo").string()});
    auto chat = store->CreateChat(ctx, {.session_id = "sess_bench", .title = "Bench"});
    if (!chat) std::abort();
    chat_id = chat->id;
    // Times step by one second from a fixed start, so no two messages share one: turn 3 has its
    // question at start + 6 and its answer at start + 7.
    const auto start = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    for (int t = 0; t < turns; ++t) {
      const std::string turn = "turn_" + std::to_string(t);
      const std::string call = "call_" + std::to_string(t);
      si::Message user{.id = "msg_u" + std::to_string(t),
                       .turn_id = turn,
                       .role = "user",
                       .content = "please read file " + std::to_string(t),
                       .provider_type = "llm",
                       .provider_name = "anthropic",
                       .created_at = si::Time(start + std::chrono::seconds(2 * t))};
      si::Message answer = user;
      answer.id = "msg_a" + std::to_string(t);
      answer.role = "assistant";
      answer.content = "Here is what the file holds.";
      answer.created_at = si::Time(start + std::chrono::seconds(2 * t + 1));
      // The call id goes in twice, as the id of the tool_call and as the toolCallId of its
      // tool_result: for turn 7 both are call_7. The 600 letters give each answer some bulk and
      // need no JSON escaping.
      answer.parts = R"([{"type":"tool_call","toolCall":{"id":")" + call +
                     R"(","status":"completed","title":"Read src/file.cc","content":[{"type":)"
                     R"("file_content","path":"src/file.cc","content":")" +
                     std::string(600, 'x') +
                     R"("}]}},{"type":"tool_result","toolResult":)"
                     R"({"toolCallId":")" +
                     call + R"(","content":"done"}},{"type":"text","text":"ok"}])";
      if (!store->AddMessage(ctx, chat_id, user) || !store->AddMessage(ctx, chat_id, answer)) {
        std::abort();
      }
    }
  }
  // Closing comes first, so the database is no longer open when its folder goes. The error_code
  // overload is used because an exception leaving a destructor would end the program.
  ~Fixture() {
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first call builds the 2500-turn chat whatever size it asks for. The 5000-turn one is built
// only when a size other than 2500 is asked for, and every such size gets 5000 turns.
Fixture& chatOf(int turns) {
  // Built on first use and kept for the run: only the reads are measured.
  static Fixture base(2500);
  if (turns == 2500) return base;
  static Fixture doubled(5000);
  return doubled;
}

void BM_GetChatHistory(benchmark::State& state) {
  Fixture& f = chatOf(2500);
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto page = f.store->GetChatHistory(ctx, f.chat_id, static_cast<int>(state.range(0)), "");
    // 20 turns of two messages make 40, so this check fits only Arg(20). Reporter leaves out a run
    // marked with an error, and a ratio with no figure on one side prints as not measured.
    if (!page || page->messages.size() != 40) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}
// The argument becomes part of the key main looks up, BM_GetChatHistory/20. The unit changes the
// printed table only, since Reporter converts times back to seconds.
BENCHMARK(BM_GetChatHistory)->Arg(20)->Unit(benchmark::kMicrosecond);

// The same page size from a chat twice as long: a cost that grew in step with the chat would show
// up as a ratio near 2.
void BM_GetChatHistoryDoubled(benchmark::State& state) {
  Fixture& f = chatOf(5000);
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto page = f.store->GetChatHistory(ctx, f.chat_id, static_cast<int>(state.range(0)), "");
    if (!page || page->messages.size() != 40) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetChatHistoryDoubled)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_GetChat(benchmark::State& state) {
  Fixture& f = chatOf(2500);
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto chat = f.store->GetChat(ctx, f.chat_id);
    if (!chat || chat->messages.size() != 5000) state.SkipWithError("unexpected chat");
    benchmark::DoNotOptimize(chat);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetChat)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // If the whole chat takes 40 ms, the page meets 0.1 at 4 ms or less. A missed target only
    // marks its line; the exit code stays 0.
    r.PrintTimeRatio("BM_GetChatHistory/20", "BM_GetChat", 0.1);
    r.PrintTimeRatio("BM_GetChatHistoryDoubled/20", "BM_GetChatHistory/20", 1.5);
  });
}
