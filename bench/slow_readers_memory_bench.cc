// Memory of the real `velmora api` while large ordinary answers go out to
// slow readers and to readers that never read (a few tabs on a slow link,
// a sleeping laptop): loopback sockets with a small receive buffer, read at
// a fixed rate by their own threads or not at all. From /proc/<pid>/status:
// VmHWM (reset through clear_refs before each round) and RssAnon, sampled
// every 10 ms through the round (what the server holds itself, without the
// pages of the database file it maps, which are the kernel's page cache).
// The stored chat has one answer of 30 MiB from the scripted agent
// (tests/fakes/acp_agent.py), so its read is about 63 MB of JSON; the file
// is 16 MiB of the workspace's repository.
//
//   1. One read of the chat at full speed: the server's anonymous peak
//      above its idle baseline, target at most 3 times the response.
//   2. 16 reads of the chat at 64 KiB/s and 16 that never read, for 20 s:
//      the server's peak above what it held when the round began (the
//      pages of the database that earlier rounds read stay mapped), target
//      at most 600 MB.
//      The same again with the requests asking for gzip, as a browser's do.
//   3. 64 downloads of the file: 16 at 64 KiB/s, 16 at 1 byte a second and
//      32 that never read, for 20 s: the same figure, target at most 300 MB.
//
// Each figure is also printed as a ratio to its reference measured in the
// same run (the response's own size, the file's size). A plain program: it
// prints its figures and exits 1 when a target is missed, 2 when the road
// could not be set up.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Json = nlohmann::json;
using velmora::bench::ProcStatusBytes;
using velmora::bench::ResetPeak;
using velmora::bench::WithinTarget;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr double kMB = 1e6;
constexpr size_t kChunks = 30;
constexpr auto kRoundTime = std::chrono::seconds(20);

// Waits (at most 30 s) until the anonymous memory of `pid` stops falling,
// so that what a finished turn still hands back is not counted as a later
// round's saving.
void settle(pid_t pid) {
  double last = ProcStatusBytes("RssAnon", pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double now = ProcStatusBytes("RssAnon", pid);
    if (last - now < 2 * kMB) return;
    last = now;
  }
}

// The largest RssAnon of `pid` while it runs, sampled every 10 ms.
class AnonPeak {
 public:
  explicit AnonPeak(pid_t pid) : pid_(pid), thread_([this] { sample(); }) {}
  ~AnonPeak() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!stop_) {
      peak_ = std::max(peak_, ProcStatusBytes("RssAnon", pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  double peak_ = 0;
  std::thread thread_;
};

// Readers of one request each: `rate` bytes a second (0: never read), from
// a socket with a small receive buffer, until Stop.
class Readers {
 public:
  bool Add(int port, const std::string& request, int n, size_t rate) {
    for (int i = 0; i < n; ++i) {
      int fd = velmora::base::testing::DialStalledReader(port, request);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (rate == 0) continue;
      threads_.emplace_back([this, fd, rate] { read(fd, rate); });
    }
    return true;
  }
  size_t Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    stop_ = false;
    return taken_.exchange(0);
  }
  ~Readers() { Stop(); }

 private:
  void read(int fd, size_t rate) {
    // Eight reads a second of an eighth of the rate, or one byte a second.
    const size_t each = std::max<size_t>(1, rate / 8);
    const auto every = rate >= 8 ? std::chrono::milliseconds(125) : std::chrono::milliseconds(1000);
    std::vector<char> buf(each);
    while (!stop_) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) taken_ += static_cast<size_t>(n);
      std::this_thread::sleep_for(every);
    }
  }
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> taken_{0};
};

