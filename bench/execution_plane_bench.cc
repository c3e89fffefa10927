// The execution plane's reads that run before every runner operation of a
// cloud chat, against one prepared SELECT by primary key on the same
// database in the same run: target resolution by project (the ready-pair
// join, then the runner), and a chat's active intent followed by resolution
// of its environment (three indexed reads, the repository's share of a
// cloud pick); and the binding-aware provider's pick itself, for a chat
// with a cloud intent (then the target resolution the remote provider
// makes) and for one with a local intent (one read).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/environments/binding_aware_environment_provider.h"
#include "bench/bench_report.h"
#include "execprovider/local.h"
#include "executionplane/repository.h"
#include "storage/database_service.h"
#include "storage/executionplane/sqlite_repository.h"

namespace {

using velmora::base::Context;
namespace ep = velmora::executionplane;
using namespace std::chrono_literals;

// Other projects' environments, so the indexes have rows to pass over.
constexpr int kOtherEnvironments = 2000;

// The repository is built on the handles svc owns, and the picker on the repository, so svc must
// live as long as both. TheWorld never frees its World, which keeps that true until the process
// ends.
struct World {
  std::unique_ptr<velmora::storage::DatabaseService> svc;
  std::shared_ptr<ep::Repository> repo;
  // The pick over the repository; its providers are never called.
  std::shared_ptr<velmora::api::BindingAwareEnvironmentProvider> picker;
};

// The path is shared by the code that makes the directory and the exit handler that removes it. A
// captureless handler can reach it only through a function or a global like this.
std::string& Dir() {
  static std::string dir;
  return dir;
}

// Seeding stops at the first failure, since a benchmark over a half-filled database would still
// print numbers. abort runs no exit handlers, so the temporary directory stays on disk after a
// failure.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "execution_plane_bench: %s failed\n", what);
    std::abort();
  }
}

// Every id comes from n: "1" gives env_1, sb_1 and runner_1. The row names its runner before that
// runner is stored, and the lease runs 24 hours from now, well past the end of a run.
ep::EnvironmentInstance readyEnvironment(const std::string& n, const std::string& project) {
  const auto now = std::chrono::system_clock::now();
  return {.id = "env_" + n,
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = project,
          .provider = "e2b",
          .template_id = "tpl",
          .sandbox_id = "sb_" + n,
          .runner_id = "runner_" + n,
          .status = "ready",
          .materialized_workdir = "/home/user/project",
          .materialized_at = now,
          .lease_expires_at = now + 24h};
}

// All ids are copied from env, so the runner and the environment name each other and agree on
// account, workspace and sandbox. Changing an id in one place only would break the pair that
// resolution joins.
ep::RunnerInstance connectedRunner(const ep::EnvironmentInstance& env) {
  const auto now = std::chrono::system_clock::now();
  return {.id = env.runner_id,
          .environment_id = env.id,
          .account_id = env.account_id,
          .workspace_id = env.workspace_id,
          .sandbox_id = env.sandbox_id,
          .status = "connected",
          .accepted_capabilities = {"fs.read", "fs.write", "git.status", "project.materialize"},
          .connected_at = now,
          .hello_accepted_at = now,
          .bootstrap_ready_at = now,
          .lease_expires_at = now + 24h};
}

