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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/testing.h"
#include "bench_report.h"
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
  // A failed or short search is counted, never skipped: Google Benchmark
  // 1.7 aborts in its statistics when one repetition of several ends with an
  // error. The count is printed with a target of zero, the first reason once.
  auto failure = [](const velmora::base::Result<velmora::mcp::ToolResult>& r) -> std::string {
    if (!r) return r.error().message();
    const std::string& text = r->content.at(0).text;
    return text.size() < 1000 ? "the search found too little: " + text : "";
  };
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = search(Context::Background(), args);
    if (std::string why = failure(r); !why.empty()) {
      if (failed++ == 0) std::fprintf(stderr, "BM_SearchFiles: %s\n", why.c_str());
      continue;
    }
    benchmark::DoNotOptimize(r->content.at(0).text.size());
  }
  state.counters["failed_searches"] = static_cast<double>(failed);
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

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatioOf("bytes_per_second", "BM_SearchFiles", "BM_RawRE2Scan", 0.6);
    if (auto failed = r.Value("BM_SearchFiles", "failed_searches")) {
      velmora::bench::PrintAtMost("failed searches per run (median)", *failed, 0);
    }
  });
}
