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

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/websocket/client.h"
#include "bench_report.h"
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
  velmora::bench::BenchRunner runner;
  Connection* conn = velmora::bench::StartRunner(state, gw, runner);
  if (conn != nullptr) callLoop(state, *conn);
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

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_RunnerRequestRoundTrip", "BM_PeerCallSteer", 0.5);
  });
}