std::string getRequest(const std::string& target, const std::string& token,
                       const char* extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

int run() {
  velmora::bench::VelmoraRoad road;
  if (auto err = road.Open({.name = "slow-readers"})) {
    std::fprintf(stderr, "slow_readers_memory_bench: %s\n", err->c_str());
    return 2;
  }
  if (auto err = road.AddScriptedAgent()) {
    std::fprintf(stderr, "slow_readers_memory_bench: %s\n", err->c_str());
    return 2;
  }
  Json workspaces = road.Call("GET", "/api/workspaces");
  if (workspaces.is_object()) workspaces = workspaces.value("workspaces", Json::array());
  if (!workspaces.is_array() || workspaces.empty()) return 2;
  const std::string workspace = workspaces[0].value("id", "");
  const pid_t server = road.server_pid();
  const std::string chat = road.chat();
  const std::string turn =
      road.StartScriptedTurn(chat, velmora::bench::BigChunkSteps(kChunks, kMiB));
  if (turn.empty() || !road.FollowTurnToItsEnd(chat, turn)) {
    std::fprintf(stderr, "slow_readers_memory_bench: the answer's turn failed\n");
    return 2;
  }
  road.Call("POST", "/api/chats/" + chat + "/acp/stop");
  const std::string file(16 * kMiB, 'f');
  std::ofstream(road.home() / "repo" / "big.bin", std::ios::binary) << file;
  settle(server);
  const double base = ProcStatusBytes("VmRSS", server),
               anon_base = ProcStatusBytes("RssAnon", server);
  std::printf("server idle baseline = %.1f MB (%.1f MB anonymous)\n", base / kMB, anon_base / kMB);

  const std::string chat_read = getRequest("/api/chats/" + chat, road.token());
  // As a browser's tab asks for it.
  const std::string tab_read =
      getRequest("/api/chats/" + chat, road.token(), "Accept-Encoding: gzip, deflate\r\n");
  const std::string file_read = getRequest("/api/v1/files/raw?workspace_id=" + workspace +
                                               "&session_id=" + road.session() + "&path=big.bin",
                                           road.token());
  bool ok = true;

  // 1. One read at full speed.
  ResetPeak(server);
  double response = 0;
  {
    AnonPeak anon(server);
    int fd = velmora::base::testing::DialTCP(road.port(), "127.0.0.1", std::chrono::seconds(60));
    if (fd < 0 || ::send(fd, chat_read.data(), chat_read.size(), MSG_NOSIGNAL) < 0) return 2;
    const std::string got = velmora::base::testing::ReadUntil(fd);
    ::close(fd);
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos || !got.starts_with("HTTP/1.1 200")) {
      std::fprintf(stderr, "slow_readers_memory_bench: the chat read failed: %.200s\n",
                   got.c_str());
      return 2;
    }
    response = static_cast<double>(got.size() - head - 4);
    const double anon_peak = anon.Stop() - anon_base;
    std::printf("== one chat read at full speed: %.1f MB on the wire\n", response / kMB);
    std::printf("server peak above baseline = %.1f MB (%.1f MB anonymous)\n",
                (ProcStatusBytes("VmHWM", server) - base) / kMB, anon_peak / kMB);
    ok &= WithinTarget("server anonymous peak above baseline / response", anon_peak / response, 3.0,
                       "x");
  }

  struct Round {
    const char* name;
    const std::string& request;
    int at_rate, at_byte, never;
    double target_mb;
    double reference;
    const char* reference_name;
  };
  const Round rounds[] = {
      {"16 chat reads at 64 KiB/s and 16 that never read", chat_read, 16, 0, 16, 600, response,
       "response"},
      {"the same, asking for gzip as a browser does", tab_read, 16, 0, 16, 600, response,
       "response"},
      {"64 downloads: 16 at 64 KiB/s, 16 at 1 byte a second, 32 that never read", file_read, 16, 16,
       32, 300, static_cast<double>(file.size()), "file"},
  };
  for (const Round& r : rounds) {
    settle(server);
    // What the round adds to what the server holds when it starts (the
    // pages of the database that earlier rounds read stay mapped).
    const double round_base = ProcStatusBytes("VmRSS", server);
    const double round_anon_base = ProcStatusBytes("RssAnon", server);
    ResetPeak(server);
    Readers readers;
    AnonPeak anon(server);
    const int port = road.port();
    if (!readers.Add(port, r.request, r.at_rate, 64 << 10) ||
        !readers.Add(port, r.request, r.at_byte, 1) || !readers.Add(port, r.request, r.never, 0)) {
      std::fprintf(stderr, "slow_readers_memory_bench: the readers could not connect\n");
      return 2;
    }
    std::this_thread::sleep_for(kRoundTime);
    const double peak = ProcStatusBytes("VmHWM", server) - round_base;
    const double anon_peak = anon.Stop() - round_anon_base;
    const size_t taken = readers.Stop();
    std::printf("== %s, for %lld s: %.1f MB taken\n", r.name,
                static_cast<long long>(kRoundTime.count()), static_cast<double>(taken) / kMB);
    std::printf("server at the round's start = %.1f MB (%.1f MB anonymous)\n", round_base / kMB,
                round_anon_base / kMB);
    std::printf("server peak above it = %.1f MB (%.1f MB anonymous), %.2fx the %s\n", peak / kMB,
                anon_peak / kMB, peak / r.reference, r.reference_name);
    ok &= WithinTarget("server peak above its start", peak / kMB, r.target_mb, "MB");
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char**) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  if (argc > 1) {
    std::fprintf(stderr, "usage: slow_readers_memory_bench\n");
    return 2;
  }
  return run();
}
