// The model catalog's per-turn lookups against building its provider list.
//
// A catalog of 130 providers (the six built-in rows and 124 OpenAI-compatible
// catalog providers of 12 models each) is loaded once.
// `BM_CatalogLookup` does what a turn does: the adapter configuration of a
// provider and its models. `BM_CatalogProjection` builds the whole provider
// list from the registry, as every lookup would without the cached
// projection. The program ends with the ratio of their items per second
// (medians of five interleaved repetitions unless the command line says
// otherwise; the target is at least 20).
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"
#include "providers/llm/catalog.h"

namespace velmora::llm {
namespace {

constexpr int kDynamicProviders = 124;
constexpr int kModelsPerProvider = 12;

std::string catalogJSON() {
  nlohmann::json root = nlohmann::json::object();
  auto models = [](const std::string& prefix) {
    nlohmann::json m = nlohmann::json::object();
    for (int i = 0; i < kModelsPerProvider; ++i) {
      std::string id = prefix + "-model-" + std::to_string(i);
      m[id] = {{"id", id},
               {"name", "Model " + std::to_string(i)},
               {"tool_call", i % 4 != 3},
               {"attachment", i % 2 == 0},
               {"modalities", {{"input", {"text", "image"}}, {"output", {"text"}}}},
               {"limit", {{"context", 128000}, {"output", 8192}}},
               {"cost", {{"input", 1.5}, {"output", 3.0}}}};
    }
    return m;
  };
  for (const char* id : {"anthropic", "openai", "google", "openrouter", "zai", "groq"}) {
    root[id] = {{"id", id}, {"name", id}, {"env", {"KEY"}}, {"models", models(id)}};
  }
  for (int p = 0; p < kDynamicProviders; ++p) {
    std::string id = "provider-" + std::to_string(p);
    root[id] = {{"id", id},
                {"name", "Provider " + std::to_string(p)},
                {"api", "https://" + id + ".example.test/v1/"},
                {"env", {"PROVIDER_KEY"}},
                {"npm", "@ai-sdk/openai-compatible"},
                {"doc", "https://" + id + ".example.test/models"},
                {"models", models(id)}};
  }
  return root.dump();
}

std::shared_ptr<LexmarCatalog> makeCatalog() {
  auto registry = ParseLexmarRegistry(catalogJSON());
  if (!registry) return nullptr;
  auto catalog = std::make_shared<LexmarCatalog>(
      LexmarCatalogOptions{.acp_provider_ids =
                               [] {
                                 return std::set<std::string>{"claude-acp", "codex", "gemini"};
                               },
                           .local_provider_ids = [] { return std::set<std::string>{"lab-gpu"}; }});
  catalog->SetRegistryWithSource(*registry, "embedded");
  return catalog;
}

const std::vector<std::string>& lookupIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out = {"anthropic", "zai", "groq"};
    for (int p = 0; p < kDynamicProviders; p += 7) out.push_back("provider-" + std::to_string(p));
    return out;
  }();
  return ids;
}

void BM_CatalogLookup(benchmark::State& state) {
  auto catalog = makeCatalog();
  if (!catalog || catalog->SupportedProviders().size() != 130) {
    state.SkipWithError("catalog did not load 130 providers");
    return;
  }
  const std::vector<std::string>& ids = lookupIDs();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i++ % ids.size()];
    auto cfg = catalog->AdapterConfig(id, "sk-bench");
    std::vector<Model> models = catalog->ProviderModels(id);
    benchmark::DoNotOptimize(cfg);
    benchmark::DoNotOptimize(models);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogLookup);

void BM_CatalogProjection(benchmark::State& state) {
  auto catalog = makeCatalog();
  if (!catalog) {
    state.SkipWithError("catalog did not load");
    return;
  }
  for (auto _ : state) {
    catalog->InvalidateProviderIDs();
    auto projection = catalog->CurrentProjection();
    benchmark::DoNotOptimize(projection);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogProjection);

}  // namespace
}  // namespace velmora::llm

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_CatalogLookup", "BM_CatalogProjection", 20);
  });
}
