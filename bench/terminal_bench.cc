// 64 MiB of output through the runner's terminal and command services,
// each against a bare reference measured in the same run:
// - a terminal (read loop, replay ring, emit callback) against reading the
//   same command's output straight from a PTY master in 32 KiB blocks;
// - "command/run" with its cap raised against base::RunCommand of it.
// Both ratios (items are bytes) should stay at or above 0.8. What the
// terminal holds during its flood (the peak of allocated bytes over the
// start) should stay under its ring plus 1 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/pty.h"
#include "base/subprocess.h"
#include "bench_report.h"
#include "runnertool/capabilityguard/testing.h"
#include "runnertool/commandops/service.h"
#include "runnertool/terminalops/service.h"

namespace {

namespace base = velmora::base;
namespace rp = velmora::runnerproto;
namespace terminalops = velmora::terminalops;
namespace commandops = velmora::commandops;

constexpr int64_t kBytes = 64 << 20;
const std::string kFlood = "head -c " + std::to_string(kBytes) + " /dev/zero";
const rp::ExecutionScope kScope{.workspace_id = "bench", .chat_id = "c"};

// The bytes the process holds allocated now: a measure of what the
// terminal keeps that earlier benchmarks' freed (but still resident) memory
// cannot hide.
int64_t heapBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void BM_TerminalOutput(benchmark::State& state) {
  auto svc = terminalops::New({[](terminalops::Service& s) {
    s.set_environment([] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; });
  }});
  std::string root = "/tmp";
  int64_t growth = 0;
  int n = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    int64_t got = 0, peak = 0;
    const int64_t before = heapBytes();
    auto emit = [&](rp::Message m) {
      if (auto* o = std::get_if<rp::TerminalOutput>(&m)) {
        const int64_t size = o->data ? static_cast<int64_t>(o->data->size()) : 0;
        // A look at the allocated size every 4 MiB of output.
        if (((got + size) >> 22) != (got >> 22)) peak = std::max(peak, heapBytes());
        got += size;
      } else if (std::holds_alternative<rp::TerminalExit>(m)) {
        std::lock_guard l(mu);
        ended = true;
        cv.notify_all();
      }
    };
    const std::string id = "t" + std::to_string(n++);
    auto r =
        svc->Open(base::Context::Background(),
                  {.scope = kScope,
                   .project = {.workdir_hint = root},
                   .lease = velmora::capabilityguard::testing::LeaseFor("terminal.open", kScope),
                   .terminal_id = id},
                  emit);
    if (!r || !r->operation_result.ok) {
      state.SkipWithError("terminal open failed");
      return;
    }
    (void)svc->Input(base::Context::Background(),
                     {.scope = kScope, .terminal_id = id, .data = "exec " + kFlood + "\n"});
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended; });
    if (got < kBytes) {
      state.SkipWithError("short output");
      return;
    }
    growth = std::max(growth, peak - before);
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
  state.counters["heap_growth_bytes"] = static_cast<double>(growth);
}

void BM_RawPtyRead(benchmark::State& state) {
  std::vector<char> buf(32 * 1024);
  for (auto _ : state) {
    auto pty = base::Pty::Open();
    if (!pty ||
        !(*pty)->Start({.argv = {"/bin/sh", "-c", kFlood}, .env = {"PATH=/usr/bin:/bin"}})) {
      state.SkipWithError("pty start failed");
      return;
    }
    int64_t got = 0;
    for (;;) {
      pollfd p{(*pty)->master_fd(), POLLIN, 0};
      ::poll(&p, 1, -1);
      ssize_t n = ::read((*pty)->master_fd(), buf.data(), buf.size());
      if (n > 0) {
        got += n;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    (void)(*pty)->Wait();
    if (got < kBytes) {
      state.SkipWithError("short output");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}

void BM_CommandOutput(benchmark::State& state) {
  commandops::Service svc = commandops::New();
  for (auto _ : state) {
    auto r = svc.Run(base::Context::Background(),
                     {.scope = kScope,
                      .project = {.workdir_hint = "/tmp"},
                      .lease = velmora::capabilityguard::testing::LeaseFor("command.run", kScope),
                      .command = kFlood,
                      .max_output_bytes = kBytes});
    if (!r || static_cast<int64_t>(r->stdout_text.size()) != kBytes) {
      state.SkipWithError("command failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}

void BM_RunCommandReference(benchmark::State& state) {
  for (auto _ : state) {
    auto r = base::RunCommand(base::Context::Background(),
                              {.argv = {"/bin/sh", "-c", kFlood}, .cwd = "/tmp"});
    if (!r || static_cast<int64_t>(r->out.size()) != kBytes) {
      state.SkipWithError("command failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_TerminalOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPtyRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunCommandReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_TerminalOutput", "BM_RawPtyRead", 0.8);
    r.PrintRatio("BM_CommandOutput", "BM_RunCommandReference", 0.8);
    if (auto v = r.Value("BM_TerminalOutput", "heap_growth_bytes")) {
      velmora::bench::PrintAtMost("terminal_heap_growth_bytes", *v,
                                  static_cast<double>(terminalops::kReplayBufferBytes + (1 << 20)));
    }
  });
}
