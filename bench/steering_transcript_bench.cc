// The cost of steering a running agent turn against an ordinary save of its
// answer, on a real SQLite file in the same run. BM_SteeringTranscriptCommit
// is one attempt's claim and its settlement through the store's steering
// transcript port (each one transaction: the assistant message, the
// "steering" event, and for the settlement the command's completion) on an
// assistant message of 2000 parts; BM_AssistantMessageUpdate is UpdateMessage
// of the same message. Both commits run on the turn's task between two
// runner events, so a pair should cost at most two ordinary saves: the
// ratio of their items per second prints last (target >= 0.5).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/store/sqlite/sqlite_store.h"
#include "bench_report.h"
#include "storage/database_service.h"
#include "storage/pool.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_turn_repository.h"

namespace {

namespace fs = std::filesystem;
namespace si = velmora::api;
namespace st = velmora::storage;
using velmora::base::Context;

// At least one part is needed: WithSteering swaps the closing bracket of the parts array for a
// comma and a new element, which makes valid JSON only when the array is not empty.
constexpr int kParts = 2000;

// Stops the program, naming the set-up step that failed.
template <typename R>
void need(const R& r, const char* what) {
  // `r` is a result that tests true on success; its error is read only on the failing path. The
  // abort runs no destructors, so a failed set-up leaves its temporary folder behind.
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  std::abort();
}
// One fixed time for every seeded row, command and transition. The steering part's createdAt,
// 1740819600000, is the same moment in Unix milliseconds.
constexpr const char* kNow = "2025-03-01T09:00:00Z";

// One workspace with a chat, a running agent turn and its assistant message
// of kParts parts, in a temporary folder removed at exit.
struct Fixture {
  fs::path dir;
  std::unique_ptr<si::SQLiteStore> store;
  // The unsteered base message. WithSteering works on copies of it, so steering parts never pile
  // up: a steered save carries 2001 parts however many iterations have run.
  si::Message message;
  // Numbers the commands from 1 and is raised before use, so the first is cmd_1 with idempotency
  // key key-1 and no later command repeats either.
  int commands = 0;
  // Sequence number handed to the port, raised before each call. It lives in the fixture rather
  // than in the benchmark function, because the library may call that function several times while
  // it settles on an iteration count, and the numbers must go on rising.
  int64_t seq = 0;

  Fixture() {
    const Context ctx;
    dir = fs::temp_directory_path() / ("velmora-steering-bench-" + std::to_string(::getpid()));
    // The folder name holds only the process id, which the system reuses, so a folder left by an
    // aborted run could carry the same name. Clearing it first makes the database start empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = si::NewSQLiteStore((dir / "bench.db").string());
    if (!opened) std::abort();
    store = std::move(*opened);
    auto& db = *store->Database().db();
    auto exec = [&](std::string_view sql, std::initializer_list<st::Param> params) {
      need(db.Exec(ctx, sql, params), "seed");
    };
    // Parents go in before the rows that name them: user and account, then installation,
    // workspace, session and chat, then the two memberships. Keep that order when adding a row, so
    // that its references already exist.
    exec("INSERT INTO users (id, email, created_at, updated_at) VALUES ('u1', 'u@x.test', ?, ?)",
         {kNow, kNow});
    exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
        "VALUES ('a1', 'a', 'personal', ?, ?)",
        {kNow, kNow});
    exec(
        "INSERT INTO server_installations (id, account_id, server_kind, created_at, updated_at) "
        "VALUES ('srv1', 'a1', 'local', ?, ?)",
        {kNow, kNow});
    exec(
        "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
        "VALUES ('ws1', 'w', ?, ?, 'a1')",
        {kNow, kNow});
    exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at) "
        "VALUES ('s1', 'ws1', 'S', ?, ?)",
        {kNow, kNow});
    exec(
        "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
        "VALUES ('c1', 's1', 'chat', ?, ?)",
        {kNow, kNow});
    exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES ('a1', 'u1', 'owner', ?, ?)",
        {kNow, kNow});
    exec(
        "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, created_at, "
        "updated_at) VALUES ('ws1', 'a1', 'u1', 'owner', ?, ?)",
        {kNow, kNow});
    auto turns = st::NewRuntimeTurnRepository(store->Database().db(), store->Database().rdb());
    // The id must stay the turn_id of the assistant message below, and the chat and workspace ids
    // those of the steer commands.
    need(turns->UpsertStarted(ctx, {.id = "turn_1",
                                    .account_id = "a1",
                                    .workspace_id = "ws1",
                                    .root_chat_id = "c1",
                                    .chat_id = "c1",
                                    .status = "running",
                                    .provider_type = "acp",
                                    .provider_name = "agent",
                                    .started_at = kNow,
                                    .updated_at = kNow}),
         "runtime turn");
    std::string parts = "[";
    for (int i = 0; i < kParts; ++i) {
      if (i) parts += ",";
      // Every fourth part is thinking and the rest text: indexes 3, 7, 11 and so on, which gives
      // 500 thinking and 1500 text parts out of 2000. The index in the content keeps the parts
      // distinct.
      parts += i % 4 == 3 ? R"({"type":"thinking","content":"weighing the next step )" +
                                std::to_string(i) + R"("})"
                          : R"({"type":"text","content":"a line of the agent's answer, number )" +
                                std::to_string(i) + R"("})";
    }
    parts += "]";
    message = si::Message{.id = "msg_asst_1",
                          .turn_id = "turn_1",
                          .role = "assistant",
                          .content = "answer",
                          .provider_type = "acp",
                          .provider_name = "agent",
                          .created_at = si::Time(std::chrono::system_clock::now()),
                          .parts = parts,
                          .interrupted = true};
    // Inserted once here; the benchmarks then save over this row under the same id.
    need(store->AddMessage(ctx, "c1", message), "assistant message");
  }
  ~Fixture() {
    (void)store->Close();
    fs::remove_all(dir);
  }

  // A steer command of the turn, moved on to "running" as the route does.
  std::string RunningCommand() {
    // Each iteration needs a command of its own, since the settlement completes the one it is
    // given.
    const Context ctx;
    auto& repo = store->RuntimeCommandState();
    st::RuntimeCommand cmd{.id = "cmd_" + std::to_string(++commands),
                           .account_id = "a1",
                           .workspace_id = "ws1",
                           .root_chat_id = "c1",
                           .chat_id = "c1",
                           .command_type = "thread.turn.steer",
                           .idempotency_key = "key-" + std::to_string(commands),
                           .payload = "{}",
                           .requested_by_user_id = "u1",
                           .actor_server_installation_id = "srv1",
                           .actor_auth_mode = "server_session",
                           .created_at = kNow};
    need(repo.Create(ctx, cmd), "command");
    // The command goes through both states in this order, and each transition repeats the scope
    // and actor it was created with.
    for (const char* next : {"claimed", "running"}) {
      need(repo.Transition(ctx, {.id = cmd.id,
                                 .account_id = "a1",
                                 .workspace_id = "ws1",
                                 .root_chat_id = "c1",
                                 .chat_id = "c1",
                                 .requested_by_user_id = "u1",
                                 .actor_server_installation_id = "srv1",
                                 .actor_auth_mode = "server_session",
                                 .next_status = next,
                                 .timestamp = kNow}),
           "command transition");
    }
    return cmd.id;
  }

  // The message with one steering part appended in `phase`.
  si::Message WithSteering(const std::string& command_id, const std::string& phase) const {
    // Edits the JSON as text instead of parsing 2000 parts: the final bracket is dropped, then a
    // comma, the steering object and a new bracket are added, so [a,b] becomes [a,b,{...}].
    si::Message m = message;
    m.parts->pop_back();
    *m.parts += R"(,{"type":"steering","id":"msg_steer_)" + command_id +
                R"(","content":"also update the README","createdAt":1740819600000,"phase":")" +
                phase + R"("}])";
    return m;
  }
};

