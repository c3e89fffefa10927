// Turn delivery through the runner gateway against the bare JSON-RPC peer it
// runs on, and what an idle turn costs.
//
// BM_PeerNotifications sends turn/update notifications over one loopback
// WebSocket into a bare JSON-RPC peer whose handler only counts them.
// BM_TurnDeliveryEvents sends the same notifications, as a runner, into a
// real registry connection (after its hello) for one registered turn, while
// the benchmark thread drains the turn's queue as the turn's consumer would.
// Both send a burst, then wait until every message of it arrived. After the
// runs the program prints the delivery rate as a fraction of the bare rate
// (medians of five interleaved repetitions unless the command line says
// otherwise); the target is 0.5.
//
// BM_IdleTurns registers 1000 turns with queues of capacity 100000 each (the
// configured default) and reports the heap bytes each costs while its queue
// is empty as `bytes_per_idle_turn`; the target is at most 16 KiB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_registry.h"
#include "base/http/server.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/websocket/client.h"
#include "base/websocket/server.h"
#include "bench_report.h"
#include "runnerproto/protocol.h"
#include "runnerproto/wire.h"

namespace {

using velmora::base::Context;
using velmora::jsonrpc::Connection;
using velmora::jsonrpc::Json;
namespace api = velmora::api;
namespace rp = velmora::runnerproto;

constexpr int kBurst = 1000;  // notifications per iteration
constexpr size_t kConfiguredBuffer = 100000;
const std::string kSecret = "bench-connect-secret-0123456789abcdef";

Json Update(int64_t seq) {
  return Json{{"turn_id", "turn_1"}, {"seq", seq}, {"type", "token"}, {"token", "hello world"}};
}

std::unique_ptr<Connection> Dial(int port, std::string_view path, Connection::Options o,
                                 const std::string& token = "") {
  velmora::websocket::DialOptions d;
  d.env = [](const std::string&) { return std::string(); };
  if (!token.empty()) d.headers.Set("Authorization", "Bearer " + token);
  auto ws = velmora::websocket::Dial(
      Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + std::string(path), d);
  if (!ws) return nullptr;
  return Connection::Start(velmora::jsonrpc::NewWebSocketStream(std::move(*ws)), std::move(o));
}

// ---- The bare peer --------------------------------------------------------------

struct CountingPeer {
  std::unique_ptr<velmora::http::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
  std::vector<std::unique_ptr<Connection>> conns;

  bool Open() {
    auto s = velmora::http::Server::Listen("127.0.0.1", 0, velmora::http::ServerOptions{});
    if (!s) return false;
    server = std::move(*s);
    server->Serve([this](velmora::http::ResponseWriter& w, velmora::http::Request& r) {
      auto ws = velmora::websocket::Accept(w, r, velmora::websocket::Options{});
      if (!ws) return;
      Connection::Options o;
      o.handler = [this](Connection&, velmora::jsonrpc::Incoming&) {
        {
          std::lock_guard l(mu);
          ++count;
        }
        cv.notify_one();
      };
      auto conn =
          Connection::Start(velmora::jsonrpc::NewWebSocketStream(std::move(*ws)), std::move(o));
      std::lock_guard l(mu);
      conns.push_back(std::move(conn));
    });
    return true;
  }
  bool WaitFor(int64_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return count >= n; });
  }
  ~CountingPeer() {
    std::lock_guard l(mu);
    for (auto& c : conns) c->Close();
  }
};

void BM_PeerNotifications(benchmark::State& state) {
  CountingPeer peer;
  if (!peer.Open()) return state.SkipWithError("could not listen");
  auto client = Dial(peer.server->port(), "/peer", {});
  if (!client) return state.SkipWithError("could not dial");
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) (void)client->Notify(Context(), "turn/update", Update(++sent));
    if (!peer.WaitFor(sent)) return state.SkipWithError("notifications were lost");
  }
  state.SetItemsProcessed(sent);
  client->Close();
}
BENCHMARK(BM_PeerNotifications)->UseRealTime();

