// One snapshot of the machine's processes: the /proc collector against
// running `ps -e -o pid=,ppid=,rss=,args=`, which reads the same files and
// prints them. The figure is collector time / ps time, printed last, and
// should stay at or below 1.0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "processdiag/processdiag.h"

namespace {

namespace base = velmora::base;

void BM_ProcCollector(benchmark::State& state) {
  size_t processes = 0;
  for (auto _ : state) {
    auto snap = velmora::processdiag::CollectOSProcessSnapshot(base::Context::Background());
    if (!snap) {
      state.SkipWithError(snap.error().message().c_str());
      return;
    }
    processes = snap->size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["processes"] = static_cast<double>(processes);
}

void BM_PsCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto run = base::RunCommand(
        base::Context::Background(),
        {.argv = {"ps", "-e", "-o", "pid=,ppid=,rss=,args="}, .pipe_stdout = true});
    if (!run || !run->status.Success()) {
      state.SkipWithError("ps failed");
      return;
    }
    benchmark::DoNotOptimize(run->out);
  }
}

// Repetitions run interleaved (see main) and the ratio uses the medians, so
// a change of machine load during the run hits both.
BENCHMARK(BM_ProcCollector)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PsCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const std::string name = r.benchmark_name();
      if (name.rfind("BM_ProcCollector/", 0) == 0) collector_ = r.GetAdjustedRealTime();
      if (name.rfind("BM_PsCommand/", 0) == 0) ps_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ps_ > 0) {
      std::printf("ratio BM_ProcCollector / BM_PsCommand (time): %.3f (target <= 1.0)\n",
                  collector_ / ps_);
    }
  }

 private:
  double collector_ = 0, ps_ = 0;
};

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());  // later flags still win
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
