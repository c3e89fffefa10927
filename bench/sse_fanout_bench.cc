// Fan-out of one turn's token frames to raw-socket clients of the turn
// stream, over the real binaries: `velmora api` with its velmora-runner
// child, and the model fake (tests/fakes/model_apis.py) as the local
// provider.
//
// What is measured: from the moment the fake model writes a token frame
// (the fake stamps CLOCK_MONOTONIC into the token text just before the
// write) to the moment a client has received the turn stream frame that
// carries it, through the runner and the server. Each round is one turn,
// in a fresh chat: the fake sends a first token and holds the answer; the clients attach
// (raw sockets, HTTP/1.1 GET of the turn stream) and each waits for that
// first frame (replayed to it, never counted); then the fake is released
// and sends kTimedTokens stamped tokens kPaceMs apart. The reading clients
// are read by a few epoll threads (kClientsPerReader sockets each); each
// client notes, per stamp found in a token frame, its receive time minus
// the stamp. Each round reads every stream to its end
// before the next turn starts.
//
// BM_SSEFanout/1 and /50: one and fifty reading clients; each round's p50
// and p99 in microseconds (median of nine rounds, interleaved with the
// other benchmarks', so a burst of load on a shared machine does not decide
// a figure). BM_SSEFanoutStalled/50: 49 reading clients and one that stops
// reading after its first frame (its receive buffer kept small). After the
// timed tokens the fake floods untimed padded tokens, more than the
// stalled client's socket buffers (sized from the kernel's send buffer
// limit) and its queue on the server hold (the server runs with a small
// streaming.turn_subscriber_buffer), so the server drops it and cuts its
// connection off. Seen from outside: once the turn ended the stalled
// client reads its socket to the end, and it was dropped when its stream
// lacks "message_complete". readers_dropped counts reading clients whose
// stream lacked it or had a gap in its event numbers.
//
// Targets: p99 at most 2 ms with 50 clients; p99 with 50 clients at most
// 2 times the p99 with 1; with a stalled client at most 1.1 times that
// without; the stalled client dropped; no reader dropped.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using velmora::bench::VelmoraRoad;