// The first benchmark to call this builds and seeds the database; later calls return the same
// World. Each benchmark calls it before its timing loop, so the seeding is not measured, even when
// a filter runs just one of them.
World& TheWorld() {
  static World* w = [] {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-ep-bench-XXXXXX";
    Dir() = ::mkdtemp(tmpl);
    // Dir() was first called on the line above, so its string was constructed before this handler
    // was registered. Exit work runs in reverse order, so the handler still finds the path intact.
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    auto* world = new World;
    auto svc = velmora::storage::NewDatabaseService(Dir() + "/bench.db");
    must(svc.has_value(), "open database");
    world->svc = std::move(*svc);
    world->repo = std::make_shared<ep::SQLiteRepository>(world->svc->db(), world->svc->rdb());
    Context ctx;
    auto& db = world->svc->db();
    // The seed rows go in from parent to child: workspace, projects, session, chats. Each names
    // ids inserted before it, so keep this order.
    must(db->Exec(ctx,
                  "INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES "
                  "('ws_1', 'w', 't', 't')")
             .has_value(),
         "seed workspace");
    // wp_1 is the project the benchmarks ask about; wp_other only holds the filler environments.
    must(db->Exec(ctx,
                  "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
                  "created_at, updated_at) VALUES ('wp_1', 'ws_1', 'p', '/p', 'git', 'session', "
                  "'t', 't'), ('wp_other', 'ws_1', 'p', '/q', 'git', 'session', 't', 't')")
             .has_value(),
         "seed projects");
    must(db->Exec(ctx,
                  "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
                  "workspace_project_id, session_kind) VALUES ('ses_1', 'ws_1', 's', 't', 't', "
                  "'wp_1', 'worktree')")
             .has_value(),
         "seed session");
    // Two chats in one session let one database serve both picks: chat_1 gets the cloud intent
    // below and chat_2 the local one.
    must(db->Exec(ctx,
                  "INSERT INTO chats (id, session_id, name, created_at) VALUES "
                  "('chat_1', 'ses_1', 'c', 't'), ('chat_2', 'ses_1', 'c', 't')")
             .has_value(),
         "seed chat");
    // The fillers share acc_1 and ws_1 with the measured environment and differ in project, so a
    // lookup by account and workspace alone would match 2001 environments. The "o" prefix keeps
    // the ids apart: without it, i = 1 would also produce env_1.
    for (int i = 0; i < kOtherEnvironments; ++i) {
      ep::EnvironmentInstance env = readyEnvironment("o" + std::to_string(i), "wp_other");
      must(world->repo->UpsertEnvironment(ctx, env).has_value(), "other environment");
      must(world->repo->UpsertRunner(ctx, connectedRunner(env)).has_value(), "other runner");
    }
    // This is the only environment of wp_1, so resolving by project has one possible answer. Its
    // id, env_1, is also the key BM_PrimaryKeyRead binds.
    const ep::EnvironmentInstance env = readyEnvironment("1", "wp_1");
    must(world->repo->UpsertEnvironment(ctx, env).has_value(), "environment");
    must(world->repo->UpsertRunner(ctx, connectedRunner(env)).has_value(), "runner");
    must(world->repo
             ->UpsertExecutionTargetIntent(ctx, {.id = "eti_1",
                                                 .account_id = "acc_1",
                                                 .workspace_id = "ws_1",
                                                 .workspace_project_id = "wp_1",
                                                 .session_id = "ses_1",
                                                 .chat_id = "chat_1",
                                                 .target_kind = "cloud_sandbox",
                                                 .status = "active",
                                                 .environment_id = env.id})
             .has_value(),
         "intent");
    // No environment_id is set here, unlike in the cloud intent: a local target has no environment
    // row to resolve.
    must(world->repo
             ->UpsertExecutionTargetIntent(ctx, {.id = "eti_2",
                                                 .account_id = "acc_1",
                                                 .workspace_id = "ws_1",
                                                 .workspace_project_id = "wp_1",
                                                 .session_id = "ses_1",
                                                 .chat_id = "chat_2",
                                                 .target_kind = "local",
                                                 .status = "active"})
             .has_value(),
         "local intent");
    // One Local with an empty resolve function fills both provider arguments. That is enough while
    // the benchmarks call only pick; running an operation through the picker would need a real
    // one.
    auto unused =
        std::make_shared<velmora::execprovider::Local>(velmora::execprovider::ResolveFunc{});
    world->picker = velmora::api::newBindingAwareEnvironmentProvider(
        unused, unused, nullptr, velmora::api::ExecutionTargetLookupsOf(world->repo));
    return world;
  }();
  return *w;
}