// ---- The registry ---------------------------------------------------------------

// A registry behind a loopback server and one runner connected to it, past
// its hello.
struct Gateway {
  std::unique_ptr<api::RunnerRegistry> registry;
  std::unique_ptr<velmora::http::Server> server;
  std::unique_ptr<Connection> runner;
  std::shared_ptr<api::WsConn> conn;

  bool Open() {
    api::RunnerRegistryOptions o;
    o.authenticator = api::NewLocalSharedSecretRunnerAuthenticator(kSecret);
    o.turn_inbox_buffer = kConfiguredBuffer;
    o.turn_downstream_buffer = kConfiguredBuffer;
    o.logger = velmora::log::Logger();  // discards: the figures are the output
    registry = std::make_unique<api::RunnerRegistry>(std::move(o));
    auto s = velmora::http::Server::Listen("127.0.0.1", 0, velmora::http::ServerOptions{});
    if (!s) return false;
    server = std::move(*s);
    server->Serve(registry->ConnectHandler());
    Connection::Options ro;
    ro.handler = [](Connection& c, velmora::jsonrpc::Incoming& in) {
      if (!in.IsNotification()) (void)c.Reply(Context(), in.id(), Json{{"ok", true}});
    };
    runner =
        Dial(server->port(), "/internal/runner/connect?runner_id=bench", std::move(ro), kSecret);
    if (!runner) return false;
    rp::RunnerHelloRequest hello{.runner_id = "bench",
                                 .protocol_version = rp::kProtocolVersion,
                                 .runner_version = "bench 1.0",
                                 .connection_kind = "local"};
    if (!runner->Call(Context(), "runner/hello", rp::ToJSON(hello))) return false;
    for (int i = 0; i < 6000; ++i) {
      if (auto c = registry->Resolve("bench")) {
        conn = *c;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ~Gateway() {
    conn.reset();
    if (runner) runner->Close();
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    if (registry) registry->Close();
  }
};

void BM_TurnDeliveryEvents(benchmark::State& state) {
  Gateway gw;
  if (!gw.Open()) return state.SkipWithError("the runner did not become ready");
  auto queue = gw.conn->Register("turn_1");
  int64_t sent = 0, received = 0;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      (void)gw.runner->Notify(Context(), "turn/update", Update(++sent));
    while (received < sent) {
      auto m = queue->Receive(ctx);
      if (!m) return state.SkipWithError("the turn's queue ended early");
      ++received;
    }
  }
  cancel();
  state.SetItemsProcessed(received);
  state.counters["overflows"] = static_cast<double>(gw.registry->TurnDeliveryOverflows());
}
BENCHMARK(BM_TurnDeliveryEvents)->UseRealTime();

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_IdleTurns(benchmark::State& state) {
  constexpr int kTurns = 1000;
  Gateway gw;
  if (!gw.Open()) return state.SkipWithError("the runner did not become ready");
  double per_turn = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kTurns; ++i) ids.push_back("turn_" + std::to_string(100000 + i));
    std::vector<std::shared_ptr<api::TurnMessageQueue>> queues;
    queues.reserve(kTurns);
    const size_t before = heapInUse();
    for (const auto& id : ids) queues.push_back(gw.conn->Register(id));
    const size_t after = heapInUse();
    per_turn = static_cast<double>(after - before) / kTurns;
    for (const auto& id : ids) gw.conn->Unregister(id);
  }
  state.counters["bytes_per_idle_turn"] = per_turn;
}
BENCHMARK(BM_IdleTurns)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_TurnDeliveryEvents", "BM_PeerNotifications", 0.5);
    if (auto idle = r.Value("BM_IdleTurns", "bytes_per_idle_turn")) {
      velmora::bench::PrintAtMost("bytes_per_idle_turn", *idle, 16384);
    }
  });
}
