// How fast a direct-model turn stops: "turn/cancel" sent to the real
// velmora-runner while its model stream is stalled, until the turn's
// "cancelled" lifecycle is back at the gateway.
//
// BM_RunnerTurnCancel/<format> starts build/bin/velmora-runner against a
// small gateway (bench/runner_gateway.h) and the model fake
// (tests/fakes/model_apis.py) on loopback. Each iteration scripts a reply in
// that format that sends one token and then goes silent, dispatches an "llm"
// turn, waits for the token, sends "turn/cancel" and stops the clock when
// the lifecycle arrives; only that span is timed (manual time). After the
// runs the program prints the median and the largest latency of each format
// and the largest as a fraction of the 200 ms bar (target <= 1.00).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/jsonrpc/connection.h"
#include "bench_report.h"
#include "providers/llm/testing.h"
#include "runner_gateway.h"
#include "runnerproto/protocol.h"

namespace {

using velmora::base::Context;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace rp = velmora::runnerproto;

constexpr double kBarMs = 200;

struct Format {
  const char* provider;
  const char* model;
  Json stalled_reply;  // one token, then silence until the client leaves
};

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"openai",
       "gpt-4o",
       {{"script", "openai_text"}, {"tokens", {"Hel", "never"}}, {"stall_after", 2}}},
      {"anthropic",
       "claude-sonnet-4-20250514",
       {{"script", "anthropic_message"},
        {"blocks", {{{"text", {"Hel", "never"}}}}},
        {"stall_after", 3}}},
      {"google",
       "gemini-2.5-pro",
       {{"script", "gemini_text"}, {"tokens", {"Hel", "never"}}, {"stall_after", 1}}},
  };
  return formats;
}

std::map<std::string, std::vector<double>>& Latencies() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

// The turn notifications the gateway has received, for the turn in flight.
struct TurnWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::string turn_id;
  bool got_token = false;
  std::optional<std::string> status;  // of the lifecycle
  Clock::time_point ended;

  void Reset(const std::string& id) {
    std::lock_guard l(mu);
    turn_id = id;
    got_token = false;
    status.reset();
  }

  void Take(velmora::jsonrpc::Incoming& in) {
    const Json& p = in.params();
    if (!p.is_object()) return;
    auto now = Clock::now();
    std::lock_guard l(mu);
    if (p.value("turn_id", "") != turn_id) return;
    if (in.method() == rp::kMethodTurnUpdate && p.value("type", "") == "token") {
      got_token = true;
    } else if (in.method() == rp::kMethodTurnLifecycle) {
      status = p.value("status", "");
      ended = now;
    } else {
      return;
    }
    cv.notify_all();
  }

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), pred);
  }
};

void BM_RunnerTurnCancel(benchmark::State& state) {
  const Format& format = Formats()[static_cast<size_t>(state.range(0))];
  state.SetLabel(format.provider);
  auto fake = velmora::llm::testing::ModelAPIsFake::Start();
  if (!fake) {
    state.SkipWithError("could not start the model fake");
    return;
  }
  TurnWatch watch;
  velmora::bench::BenchGateway gw;
  gw.on_message = [&watch](velmora::jsonrpc::Incoming& in) { watch.Take(in); };
  velmora::bench::BenchRunner runner;
  velmora::jsonrpc::Connection* conn = velmora::bench::StartRunner(state, gw, runner);
  if (conn == nullptr) return;

  std::vector<double>& latencies = Latencies()[format.provider];
  int n = 0;
  for (auto _ : state) {
    std::string turn_id = "bench-turn-" + std::to_string(++n);
    watch.Reset(turn_id);
    if (!(*fake)->Script(format.stalled_reply)) {
      state.SkipWithError("could not script the model fake");
      break;
    }
    Json dispatch = {{"turn_id", turn_id},
                     {"chat_id", "bench-chat"},
                     {"provider", format.provider},
                     {"model", format.model},
                     {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                     {"byok_key", "bench-key"},
                     {"provider_family", "llm"},
                     {"llm_adapter",
                      {{"provider", format.provider},
                       {"protocol", format.provider},
                       {"base_url", (*fake)->BaseURL()}}}};
    (void)conn->Notify(Context(), rp::kMethodTurnDispatch, dispatch);
    if (!watch.WaitFor([&] { return watch.got_token || watch.status.has_value(); }) ||
        watch.status) {
      state.SkipWithError("the turn streamed no token");
      break;
    }
    auto start = Clock::now();
    (void)conn->Notify(Context(), rp::kMethodTurnCancel, {{"turn_id", turn_id}});
    if (!watch.WaitFor([&] { return watch.status.has_value(); })) {
      state.SkipWithError("no lifecycle after the cancel");
      break;
    }
    std::string status;
    Clock::time_point ended;
    {
      std::lock_guard l(watch.mu);
      status = *watch.status;
      ended = watch.ended;
    }
    if (status != "cancelled") {
      state.SkipWithError(("the turn ended " + status).c_str());
      break;
    }
    double seconds = std::chrono::duration<double>(ended - start).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
  }
}
BENCHMARK(BM_RunnerTurnCancel)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

void PrintLatencies() {
  for (auto& [provider, ms] : Latencies()) {
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    double worst = ms.back();
    std::printf(
        "cancel latency %s: median %.2f ms, max %.2f ms over %zu turns; max / %.0f ms bar = %.3f "
        "(target <= 1.00)%s\n",
        provider.c_str(), median, worst, ms.size(), kBarMs, worst / kBarMs,
        worst <= kBarMs ? "" : "  ABOVE TARGET");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each format runs its 40 turns once: the figures are over all the turns.
  return velmora::bench::RunBenchmarks(argc, argv, {.repetitions = 0},
                                       [](const velmora::bench::Reporter&) { PrintLatencies(); });
}
