// Loading a built-in workflow and checking a payload, each against a bare
// parse of the same bytes measured in the same run.
//
//   BM_LoadBuiltin/ai-dlc         the whole load of ai-dlc from the embedded
//                                 tree: YAML, every check, eleven schema
//                                 normalisations and compiles, the agents
//   BM_YAMLParseOnly/ai-dlc       yaml-cpp parsing the YAML files that load
//                                 reads (workflow, eleven types, connector),
//                                 already in memory, nothing else
//   BM_DecodeAndValidate/bolt     a 2 KiB ai-dlc bolt payload to its normal
//                                 form, then validated against the bolt type
//   BM_ParseOnly/bolt             nlohmann-json parsing the same bytes
//
// Targets (ratios of rates): load / YAML parse >= 0.5, since every read of a
// stored definition loads it again and nothing is cached; decode and
// validate / parse >= 0.3, since every artifact write and preview does it.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_report.h"
#include "workflows/artifact_schema.h"
#include "workflows/artifact_type.h"
#include "workflows/workflow_definition.h"

namespace {

using velmora::workflows::builtinDefinitionsFS;

std::vector<std::string> AIDLCYAMLFiles() {
  const velmora::workflows::FileTree& fs = builtinDefinitionsFS();
  std::vector<std::string> paths = {"definitions/ai-dlc/workflow.yaml",
                                    "definitions/ai-dlc/connectors/file.yaml"};
  auto schemas = fs.ReadDir("definitions/ai-dlc/schemas");
  if (schemas) {
    for (const auto& e : *schemas) paths.push_back("definitions/ai-dlc/schemas/" + e.name);
  }
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (auto bytes = fs.ReadFile(p)) out.push_back(*bytes);
  }
  return out;
}

void BM_LoadBuiltin(benchmark::State& state) {
  for (auto _ : state) {
    auto def = velmora::workflows::LoadWorkflow(builtinDefinitionsFS(), "ai-dlc");
    if (!def || def->artifacts.size() != 11) {
      state.SkipWithError(def ? "ai-dlc has not eleven types" : def.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(def);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_YAMLParseOnly(benchmark::State& state) {
  const std::vector<std::string> files = AIDLCYAMLFiles();
  if (files.size() != 13) {
    state.SkipWithError("the ai-dlc YAML files are not all there");
    return;
  }
  for (auto _ : state) {
    for (const std::string& f : files) {
      YAML::Node n = YAML::Load(f);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A bolt well into construction, exactly 2048 bytes, written with its
// members out of order so the normal form has sorting to do.
std::string BoltPayload() {
  std::string head =
      R"({"target_scope":"workspace_project","target_workspace_project_ids":["wp_01","wp_02"],)"
      R"("tags":["payments","ledger","q3"],"bolt_type":"ddd",)"
      R"("stories":["STORY-12","STORY-13","STORY-14","STORY-15"],)"
      R"("started_at":"2026-03-01T09:15:00Z","current_stage":"adr","checkpoint_status":"pending",)"
      R"("pending_checkpoint_stage":"adr","stages_completed":[)"
      R"({"stage":"model","completed_at":"2026-03-01T11:00:00Z","notes":"Ledger aggregate owns )"
      R"(entries; balance is derived, never stored. Idempotency key per posting."},)"
      R"({"stage":"design","completed_at":"2026-03-02T10:30:00Z","notes":"Posting service behind )"
      R"(the outbox; readers consume ledger events \u003cv2\u003e only."},)"
      R"({"stage":"adr","completed_at":"2026-03-02T16:45:00Z","notes":"Chose append-only table )"
      R"(over event store \u0026 snapshots; revisit at 10k postings/s."}],)"
      R"("touched_workspace_project_ids":["wp_01"],"execution_brief":")";
  std::string tail = R"("})";
  std::string brief;
  const std::string sentence =
      "Implement the ledger posting path with idempotent writes and derived balances. ";
  while (head.size() + brief.size() + tail.size() < 2048) brief += sentence;
  brief.resize(2048 - head.size() - tail.size());
  return head + brief + tail;
}

const velmora::workflows::ArtifactSchema* BoltType() {
  static const auto def = velmora::workflows::LoadWorkflow(builtinDefinitionsFS(), "ai-dlc");
  if (!def) return nullptr;
  auto it = def->artifacts.find("bolt");
  return it == def->artifacts.end() ? nullptr : &it->second;
}

void BM_DecodeAndValidate(benchmark::State& state) {
  const velmora::workflows::ArtifactSchema* bolt = BoltType();
  const std::string payload = BoltPayload();
  if (!bolt || payload.size() != 2048) {
    state.SkipWithError("no ai-dlc bolt type or payload");
    return;
  }
  if (auto st = velmora::workflows::ValidateArtifactDataDetailed(payload, *bolt); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = velmora::workflows::ValidateArtifactDataDetailed(payload, *bolt);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string payload = BoltPayload();
  for (auto _ : state) {
    // The plain parse is the reference: these are the bench's own bytes.
    nlohmann::json j = nlohmann::json::parse(payload);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

}  // namespace

BENCHMARK(BM_LoadBuiltin)->Name("BM_LoadBuiltin/ai-dlc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YAMLParseOnly)->Name("BM_YAMLParseOnly/ai-dlc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndValidate)->Name("BM_DecodeAndValidate/bolt")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseOnly)->Name("BM_ParseOnly/bolt")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_LoadBuiltin/ai-dlc", "BM_YAMLParseOnly/ai-dlc", 0.5);
    r.PrintRatio("BM_DecodeAndValidate/bolt", "BM_ParseOnly/bolt", 0.3);
  });
}