constexpr int kTimedTokens = 1000;
constexpr double kPaceMs = 0.5;
// The server's queue per turn stream. Its default is far larger; a small
// bound lets a round show the stalled client dropped within seconds.
constexpr int kSubscriberBuffer = 256;
// The untimed tokens after the timed ones in a round with a stalled client
// carry this much padding each.
constexpr size_t kFloodPadding = 1024;
// The fake replaces this by its send time; "@<digits>@" then survives the
// JSON re-encoding in the runner and the server.
constexpr char kStamp[] = "SENDNS";
constexpr char kFirstToken[] = "first ";
constexpr auto kAttachWait = std::chrono::seconds(20);
// The reading clients share a few epoll threads, this many sockets each,
// rather than a thread each: fifty client threads woken for every token on
// the server's own machine would weigh their own wake-ups into the figures
// as much as the server's fan-out.
constexpr size_t kClientsPerReader = 10;
constexpr int kStreamEndWaitMs = 30000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int dial(int port, bool small_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// One client of the turn stream on its own socket: the HTTP response taken
// apart by hand (headers, chunked body or not), then its SSE frames.
class StreamClient {
 public:
  StreamClient(int port, bool small_buffer) : fd_(dial(port, small_buffer)) {}
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(const std::string& request) {
    return fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size());
  }

  int fd() const { return fd_; }

  // Reads what had arrived by `now`, without waiting; false at the
  // stream's end.
  bool ReadReady(int64_t now) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return finish();
    feed(std::string_view(buf, static_cast<size_t>(n)), now);
    return !ended_;
  }

  // Reads once, waiting at most `timeout_ms`; false at the stream's end (or
  // when nothing came).
  bool ReadOnce(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return finish();
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    feed(std::string_view(buf, static_cast<size_t>(n)), nowNs());
    return !ended_;
  }

  // Reads until the first token frame came; false when it did not in time.
  bool ReadUntilAttached(Clock::time_point deadline) {
    while (!attached_.load()) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || !ReadOnce(left)) return attached_.load();
    }
    return true;
  }

  // Reads until the stream's end; false when it did not end in time. The
  // receive buffer is widened first: a window kept tiny for long makes the
  // server's kernel probe it at ever longer intervals, and the rest would
  // trickle in for minutes.
  bool Drain(Clock::time_point deadline) {
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      if (!ReadOnce(left)) return Clock::now() < deadline;
    }
  }

  bool attached() const { return attached_.load(); }
  // Whether the stream carried the turn to its end with no event missing.
  bool whole() const { return complete_ && gaps_ == 0; }
  bool complete() const { return complete_; }
  const std::vector<int64_t>& latencies() const { return latencies_; }

 private:
  bool finish() {
    ended_ = true;
    return false;
  }

  void feed(std::string_view bytes, int64_t now) {
    if (!headers_done_) {
      head_.append(bytes);
      size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string rest = head_.substr(end + 4);
      head_.resize(end);
      for (char& c : head_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!head_.starts_with("http/1.1 200")) return (void)finish();
      chunked_ = head_.find("transfer-encoding: chunked") != std::string::npos;
      headers_done_ = true;
      return feedBody(rest, now);
    }
    feedBody(bytes, now);
  }

  void feedBody(std::string_view bytes, int64_t now) {
    if (!chunked_) {
      body_.append(bytes);
    } else {
      raw_.append(bytes);
      for (;;) {
        size_t line = raw_.find("\r\n");
        if (line == std::string::npos) break;
        size_t size = 0;
        auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + line, size, 16);
        if (ec != std::errc() || size == 0) {
          ended_ = true;
          break;
        }
        if (raw_.size() < line + 2 + size + 2) break;
        body_.append(raw_, line + 2, size);
        raw_.erase(0, line + 2 + size + 2);
      }
    }
    size_t start = 0;
    for (size_t end; (end = body_.find("\n\n", start)) != std::string::npos; start = end + 2) {
      frame(std::string_view(body_).substr(start, end - start), now);
    }
    body_.erase(0, start);
  }

  void frame(std::string_view text, int64_t now) {
    std::string_view event, data;
    int64_t id = 0;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.starts_with("id: ")) id = std::atoll(std::string(line.substr(4)).c_str());
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    if (id > 0) {
      if (last_id_ > 0 && id > last_id_ + 1) gaps_ += id - last_id_ - 1;
      last_id_ = std::max(last_id_, id);
    }
    if (event == "message_complete") complete_ = true;
    if (event != "token") return;
    if (data.find(kFirstToken) != std::string_view::npos) attached_.store(true);
    // Only the fake's stamps are "@<digits>@"; every one in a token frame
    // is a sample.
    for (size_t at = data.find('@'); at != std::string_view::npos; at = data.find('@', at + 1)) {
      size_t end = data.find_first_not_of("0123456789", at + 1);
      if (end == std::string_view::npos || end == at + 1 || data[end] != '@') continue;
      latencies_.push_back(now -
                           std::atoll(std::string(data.substr(at + 1, end - at - 1)).c_str()));
      at = end;
    }
  }

  int fd_;
  std::atomic<bool> attached_{false};
  bool headers_done_ = false, chunked_ = false, ended_ = false, complete_ = false;
  std::string head_, raw_, body_;
  int64_t last_id_ = 0, gaps_ = 0;
  std::vector<int64_t> latencies_;
};

