// One workflow tool call against decoding the definition it works with,
// measured in the same run on a migrated database.
//
//   BM_ToolCall/artifact_get          artifact_get through the tool registry:
//                                     the chat's instance, the definition,
//                                     the service's access checks, the store
//                                     read and the chat link (already there)
//   BM_DefinitionDecode/spec-driven-dev  decoding the stored definition and
//                                     compiling its schemas, nothing else
//
// Target (ratio of rates): tool call / decode >= 0.3, so a call decodes the
// definition no more than about three times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_report.h"
#include "mcp/chat_context.h"
#include "storage/database_service.h"
#include "storage/workflows/sqlite_artifact_store.h"
#include "workflows/stored_definition.h"
#include "workflows/tools/workflow_tools.h"

namespace {

using velmora::base::Context;
namespace wf = velmora::workflows;

// A tool call is timed end to end against one shared database, prepared once with the built-in
// workflows, a workspace, a session, a chat bound to a spec-driven-dev instance, and one intent
// artifact. The timed call carries the chat's id in its context, and the registered tools use a
// resolver to turn that id into the workflow instance. The reference benchmark decodes the
// definition text stored in the same database, so both sides work from the same definition.
struct World {
  std::unique_ptr<velmora::storage::DatabaseService> svc;
  std::unique_ptr<wf::SQLiteArtifactStore> store;
  std::shared_ptr<velmora::mcp::ToolRegistry> registry;
  std::string artifact_id, definition_json;
};

std::string& Dir() {
  static std::string dir;
  return dir;
}

// Unlike assert, this still evaluates its argument when NDEBUG is defined, so the setup calls
// wrapped in it always run.
void Must(bool ok) {
  if (!ok) std::abort();
}

World& TheWorld() {
  // Built on first use, before the caller's timed loop begins, so setup is not measured. The
  // object is never deleted, which keeps the raw store pointer held by the tool registry valid
  // until exit.
  static World* w = [] {
    char tmpl[] = "/tmp/velmora-wf-tools-bench-XXXXXX";
    Dir() = ::mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    auto* world = new World;
    auto svc = velmora::storage::NewDatabaseService(Dir() + "/bench.db");
    Must(bool(svc));
    world->svc = std::move(*svc);
    world->store = std::make_unique<wf::SQLiteArtifactStore>(world->svc->db(), world->svc->rdb());
    auto defs = wf::loadBuiltinWorkflowsFromFS(wf::builtinDefinitionsFS());
    Must(bool(defs));
    Context ctx;
    for (const auto& d : *defs) Must(bool(world->store->RegisterWorkflow(ctx, d, "builtin")));
    Must(bool(
        world->svc->db()->Exec(ctx,
                               "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                               "VALUES ('ws', 'ws', 'x', 'x')")));
    auto inst = world->store->CreateInstance(ctx, "spec-driven-dev", "ws");
    Must(bool(inst));
    // The rows go in from the outside inwards: the session names workspace ws, and the chat below
    // names session sess.
    Must(bool(world->svc->db()->Exec(
        ctx,
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at) "
        "VALUES ('sess', 'ws', 's', 'x', 'x')")));
    // The instance id is bound as a parameter because it is known only at run time. This column is
    // what ties the chat to its workflow, and the resolver below reads it back.
    Must(bool(world->svc->db()->Exec(
        ctx,
        "INSERT INTO chats (id, session_id, name, created_at, workflow_instance_id) "
        "VALUES ('chat', 'sess', 'c', 'x', ?)",
        {inst->id})));
    // The one artifact that every timed call fetches. It belongs to the same instance as the chat.
    auto a = world->store->CreateArtifact(
        ctx, inst->id,
        {"intent", std::nullopt, "intent", "", 0, "", R"({"target_scope":"workspace"})"});
    Must(bool(a));
    world->artifact_id = a->id;
    wf::SQLiteArtifactStore* store = world->store.get();
    auto rdb = world->svc->rdb();
    world->registry = velmora::mcp::NewToolRegistry();
    // The chat's instance read as the server's resolver reads it.
    Must(bool(velmora::tools::RegisterWorkflowTools(
        world->registry.get(), store,
        [store, rdb](
            const std::string& chat) -> velmora::base::Result<std::optional<wf::WorkflowInstance>> {
          Context c;
          auto st = rdb->Query(c, "SELECT workflow_instance_id FROM chats WHERE id = ?", {chat});
          // A chat without a row means the setup itself is broken, so this aborts. A failed
          // instance lookup is instead passed back to the caller as an error.
          if (!st || !st->Step().value_or(false)) std::abort();
          auto inst = store->GetInstance(c, st->Text(0));
          if (!inst) return std::unexpected(inst.error());
          return std::optional(*inst);
        },
        nullptr)));
    auto st = rdb->Query(
        ctx, "SELECT definition_json FROM workflow_definitions WHERE id = 'spec-driven-dev'");
    if (!st || !st->Step().value_or(false)) std::abort();
    world->definition_json = st->Text(0);
    return world;
  }();
  return *w;
}

void BM_ToolCall(benchmark::State& state) {
  World& w = TheWorld();
  // The id must equal that of the chat row inserted during setup, since the resolver looks the
  // chat up by it.
  Context ctx = velmora::mcp::WithChatID(Context(), "chat");
  // For an artifact id of a1 this gives {"artifact_id":"a1"}.
  const std::string args = R"({"artifact_id":")" + w.artifact_id + "\"}";
  for (auto _ : state) {
    auto r = w.registry->Execute(ctx, "artifact_get", args);
    // A call can fail in two ways: the registry returns an error, or the tool answers with
    // is_error set and its message as the first content item. Both must stop the run, or the time
    // of a failing call would be reported as that of a working one.
    if (!r || r->is_error) {
      state.SkipWithError(r ? r->content.at(0).text.c_str() : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolCall)->Name("BM_ToolCall/artifact_get")->UseRealTime();

void BM_DefinitionDecode(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    // Decodes the text exactly as the database returned it during setup, so no query time enters
    // the reference.
    auto def = wf::decodeWorkflowDefinition(w.definition_json);
    if (!def) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(def);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefinitionDecode)->Name("BM_DefinitionDecode/spec-driven-dev")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // Both names must match those given to Name() above, so a renamed benchmark has to be renamed
    // here too.
    r.PrintRatio("BM_ToolCall/artifact_get", "BM_DefinitionDecode/spec-driven-dev", 0.3);
  });
}