Fixture& Shared() {
  // Built on the first call, which both benchmarks make before their timed loop, so seeding is
  // never measured. Destroyed at normal exit, which removes the folder.
  static Fixture f;
  return f;
}

void BM_SteeringTranscriptCommit(benchmark::State& state) {
  Fixture& f = Shared();
  si::SteeringTranscriptPort* port = si::SQLiteStorePorts(*f.store).steering_transcript;
  // The same user, installation and mode that RunningCommand writes into the command.
  const si::SteeringActor actor{.account_id = "a1",
                                .user_id = "u1",
                                .server_installation_id = "srv1",
                                .auth_mode = "server_session"};
  const Context ctx;
  for (auto _ : state) {
    // Creating the command, its two transitions and building both message copies stay off the
    // clock, leaving the two port calls as the measured work.
    state.PauseTiming();
    const std::string id = f.RunningCommand();
    const si::SteeringCommandScope scope{
        .command_id = id, .workspace_id = "ws1", .root_chat_id = "c1", .chat_id = "c1"};
    const si::Message claimed = f.WithSteering(id, "sending");
    const si::Message settled = f.WithSteering(id, "not_consumed");
    const si::SteeringTranscriptSettlement answer{
        .outcome = "not_consumed",
        .answer = R"({"chat_id":"c1","turn_id":"turn_1","outcome":"not_consumed"})"};
    state.ResumeTiming();
    // The claim passes no settlement; the second call passes `answer`. The first iteration uses
    // sequence numbers 1 and 2, the next 3 and 4.
    auto claim = port->StoreSteeringTranscript(
        ctx, actor, scope, claimed, {.id = "msg_steer_" + id, .phase = "sending", .payload = "{}"},
        nullptr, ++f.seq);
    auto settle = port->StoreSteeringTranscript(
        ctx, actor, scope, settled,
        {.id = "msg_steer_" + id, .phase = "not_consumed", .payload = "{}"}, &answer, ++f.seq);
    if (!claim || !settle) {
      // When both fail, the claim's error is the one reported.
      state.SkipWithError((claim ? settle.error() : claim.error()).message().c_str());
      return;
    }
  }
  // One item is a whole claim and settlement pair. If a save takes 10 ms and a pair 20 ms, that is
  // 100 against 50 items per second, a ratio of exactly 0.5.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SteeringTranscriptCommit)->Unit(benchmark::kMillisecond);

void BM_AssistantMessageUpdate(benchmark::State& state) {
  Fixture& f = Shared();
  const Context ctx;
  for (auto _ : state) {
    if (!f.store->UpdateMessage(ctx, "c1", f.message)) {
      state.SkipWithError("update message");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssistantMessageUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // Both names must match the registered functions, so rename them together.
    r.PrintRatio("BM_SteeringTranscriptCommit", "BM_AssistantMessageUpdate", 0.5);
  });
}
