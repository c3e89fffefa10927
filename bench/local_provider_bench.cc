// What the local provider adds to a runner call: "turn/steer" through the
// supervised Local (the supervisor's fast path, the registry's Resolve, the
// connection's Call and the receipt checks) against the same call made
// directly on the connection Resolve gives, both to one real velmora-runner
// child that the supervisor started in this run.
//
// The first benchmark to run starts the child through the supervisor's first
// Ensure and reports that as the cold_start_ms counter (first Ensure to a
// ready connection; target at most 2000). After the runs the program prints
// BM_LocalProviderSteer's rate as a fraction of BM_ConnectionCallSteer's
// (medians of five interleaved repetitions unless the command line says
// otherwise); the target is 0.8.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "base/context.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "bench_report.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "runnerproto/protocol.h"
#include "runnerproto/steering.h"

namespace {

namespace rp = velmora::runnerproto;
namespace ep = velmora::execprovider;
using velmora::base::Context;

const std::string kSecret = "bench-connect-secret-0123456789abcdef";

const rp::TurnSteerRequest kSteer{.chat_id = "chat_1",
                                  .turn_id = "turn_1",
                                  .process_id = "proc_1",
                                  .attempt_id = "attempt_1",
                                  .prompt = "also update the README"};

// The server's side of the local runner, built once for the whole run.
struct Stack {
  Stack() {
    // The runner's own log lines would bury the report.
    velmora::api::RunnerRegistryOptions o;
    o.authenticator = velmora::api::NewLocalSharedSecretRunnerAuthenticator(kSecret);
    o.logger = velmora::log::Logger();
    registry = std::make_shared<velmora::api::RunnerRegistry>(std::move(o));
    auto s = velmora::http::Server::Listen("127.0.0.1", 0, velmora::http::ServerOptions{});
    if (!s) return;
    server = std::move(*s);
    server->Serve(registry->ConnectHandler());
    ::setenv("VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str(), 1);
    ep::ResolveFunc resolve = velmora::api::ResolveFuncFor(registry);
    supervisor = std::make_shared<ep::ChildSupervisor>(
        "ws://127.0.0.1:" + std::to_string(server->port()) + "/internal/runner/connect", resolve,
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = velmora::log::Logger()});
    local = std::make_shared<ep::Local>(resolve, supervisor);
    auto begun = std::chrono::steady_clock::now();
    ready = supervisor->Ensure(Context::Background()).has_value();
    cold_start_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  }
  ~Stack() {
    if (supervisor) supervisor->Shutdown();
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    registry->Close();
  }

  std::shared_ptr<velmora::api::RunnerRegistry> registry;
  std::unique_ptr<velmora::http::Server> server;
  std::shared_ptr<ep::ChildSupervisor> supervisor;
  std::shared_ptr<ep::Local> local;
  bool ready = false;
  double cold_start_ms = 0;
};

Stack& stack() {
  static Stack s;
  return s;
}

void BM_LocalProviderSteer(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the runner child did not come up");
    return;
  }
  bool failed = false;
  for (auto _ : state) {
    ep::TurnSteerResult r = s.local->SteerTurn(Context::Background(), {}, kSteer);
    if (!r.status || r.receipt.outcome != "not_consumed") failed = true;
  }
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["cold_start_ms"] = s.cold_start_ms;
}
BENCHMARK(BM_LocalProviderSteer)->UseRealTime();

void BM_ConnectionCallSteer(benchmark::State& state) {
  Stack& s = stack();
  auto conn = s.ready ? s.registry->Resolve("local")
                      : velmora::base::Result<std::shared_ptr<velmora::api::WsConn>>(
                            velmora::base::Fail(velmora::base::Error::New("not ready")));
  if (!conn) {
    state.SkipWithError("the runner child did not come up");
    return;
  }
  const rp::Json params = rp::ToJSON(kSteer);
  bool failed = false;
  for (auto _ : state) {
    auto r = (*conn)->Call(Context::Background(), rp::kMethodTurnSteer, params);
    if (!r || (*r)["outcome"] != "not_consumed") failed = true;
  }
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionCallSteer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_LocalProviderSteer", "BM_ConnectionCallSteer", 0.8);
    velmora::bench::PrintAtMost("cold_start_ms", stack().cold_start_ms, 2000);
  });
}