// The reference: one prepared SELECT of a whole environment row by its key.
void BM_PrimaryKeyRead(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  for (auto _ : state) {
    auto st = w.svc->rdb()->Query(
        ctx,
        "SELECT id, account_id, workspace_id, workspace_project_id, provider, template_id, "
        "sandbox_id, runner_id, status, materialized_workdir, materialized_repo_is_repo, "
        "materialized_repo_root, materialized_repo_branch, materialized_repo_head, "
        "materialized_at, created_at, updated_at, lease_expires_at, failure_code, "
        "failure_message FROM execution_environment_instances WHERE id = ?",
        {"env_1"});
    // A failed query, a failed step and an empty result all end the run here, because value_or
    // turns a step error into false. The loop must be left after SkipWithError.
    if (!st || !st->Step().value_or(false)) {
      state.SkipWithError("primary key read");
      break;
    }
    // Counted from zero, column 9 is materialized_workdir, the counterpart of the workdir the
    // resolving benchmarks keep.
    benchmark::DoNotOptimize(st->Text(9));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimaryKeyRead)->UseRealTime();

// A selector without an environment: the ready-pair join, then the runner.
void BM_ResolveTarget(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  // The selector is built once outside the loop, so only the resolution is timed.
  const ep::TargetSelector selector{.account_id = "acc_1",
                                    .workspace_id = "ws_1",
                                    .workspace_project_id = "wp_1",
                                    .session_id = "ses_1",
                                    .chat_id = "chat_1"};
  for (auto _ : state) {
    auto t = w.repo->ResolveTarget(ctx, selector);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(t->workdir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveTarget)->UseRealTime();

// A chat's active cloud intent, then its environment and runner.
void BM_ChatIntentThenResolveTarget(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  for (auto _ : state) {
    auto intent =
        w.repo->GetExecutionTargetIntentForChat(ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_1");
    if (!intent) {
      state.SkipWithError(intent.error().message().c_str());
      break;
    }
    // The intent's environment_id goes into the selector, so resolution starts from a known
    // environment and not from the project as in BM_ResolveTarget. Filling the selector is part of
    // the timed work.
    auto t = w.repo->ResolveTarget(ctx, {.account_id = intent->account_id,
                                         .workspace_id = intent->workspace_id,
                                         .workspace_project_id = intent->workspace_project_id,
                                         .environment_id = intent->environment_id,
                                         .session_id = intent->session_id,
                                         .chat_id = intent->chat_id});
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(t->workdir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatIntentThenResolveTarget)->UseRealTime();

// environment_id and runner_id are left unset for the pick to fill in; the two pick benchmarks
// check those fields to see which way it went.
velmora::execprovider::ExecutionTarget chatTarget(const char* chat) {
  return {.account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .session_id = "ses_1",
          .chat_id = chat};
}

// A cloud chat's operation: the pick reads the chat's intent, then the
// remote provider resolves the picked target to the environment's runner.
void BM_PickCloudTarget(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  const auto target = chatTarget("chat_1");
  for (auto _ : state) {
    auto picked = w.picker->pick(ctx, target);
    // An empty environment_id would mean the pick did not follow the cloud intent, and the loop
    // would then be timing a different path.
    if (!picked || picked->target.environment_id.empty()) {
      state.SkipWithError("cloud pick");
      break;
    }
    // Resolution takes the picked target, not the original one, since only the picked one has been
    // checked to carry the environment.
    auto t = w.repo->ResolveExecutionTarget(ctx, picked->target);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(t->workdir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickCloudTarget)->UseRealTime();

// A local chat's operation: the pick's one read of the chat's intent.
void BM_PickLocalTarget(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  const auto target = chatTarget("chat_2");
  for (auto _ : state) {
    auto picked = w.picker->pick(ctx, target);
    // The runner id "local" shows that chat_2's intent was followed; any other value stops the
    // run.
    if (!picked || picked->target.runner_id != "local") {
      state.SkipWithError("local pick");
      break;
    }
    benchmark::DoNotOptimize(picked->target.chat_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickLocalTarget)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The ratios compare rates, so a target is a floor: 0.3 lets a resolution take up to about 3.3
  // times as long as the key read.
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // Two and three indexed reads against one.
    r.PrintRatio("BM_ResolveTarget", "BM_PrimaryKeyRead", 0.3);
    // Three equal reads would give about 0.33, so 0.25, or four times the key read, leaves room
    // for the work around them.
    r.PrintRatio("BM_ChatIntentThenResolveTarget", "BM_PrimaryKeyRead", 0.25);
    r.PrintRatio("BM_PickCloudTarget", "BM_PrimaryKeyRead", 0.25);
    // One read plus the pick's own logic may take up to about 1.67 times the key read.
    r.PrintRatio("BM_PickLocalTarget", "BM_PrimaryKeyRead", 0.6);
  });
}
