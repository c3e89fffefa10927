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
#include "bench_report.h"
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

// Repetitions run interleaved (the defaults of RunBenchmarks) and the ratio uses the medians, so
// a change of machine load during the run hits both.
BENCHMARK(BM_ProcCollector)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsCommand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintTimeRatio("BM_ProcCollector", "BM_PsCommand", 1.0);
  });
}
