// Publishing into a turn with attached subscribers against sending the same
// event into as many bare channels, and the memory an idle subscriber costs.
//
// BM_TurnPublish/50: one token event into a turn with 50 subscribers (the
// sequence number, the replay ring, the stream frame, the fan-out), its
// payload encoded by the server as the turn event writer's tokens are.
// BM_ChannelTrySend/50: the same event made and sent into 50 base::Channel
// queues. Both drain their queues every 1024 events the same way, so neither
// ever drops (BM_TurnPublishWithStuckSubscriber/49 adds a 50th that never
// reads, to show that dropping it leaves the time per event flat). The ratio
// of their items per second prints at the end, and BM_IdleSubscriberMemory
// reports bytes_per_idle_subscriber for 1000 subscribers attached to a turn
// whose channels are bounded at 100000 events.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "api/turns/events/chat_turn_manager.h"
#include "bench_report.h"

namespace {

using namespace velmora;

constexpr int kDrainEvery = 1024;
constexpr int64_t kConfiguredSubscriberBuffer = 100000;
const std::string kTokenData = R"({"text":"hello world"})";

void drainAll(const std::vector<std::shared_ptr<api::ChatTurnEventChannel>>& channels) {
  for (const auto& ch : channels) {
    while (ch->TryReceive()) {
    }
  }
}

void BM_TurnPublish(benchmark::State& state) {
  api::ChatTurnManager m({.subscriber_buffer_size = kConfiguredSubscriberBuffer});
  auto turn = m.StartTurn("chat_1", "ws_1", "acp", "claude-acp");
  std::vector<api::ChatTurnSubscription> subs;
  std::vector<std::shared_ptr<api::ChatTurnEventChannel>> channels;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(*m.Attach("chat_1", (*turn)->id, 0));
    channels.push_back(subs.back().events);
  }
  int n = 0;
  for (auto _ : state) {
    auto ev = m.PublishEventEncoded((*turn)->id, "token", kTokenData);
    benchmark::DoNotOptimize(ev);
    if (++n % kDrainEvery == 0) drainAll(channels);
  }
  if (m.DiagnosticsSnapshot().subscribers != state.range(0)) state.SkipWithError("dropped");
  state.SetItemsProcessed(state.iterations());
}

// The same with one more subscriber that never reads: once its channel is
// full it is dropped, and the time per event stays that of BM_TurnPublish.
void BM_TurnPublishWithStuckSubscriber(benchmark::State& state) {
  api::ChatTurnManager m({.subscriber_buffer_size = 4096});
  auto turn = m.StartTurn("chat_1", "ws_1", "acp", "claude-acp");
  std::vector<api::ChatTurnSubscription> subs;
  std::vector<std::shared_ptr<api::ChatTurnEventChannel>> channels;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(*m.Attach("chat_1", (*turn)->id, 0));
    channels.push_back(subs.back().events);
  }
  auto stuck = *m.Attach("chat_1", (*turn)->id, 0);
  int n = 0;
  for (auto _ : state) {
    auto ev = m.PublishEventEncoded((*turn)->id, "token", kTokenData);
    benchmark::DoNotOptimize(ev);
    if (++n % kDrainEvery == 0) drainAll(channels);
  }
  if (state.iterations() > 4096 && !stuck.events->Closed()) state.SkipWithError("not dropped");
  state.SetItemsProcessed(state.iterations());
}

void BM_ChannelTrySend(benchmark::State& state) {
  std::vector<std::shared_ptr<api::ChatTurnEventChannel>> channels;
  for (int i = 0; i < state.range(0); ++i) {
    channels.push_back(std::make_shared<api::ChatTurnEventChannel>(kConfiguredSubscriberBuffer));
  }
  const std::string turn_id = "turn_00000000-0000-4000-8000-000000000000";
  int64_t seq = 0;
  int n = 0;
  for (auto _ : state) {
    auto ev = std::make_shared<const api::ChatTurnEvent>(
        api::ChatTurnEvent{turn_id, ++seq, "token", kTokenData});
    for (const auto& ch : channels) benchmark::DoNotOptimize(ch->TrySend(ev));
    if (++n % kDrainEvery == 0) drainAll(channels);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IdleSubscriberMemory(benchmark::State& state) {
  constexpr int kSubscribers = 1000;
  double per_subscriber = 0;
  for (auto _ : state) {
    api::ChatTurnManager m({.subscriber_buffer_size = kConfiguredSubscriberBuffer});
    auto turn = m.StartTurn("chat_1", "ws_1", "acp", "claude-acp");
    std::vector<api::ChatTurnSubscription> subs;
    subs.reserve(kSubscribers);
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kSubscribers; ++i) subs.push_back(*m.Attach("chat_1", (*turn)->id, 0));
    size_t after = mallinfo2().uordblks;
    per_subscriber = static_cast<double>(after - before) / kSubscribers;
  }
  state.counters["bytes_per_idle_subscriber"] = per_subscriber;
}

BENCHMARK(BM_ChannelTrySend)->Arg(50);
BENCHMARK(BM_TurnPublish)->Arg(50);
BENCHMARK(BM_TurnPublishWithStuckSubscriber)->Arg(49);
BENCHMARK(BM_IdleSubscriberMemory)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_TurnPublish/50", "BM_ChannelTrySend/50", 0.5);
    if (auto idle = r.Value("BM_IdleSubscriberMemory", "bytes_per_idle_subscriber")) {
      velmora::bench::PrintAtMost("bytes_per_idle_subscriber", *idle, 65536);
    }
  });
}
