// Round trips over one loopback WebSocket: a bare synchronous Beast echo
// against JSON-RPC calls through our server and client.
//
// BM_BeastEchoRoundTrip writes a 150-byte text message and reads the echo,
// with nothing but Beast on either side. BM_JsonRpcCallRoundTrip/N has N
// callers at once on one connection, each calling "turn/steer" (a request
// of about the same size), answered inline by the server's handler with a
// receipt. Calls pipeline: a connection is one io thread per end, writes
// queue, and each caller waits on its own condition, so more callers should
// fill the connection rather than queue behind one another. After the runs
// the program prints the call rates as fractions of the echo rate (medians
// of five interleaved repetitions unless the command line says otherwise);
// the targets are 0.25 for one caller and 0.7 for eight. The server end
// serves its one method through the method binder.
//
// The same for newline-delimited JSON-RPC over a child's pipes:
// BM_PipeEchoRoundTrip writes a 150-byte line to `cat` and reads it back;
// BM_JsonRpcStdioCallRoundTrip/N calls "turn/steer" on this program run
// again as a stdio peer (--stdio-peer), answered through the binder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/methods.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/subprocess.h"
#include "base/websocket/client.h"
#include "base/websocket/server.h"
#include "bench_report.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using velmora::base::Context;
using velmora::jsonrpc::Connection;
using velmora::jsonrpc::Json;

const std::string kMessage(150, 'm');

void BM_BeastEchoRoundTrip(benchmark::State& state) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    beast::websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
      buf.consume(buf.size());
    }
  });
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  beast::flat_buffer buf;
  for (auto _ : state) {
    ws.write(net::buffer(kMessage));
    ws.read(buf);
    buf.consume(buf.size());
  }
  state.SetItemsProcessed(state.iterations());
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  server.join();
}
BENCHMARK(BM_BeastEchoRoundTrip)->UseRealTime();

// The server's one method, bound as the product binds its methods.
velmora::jsonrpc::Methods& SteerMethods() {
  static auto* m = [] {
    auto* methods = new velmora::jsonrpc::Methods();
    methods->Request<Json>(
        "turn/steer", [](velmora::jsonrpc::Call&, Json p) -> velmora::base::Result<Json> {
          return Json{{"turn_id", p["turn_id"]}, {"accepted", true}, {"queued", false}};
        });
    return methods;
  }();
  return *m;
}

// Our server behind the HTTP server, and one client connection to it.
struct Pair {
  std::unique_ptr<velmora::http::Server> server;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> server_conns;
  std::unique_ptr<Connection> client;

  bool Open() {
    auto s = velmora::http::Server::Listen("127.0.0.1", 0, velmora::http::ServerOptions{});
    if (!s) return false;
    server = std::move(*s);
    server->Serve([this](velmora::http::ResponseWriter& w, velmora::http::Request& r) {
      auto ws = velmora::websocket::Accept(w, r, velmora::websocket::Options{});
      if (!ws) return;
      Connection::Options o;
      o.handler = SteerMethods().Handler();
      auto conn =
          Connection::Start(velmora::jsonrpc::NewWebSocketStream(std::move(*ws)), std::move(o));
      std::lock_guard l(mu);
      server_conns.push_back(std::move(conn));
    });
    velmora::websocket::DialOptions d;
    d.env = [](const std::string&) { return std::string(); };
    auto ws = velmora::websocket::Dial(
        Context(), "ws://127.0.0.1:" + std::to_string(server->port()) + "/steer", d);
    if (!ws) return false;
    client = Connection::Start(velmora::jsonrpc::NewWebSocketStream(std::move(*ws)), {});
    return true;
  }

  ~Pair() {
    client.reset();
    std::lock_guard l(mu);
    server_conns.clear();
  }
};

// About 150 bytes on the wire with the envelope.
const Json kSteer = {{"turn_id", "turn_01J9Z3Q8X6"},
                     {"chat_id", "chat_01J9Z3Q8X6"},
                     {"text", "please also cover the error path in tests"}};

// `callers` threads at once, each making kPerCaller calls per iteration.
void RunCallers(benchmark::State& state, Connection& client) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 32;  // calls per caller per iteration
  std::atomic<bool> failed{false};
  auto burst = [&] {
    for (int i = 0; i < kPerCaller; ++i) {
      if (!client.Call(Context(), "turn/steer", kSteer)) failed = true;
    }
  };

  // The other callers run the same bursts, started and joined by a barrier
  // with this thread each iteration.
  std::atomic<bool> stop{false};
  std::barrier sync(callers);
  std::vector<std::jthread> others;
  for (int t = 1; t < callers; ++t) {
    others.emplace_back([&] {
      for (;;) {
        sync.arrive_and_wait();
        if (stop) return;
        burst();
        sync.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    if (callers > 1) sync.arrive_and_wait();
    burst();
    if (callers > 1) sync.arrive_and_wait();
  }
  stop = true;
  if (callers > 1) sync.arrive_and_wait();
  others.clear();
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
}

void BM_JsonRpcCallRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.Open()) {
    state.SkipWithError("could not open the connection");
    return;
  }
  RunCallers(state, *pair.client);
}
BENCHMARK(BM_JsonRpcCallRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

void BM_PipeEchoRoundTrip(benchmark::State& state) {
  auto child =
      velmora::base::Subprocess::Start({.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true});
  if (!child) {
    state.SkipWithError("could not start cat");
    return;
  }
  const std::string line = kMessage + "\n";
  std::string buf(4096, '\0');
  for (auto _ : state) {
    if (::write((*child)->stdin_fd(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = ::read((*child)->stdout_fd(), buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  (*child)->CloseStdin();
  (void)(*child)->Wait(Context());
}
BENCHMARK(BM_PipeEchoRoundTrip)->UseRealTime();

void BM_JsonRpcStdioCallRoundTrip(benchmark::State& state) {
  auto child = velmora::base::Subprocess::Start(
      {.argv = {"/proc/self/exe", "--stdio-peer"}, .pipe_stdin = true, .pipe_stdout = true});
  if (!child) {
    state.SkipWithError("could not start the stdio peer");
    return;
  }
  auto client = Connection::Start(velmora::jsonrpc::NewChildStdioStream(std::move(*child)), {});
  RunCallers(state, *client);
}
BENCHMARK(BM_JsonRpcStdioCallRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

// This program as the stdio peer: serves the method on its own stdin and
// stdout until its input ends.
int RunStdioPeer() {
  Connection::Options o;
  o.handler = SteerMethods().Handler();
  auto conn = Connection::Start(velmora::jsonrpc::NewStdioStream(0, 1), std::move(o));
  conn->Disconnected().Wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--stdio-peer") return RunStdioPeer();
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_JsonRpcCallRoundTrip/1", "BM_BeastEchoRoundTrip", 0.25);
    r.PrintRatio("BM_JsonRpcCallRoundTrip/8", "BM_BeastEchoRoundTrip", 0.7);
    r.PrintRatio("BM_JsonRpcStdioCallRoundTrip/1", "BM_PipeEchoRoundTrip", 0.25);
    r.PrintRatio("BM_JsonRpcStdioCallRoundTrip/8", "BM_PipeEchoRoundTrip", 0.7);
  });
}