// Reads `clients` on one thread until every stream ended (or stayed silent
// for kStreamEndWaitMs).
void readStreams(std::vector<StreamClient*> clients) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  size_t live = 0;
  for (StreamClient* c : clients) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev) == 0) ++live;
  }
  epoll_event ready[64];
  while (live > 0) {
    int n = ::epoll_wait(ep, ready, 64, kStreamEndWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Every socket in the list had its bytes when the wait returned.
    const int64_t now = nowNs();
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<StreamClient*>(ready[i].data.ptr);
      if (!c->ReadReady(now)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd(), nullptr);
        --live;
      }
    }
  }
  ::close(ep);
}

// How many untimed tokens fill the stalled client's path and then its
// queue: the server's send buffer grows up to the kernel's largest
// (net.ipv4.tcp_wmem, often 4 MB) before its writes block, so the flood
// carries that many bytes and a margin, then several queues' worth of
// events.
int floodTokens() {
  size_t send_max = 4 << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    size_t low = 0, initial = 0, high = 0;
    if (std::fscanf(f, "%zu %zu %zu", &low, &initial, &high) == 3) send_max = high;
    std::fclose(f);
  }
  return static_cast<int>((send_max + (1 << 20)) / kFloodPadding) + 4 * kSubscriberBuffer;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

// The road, opened by the first round and shared by all.
std::unique_ptr<VelmoraRoad> g_road;
std::optional<std::string> g_road_error;

VelmoraRoad* road() {
  if (!g_road && !g_road_error) {
    g_road = std::make_unique<VelmoraRoad>();
    g_road_error = g_road->Open({.name = "fanout",
                                 .server_config = "streaming:\n  turn_subscriber_buffer: " +
                                                  std::to_string(kSubscriberBuffer) + "\n"});
  }
  return g_road_error ? nullptr : g_road.get();
}

// Over every round, so one bad round is not hidden by a median.
int g_readers_dropped = 0;
int g_stalled_rounds = 0;
int g_stalled_dropped = 0;

struct Round {
  double p50_us = 0;
  double p99_us = 0;
  bool stalled_dropped = false;
  int readers_dropped = 0;
  size_t samples = 0;
};

std::optional<Round> runRound(int readers, bool with_stalled, std::string* error) {
  VelmoraRoad* r = road();
  if (!r) {
    *error = *g_road_error;
    return std::nullopt;
  }
  // A permit left by a round that failed would let this answer skip its
  // hold, and replayed stamps would pass for live ones.
  r->Fake("/_fake/reset");
  // Each round in a chat of its own: a flood leaves megabytes of history
  // that every later turn would send to the model again.
  if (auto err = r->NewChat()) {
    *error = *err;
    return std::nullopt;
  }
  std::vector<std::string> tokens{kFirstToken};
  tokens.insert(tokens.end(), kTimedTokens, std::string("@") + kStamp + "@ ");
  if (with_stalled) tokens.insert(tokens.end(), floodTokens(), std::string(kFloodPadding, 'p'));
  // Frame 0 is the role, 1 the first token; the fake holds before frame 2.
  r->Fake("/_fake/script", Json{{"script", "openai_text"},
                                {"tokens", tokens},
                                {"delay_ms", kPaceMs},
                                {"paced_frames", 2 + kTimedTokens},
                                {"hold_after", 2},
                                {"stamp", kStamp}});
  Json created = r->Call("POST", "/api/chats/" + r->chat() + "/turns",
                         Json{{"prompt", "go"}, {"provider", "bench-lab"}, {"model", "m"}});
  if (!created["turn_id"].is_string()) {
    *error = "the turn was not accepted: " + created.dump();
    return std::nullopt;
  }
  const std::string request =
      "GET /api/chats/" + r->chat() + "/turns/" + created["turn_id"].get<std::string>() +
      "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + r->token() +
      "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < readers; ++i) {
    clients.push_back(std::make_unique<StreamClient>(r->port(), false));
    if (!clients.back()->Send(request)) *error = "a client could not connect";
  }
  std::unique_ptr<StreamClient> stalled;
  if (with_stalled) {
    stalled = std::make_unique<StreamClient>(r->port(), true);
    if (!stalled->Send(request)) *error = "the stalled client could not connect";
  }
  std::vector<std::thread> pool;
  for (size_t at = 0; at < clients.size(); at += kClientsPerReader) {
    std::vector<StreamClient*> share;
    for (size_t i = at; i < std::min(clients.size(), at + kClientsPerReader); ++i) {
      share.push_back(clients[i].get());
    }
    pool.emplace_back(readStreams, std::move(share));
  }
  const auto deadline = Clock::now() + kAttachWait;
  if (stalled && !stalled->ReadUntilAttached(deadline)) *error = "the stalled client got no frame";
  while (error->empty() &&
         !std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->attached(); })) {
    if (Clock::now() > deadline) *error = "a client got no first frame";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Released even after a failure, so the turn ends and frees the chat.
  r->Fake("/_fake/release");
  for (auto& t : pool) t.join();
  std::vector<int64_t> all;
  Round round;
  for (auto& c : clients) {
    all.insert(all.end(), c->latencies().begin(), c->latencies().end());
    if (!c->whole()) ++round.readers_dropped;
  }
  if (stalled) {
    if (!stalled->Drain(Clock::now() + std::chrono::milliseconds(kStreamEndWaitMs))) {
      *error = "the stalled client's stream did not end";
    }
    round.stalled_dropped = !stalled->complete();
  }
  if (!error->empty()) return std::nullopt;
  round.samples = all.size();
  round.p50_us = percentile(all, 0.50) / 1000.0;
  round.p99_us = percentile(all, 0.99) / 1000.0;
  g_readers_dropped += round.readers_dropped;
  if (with_stalled) {
    ++g_stalled_rounds;
    if (round.stalled_dropped) ++g_stalled_dropped;
  }
  return round;
}

