// The workflow store's costs against their floors, measured in one run:
// creating an ai-dlc bolt (with its event row) against decoding the stored
// ai-dlc definition, which every store call pays once; and claims of fresh
// artifacts from eight threads against claims from one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "storage/database_service.h"
#include "storage/workflows/sqlite_artifact_store.h"
#include "workflows/stored_definition.h"

namespace {

using velmora::base::Context;
namespace wf = velmora::workflows;

// The benchmarks share one on-disk database that the first of them to run builds, filled with the
// built-in workflows, one workspace, one ai-dlc instance and a small parent chain of artifacts.
// Creates and claims go through the store on that database, while the decode benchmark works only
// on definition text read back from it. Claims also share a pool of stories that thread 0 refills
// before timing starts. Setup failures abort the process, whereas failures inside a timed loop
// mark that benchmark as skipped.
struct World {
  std::unique_ptr<velmora::storage::DatabaseService> svc;
  std::unique_ptr<wf::SQLiteArtifactStore> store;
  wf::WorkflowInstance instance;
  std::string unit_id, story_id, definition_json;
};

// A function-local static, so the exit handler, which captures nothing, can still reach the path.
std::string& Dir() {
  static std::string dir;
  return dir;
}

World& TheWorld() {
  // Initialisation of a function-local static runs once even when eight threads arrive together.
  // The World is never deleted, so references to it stay valid until the process ends.
  static World* w = [] {
    char tmpl[] = "/tmp/velmora-wf-bench-XXXXXX";
    Dir() = ::mkdtemp(tmpl);
    // Registered after the first Dir() call, so at exit this handler runs before the path string
    // is destroyed.
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    auto* world = new World;
    auto svc = velmora::storage::NewDatabaseService(Dir() + "/bench.db");
    if (!svc) std::abort();
    world->svc = std::move(*svc);
    world->store = std::make_unique<wf::SQLiteArtifactStore>(world->svc->db(), world->svc->rdb());
    auto defs = wf::loadBuiltinWorkflowsFromFS(wf::builtinDefinitionsFS());
    if (!defs) std::abort();
    Context ctx;
    for (const auto& d : *defs) {
      if (!world->store->RegisterWorkflow(ctx, d, "builtin")) std::abort();
    }
    if (!world->svc->db()->Exec(ctx,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'ws', 'x', 'x')")) {
      std::abort();
    }
    auto inst = world->store->CreateInstance(ctx, "ai-dlc", "ws");
    if (!inst) std::abort();
    world->instance = *inst;
    // Returns the new id so that calls can be chained: the intent has no parent, the unit hangs
    // under the intent and the story under the unit.
    auto make = [&](const char* type, const char* title, std::optional<std::string> parent) {
      auto a = world->store->CreateArtifact(
          ctx, inst->id, {type, parent, title, "", 0, "", R"({"target_scope":"workspace"})"});
      if (!a) std::abort();
      return a->id;
    };
    std::string intent = make("intent", "intent", std::nullopt);
    world->unit_id = make("unit", "unit", intent);
    world->story_id = make("story", "story", world->unit_id);
    auto st = world->svc->rdb()->Query(
        ctx, "SELECT definition_json FROM workflow_definitions WHERE id = 'ai-dlc'");
    // A failed step and an empty result both become false here, so Text(0) is read only when a row
    // is there.
    if (!st || !st->Step().value_or(false)) std::abort();
    world->definition_json = st->Text(0);
    return world;
  }();
  return *w;
}

void BM_DefinitionDecode(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto def = wf::decodeWorkflowDefinition(w.definition_json);
    if (!def) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(def);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefinitionDecode)->Name("BM_DefinitionDecode/ai-dlc")->UseRealTime();

void BM_CreateArtifact(benchmark::State& state) {
  World& w = TheWorld();
  Context ctx;
  // The id is pasted in without JSON escaping. A story id of s1 gives
  // {"bolt_type":"simple","stories":["s1"],"target_scope":"workspace"}.
  std::string data =
      R"({"bolt_type":"simple","stories":[")" + w.story_id + R"("],"target_scope":"workspace"})";
  int n = 0;
  for (auto _ : state) {
    auto a = w.store->CreateArtifact(
        ctx, w.instance.id, {"bolt", w.unit_id, "bolt " + std::to_string(n++), "", 0, "", data});
    if (!a) state.SkipWithError(a.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateArtifact)->Name("BM_CreateArtifact/ai-dlc")->UseRealTime();

// Fresh stories to claim, made before the timed loop.
std::vector<std::string> FreshStories(World& w, size_t n) {
  Context ctx;
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    auto a = w.store->CreateArtifact(
        ctx, w.instance.id,
        {"story", w.unit_id, "claim me", "", 0, "", R"({"target_scope":"workspace"})"});
    if (!a) std::abort();
    out.push_back(a->id);
  }
  return out;
}

std::vector<std::string>& ClaimPool() {
  static std::vector<std::string> pool;
  return pool;
}
// Index of the next unclaimed story, shared by all claiming threads.
std::atomic<size_t> next_claim{0};

void BM_Claim(benchmark::State& state) {
  World& w = TheWorld();
  if (state.thread_index() == 0) {
    // Only thread 0 refills the pool. The other threads wait at the start of their timed loops
    // until every thread has arrived, so none reads the pool while it is being replaced. New
    // stories on each run mean that no claim meets one taken in an earlier run.
    ClaimPool() = FreshStories(w, 4000);
    next_claim = 0;
  }
  Context ctx;
  for (auto _ : state) {
    // The atomic increment hands each index out once: two threads arriving at 6 get 6 and 7, never
    // the same story.
    size_t i = next_claim++;
    if (i >= ClaimPool().size()) {
      state.SkipWithError("claim pool exhausted");
      break;
    }
    auto r =
        w.store->ClaimArtifact(ctx, ClaimPool()[i], "chat-" + std::to_string(state.thread_index()));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Claim)->Name("BM_ClaimUncontended")->Iterations(400)->UseRealTime();
// Iterations count per thread, so 8 times 50 makes 400 claims, as many as the single-threaded run
// and well within the pool of 4000. BM_Claim never reads the argument 8; it only adds /8 to the
// reported name.
BENCHMARK(BM_Claim)->Name("BM_ClaimContended")->Arg(8)->Threads(8)->Iterations(50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // As a ratio of rates, 0.4 lets one create take as long as 2.5 decodes.
    r.PrintRatio("BM_CreateArtifact/ai-dlc", "BM_DefinitionDecode/ai-dlc", 0.4);
    r.PrintRatio("BM_ClaimContended/8", "BM_ClaimUncontended", 0.5);
  });
}
