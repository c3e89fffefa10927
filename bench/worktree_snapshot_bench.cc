// The worktree watch's snapshot walk against find(1) over the same tree, and
// the latency from a file write to the batch that reports it.
//
// BM_SnapshotTree: snapshotTree of a 20000-entry tree (200 directories of 99
// files), the periodic comparison's whole cost apart from the diff.
// BM_FindPrintf: `find <root> -printf '%s %T@ %y %p\n'` over the same tree,
// the same facts per entry, read through a pipe.
// The time ratio snapshot / find is printed at the end (target <= 1.5).
//
// BM_WriteToBatch: one write into a watched tree until its batch arrives,
// with the default 300 ms debounce; the figure is the latency in
// milliseconds, which should be the debounce plus a few milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/testing.h"
#include "bench_report.h"
#include "resources/worktreewatch/tree_snapshot.h"
#include "resources/worktreewatch/watch_backend.h"

namespace {

namespace ww = velmora::worktreewatch;
using velmora::base::Context;

struct Tree {
  velmora::base::testing::TempDir dir;
  Tree() {
    for (int d = 0; d < 200; ++d) {
      for (int f = 0; f < 99; ++f) {
        dir.Write("pkg" + std::to_string(d) + "/file" + std::to_string(f) + ".txt", "x");
      }
    }
  }
};

Tree& SharedTree() {
  static Tree t;
  return t;
}

void BM_SnapshotTree(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t entries = 0;
  for (auto _ : state) {
    ww::TreeSnapshot snap;
    if (auto s = ww::snapshotTree(t.dir.path(), "", ww::kDefaultMaxEntries, snap); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    entries = snap.size();
    benchmark::DoNotOptimize(snap);
  }
  if (entries != 20000) state.SkipWithError("the snapshot did not hold the whole tree");
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SnapshotTree)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindPrintf(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(
        Context::Background(), {.argv = {"find", t.dir.path(), "-printf", "%s %T@ %y %p\\n"}});
    if (!r || !r->status.Success()) {
      state.SkipWithError("find failed");
      return;
    }
    bytes = r->out.size();
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes < 20000 * 20) state.SkipWithError("find printed too little");
}
BENCHMARK(BM_FindPrintf)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteToBatch(benchmark::State& state) {
  velmora::base::testing::TempDir dir;
  for (int i = 0; i < 100; ++i) dir.Write("src/f" + std::to_string(i), "x");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> last;
  auto backend = ww::NewFsnotifyBackend({});
  auto handle = backend->Start(Context::Background(), dir.path(), [&](const auto& paths) {
    std::lock_guard lock(mu);
    last = paths;
    cv.notify_all();
  });
  if (!handle) {
    state.SkipWithError(handle.error().message().c_str());
    return;
  }
  // Until the watch reports changes, it is still registering.
  for (int i = 0; i < 100; ++i) {
    dir.Write("warm", std::to_string(i));
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(1), [&] { return !last.empty(); })) break;
  }
  double total_ms = 0;
  int n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      last.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(dir.File("src/f7"), std::ios::app) << "y";
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !last.empty(); })) {
      state.SkipWithError("no batch arrived");
      break;
    }
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  (*handle)->Stop();
  backend->Close();
  if (n > 0) state.counters["latency_ms"] = total_ms / n;
}
BENCHMARK(BM_WriteToBatch)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintTimeRatio("BM_SnapshotTree", "BM_FindPrintf", 1.5);
    if (auto ms = r.Value("BM_WriteToBatch", "latency_ms")) {
      velmora::bench::PrintAtMost("write_to_batch_ms", *ms,
                                  static_cast<double>(ww::kDefaultDebounce.count()) + 25, 1);
    }
  });
}
