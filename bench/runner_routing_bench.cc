// What a task per request costs the runner: "turn/steer" answered by the
// real velmora-runner process against the same call answered inline by a
// bare JSON-RPC peer, both over one loopback WebSocket from our own server.
//
// BM_RunnerRequestRoundTrip starts build/bin/velmora-runner against a small
// gateway (our HTTP server, WebSocket accept and JSON-RPC connection, which
// answers the hello), then calls "turn/steer" on the runner over and over;
// the runner routes each request to a task of its own, validates it and
// answers with its receipt. BM_PeerCallSteer makes the same call to an
// in-process peer whose handler answers inline on its reader. After the runs
// the program prints the runner's rate as a fraction of the peer's (medians
// of five interleaved repetitions unless the command line says otherwise);
// the target is 0.5.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/subprocess.h"
#include "base/websocket/client.h"
#include "runner_gateway.h"
#include "runnerproto/protocol.h"
#include "runnerproto/steering.h"

namespace {

using velmora::base::Context;
using velmora::jsonrpc::Connection;
using velmora::jsonrpc::Json;
namespace rp = velmora::runnerproto;

const Json kSteer = {{"chat_id", "chat_01J9Z3Q8X6"},
                     {"turn_id", "turn_01J9Z3Q8X6"},
                     {"process_id", "proc_1"},
                     {"attempt_id", "attempt_1"},
                     {"prompt", "please also cover the error path in tests"}};

void callLoop(benchmark::State& state, Connection& conn) {
  bool failed = false;
  for (auto _ : state) {
    auto r = conn.Call(Context(), rp::kMethodTurnSteer, kSteer);
    if (!r || (*r)["outcome"] != "not_consumed") failed = true;
  }
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_RunnerRequestRoundTrip(benchmark::State& state) {
  velmora::bench::BenchGateway gw;
  if (!gw.Listen()) {
    state.SkipWithError("could not listen");
    return;
  }
  velmora::base::SubprocessOptions opts;
  opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora-runner", "--engine-url", gw.URL(),
               "--runner-id", "bench"};
  opts.pipe_stderr = true;  // keeps its log lines out of the report
  auto runner = velmora::base::Subprocess::Start(opts);
  if (!runner) {
    state.SkipWithError("could not start velmora-runner");
    return;
  }
  Connection* conn = gw.WaitReady();
  if (conn == nullptr) {
    state.SkipWithError("the runner did not connect");
  } else {
    callLoop(state, *conn);
  }
  ::kill((*runner)->pid(), SIGINT);
  (void)(*runner)->Wait(Context::Background());
}
BENCHMARK(BM_RunnerRequestRoundTrip)->UseRealTime();

void BM_PeerCallSteer(benchmark::State& state) {
  velmora::bench::BenchGateway gw;
  if (!gw.Listen()) {
    state.SkipWithError("could not listen");
    return;
  }
  velmora::websocket::DialOptions d;
  d.env = [](const std::string&) { return std::string(); };
  auto ws = velmora::websocket::Dial(Context(), gw.URL("/peer"), d);
  if (!ws) {
    state.SkipWithError("could not dial");
    return;
  }
  Connection::Options o;
  o.handler = [](Connection& c, velmora::jsonrpc::Incoming& in) {
    auto req = rp::FromJSON<rp::TurnSteerRequest>(in.params());
    if (!req || !req->Validate()) return;
    (void)c.Reply(Context(), in.id(),
                  rp::ToJSON(rp::SteeringReceipt(*req, "not_consumed", "unsupported_runtime")));
  };
  auto peer = Connection::Start(velmora::jsonrpc::NewWebSocketStream(std::move(*ws)), o);
  // The peer says hello like the runner, so both runs start the same way.
  (void)peer->Call(Context(), rp::kMethodRunnerHello, rp::ToJSON(rp::RunnerHelloRequest{}));
  Connection* conn = gw.WaitReady();
  if (conn == nullptr) {
    state.SkipWithError("the peer did not connect");
    return;
  }
  callLoop(state, *conn);
  peer.reset();
}
BENCHMARK(BM_PeerCallSteer)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (median || !medians_.contains(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }

  void PrintRatio() const {
    auto peer = rates_.find("BM_PeerCallSteer");
    auto runner = rates_.find("BM_RunnerRequestRoundTrip");
    if (peer == rates_.end() || runner == rates_.end() || peer->second <= 0) return;
    double ratio = runner->second / peer->second;
    std::printf("ratio BM_RunnerRequestRoundTrip / BM_PeerCallSteer = %.2f (target >= 0.50)%s\n",
                ratio, ratio >= 0.5 ? "" : "  BELOW TARGET");
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

bool hasFlag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared, so by default each benchmark runs five times,
  // interleaved with the other, and the ratio comes from the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!hasFlag(argc, argv, "--benchmark_repetitions")) {
    args.push_back(reps.data());
    if (!hasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
      args.push_back(interleave.data());
    }
    if (!hasFlag(argc, argv, "--benchmark_report_aggregates_only")) {
      args.push_back(aggregates.data());
    }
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
