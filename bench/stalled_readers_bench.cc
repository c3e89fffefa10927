// Memory of the real `velmora api` around one large agent answer while event
// streams that never read are open (a sleeping laptop, a stuck proxy:
// loopback sockets with a small receive buffer that never call recv), from
// /proc/<pid>/status (VmHWM reset through clear_refs before each turn,
// RssAnon). The answer, 30 MiB in 30 chunks of 1 MiB, comes from the scripted
// agent (tests/fakes/acp_agent.py) and is followed on its turn stream to the
// end by a reader that keeps up, in two rounds of one program:
//
//   1. no stalled stream: the reference;
//   2. 32 workspace streams and 32 streams of the turn that never read.
//
// Targets: the server's peak above its idle baseline in round 2 at most 1.5
// times round 1's; 70 s after the turn ended (past the turn's replay grace
// and the server's stall limit, both 60 s by default) the server's anonymous
// resident memory above its baseline at most 2 times the answer, in either
// round. A plain program: it prints its figures and exits 1 when a target is
// missed, 2 when the road could not be set up.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
constexpr int kStalledPerKind = 32;
// Past the turn's replay grace and the server's stall limit, which the
// server keeps at their defaults here.
constexpr auto kAfterEnd = std::chrono::seconds(70);

class Bench {
 public:
  std::optional<std::string> Open() {
    if (auto err = road_.Open({.name = "stalled-readers"})) return err;
    if (auto err = road_.AddScriptedAgent()) return err;
    Json workspaces = road_.Call("GET", "/api/workspaces");
    if (workspaces.is_object()) workspaces = workspaces.value("workspaces", Json::array());
    if (!workspaces.is_array() || workspaces.empty()) return "no workspace: " + workspaces.dump();
    workspace_ = workspaces[0].value("id", "");
    return std::nullopt;
  }

  pid_t server() const { return road_.server_pid(); }

  std::string NewChat() { return road_.NewChat() ? "" : road_.chat(); }

  // Opens `n` streams of `path` that never read.
  bool Stall(const std::string& path, int n) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + "Bearer " +
                                road_.token() + "\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = velmora::base::testing::DialStalledReader(road_.port(), request);
      if (fd < 0) return false;
      stalled_.push_back(fd);
    }
    return true;
  }
  void CloseStalled() {
    for (int fd : stalled_) ::close(fd);
    stalled_.clear();
  }
  std::string WorkspaceEvents() const { return "/api/workspaces/" + workspace_ + "/events"; }

  // One turn of `chat` giving `chunks` chunks of `chunk_bytes`, with
  // `stalled` streams of it opened as it starts, followed to the end by a
  // reader that keeps up; the bytes of answer text it carried, or nullopt
  // when it did not end with its answer.
  std::optional<size_t> Turn(const std::string& chat, size_t chunks, size_t chunk_bytes,
                             int stalled) {
    const std::string turn =
        road_.StartScriptedTurn(chat, velmora::bench::BigChunkSteps(chunks, chunk_bytes));
    if (turn.empty()) return std::nullopt;
    if (!Stall("/api/chats/" + chat + "/turns/" + turn + "/stream", stalled)) return std::nullopt;
    return road_.FollowTurnToItsEnd(chat, turn);
  }

  void StopAgent(const std::string& chat) {
    road_.Call("POST", "/api/chats/" + chat + "/acp/stop");
  }

 private:
  velmora::bench::VelmoraRoad road_;
  std::string workspace_;
  std::vector<int> stalled_;
};

int run() {
  Bench bench;
  if (auto err = bench.Open()) {
    std::fprintf(stderr, "stalled_readers_bench: %s\n", err->c_str());
    return 2;
  }
  const pid_t server = bench.server();

  // A small turn first, so that what every first turn sets up once is part
  // of the baseline; its agent then stops.
  const std::string warm = bench.NewChat();
  if (warm.empty() || !bench.Turn(warm, 1, 4096, 0)) {
    std::fprintf(stderr, "stalled_readers_bench: the warm-up turn failed\n");
    return 2;
  }
  bench.StopAgent(warm);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double base = ProcStatusBytes("VmRSS", server),
               anon_base = ProcStatusBytes("RssAnon", server);
  std::printf("server idle baseline = %.1f MB (%.1f MB anonymous)\n", base / kMB, anon_base / kMB);

  const double answer = static_cast<double>(kChunks * kMiB);
  struct Round {
    const char* name;
    int stalled;  // of each kind
  };
  const Round rounds[] = {{"no stalled stream", 0},
                          {"32 workspace and 32 turn streams that never read", kStalledPerKind}};
  std::optional<double> reference_peak;
  bool ok = true;
  for (const Round& r : rounds) {
    const std::string chat = bench.NewChat();
    if (chat.empty()) return 2;
    ResetPeak(server);
    if (!bench.Stall(bench.WorkspaceEvents(), r.stalled)) {
      std::fprintf(stderr, "stalled_readers_bench: the stalled streams could not connect\n");
      return 2;
    }
    const Clock::time_point started = Clock::now();
    std::optional<size_t> text = bench.Turn(chat, kChunks, kMiB, r.stalled);
    const Clock::time_point ended = Clock::now();
    std::printf("== %s\n", r.name);
    if (!text || static_cast<double>(*text) < 0.99 * answer) {
      std::printf("the answer did not arrive whole (%zu bytes of text)\n", text.value_or(0));
      ok = false;
      bench.CloseStalled();
      continue;
    }
    const double peak = ProcStatusBytes("VmHWM", server) - base;
    std::printf(
        "turn followed to its end in %.1f s; server peak = %.1f MB, %.1f MB above baseline\n",
        std::chrono::duration<double>(ended - started).count(),
        ProcStatusBytes("VmHWM", server) / kMB, peak / kMB);
    if (!reference_peak) {
      reference_peak = peak;
    } else {
      ok &= WithinTarget("server peak above baseline / the peak without stalled streams",
                         peak / *reference_peak, 1.5, "x");
    }
    std::this_thread::sleep_for(kAfterEnd - (Clock::now() - ended));
    const double held = ProcStatusBytes("RssAnon", server) - anon_base;
    std::printf("server resident 70 s after the turn = %.1f MB (%.1f MB anonymous)\n",
                ProcStatusBytes("VmRSS", server) / kMB, ProcStatusBytes("RssAnon", server) / kMB);
    ok &= WithinTarget("server anonymous memory above baseline 70 s after the turn / answer",
                       held / answer, 2.0, "x");
    bench.CloseStalled();
    bench.StopAgent(chat);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char**) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  if (argc > 1) {
    std::fprintf(stderr, "usage: stalled_readers_bench\n");
    return 2;
  }
  return run();
}