void runBench(benchmark::State& state, int readers, bool with_stalled) {
  for (auto _ : state) {
    std::string error;
    auto r = runRound(readers, with_stalled, &error);
    if (!r) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.counters["p50_us"] = r->p50_us;
    state.counters["p99_us"] = r->p99_us;
    state.counters["readers_dropped"] = r->readers_dropped;
    state.counters["samples"] = static_cast<double>(r->samples);
    if (with_stalled) state.counters["stalled_dropped"] = r->stalled_dropped ? 1 : 0;
  }
}

void BM_SSEFanout(benchmark::State& state) {
  runBench(state, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_SSEFanout)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SSEFanoutStalled(benchmark::State& state) {
  runBench(state, static_cast<int>(state.range(0)) - 1, true);
}
BENCHMARK(BM_SSEFanoutStalled)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = velmora::bench::RunBenchmarks(
      argc, argv, {.repetitions = 9}, [](const velmora::bench::Reporter& r) {
        auto one = r.Value("BM_SSEFanout/1", "p99_us");
        auto fifty = r.Value("BM_SSEFanout/50", "p99_us");
        auto stalled = r.Value("BM_SSEFanoutStalled/50", "p99_us");
        if (fifty)
          velmora::bench::PrintAtMost("p99 model send to frame, 50 clients (us)", *fifty, 2000);
        if (one && fifty && *one > 0) {
          velmora::bench::PrintAtMost("p99 50 clients / p99 1 client", *fifty / *one, 2, 2);
        }
        if (fifty && stalled && *fifty > 0) {
          velmora::bench::PrintAtMost("p99 with a stalled client / p99 without", *stalled / *fifty,
                                      1.1, 2);
        }
        if (g_stalled_rounds > 0) {
          std::printf("stalled client dropped: %s (%d of %d rounds)\n",
                      g_stalled_dropped == g_stalled_rounds ? "yes" : "NO", g_stalled_dropped,
                      g_stalled_rounds);
        }
        if (one || fifty || stalled) {
          velmora::bench::PrintAtMost("readers dropped, all rounds", g_readers_dropped, 0);
        }
      });
  g_road.reset();
  return rc;
}
