// Fan-out of one turn's events to raw-socket clients of the turn stream.
//
// The real HTTP server serves the turn stream route; a publisher puts token
// events into the turn through the turn manager, each carrying the time it
// was published, paced so the publisher is never the bottleneck. Every
// client reads its socket on its own thread and notes, per frame, the time
// from publish to the frame's arrival.
//
// BM_SSEFanout/1 and /50: one and fifty reading clients; each run's p50 and
// p99 in microseconds (median of the runs). BM_SSEFanoutStalled/50: 49
// reading clients and one that never reads (its receive buffer kept small):
// the others' p99 must not suffer, and the stalled one must be dropped
// (stalled_dropped = 1).
//
// Targets: p99 at most 2 ms with 50 clients; p99 with 50 clients at most
// 2 times the p99 with 1; with a stalled client at most 1.1 times that
// without.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/turns/chat_turn_manager.h"
#include "api/turns/turn_route_handler.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "bench_report.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 1000;
constexpr auto kPace = std::chrono::microseconds(500);
// Each stream's queue. The server's configured default is far larger; a
// smaller bound lets a run show the stalled client dropped within seconds.
constexpr int kSubscriberBuffer = 4096;
// After the timed events, a run with a stalled client pushes up to this many
// untimed events, more than the stalled client's socket buffers and queue
// hold together, so its queue fills and it is dropped.
constexpr int kFloodEvents = 12000;
const std::string kFloodPadding(1024, 'p');

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int dial(int port, bool small_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_buffer) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One reading client: the latencies of the frames it received, in ns.
struct Client {
  int fd = -1;
  std::vector<int64_t> latencies;
  std::thread reader;

  void Read() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      const int64_t now = nowNs();
      pending.append(buf, static_cast<size_t>(n));
      size_t at;
      bool split = false;
      while ((at = pending.find("\"t\":")) != std::string::npos) {
        size_t end = pending.find_first_not_of("0123456789", at + 4);
        if (end == std::string::npos) {
          // The stamp goes on in the next read: keep it whole, or its frame
          // would be lost from the figures.
          pending.erase(0, at);
          split = true;
          break;
        }
        latencies.push_back(now - std::stoll(pending.substr(at + 4, end - at - 4)));
        pending.erase(0, end);
      }
      if (!split && pending.size() > 8) pending.erase(0, pending.size() - 8);
    }
  }
};

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

struct Round {
  double p50_us = 0;
  double p99_us = 0;
  bool stalled_dropped = false;
  int readers_dropped = 0;  // reading clients that fell behind their queue
};

Round runRound(int readers, bool with_stalled) {
  auto turns = std::make_shared<api::ChatTurnManager>(api::ChatTurnManagerOptions{
      .replay_buffer_size = kEvents + 10, .subscriber_buffer_size = kSubscriberBuffer});
  auto handler =
      std::make_shared<api::TurnRouteHandler>(api::TurnRouteHandlerOptions{.turns = turns});
  http::Router router;
  (void)router.Handle("GET /api/chats/{id}/turns/{turn_id}/stream",
                      handler->Handler(&api::TurnRouteHandler::HandleTurnStream));
  auto server = http::Server::Listen("127.0.0.1", 0, {});
  if (!server) return {};
  (*server)->Serve(router.AsHandler());
  auto turn = turns->StartTurn("chat_1", "ws_1", "llm", "fake");
  const std::string id = (*turn)->id;
  // A first event, so every stream's headers go out before the clock runs.
  (void)turns->PublishEventRaw(id, "token", R"({"text":"start"})");
  const std::string request = "GET /api/chats/chat_1/turns/" + id +
                              "/stream?from_seq=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < readers; ++i) {
    auto c = std::make_unique<Client>();
    c->fd = dial((*server)->port(), false);
    (void)::send(c->fd, request.data(), request.size(), MSG_NOSIGNAL);
    clients.push_back(std::move(c));
  }
  int stalled = -1;
  if (with_stalled) {
    stalled = dial((*server)->port(), true);
    (void)::send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
  }
  const int want = readers + (with_stalled ? 1 : 0);
  while (turns->DiagnosticsSnapshot().subscribers < want) std::this_thread::yield();
  for (auto& c : clients) c->reader = std::thread([&c] { c->Read(); });

  auto next = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    next += kPace;
    std::this_thread::sleep_until(next);
    (void)turns->PublishEventRaw(id, "token",
                                 fmt::format(R"({{"text":"hello world","t":{}}})", nowNs()));
  }
  if (with_stalled) {
    const std::string flood = fmt::format(R"({{"text":"{}"}})", kFloodPadding);
    for (int i = 0; i < kFloodEvents && turns->DiagnosticsSnapshot().subscribers > readers; ++i) {
      (void)turns->PublishEventRaw(id, "token", flood);
      if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Round r;
  const int left = turns->DiagnosticsSnapshot().subscribers;
  r.stalled_dropped = with_stalled && left == readers;
  r.readers_dropped = readers - std::min(left, readers);
  (void)turns->CompleteTurn(id);
  std::vector<int64_t> all;
  for (auto& c : clients) {
    c->reader.join();
    ::close(c->fd);
    all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  }
  if (stalled >= 0) ::close(stalled);
  (void)(*server)->Close();
  r.p50_us = percentile(all, 0.50) / 1000.0;
  r.p99_us = percentile(all, 0.99) / 1000.0;
  return r;
}

void report(benchmark::State& state, const Round& r) {
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["readers_dropped"] = r.readers_dropped;
}

void BM_SSEFanout(benchmark::State& state) {
  for (auto _ : state) report(state, runRound(static_cast<int>(state.range(0)), false));
}
BENCHMARK(BM_SSEFanout)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SSEFanoutStalled(benchmark::State& state) {
  for (auto _ : state) {
    Round r = runRound(static_cast<int>(state.range(0)) - 1, true);
    report(state, r);
    state.counters["stalled_dropped"] = r.stalled_dropped ? 1 : 0;
  }
}
BENCHMARK(BM_SSEFanoutStalled)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    auto one = r.Value("BM_SSEFanout/1", "p99_us");
    auto fifty = r.Value("BM_SSEFanout/50", "p99_us");
    auto stalled = r.Value("BM_SSEFanoutStalled/50", "p99_us");
    if (fifty) velmora::bench::PrintAtMost("p99 publish to frame, 50 clients (us)", *fifty, 2000);
    if (one && fifty && *one > 0) {
      velmora::bench::PrintAtMost("p99 50 clients / p99 1 client", *fifty / *one, 2, 2);
    }
    if (fifty && stalled && *fifty > 0) {
      velmora::bench::PrintAtMost("p99 with a stalled client / p99 without", *stalled / *fifty, 1.1,
                                  2);
    }
    if (auto d = r.Value("BM_SSEFanoutStalled/50", "stalled_dropped")) {
      std::printf("stalled client dropped: %s\n", *d >= 1 ? "yes" : "NO");
    }
  });
}
