// search_files over a generated tree against a bare scan of the same files
// with the same RE2 pattern: the tool's walk, confinement and formatting
// should cost little next to reading and matching.
//
// BM_SearchFiles: the tool over 2000 files, 20 MB in all.
// BM_RawRE2Scan: read each file of the same list, match each line, one thread.
// The ratio of their bytes per second is printed at the end (target >= 0.6).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/testing.h"
#include "mcp/tools/tools.h"

namespace {

namespace fs = std::filesystem;
using velmora::base::Context;

constexpr const char* kPattern = R"(needle_[0-9]+\(\))";

struct Tree {
  velmora::base::testing::TempDir dir;
  std::vector<std::string> files;
  int64_t bytes = 0;

  Tree() {
    std::string line = "    int value = compute_something(alpha, beta) + other_call(gamma);\n";
    for (int f = 0; f < 2000; ++f) {
      std::string body;
      while (body.size() < 10000) body += line;
      if (f % 7 == 0) body += "    needle_" + std::to_string(f) + "();\n";
      std::string rel = "pkg" + std::to_string(f / 100) + "/file" + std::to_string(f) + ".cc";
      files.push_back(dir.Write(rel, body));
      bytes += static_cast<int64_t>(body.size());
    }
  }
};

Tree& SharedTree() {
  static Tree t;
  return t;
}

void BM_SearchFiles(benchmark::State& state) {
  Tree& t = SharedTree();
  auto search =
      velmora::tools::MakeSearchFilesHandler(velmora::tools::NewPathValidator(t.dir.path()));
  const std::string args =
      std::string(R"({"pattern":")") + "needle_[0-9]+\\\\(\\\\)" + R"(","max_results":1000})";
  size_t out = 0;
  for (auto _ : state) {
    auto r = search(Context::Background(), args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    out = r->content.at(0).text.size();
    benchmark::DoNotOptimize(out);
  }
  if (out < 1000) state.SkipWithError("the search found too little");
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_SearchFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawRE2Scan(benchmark::State& state) {
  Tree& t = SharedTree();
  RE2 re(kPattern);
  for (auto _ : state) {
    int64_t matches = 0;
    for (const std::string& f : t.files) {
      std::ifstream in(f, std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      std::string_view rest = text;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (RE2::PartialMatch(line, re)) ++matches;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_RawRE2Scan)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (median || !medians_.contains(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }

  void PrintRatio() const {
    auto raw = rates_.find("BM_RawRE2Scan");
    auto tool = rates_.find("BM_SearchFiles");
    if (raw == rates_.end() || tool == rates_.end() || raw->second <= 0) return;
    double ratio = tool->second / raw->second;
    std::printf("ratio BM_SearchFiles / BM_RawRE2Scan = %.2f (target >= 0.60)%s\n", ratio,
                ratio >= 0.6 ? "" : "  BELOW TARGET");
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

bool HasFlag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared: five interleaved repetitions, ratio of the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
