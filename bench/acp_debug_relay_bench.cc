// The runner debug relay's publish rate with 64 subscribers, with and
// without one subscriber that never reads. A full queue is skipped, never
// waited on, so the stalled case keeps the rate (figure: >= 0.9 of it).
//
// Both runs drain the reading subscribers' queues in the publishing thread
// every 64 events, so neither pays for thread wake-ups the other does not.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/agents/acp_runner_debug_relay.h"
#include "bench/bench_report.h"

namespace {

namespace rp = velmora::runnerproto;
using velmora::api::ACPRunnerDebugRelay;
using velmora::api::RunnerDebugRelayEvent;
using velmora::api::RunnerDebugSubscription;

constexpr int kSubscribers = 64;

void publish64(benchmark::State& state, bool one_stalled) {
  auto relay = velmora::api::NewACPRunnerDebugRelay(nullptr, 1000);
  const auto ctx = velmora::base::Context::Background();
  rp::ACPProcessState proc{.runner_id = "local",
                           .workspace_id = "ws",
                           .chat_id = "c1",
                           .process_id = "p1",
                           .state = "running",
                           .debug_enabled = true,
                           .active = true};
  (void)relay->PublishRunnerProcessState(ctx, proc);
  std::vector<RunnerDebugSubscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(relay->Subscribe("ws", ""));
  const size_t first_read = one_stalled ? 1 : 0;  // subs[0] never reads when stalled

  rp::ACPDebugEvent e{.runner_id = "local",
                      .workspace_id = "ws",
                      .chat_id = "c1",
                      .process_id = "p1",
                      .timestamp = rp::WireTime(std::chrono::system_clock::now()),
                      .direction = "out",
                      .data = R"({"jsonrpc":"2.0","method":"session/update","params":{}})"};
  std::vector<RunnerDebugRelayEvent> sink;
  int64_t n = 0;
  for (auto _ : state) {
    e.id = "m" + std::to_string(n);  // every message is new
    (void)relay->PublishRunnerDebug(ctx, e);
    if (++n % 64 == 0) {
      for (size_t i = first_read; i < subs.size(); ++i) {
        sink.clear();
        subs[i].queue->TryReceiveInto(sink, 256);
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RelayPublish64(benchmark::State& state) { publish64(state, false); }
void BM_RelayPublish64OneStalled(benchmark::State& state) { publish64(state, true); }
BENCHMARK(BM_RelayPublish64)->UseRealTime();
BENCHMARK(BM_RelayPublish64OneStalled)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_RelayPublish64OneStalled", "BM_RelayPublish64", 0.9);
  });
}
