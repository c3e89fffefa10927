// A minimal runner gateway for benchmarks that drive the real velmora-runner:
// our HTTP server takes one WebSocket, answers the runner's hello with the
// capabilities it reported, and hands every other message to `on_message`
// (on the connection's reader thread).
//
//   BenchGateway gw;
//   gw.on_message = [&](Incoming& in) { ... };  // before Listen
//   if (!gw.Listen()) ...;
//   ... start velmora-runner against gw.URL() ...
//   BenchRunner runner;
//   Connection* conn = StartRunner(state, gw, runner);  // the real velmora-runner
//   if (conn == nullptr) return;                        // the benchmark is skipped
//   conn->Notify(Context(), "turn/dispatch", params);
//
// Thread-safety: set `on_message` before Listen; the rest is thread-safe.
// A BenchRunner is used from one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/http/server.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/subprocess.h"
#include "base/websocket/server.h"
#include "runnerproto/protocol.h"

namespace velmora::bench {

struct BenchGateway {
  std::function<void(jsonrpc::Incoming&)> on_message;

  std::unique_ptr<http::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<jsonrpc::Connection> conn;
  bool ready = false;

  bool Listen() {
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    if (!s) return false;
    server = std::move(*s);
    server->Serve([this](http::ResponseWriter& w, http::Request& r) {
      auto ws = websocket::Accept(w, r, websocket::Options{});
      if (!ws) return;
      jsonrpc::Connection::Options o;
      o.handler = [this](jsonrpc::Connection& c, jsonrpc::Incoming& in) {
        if (in.method() != runnerproto::kMethodRunnerHello) {
          if (on_message) on_message(in);
          return;
        }
        auto hello = runnerproto::FromJSON<runnerproto::RunnerHelloRequest>(in.params());
        (void)c.Reply(base::Context(), in.id(),
                      runnerproto::ToJSON(runnerproto::HelloResponseFor(
                          hello ? hello->capabilities : runnerproto::RunnerCapabilityReport{})));
        std::lock_guard l(mu);
        ready = true;
        cv.notify_all();
      };
      auto c = jsonrpc::Connection::Start(jsonrpc::NewWebSocketStream(std::move(*ws)), o);
      std::lock_guard l(mu);
      conn = std::move(c);
    });
    return true;
  }

  std::string URL(const std::string& path = "/internal/runner/connect") const {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  // Waits (bounded) for the runner's hello.
  jsonrpc::Connection* WaitReady() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return ready; });
    return ready ? conn.get() : nullptr;
  }

  ~BenchGateway() {
    std::lock_guard l(mu);
    conn.reset();
  }
};

// The real velmora-runner from the build's bin folder, dialled into a
// gateway; stopped with SIGINT and reaped at scope end.
class BenchRunner {
 public:
  BenchRunner() = default;
  BenchRunner(const BenchRunner&) = delete;
  BenchRunner& operator=(const BenchRunner&) = delete;
  ~BenchRunner() {
    if (!proc_) return;
    (void)proc_->Signal(SIGINT);
    (void)proc_->Wait(base::Context::Background());
  }

  // Starts it against `gw`, which listens already; false when it could not.
  bool Start(const BenchGateway& gw) {
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora-runner", "--engine-url", gw.URL(),
                 "--runner-id", "bench"};
    opts.pipe_stderr = true;  // keeps its log lines out of the report
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    proc_ = std::move(*started);
    return true;
  }

 private:
  std::unique_ptr<base::Subprocess> proc_;
};

// Listens on `gw`, starts `runner` against it and waits for its hello: the
// runner's connection, or null with `state` skipped for the reason.
inline jsonrpc::Connection* StartRunner(benchmark::State& state, BenchGateway& gw,
                                        BenchRunner& runner) {
  if (!gw.Listen()) {
    state.SkipWithError("could not listen");
    return nullptr;
  }
  if (!runner.Start(gw)) {
    state.SkipWithError("could not start velmora-runner");
    return nullptr;
  }
  jsonrpc::Connection* conn = gw.WaitReady();
  if (conn == nullptr) state.SkipWithError("the runner did not connect");
  return conn;
}

}  // namespace velmora::bench
